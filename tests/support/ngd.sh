# ngd.sh -- an ngd of the script's own, for bash test and benchmark
# scripts (source it). Its socket and log are in a folder of the script's:
#
#   ngd_start DIR NGD MODULE_DIR [ARG...]
#       starts NGD -s DIR/ngd.sock -m MODULE_DIR ARG... (no -m for an empty
#       MODULE_DIR: ngd's own module folder) with its output and
#       errors in DIR/ngd.log (of its latest start), under the wrapper in the array ngd_wrapper
#       when set (e.g. ngd_wrapper=(ip netns exec NS)); exports NGD_SOCKET
#       and sets ngd_pid, ngd_sock and ngd_log. Returns once the socket
#       accepts a connection; 1 (after showing the log's end) when ngd
#       ended first or the socket did not come up in NGD_READY_SECONDS
#       (20) seconds.
#   ngd_stop [SIGNAL]
#       sends SIGNAL (TERM) and waits up to NGD_STOP_SECONDS (20) seconds,
#       then kills ngd; sets ngd_status to its exit status (128 + signal
#       when a signal ended it) and returns it. Nothing to stop: 0.
#   ngd_ngctl NGCTL ARG...
#       NGCTL -s $ngd_sock ARG...

ngd_wrapper=()
ngd_pid=
ngd_sock=
ngd_log=
ngd_status=

# True when something accepts connections on the control socket $1.
ngd_accepts() {
	[[ -S $1 ]] || return 1
	command -v python3 >/dev/null || return 0
	python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
try:
    s.connect(sys.argv[1])
except OSError:
    sys.exit(1)' "$1"
}

ngd_start() {
	local dir=$1 ngd=$2 modules=$3
	shift 3
	ngd_sock=$dir/ngd.sock
	ngd_log=$dir/ngd.log
	ngd_status=
	export NGD_SOCKET=$ngd_sock
	local m=()
	[[ -z $modules ]] || m=(-m "$modules")
	"${ngd_wrapper[@]}" "$ngd" -s "$ngd_sock" "${m[@]}" "$@" </dev/null >"$ngd_log" 2>&1 &
	ngd_pid=$!
	local end=$((SECONDS + ${NGD_READY_SECONDS:-20}))
	while ((SECONDS <= end)); do
		ngd_accepts "$ngd_sock" && return 0
		if ! kill -0 "$ngd_pid" 2>/dev/null; then
			wait "$ngd_pid" 2>/dev/null || ngd_status=$?
			ngd_pid=
			echo "ngd ended at start (status ${ngd_status:-0}); its log:" >&2
			tail -30 "$ngd_log" >&2
			return 1
		fi
		sleep 0.05
	done
	echo "ngd did not open $ngd_sock in ${NGD_READY_SECONDS:-20} s; its log:" >&2
	tail -30 "$ngd_log" >&2
	return 1
}

ngd_stop() {
	local sig=${1:-TERM} watchdog rc=0
	[[ -n $ngd_pid ]] || return 0
	kill -"$sig" "$ngd_pid" 2>/dev/null || true
	(
		sleep "${NGD_STOP_SECONDS:-20}" &
		trap 'kill $! 2>/dev/null; exit 0' TERM
		wait $! && kill -KILL "$ngd_pid" 2>/dev/null
	) </dev/null >/dev/null 2>&1 &
	watchdog=$!
	wait "$ngd_pid" 2>/dev/null || rc=$?
	kill "$watchdog" 2>/dev/null || true
	wait "$watchdog" 2>/dev/null || true
	ngd_pid=
	ngd_status=$rc
	return "$rc"
}

ngd_ngctl() {
	local ngctl=$1
	shift
	"$ngctl" -s "$ngd_sock" "$@"
}
