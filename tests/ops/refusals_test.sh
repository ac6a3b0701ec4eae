#!/usr/bin/env bash
# Frames a hook refuses for their framing are counted per hook and said on
# ngd's console: a pcap replay of Ethernet frames into a hook set to raw
# IP, and (as root, in a namespace of the test's own) an interface's in_ip
# hook into a hook left at Ethernet.
# usage: refusals_test.sh NGD NGCTL TALLIXCTL MODULE_DIR
. "$(dirname "$0")/lib.sh"
ngd=$1 ngctl_bin=$2 tallixctl=$3 modules=$4
[[ -x $ngd ]] || skip "no ngd at $ngd"
[[ -f $modules/ng_tallix.so ]] || skip "no ng_tallix.so in $modules"
make_work
ns=
if [[ $(id -u) -eq 0 ]] && command -v ip >/dev/null; then
	ns=tallix-ops-refuse-$$
	ip netns add "$ns" || fail "ip netns add"
	cleanups+=("ip netns del '$ns'")
	ip netns exec "$ns" ip link set lo up
	ngd_wrapper=(ip netns exec "$ns")
fi
start_ngd "$ngd" "$modules"
ngctl() { "$ngctl_bin" -s "$NGD_SOCKET" "$@"; }
# console LINE-PATTERN: waits (5 s at most) for a console line of ngd.
console() {
	for ((i = 0; i < 100; i++)); do grep -q "$1" "$work/ngd.log" && return 0; sleep 0.05; done
	cat "$work/ngd.log" >&2
	fail "no console line like: $1"
}

# A replay at the recorded pace over 1.5 s, each frame refused.
python3 - "$work/slow.pcap" <<'PY'
import socket, struct, sys
out = bytearray(struct.pack("=IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
for n in range(16):
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28, n, 0, 64, 17, 0,
                     socket.inet_aton("10.99.0.1"), socket.inet_aton("192.0.2.1"))
    frame = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00" + ip + bytes(8)
    out += struct.pack("=IIII", 1766000000 + n // 10, (n % 10) * 100000, len(frame), len(frame)) + frame
open(sys.argv[1], "wb").write(out)
PY
ngctl mknode pcap slow >/dev/null || fail "mknode"
ngctl mkpeer slow: tallix out r_in >/dev/null || fail "mkpeer"
ngctl name slow:out acct >/dev/null || fail "name"
"$tallixctl" -i acct:r threshold 100 && "$tallixctl" -i acct:r dlt RAW || fail "settings"
ngctl replay -p -w slow: "$work/slow.pcap" >"$work/replay.out" || fail "replay: $(cat "$work/replay.out")"
grep -q "16 frames sent (.*), 16 refused by the peer" "$work/replay.out" || fail "replay: $(cat "$work/replay.out")"
console "pcap slow: hook out (data-link type 1, Ethernet) to acct:r_in: all [0-9]* frames of the last second refused: Invalid argument (frames its data-link type does not take"
pass "a replay whose every frame is refused says so on the console, with the frames' data-link type and the hook's cause"

# A few stray frames a second, each refused (as neighbour discovery frames
# on an Ethernet hook of an IPv4 node): no line.
python3 - "$work/sparse.pcap" <<'PY'
import struct, sys
out = bytearray(struct.pack("=IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
for n in range(8):
    frame = b"\x33\x33\x00\x00\x00\x01\x02\x00\x00\x00\x00\x01\x86\xdd" + bytes(48)
    out += struct.pack("=IIII", 1766000000 + n // 3, (n % 3) * 300000, len(frame), len(frame)) + frame
open(sys.argv[1], "wb").write(out)
PY
ngctl mknode pcap sparse >/dev/null && ngctl mkpeer sparse: tallix out s_in >/dev/null || fail "mkpeer sparse"
ngctl name sparse:out acct_sparse >/dev/null || fail "name"
"$tallixctl" -i acct_sparse:s threshold 100 || fail "settings"
ngctl replay -p -w sparse: "$work/sparse.pcap" >"$work/replay.out" || fail "replay: $(cat "$work/replay.out")"
grep -q "8 frames sent (.*), 8 refused by the peer" "$work/replay.out" || fail "sparse replay: $(cat "$work/replay.out")"
sleep 1.2
grep -q "pcap sparse: hook out" "$work/ngd.log" && { cat "$work/ngd.log" >&2; fail "a line for a few stray frames a second"; }
pass "a few refused frames a second get no console line"

if [[ -z $ns ]]; then
	echo "SKIP (part): an interface's hooks need root for a network namespace"
	exit 0
fi
# lo's in_ip hook gives bare IP packets to a hook left at Ethernet; its
# in_ether hook to one that takes them.
ngctl mkpeer lo: tallix in_ip lo_in >/dev/null || fail "mkpeer lo"
ngctl name lo:in_ip acct_lo >/dev/null || fail "name lo"
ngctl connect lo: acct_lo: in_ether eth_in >/dev/null || fail "connect lo"
"$tallixctl" -i acct_lo:lo threshold 100 && "$tallixctl" -i acct_lo:eth threshold 100 || fail "threshold"
ip netns exec "$ns" ping -q -c 150 -i 0.01 127.0.0.1 >/dev/null
# The capture ring hands over a block when it is full or has aged: the
# last frames may reach the hooks a moment after ping has ended.
for ((i = 0; i < 50; i++)); do
	ngctl ifstats lo >"$work/ifstats.txt" || fail "ifstats"
	in_ip=$(sed -n 's/^  hook in_ip  *\([0-9]*\) frames delivered, \([0-9]*\) refused by the peer$/\1 \2/p' "$work/ifstats.txt")
	in_ether=$(sed -n 's/^  hook in_ether  *\([0-9]*\) frames delivered, \([0-9]*\) refused by the peer$/\1 \2/p' "$work/ifstats.txt")
	read -r ip_given ip_refused <<<"$in_ip"
	read -r eth_given eth_refused <<<"$in_ether"
	((ip_given >= 300 && eth_given >= 300)) && break
	sleep 0.1
done
((ip_given >= 300 && ip_refused == ip_given && eth_given == ip_given && eth_refused == 0)) ||
	{ cat "$work/ifstats.txt"; fail "per-hook counts"; }
console "iface lo: hook in_ip (data-link type 12, raw IPv4) to acct_lo:lo_in: all [0-9]* frames of the last second refused: Invalid argument"
[[ $(grep -c "iface lo: hook in_ip" "$work/ngd.log") == 1 ]] || fail "more than one console line in a minute"
grep -q "iface lo: hook in_ether" "$work/ngd.log" && fail "a console line on a hook that refused nothing"
pass "ifstats counts per hook; a hook that refuses all gets one console line"
