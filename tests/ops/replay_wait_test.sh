#!/usr/bin/env bash
# `ngctl replay -w` of a long paced replay, its output not a terminal: a
# plain progress line every few seconds, and SIGINT (Ctrl-C) stops the
# replay in ngd and prints the totals so far.
# usage: replay_wait_test.sh NGD NGCTL MODULE_DIR
. "$(dirname "$0")/lib.sh"
ngd=$1 ngctl_bin=$2 modules=$3
[[ -x $ngd ]] || skip "no ngd at $ngd"
[[ -f $modules/ng_tallix.so ]] || skip "no ng_tallix.so in $modules"
make_work
start_ngd "$ngd" "$modules"
ngctl() { "$ngctl_bin" -s "$NGD_SOCKET" "$@"; }
# 20 s of frames at the recorded pace, 50 a second.
python3 - "$work/long.pcap" <<'PY'
import socket, struct, sys
out = bytearray(struct.pack("=IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
for n in range(1000):
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28, n, 0, 64, 17, 0,
                     socket.inet_aton("10.99.0.1"), socket.inet_aton("192.0.2.1"))
    frame = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00" + ip + bytes(8)
    out += struct.pack("=IIII", 1766000000 + n // 50, (n % 50) * 20000, len(frame), len(frame)) + frame
open(sys.argv[1], "wb").write(out)
PY
ngctl mknode pcap long >/dev/null && ngctl mkpeer long: tallix out l_in >/dev/null || fail "graph"
"$ngctl_bin" -s "$NGD_SOCKET" replay -p -w long: "$work/long.pcap" >"$work/wait.out" 2>"$work/wait.err" &
pid=$!
sleep 6.5
kill -INT "$pid"
rc=0
wait "$pid" || rc=$?
[[ $rc == 1 ]] || { cat "$work/wait.out" "$work/wait.err"; fail "replay -w exited $rc after SIGINT, want 1"; }
grep -Eq '^[0-9]+ frames, [0-9.]+ MB, [0-9]+ frames/s, [0-9]+% of the file, [0-9]+:[0-9]{2} left$' "$work/wait.out" ||
	{ cat "$work/wait.out"; fail "no progress line"; }
grep -q "^Replay long: stopped, " "$work/wait.out" && grep -q "stopped; the totals so far" "$work/wait.err" ||
	{ cat "$work/wait.out" "$work/wait.err"; fail "no totals after SIGINT"; }
ngctl replaystat long: >"$work/stat.out"
grep -q "^Replay long: stopped" "$work/stat.out" && grep -q "last error: asked to stop" "$work/stat.out" ||
	{ cat "$work/stat.out"; fail "the replay did not stop in ngd"; }
pass "replay -w: progress lines, and SIGINT stops the replay with its totals"
stop_ngd
