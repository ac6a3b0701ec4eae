#!/usr/bin/env bash
# A tallixctl that fails the way $INJECT says, then hands over to the real
# one ($REAL_TALLIXCTL). The billing test puts it in front of the billing
# script. Kinds:
#   show_full      every show writes its records to /dev/full
#   show_cut_once  the first show keeps only two records, silently
#   show_error     every show writes all records but reports an error
#   clear_fails    every clear reports an error and clears nothing
#   walk_left_once before the first show, another client takes one chunk of
#                  the hook's walk and leaves the walk halfway ($NGCTL_BIN)
real=$REAL_TALLIXCTL
args=("$@")
command=${args[-1]}
wfile=
for ((i = 0; i < ${#args[@]} - 1; i++)); do
	[[ ${args[i]} == -w ]] && wfile=${args[i + 1]} && wfile_at=$((i + 1))
done
case ${INJECT:-}:$command in
show_full:show)
	args[wfile_at]=/dev/full
	;;
show_cut_once:show)
	if [[ ! -e $INJECT_STATE ]]; then
		: >"$INJECT_STATE"
		"$real" "${args[@]}" || exit
		truncate -s 80 "$wfile"
		exit 0
	fi
	;;
walk_left_once:show)
	if [[ ! -e $INJECT_STATE ]]; then
		: >"$INJECT_STATE"
		nodearg=${args[-2]} hook=_in
		[[ " ${args[*]} " == *" -o "* ]] && hook=_out
		# One NGM_TALLIX_SHOW (5) with the 32-byte hook name, by hand.
		name=$(printf '%s' "${nodearg#*:}$hook" | od -An -tx1 | tr -d ' \n')
		while ((${#name} < 64)); do name+=00; done
		"$NGCTL_BIN" -s "$NGD_SOCKET" msg "${nodearg%%:*}:" 979555896 5 "$name" >/dev/null || exit 1
	fi
	;;
show_error:show)
	"$real" "${args[@]}" || exit
	echo "tallixctl: NgRecvMsg(NG_TALLIX_SHOW): Connection reset by peer" >&2
	exit 0
	;;
clear_fails:clear)
	echo "tallixctl: ip_account_ctl: NgSendMsg: Connection refused" >&2
	exit 0
	;;
esac
exec "$real" "${args[@]}"
