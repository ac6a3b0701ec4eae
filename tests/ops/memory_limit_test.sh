#!/usr/bin/env bash
# ngd under an address-space limit, flooded with one-packet flows into a
# hook whose threshold never refuses: when memory runs out the node
# refuses new flows and counts them, and ngd neither dies nor goes silent.
# Every frame sent is accounted or refused; ngd answers afterwards and
# exits cleanly.
# usage: memory_limit_test.sh NGD NGCTL TALLIXCTL MODULE_DIR SANITIZED
# MEMORY_LIMIT (bytes, default 200000000) and MEMORY_FLOWS (default
# 3000000) change the limit and the flood.
. "$(dirname "$0")/lib.sh"
ngd=$1 ngctl_bin=$2 tallixctl=$3 modules=$4 sanitized=$5
limit=${MEMORY_LIMIT:-200000000} flows=${MEMORY_FLOWS:-3000000}

[[ $sanitized == 1 ]] && skip "a sanitizer build reserves far more address space than the limit"
command -v prlimit >/dev/null || skip "no prlimit (util-linux)"
make_work
ngctl() { "$ngctl_bin" -s "$NGD_SOCKET" "$@" || fail "ngctl $*"; }

# FLOWS frames, each of a flow of its own (source address).
python3 - "$work/flood.pcap" "$flows" <<'PY'
import struct, sys
path, flows = sys.argv[1], int(sys.argv[2])
head = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00"
rec = struct.pack("=IIII", 1766000000, 0, 42, 42)
with open(path, "wb") as f:
    f.write(struct.pack("=IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    chunk = bytearray()
    for n in range(flows):
        src = 0x0a000000 | n
        ip = struct.pack("!BBHHHBBHII", 0x45, 0, 28, 0, 0, 64, 17, 0, src, 0xc0000201)
        udp = struct.pack("!HHHH", 40000, 5002, 8, 0)
        chunk += rec + head + ip + udp
        if len(chunk) > 1 << 20:
            f.write(chunk)
            chunk.clear()
    f.write(chunk)
PY

ngd_wrapper=(prlimit --as="$limit" --)
start_ngd "$ngd" "$modules"

ngctl mknode pcap flood >/dev/null
ngctl mkpeer flood: tallix out f_in >/dev/null
ngctl name flood:out acct >/dev/null
"$tallixctl" -i acct:f threshold 2147483647 || fail "threshold"
ngctl replay flood: "$work/flood.pcap" >/dev/null
# While memory is short a client's request may be answered ENOMEM: ask
# again, for a while.
asked() {
	local i
	for ((i = 0; i < 40; i++)); do
		"$@" && return 0
		kill -0 "$ngd_pid" 2>/dev/null || fail "ngd died under the limit: $(tail -5 "$work/ngd.log")"
		sleep 0.25
	done
	return 1
}
for ((t = 0; t < 600; t++)); do
	asked "$ngctl_bin" -s "$NGD_SOCKET" replaystat flood: >"$work/replay.out" 2>&1 ||
		fail "no replay status: $(cat "$work/replay.out")"
	grep -q ': done,' "$work/replay.out" && break
	sleep 0.5
done

read -r sent refused skipped < <(sed -n \
	's/^ *\([0-9]*\) frames sent ([0-9]* bytes), \([0-9]*\) refused by the peer, \([0-9]*\) skipped.*/\1 \2 \3/p' \
	"$work/replay.out")
[[ -n $sent ]] || fail "no totals from the replay: $(cat "$work/replay.out")"
asked "$tallixctl" -i acct:f stat a >"$work/stat.out" || fail "stat after the flood"
accounted=$(awk -F'\t' '/^accounted:/ { split($3, p, " "); print p[2] }' "$work/stat.out")
exceeded=$(awk -F'\t' '/^exceed threshold:/ { split($2, p, " "); print p[2] }' "$work/stat.out")
echo "limit $limit: $sent frames sent, $accounted accounted, $refused refused ($exceeded counted" \
	"as refused flows), $skipped skipped"
((sent == flows)) || fail "$sent of $flows frames sent"
((accounted + refused + skipped == sent)) || fail "accounted + refused + skipped != sent"
((exceeded <= refused)) || fail "more refusals counted than made"
((refused > 0)) || fail "the limit never bit: raise MEMORY_FLOWS or lower MEMORY_LIMIT"
pass "every frame accounted or refused under a $limit-byte limit"

asked "$ngctl_bin" -s "$NGD_SOCKET" list >/dev/null || fail "list afterwards"
asked "$tallixctl" -i acct:f stat a >/dev/null || fail "stat afterwards"
pass "ngd answers after the flood"
ngd_stop TERM || fail "ngd exited with status $ngd_status: $(tail -5 "$work/ngd.log")"
pass "ngd exits cleanly"
