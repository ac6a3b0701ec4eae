#!/usr/bin/env bash
# Signals a daemon commonly gets (a closed terminal's SIGHUP, SIGPIPE,
# SIGUSR1, SIGUSR2, SIGALRM) must not end ngd: after each one it still
# serves, and the traffic replayed between them is accounted exactly.
# usage: signals_test.sh NGD NGCTL TALLIXCTL MODULE_DIR
. "$(dirname "$0")/lib.sh"
ngd=$1 ngctl_bin=$2 tallixctl=$3 modules=$4
[[ -x $ngd ]] || skip "no ngd at $ngd"
[[ -f $modules/ng_tallix.so ]] || skip "no ng_tallix.so in $modules"
make_work
start_ngd "$ngd" "$modules"
ngctl() { "$ngctl_bin" -s "$NGD_SOCKET" "$@" >/dev/null || fail "ngctl $*"; }

ngctl mknode pcap pin
ngctl mkpeer pin: tallix out s_in
ngctl name pin:out acct
"$tallixctl" -i acct:s threshold 100000 || fail "threshold"

seed=0
replay() {
	seed=$((seed + 1))
	write_pcap "$work/$seed.pcap" "$seed" 20 >>"$work/want"
	"$ngctl_bin" -s "$NGD_SOCKET" replay -w pin: "$work/$seed.pcap" >/dev/null || fail "replay after $1"
}
replay start
for sig in HUP PIPE USR1 USR2 ALRM; do
	kill -"$sig" "$ngd_pid"
	sleep 0.2
	kill -0 "$ngd_pid" 2>/dev/null || { cat "$work/ngd.log" >&2; fail "SIG$sig ended ngd"; }
	"$ngctl_bin" -s "$NGD_SOCKET" list >/dev/null || fail "ngd does not serve after SIG$sig"
	replay "SIG$sig"
done
grep -q "^ngd: Hangup from pid [0-9]*, ignored$" "$work/ngd.log" ||
	{ cat "$work/ngd.log" >&2; fail "no console line on SIGHUP"; }

"$tallixctl" -i acct:s checkpoint || fail "checkpoint"
"$tallixctl" -i -w "$work/got.rec" acct:s show || fail "show"
"$tallixctl" -r "$work/got.rec" | flow_sums >"$work/got.sums"
flow_sums <"$work/want" >"$work/want.sums"
diff "$work/want.sums" "$work/got.sums" >/dev/null || fail "traffic between the signals not accounted exactly"
pass "ngd survived HUP PIPE USR1 USR2 ALRM and accounted all $seed replays"
stop_ngd
