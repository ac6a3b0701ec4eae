#!/usr/bin/env bash
# Replays in the capture's own terms: with -c the records carry the
# frames' own times; Linux cooked captures (tcpdump -i any: SLL and SLL2)
# replay as Ethernet frames and are accounted like them; a capture of the
# wrong data-link type for its hook ends with a hint; -j on a file that
# replays on one thread says so.
# usage: replay_capture_test.sh NGD NGCTL TALLIXCTL MODULE_DIR
. "$(dirname "$0")/lib.sh"
ngd=$1 ngctl_bin=$2 tallixctl=$3 modules=$4
[[ -x $ngd ]] || skip "no ngd at $ngd"
[[ -f $modules/ng_tallix.so ]] || skip "no ng_tallix.so in $modules"
make_work
start_ngd "$ngd" "$modules"
ngctl() { "$ngctl_bin" -s "$NGD_SOCKET" "$@"; }

# capture FILE KIND: 40 UDP packets of 8 flows, 10.99.0.F -> 192.0.2.1,
# stamped from 2025-12-17 00:00:00 UTC one a minute, in a file of KIND
# (ether, raw, sll, sll2, pcapng). Prints per flow: source, first stamp
# (seconds), packets, bytes.
capture() {
	python3 - "$@" <<'PY'
import socket, struct, sys
path, kind = sys.argv[1], sys.argv[2]
link = {"ether": 1, "raw": 101, "sll": 113, "sll2": 276, "pcapng": 1}[kind]
frames, flows = [], {}
for n in range(40):
    src = "10.99.0.%d" % (n % 8 + 1)
    payload = 10 + n
    total = 28 + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, n, 0, 64, 17, 0,
                     socket.inet_aton(src), socket.inet_aton("192.0.2.1"))
    pkt = ip + struct.pack("!HHHH", 40000, 53, 8 + payload, 0) + bytes(payload)
    mac = b"\x02\x00\x00\x00\x00\x01"
    if kind in ("ether", "pcapng"):
        frame = b"\x02\x00\x00\x00\x00\x02" + mac + b"\x08\x00" + pkt
    elif kind == "raw":
        frame = pkt
    elif kind == "sll":
        frame = struct.pack("!HHH", 0, 1, 6) + mac + b"\0\0" + b"\x08\x00" + pkt
    else:
        frame = struct.pack("!HHIHBB", 0x0800, 0, 3, 1, 0, 6) + mac + b"\0\0" + pkt
    when = 1765929600 + 60 * n
    frames.append((when, frame))
    f = flows.setdefault(src, [when, 0, 0])
    f[1] += 1
    f[2] += total
out = bytearray()
if kind == "pcapng":
    def block(t, body):
        body += bytes(-len(body) % 4)
        return struct.pack("=II", t, len(body) + 12) + body + struct.pack("=I", len(body) + 12)
    out += block(0x0A0D0D0A, struct.pack("=IHHq", 0x1A2B3C4D, 1, 0, -1))
    out += block(1, struct.pack("=HHI", 1, 0, 65535))
    for when, frame in frames:
        us = when * 1000000
        out += block(6, struct.pack("=IIIII", 0, us >> 32, us & 0xffffffff, len(frame), len(frame)) + frame)
else:
    out += struct.pack("=IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, link)
    for when, frame in frames:
        out += struct.pack("=IIII", when, 0, len(frame), len(frame)) + frame
open(path, "wb").write(out)
for src, (when, p, b) in sorted(flows.items()):
    print("%s\t%d\t%d\t%d" % (src, when, p, b))
PY
}
# got FILE: the records of FILE as capture() prints its flows.
got() {
	python3 - "$1" <<'PY'
import socket, struct, sys
data = open(sys.argv[1], "rb").read()
rows = []
for i in range(0, len(data), 40):
    src, dst, proto, sp, dp, uid, packets, when, nbytes = struct.unpack_from("=4s4sB3x2s2siIqQ", data, i)
    rows.append("%s\t%d\t%d\t%d" % (socket.inet_ntoa(src), when, packets, nbytes))
print("\n".join(sorted(rows)))
PY
}

n=0
# replay_into DLT FLAGS KIND: a fresh pcap node and tallix hook of that
# data-link type, the replay of a KIND capture with FLAGS; the records in
# $work/got.rec, the expected flows in $work/want, ngctl's output in
# $work/replay.out and .err.
replay_into() {
	local dlt=$1 flags=$2 kind=$3
	n=$((n + 1))
	ngctl mknode pcap p$n >/dev/null && ngctl mkpeer p$n: tallix out r_in >/dev/null &&
		ngctl name p$n:out acct$n >/dev/null || fail "graph"
	"$tallixctl" -i "acct$n:r" threshold 1000 && "$tallixctl" -i "acct$n:r" dlt "$dlt" || fail "settings"
	capture "$work/$kind.pcap" "$kind" >"$work/want"
	# shellcheck disable=SC2086
	ngctl replay -w $flags "p$n:" "$work/$kind.pcap" >"$work/replay.out" 2>"$work/replay.err" ||
		{ cat "$work/replay.out" "$work/replay.err"; fail "replay of $kind"; }
	"$tallixctl" -i "acct$n:r" checkpoint && rm -f "$work/got.rec" &&
		"$tallixctl" -i -w "$work/got.rec" "acct$n:r" show || fail "show"
}

for kind in ether sll sll2; do
	replay_into EN10MB -c "$kind"
	grep -q "40 frames sent (.*), 0 refused by the peer" "$work/replay.out" || { cat "$work/replay.out"; fail "$kind: frames refused"; }
	diff "$work/want" <(got "$work/got.rec") >/dev/null ||
		{ diff "$work/want" <(got "$work/got.rec") | head; fail "$kind: records differ (times or sums)"; }
done
grep -q "Linux cooked v2, sent as Ethernet" "$work/replay.out" || { cat "$work/replay.out"; fail "SLL2 not named"; }
pass "-c: records carry the capture's times; SLL and SLL2 replay as Ethernet, every flow exact"

replay_into EN10MB "" ether
now=$(date +%s)
awk -F '\t' -v now="$now" '$2 < now - 60 { bad = 1 } END { exit bad }' <(got "$work/got.rec") ||
	fail "without -c the records carry the capture's times"
pass "without -c the records carry the host's time"

replay_into EN10MB "" raw
grep -q "^ngctl: replay: p$n: 40 refused by the peer: its hook expects Ethernet; this capture is raw IP$" "$work/replay.err" ||
	{ cat "$work/replay.err"; fail "no hint for a raw IP capture into an Ethernet hook"; }
replay_into RAW "" ether
grep -q "its hook expects raw IP; this capture is Ethernet$" "$work/replay.err" ||
	{ cat "$work/replay.err"; fail "no hint for an Ethernet capture into a raw hook"; }
pass "a capture of the wrong data-link type for its hook ends with a hint"

replay_into EN10MB "-j 4" pcapng
grep -q "is a pcapng file: it replays on one thread (-j 4 applies to classic pcap files replayed at full pace)" \
	"$work/replay.err" || { cat "$work/replay.err"; fail "-j on pcapng said nothing"; }
diff <(cut -f1,3,4 "$work/want") <(got "$work/got.rec" | cut -f1,3,4) >/dev/null || fail "pcapng replay: sums differ"
pass "-j on a pcapng file says it replays on one thread"
stop_ngd
