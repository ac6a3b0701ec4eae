#!/usr/bin/env bash
# A stopped ngd (SIGSTOP) must not hang its clients: tallixctl, ngctl and
# tallix-billing each give an error and a non-zero status within their
# time-outs, also when ngd's queue of new connections is full; after
# SIGCONT ngd serves again and the next billing run loses nothing.
# usage: hung_host_test.sh NGD NGCTL TALLIXCTL MODULE_DIR BILLING
. "$(dirname "$0")/lib.sh"
ngd=$1 ngctl_bin=$2 tallixctl=$3 modules=$4 billing=$5
[[ -x $ngd ]] || skip "no ngd at $ngd"
[[ -f $modules/ng_tallix.so ]] || skip "no ng_tallix.so in $modules"
make_work
start_ngd "$ngd" "$modules"
ngctl() { "$ngctl_bin" -s "$NGD_SOCKET" "$@" >/dev/null || fail "ngctl $*"; }

export TALLIXCTL=$tallixctl
ngctl mknode pcap pin
ngctl mkpeer pin: tallix out a_in
ngctl name pin:out acct
ngctl mknode pcap pout
ngctl connect pout: acct: out a_out
"$tallixctl" acct:a threshold 100000 || fail "threshold"
for h in in out; do
	write_pcap "$work/$h.pcap" "${#h}" 50 >"$work/want.$h"
	"$ngctl_bin" -s "$NGD_SOCKET" replay -w "p$h:" "$work/$h.pcap" >/dev/null || fail "replay"
done
cleanups+=("kill -CONT $ngd_pid 2>/dev/null")

now_ms() { date +%s%3N; }
# within MS CMD...: runs CMD, whose status must be non-zero and which must
# end within MS milliseconds; its output is in $work/got.
within() {
	local limit=$1 start rc=0
	shift
	start=$(now_ms)
	timeout -k 1 60 "$@" >"$work/got" 2>&1 || rc=$?
	local took=$(($(now_ms) - start))
	[[ $rc != 0 && $rc != 124 && $rc != 137 ]] || { cat "$work/got"; fail "$1: status $rc against a stopped ngd"; }
	((took <= limit)) || { cat "$work/got"; fail "$1: took $took ms, want at most $limit"; }
}
expect_text() { grep -qF -- "$1" "$work/got" || { cat "$work/got"; fail "no \"$1\" in the output"; }; }

# Each client against the stopped host: what it runs, its time limit (its
# own time-out, and some room for a loaded machine), and what it must say.
check_clients() {
	within 4000 "$tallixctl" -T 1 acct:a stat v
	[[ $(tail -1 "$work/got") == "tallixctl: NgMkSockNode: Connection timed out" ]] ||
		{ cat "$work/got"; fail "tallixctl: want the socket node's time-out"; }
	within 5000 "$ngctl_bin" -s "$NGD_SOCKET" -T 2 list
	expect_text "does not answer (waited 2 s)"
	within 6000 "$billing" -d "$work/records" -T 1 acct:a
	expect_text "acct:a_in: tallixctl: NgMkSockNode: Connection timed out"
	expect_text "acct:a_out: not billed: ngd does not answer"
	# The run's deadline ends a run whose tallixctl waits longer.
	within 7000 "$billing" -d "$work/records" -T 30 -D 3 acct:a
	expect_text "ended at the run's deadline (3 s)"
}

kill -STOP "$ngd_pid"
check_clients
pass "stopped ngd: every client gave up within its time-out"

# ngd's queue of connections not yet taken fills up: connect itself waits.
python3 - "$NGD_SOCKET" "$work/filled" <<'PY' &
import socket, sys, time
held = []
while True:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.setblocking(False)
    try:
        s.connect(sys.argv[1])
    except BlockingIOError:
        break
    held.append(s)
open(sys.argv[2], "w").write("%d\n" % len(held))
time.sleep(120)
PY
filler=$!
cleanups+=("kill $filler 2>/dev/null")
for ((i = 0; i < 200; i++)); do [[ -s $work/filled ]] && break; sleep 0.05; done
[[ -s $work/filled ]] || fail "could not fill ngd's queue of connections"
check_clients
pass "stopped ngd with a full queue of connections ($(cat "$work/filled") held): the same"
kill "$filler"
wait "$filler" 2>/dev/null || true

kill -CONT "$ngd_pid"
"$ngctl_bin" -s "$NGD_SOCKET" list >/dev/null || fail "ngd does not serve after SIGCONT"
"$billing" -d "$work/records" acct:a >"$work/run.out" 2>&1 || { cat "$work/run.out"; fail "billing after SIGCONT"; }
for h in in out; do
	"$tallixctl" -r "$work/records"/acct.a_$h.*.rec | flow_sums >"$work/got.sums"
	flow_sums <"$work/want.$h" >"$work/want.sums"
	diff "$work/want.sums" "$work/got.sums" >/dev/null || fail "a_$h: records lost or doubled after the stop"
done
pass "after SIGCONT: ngd serves, and the period is billed whole"
stop_ngd
