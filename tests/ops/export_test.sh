#!/usr/bin/env bash
# tallix-export on the record files of a real replay: IPFIX to a real
# nfcapd over UDP and to a collector of the test's own over TCP and UDP,
# CSV and JSON read back by Python, the odd values, the failures, the
# metrics of live hooks. Every export must add up, per (src, dst) and per
# 5-tuple, to what `tallixctl -r` prints for the same files.
# usage: export_test.sh NGD NGCTL TALLIXCTL MODULE_DIR TALLIX_EXPORT
. "$(dirname "$0")/lib.sh"
ngd=$1 ngctl_bin=$2 tallixctl=$3 modules=$4 texport=$5
collector_py="$(dirname "$0")/ipfix_collector.py"
[[ -x $ngd ]] || skip "no ngd at $ngd"
[[ -f $modules/ng_tallix.so ]] || skip "no ng_tallix.so in $modules"
command -v nfcapd >/dev/null && command -v nfdump >/dev/null || skip "no nfcapd/nfdump (Debian's nfdump)"
make_work
start_ngd "$ngd" "$modules"
ngctl() { "$ngctl_bin" -s "$NGD_SOCKET" "$@" >/dev/null || fail "ngctl $*"; }

# write_mixed_pcap FILE SEED: Ethernet frames of TCP, UDP and ICMP flows
# between a few hosts, so that flows share (src, dst) pairs.
write_mixed_pcap() {
	python3 - "$@" <<'PY'
import random, socket, struct, sys
path, seed = sys.argv[1], int(sys.argv[2])
rnd = random.Random(seed)
out = bytearray(struct.pack("=IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
for n in range(900):
    src = "10.77.%d.%d" % (rnd.randrange(2), rnd.randrange(1, 20))
    dst = "192.0.2.%d" % rnd.randrange(1, 5)
    proto = rnd.choice((6, 17, 1))
    payload = rnd.randrange(0, 1200)
    if proto == 1:
        l4 = struct.pack("!BBHI", rnd.choice((0, 8, 3)), rnd.choice((0, 1)), 0, 0) + bytes(payload)
    elif proto == 6:
        l4 = struct.pack("!HHIIBBHHH", rnd.choice((22, 443, 50000)), rnd.choice((80, 443)),
                         0, 0, 0x50, 0x10, 1000, 0, 0) + bytes(payload)
    else:
        l4 = struct.pack("!HHHH", rnd.choice((53, 4000)), rnd.choice((53, 123)), 8 + payload, 0) + bytes(payload)
    total = 20 + len(l4)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, n, 0, 64, proto, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    frame = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00" + ip + l4
    out += struct.pack("=IIII", 1766000000 + n, 0, len(frame), len(frame)) + frame
open(path, "wb").write(out)
PY
}

# Two nodes on replays of the same capture: one plain, one verbose.
for kind in plain verbose; do
	ngctl mknode pcap "src_$kind"
	ngctl mkpeer "src_$kind:" tallix out p_in
	ngctl name "src_$kind:out" "acct_$kind"
	"$tallixctl" -i "acct_$kind:p" threshold 100000 || fail threshold
done
"$tallixctl" -i acct_verbose:p verbose 1 || fail verbose
for kind in plain verbose; do
	for seed in 1 2; do
		write_mixed_pcap "$work/$kind.$seed.pcap" "$seed"
		"$ngctl_bin" -s "$NGD_SOCKET" replay -w "src_$kind:" "$work/$kind.$seed.pcap" >/dev/null ||
			fail "replay"
		"$tallixctl" -i "acct_$kind:p" checkpoint || fail checkpoint
		"$tallixctl" -i -w "$work/acct_$kind.p_in.2026-12-18.rec" "acct_$kind:p" show || fail show
		"$tallixctl" -i "acct_$kind:p" clear || fail clear
	done
done
plain=$work/acct_plain.p_in.2026-12-18.rec
verbose=$work/acct_verbose.p_in.2026-12-18.rec
both=$(( ($(stat -c %s "$plain") + $(stat -c %s "$verbose")) / 40 ))
[[ $(stat -c %s "$plain") -gt 0 && $(stat -c %s "$verbose") -gt 0 ]] || fail "no records from the replay"

# sums KEYS: per-key packet and byte totals of lines "src dst sport dport
# proto packets bytes" on standard input; KEYS 2 sums by (src, dst), 5 by
# the 5-tuple.
sums() {
	python3 -c '
import sys, collections
k = int(sys.argv[1])
acc = collections.defaultdict(lambda: [0, 0])
for line in sys.stdin:
    f = line.split()
    a = acc[tuple(f[:k])]
    a[0] += int(f[5]); a[1] += int(f[6])
for key, (p, b) in sorted(acc.items()):
    print(" ".join(key), p, b)' "$1"
}
# tallixctl's view of a file, as "src dst sport dport proto packets bytes".
truth() {
	"$tallixctl" -r "$1" -f 2 | awk -F '\t' '{ print $1, $3, $2, $4, $5, $6, $7 }'
}
check_sums() {  # NAME FILE-OF-LINES RECORD-FILE...
	local name=$1 got=$2 k
	shift 2
	for k in 2 5; do
		for f in "$@"; do truth "$f"; done | sums $k >"$work/want.$k"
		sums $k <"$got" >"$work/got.$k"
		diff "$work/want.$k" "$work/got.$k" >"$work/diff" ||
			{ head "$work/diff"; fail "$name: totals by $k fields differ from tallixctl -r"; }
	done
	pass "$name: totals per (src, dst) and per 5-tuple equal tallixctl -r"
}
free_port() { python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# udp_drained PORT: waits (up to 20 s) until the socket on PORT has read
# every datagram that reached it.
udp_drained() {
	local i q
	for ((i = 0; i < 200; i++)); do
		q=$(ss -Hnul "sport = :$1" | awk '{ print $2 }')
		[[ $q == 0 ]] && return 0
		sleep 0.1
	done
	fail "the socket on port $1 did not read what it got"
}
# settled FILE [COUNT]: waits (up to 30 s) until FILE has COUNT lines, or
# without COUNT until it has stopped growing, as a collector writes it.
settled() {
	local i n last=-1 same=0
	for ((i = 0; i < 300; i++)); do
		n=$(wc -l <"$1")
		if [[ -n ${2:-} ]]; then
			((n >= $2)) && return 0
		else
			if ((n == last)); then ((++same >= 5)) && return 0; else same=0; fi
			last=$n
		fi
		sleep 0.1
	done
	[[ -z ${2:-} ]] || fail "$1: $n lines, want $2"
}

# -- IPFIX over UDP to nfcapd -------------------------------------------------------
port=$(free_port)
mkdir "$work/nf"
nfcapd -b 127.0.0.1 -p "$port" -w "$work/nf" -t 3600 >"$work/nfcapd.log" 2>&1 &
nf_pid=$!
cleanups+=("kill $nf_pid 2>/dev/null")
for ((i = 0; i < 100; i++)); do
	grep -q "Startup" "$work/nfcapd.log" && break
	sleep 0.05
done
"$texport" -F ipfix -c "127.0.0.1:$port" -o 17 "$plain" "$verbose" || fail "export to nfcapd"
udp_drained "$port"
kill -TERM "$nf_pid"
wait "$nf_pid" || true
grep -q "Observation domain 17" "$work/nfcapd.log" || { cat "$work/nfcapd.log"; fail "nfcapd saw no domain 17"; }
grep -q "Sequence Errors: 0, Bad Packets: 0" "$work/nfcapd.log" ||
	{ cat "$work/nfcapd.log"; fail "nfcapd counted sequence errors or bad packets"; }
# nfdump: protocols by name, ICMP type and code in the destination port.
nfdump -R "$work/nf" -q -N -o csv | python3 -c '
import sys
names = {"TCP": 6, "UDP": 17, "ICMP": 1}
for line in sys.stdin:
    f = line.strip().split(",")
    if len(f) < 13 or f[0] == "ts":
        continue
    sa, da, sp, dp, pr, pkt, byt = f[3], f[4], f[5], f[6], f[7], f[11], f[12]
    pr = names.get(pr.strip(), None) or int(pr)
    sp, dp = int(sp), int(dp)
    if pr == 1:  # ICMP type and code as one number; the record has them as the ports
        sp, dp = dp >> 8, dp & 255
    print(sa, da, sp, dp, pr, pkt, byt)' >"$work/nfdump.lines"
check_sums "nfcapd over UDP" "$work/nfdump.lines" "$plain" "$verbose"

# -- the collector of the test's own: TCP, and UDP in small messages -----------------
start_collector() {  # KIND NAME
	rm -f "$work/$2.port"
	python3 "$collector_py" "$1" "$work/$2.port" "$work/$2.records" "$work/$2.log" &
	cleanups+=("kill $! 2>/dev/null")
	eval "${2}_pid=$!"
	for ((i = 0; i < 100; i++)); do [[ -s $work/$2.port ]] && break; sleep 0.05; done
	[[ -s $work/$2.port ]] || fail "$2: the collector did not start"
}
collected() {  # NAME: its records as "src dst sport dport proto packets bytes"
	awk '{ sp = $3; dp = $4; if ($5 == 1) { sp = int($6 / 256); dp = $6 % 256 } print $1, $2, sp, dp, $5, $7, $8 }' "$work/$1.records"
}
no_violations() { ! grep VIOLATION "$work/$1.log" || fail "$1: the collector saw a violation"; }
# sequence_kept STATE: the state's sequence number of each domain equals
# the records its positions say went out, the domain of a file being the
# CRC-32 of "NODE:HOOK" for a billing name, else 0.
sequence_kept() {
	python3 - "$1" <<'PY' || fail "$1: sequence numbers and positions disagree"
import collections, re, sys, zlib
sent, seq = collections.Counter(), {}
for line in open(sys.argv[1]):
    f = line.split()
    if line.startswith("#"):
        continue
    if f[0] == "sequence":
        seq[int(f[2])] = int(f[3])
        continue
    m = re.match(r"([^.]+)\.(.+)\.\d{4}-\d\d-\d\d\.rec$", f[2])
    domain = zlib.crc32(("%s:%s" % m.groups()).encode()) if m else 0
    sent[domain] += int(f[0]) // 40
want = {d: n for d, n in sent.items() if n}
assert seq == want, (seq, want)
PY
}

start_collector tcp tcp
"$texport" -F ipfix -t tcp -c "127.0.0.1:$(cat "$work/tcp.port")" -o 5 "$plain" "$verbose" ||
	fail "export over TCP"
settled "$work/tcp.records" "$both"
collected tcp >"$work/tcp.lines"
check_sums "collector over TCP" "$work/tcp.lines" "$plain" "$verbose"
no_violations tcp
awk '$12 != 5 { exit 1 }' "$work/tcp.records" || fail "TCP: observation domain not 5"

# Times that dateTimeSeconds cannot hold go as 0, and the run says so.
python3 - "$work/times.rec" <<'PY'
import struct, sys
rec = struct.Struct("=4s4sB3x2s2siIqQ")
with open(sys.argv[1], "wb") as f:
    for i, t in enumerate((-5, 1 << 33, 1766000000)):
        f.write(rec.pack(bytes((10, 7, 0, i + 1)), b"\xc0\x00\x02\x01", 6, b"\x00\x01", b"\x00\x02", 0, 1, t, 40))
PY
"$texport" -F ipfix -t tcp -c "127.0.0.1:$(cat "$work/tcp.port")" "$work/times.rec" 2>"$work/times.err" ||
	fail "times out of range"
grep -q "2 records had a time before 1970 or after 2106; it went as 0 (not known)" "$work/times.err" ||
	{ cat "$work/times.err"; fail "times out of range: not said"; }
settled "$work/tcp.records" $((both + 3))
[[ $(awk '$1 ~ /^10\.7\.0\./ { print $1, $9, $10 }' "$work/tcp.records") == \
	$'10.7.0.1 0 0\n10.7.0.2 0 0\n10.7.0.3 1766000000 1766000000' ]] ||
	fail "times out of range: not sent as 0"
pass "times outside 1970 to 2106 go as 0 and are counted; a record's own time is its start and end without a ledger"

# A tallix6 record file: its header, then 64-byte records, in a template
# of their own (IPv6 addresses, icmpTypeCodeIPv6); egress for an "_out" hook.
python3 - "$work/acct6.lan_out.2026-12-18.rec" >"$work/v6.want" <<'PY'
import socket, struct, sys
rec = struct.Struct("=16s16sB3x2s2siIqQ")
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89TALLIX6\r\n\x1a\n" + struct.pack("=III", 1, 64, 6))
    for i in range(300):
        src, dst = "2001:db8::%x" % (i + 1), "2001:db8:1::1"
        icmp = i % 5 == 0
        sport, dport = (128, 0) if icmp else (5000 + i, 53)
        f.write(rec.pack(socket.inet_pton(socket.AF_INET6, src), socket.inet_pton(socket.AF_INET6, dst),
                         58 if icmp else 17, struct.pack("!H", sport), struct.pack("!H", dport), 1000,
                         1 + i, 1766000000 + i, 100 * i))
        # as the collector writes it: ICMPv6 type and code in icmpTypeCodeIPv6
        print(src, dst, 0 if icmp else sport, 0 if icmp else dport, 58 if icmp else 17,
              128 * 256 if icmp else 0, 1 + i, 100 * i, 1766000000 + i, 1766000000 + i, 1000, 1)
PY
: >"$work/tcp.records"
"$texport" -F ipfix -t tcp -c "127.0.0.1:$(cat "$work/tcp.port")" -P "$work/v6.pos" \
	"$work/acct6.lan_out.2026-12-18.rec" 2>/dev/null || fail "tallix6 over TCP"
settled "$work/tcp.records" 300
diff <(awk '{ print $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $15 }' "$work/tcp.records") "$work/v6.want" ||
	fail "tallix6: the collector's records differ from the file's"
grep -q "^$((24 + 300 * 64)) 0 acct6.lan_out.2026-12-18.rec$" "$work/v6.pos" || fail "tallix6: position"
no_violations tcp
pass "tallix6 records: their own template, every field, the position after the header"

MAX_UDP=600 REFRESH=3 start_collector udp udp
"$texport" -F ipfix -c "127.0.0.1:$(cat "$work/udp.port")" -m 600 -R 3 "$plain" "$verbose" ||
	fail "export over UDP in small messages"
settled "$work/udp.records" "$both"
collected udp >"$work/udp.lines"
check_sums "collector over UDP, messages of 600 bytes, templates every 3" "$work/udp.lines" "$plain" "$verbose"
no_violations udp

# -- CSV and JSON, read by Python ----------------------------------------------------
"$texport" -F csv -H host1 "$plain" "$verbose" >"$work/out.csv" || fail "csv"
"$texport" -F json -H host1 "$plain" "$verbose" >"$work/out.json" || fail "json"
python3 - "$work/out.csv" "$work/out.json" <<'PY' >"$work/text.check" || fail "CSV/JSON fields"
import csv, json, sys
rows = list(csv.DictReader(open(sys.argv[1])))
objs = [json.loads(l) for l in open(sys.argv[2])]
assert len(rows) == len(objs) > 0
for r, o in zip(rows, objs):
    assert {k: str(v) if v is not None else "" for k, v in o.items()} == r, (r, o)
    assert r["host"] == "host1" and r["node"] in ("acct_plain", "acct_verbose") and r["hook"] == "p_in"
    assert r["time"].endswith("Z") and "T" in r["time"]
for r in rows:
    print(r["src"], r["dst"], r["sport"], r["dport"], r["proto"], r["packets"], r["bytes"])
PY
check_sums "CSV and JSON (the same rows)" "$work/text.check" "$plain" "$verbose"

# -- odd values, a cut record, an empty file ------------------------------------------
python3 - "$work/odd.rec" <<'PY'
import socket, struct, sys
rec = struct.Struct("=4s4sB3x2s2siIqQ")
a = socket.inet_aton
out = rec.pack(a("10.0.0.1"), a("10.0.0.2"), 6, b"\x04\xd2", b"\x00\x50", -1, 3, 0, 120)
out += rec.pack(a("10.0.0.3"), a("10.0.0.4"), 1, b"\x00\x08", b"\x00\x00", 0, 4294967295, 1700000000,
                18446744073709551615)
out += b"\x01" * 17
open(sys.argv[1], "wb").write(out)
PY
: >"$work/empty.rec"
rc=0
"$texport" -F json "$work/odd.rec" "$work/empty.rec" >"$work/odd.json" 2>"$work/odd.err" || rc=$?
[[ $rc == 1 ]] || fail "a cut record: status $rc, want 1"
grep -q "odd.rec: ends in a cut record (17 bytes after its 2 whole records): not a whole number of 40-byte records; the 2 records before it are exported" \
	"$work/odd.err" || { cat "$work/odd.err"; fail "the cut record is not named"; }
python3 - "$work/odd.json" <<'PY' || fail "odd values"
import json, sys
objs = [json.loads(l) for l in open(sys.argv[1])]
assert len(objs) == 2, objs
a, b = objs
assert a["uid"] == -1 and a["time"] is None and a["sport"] == 1234 and a["host"] is None and a["node"] is None
assert b["packets"] == 4294967295 and b["bytes"] == 18446744073709551615
assert b["time"] == "2023-11-14T22:13:20Z" and b["proto"] == 1 and b["sport"] == 8
PY
"$texport" -F csv "$work/empty.rec" >"$work/empty.csv" || fail "an empty file fails"
[[ $(cat "$work/empty.csv") == "src,dst,sport,dport,proto,packets,bytes,uid,time,host,node,hook" ]] ||
	fail "an empty file: not the header alone"
pass "odd values: uid -1, time 0, 64-bit counters, a cut last record, an empty file"

# -- what is no record file; texts a spreadsheet would run ----------------------------
ledger=$work/billing.2026-12-18.ledger
printf '#period_start\tperiod_end\tnode\thook\trecords\tpackets\tbytes\trefused_packets\trefused_bytes\n2026-12-18T10:00:00Z\t2026-12-18T10:05:00Z\tacct\teth0_in\t8\t150\t9000\t0\t0\n' >"$ledger"
mkdir "$work/csvout"
for f in csv json; do
	rc=0
	"$texport" -F $f -d "$work/csvout" "$ledger" >"$work/ledger.out" 2>"$work/ledger.err" || rc=$?
	[[ $rc == 1 ]] || fail "-F $f of a ledger: status $rc, want 1"
	grep -qx "tallix-export: billing.2026-12-18.ledger: a billing ledger, not a record file; nothing of it is exported" \
		"$work/ledger.err" || { cat "$work/ledger.err"; fail "-F $f: the ledger is not refused by name"; }
	[[ -z $(ls "$work/csvout") && ! -s $work/ledger.out ]] || fail "-F $f: the ledger gave output"
done
formula=$work/'=HYPERLINK("x")'.'-2+3'.2026-12-18.rec
cp "$work/odd.rec" "$formula"
truncate -s 80 "$formula"
"$texport" -F csv -H '@SUM(A1)' "$formula" >"$work/formula.csv" || fail "CSV of a formula-like name"
python3 - "$work/formula.csv" <<'PY' || fail "a text cell reaches CSV as a formula"
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1], newline="")))
assert len(rows) == 2, rows
for r in rows:
    assert (r["host"], r["node"], r["hook"]) == ("'@SUM(A1)", "'=HYPERLINK(\"x\")", "'-2+3"), r
    assert r["uid"] in ("-1", "0"), r  # numbers stay numbers
PY
pass "a ledger is refused by name; formula-like texts are quoted for spreadsheets"

# -- a tallix6 record file: its header, then 64-byte records -----------------------
python3 - "$work/acct6.p_in.2026-12-18.rec" <<'PY'
import socket, struct, sys
rec = struct.Struct("=16s16sB3x2s2siIqQ")
a = lambda s: socket.inet_pton(socket.AF_INET6, s)
out = b"\x89TALLIX6\r\n\x1a\n" + struct.pack("=III", 1, 64, 6)
out += rec.pack(a("2001:db8::1"), a("2001:db8:0:1::2"), 6, b"\x01\xbb", b"\xc3\x50", 1000, 3, 1700000000, 180)
out += rec.pack(a("fe80::1"), a("::ffff:192.0.2.1"), 58, b"\x00\x80", b"\x00\x00", 0, 1, 0, 64)
open(sys.argv[1], "wb").write(out)
PY
"$texport" -F csv "$work/acct6.p_in.2026-12-18.rec" >"$work/v6.csv" || fail "CSV of a tallix6 file"
"$texport" -F json "$work/acct6.p_in.2026-12-18.rec" >"$work/v6.json" || fail "JSON of a tallix6 file"
python3 - "$work/v6.csv" "$work/v6.json" <<'PY' || fail "IPv6 records in CSV and JSON"
import csv, json, sys
rows = list(csv.DictReader(open(sys.argv[1], newline="")))
objs = [json.loads(l) for l in open(sys.argv[2])]
want = [("2001:db8::1", "2001:db8:0:1::2", "443", "50000", "6", "3", "180", "1000", "2023-11-14T22:13:20Z"),
        ("fe80::1", "::ffff:192.0.2.1", "128", "0", "58", "1", "64", "0", "")]
got = [tuple(r[k] for k in ("src", "dst", "sport", "dport", "proto", "packets", "bytes", "uid", "time")) for r in rows]
assert got == want, got
assert [(o["src"], o["dst"], o["bytes"]) for o in objs] == [(w[0], w[1], int(w[6])) for w in want], objs
assert rows[0]["node"] == "acct6" and rows[0]["hook"] == "p_in"
PY
pass "a tallix6 file: IPv6 addresses in RFC 5952 form in CSV and JSON"

# -- help and version ----------------------------------------------------------------
"$texport" --help >"$work/help.out" 2>&1 || fail "--help: status $?"
for o in -F -H -d -P -b -c -t -o -E -m -R -r -w -T --version; do
	grep -qF -- "$o" "$work/help.out" || fail "--help does not list $o: $(cat "$work/help.out")"
done
"$texport" -h | cmp -s - "$work/help.out" || fail "-h differs from --help"
[[ $("$texport" --version) =~ ^tallix-export\ [^\ ]+$ ]] || fail "--version: $("$texport" --version)"
pass "-h, --help and --version"

# -- collectors that are not there -----------------------------------------------------
dead=$(free_port)
for t in tcp udp; do
	rc=0
	"$texport" -F ipfix -t $t -c "127.0.0.1:$dead" "$plain" "$verbose" 2>"$work/dead.err" || rc=$?
	[[ $rc == 1 ]] && grep -q "127.0.0.1:$dead: Connection refused" "$work/dead.err" ||
		{ cat "$work/dead.err"; fail "$t: no collector: status $rc"; }
done
pass "a collector that is not there: connect or send refused, status 1"

# -- positions: a collector down, then back: every record once ----------------------------
kill "$tcp_pid"
wait "$tcp_pid" 2>/dev/null || true
: >"$work/tcp.records"
rc=0
"$texport" -F ipfix -t tcp -c "127.0.0.1:$(cat "$work/tcp.port")" -P "$work/pos" "$plain" "$verbose" \
	2>/dev/null || rc=$?
[[ $rc == 1 ]] || fail "positions: a collector that is down gave status $rc"
PORT=$(cat "$work/tcp.port") start_collector tcp tcp
for run in 1 2; do
	"$texport" -F ipfix -t tcp -c "127.0.0.1:$(cat "$work/tcp.port")" -P "$work/pos" "$plain" "$verbose" ||
		fail "positions: run $run"
done
# A file that is away for a run keeps its position.
mv "$plain" "$plain.away"
rc=0
"$texport" -F ipfix -t tcp -c "127.0.0.1:$(cat "$work/tcp.port")" -P "$work/pos" "$plain" "$verbose" \
	2>/dev/null || rc=$?
[[ $rc == 1 ]] || fail "positions: a missing file gave status $rc"
mv "$plain.away" "$plain"
"$texport" -F ipfix -t tcp -c "127.0.0.1:$(cat "$work/tcp.port")" -P "$work/pos" "$plain" "$verbose" ||
	fail "positions: the run after a missing file"
settled "$work/tcp.records" "$both"
settled "$work/tcp.records"
[[ $(wc -l <"$work/tcp.records") == "$both" ]] ||
	fail "positions: $(wc -l <"$work/tcp.records") records at the collector, want $both"
collected tcp >"$work/tcp.lines"
check_sums "positions: a collector down for one run gets each record once" "$work/tcp.lines" "$plain" "$verbose"
sequence_kept "$work/pos"
no_violations tcp
awk -v a=$(python3 -c 'import zlib; print(zlib.crc32(b"acct_plain:p_in"))') \
	-v b=$(python3 -c 'import zlib; print(zlib.crc32(b"acct_verbose:p_in"))') \
	'$12 != a && $12 != b || $13 != 0 || $14 != 0 || $15 != 0 { exit 1 }' "$work/tcp.records" ||
	fail "positions: not the domain of each node and hook, or a capture file's interface not 0"
pass "sequence numbers run on across runs per domain (CRC-32 of node:hook); a capture file's hook: interfaces 0, ingress"

# UDP to a port nobody listens at: the first datagram goes, the refusal
# fails the run; the positions and the sequence stay together.
rc=0
"$texport" -F ipfix -c "127.0.0.1:$dead" -m 600 -P "$work/dead.pos" "$plain" 2>"$work/dead.err" || rc=$?
[[ $rc == 1 ]] && grep -q "Connection refused" "$work/dead.err" || { cat "$work/dead.err"; fail "UDP refused: status $rc"; }
sequence_kept "$work/dead.pos"
grep -q "^sequence ipfix/udp/127.0.0.1:$dead " "$work/dead.pos" || fail "UDP refused: no sequence number kept"
pass "a collector that refuses: status 1, the sequence kept with the positions"

# -- a collector that resets the connection mid-stream: nothing twice ------------------
python3 - "$work/many.rec" <<'PY'
import struct, sys
rec = struct.Struct("=4s4sB3x2s2siIqQ")
with open(sys.argv[1], "wb") as f:
    for i in range(300000):
        f.write(rec.pack(struct.pack("!I", 0x0a000000 + i), b"\xc0\x00\x02\x01", 6, b"\x01\xbb",
                         struct.pack("!H", i % 65536), 1000, 1 + i % 7, 1766000000, 40 + i))
PY
rm -f "$work/reset.port" "$work/reset.records"
RESET_AFTER=5000 start_collector tcp reset
rc=0
"$texport" -F ipfix -t tcp -c "127.0.0.1:$(cat "$work/reset.port")" -P "$work/reset.pos" "$work/many.rec" \
	2>"$work/reset.err" || rc=$?
[[ $rc == 1 ]] && grep -q "send to 127.0.0.1:.*: Connection reset by peer\\|send to 127.0.0.1:.*: Broken pipe" "$work/reset.err" ||
	{ cat "$work/reset.err"; fail "reset mid-stream: status $rc, want 1 and a word of the reset"; }
sequence_kept "$work/reset.pos"
"$texport" -F ipfix -t tcp -c "127.0.0.1:$(cat "$work/reset.port")" -P "$work/reset.pos" "$work/many.rec" ||
	fail "reset mid-stream: the run after it"
settled "$work/reset.records"
no_violations reset
got=$(wc -l <"$work/reset.records")
uniq=$(cut -d' ' -f1 "$work/reset.records" | sort -u | wc -l)
[[ $got == "$uniq" ]] || fail "reset mid-stream: $((got - uniq)) records went twice"
# What the dead collector had acknowledged but not read is lost to it.
((got > 280000)) || fail "reset mid-stream: only $got of 300000 records arrived"
sequence_kept "$work/reset.pos"
pass "a collector reset mid-stream: no record twice after the next run ($((300000 - got)) acknowledged, unread, lost), the sequence resumed"

# -- metrics of live hooks -------------------------------------------------------------------
"$ngctl_bin" -s "$NGD_SOCKET" replay -w src_plain: "$work/plain.1.pcap" >/dev/null || fail replay
rc=0
"$texport" -F prometheus acct_plain:p_in acct_verbose:p_in acct_plain:nohook >"$work/metrics" \
	2>"$work/metrics.err" || rc=$?
[[ $rc == 1 ]] || fail "metrics: a hook that is not there gave status $rc"
"$tallixctl" -i acct_plain:p stat h >"$work/stat.h"
"$tallixctl" -i acct_plain:p stat a >"$work/stat.a"
want_packets=$(sed -n 's/^total number of packets:\t*//p' "$work/stat.h")
want_records=$(sed -n 's/^number of hash records:\t*//p' "$work/stat.h")
want_active=$(sed -n 's/^accounted:\t*packets: \([0-9]*\).*/\1/p' "$work/stat.a")
m() { awk -v k="$1" '$1 == k { print $2 }' "$work/metrics"; }
[[ $(m 'tallix_hook_packets_total{node="acct_plain",hook="p_in"}') == "$want_packets" &&
	$(m 'tallix_hook_records{node="acct_plain",hook="p_in"}') == "$want_records" &&
	$(m 'tallix_db_accounted_packets{node="acct_plain",hook="p_in",db="active"}') == "$want_active" &&
	$(m 'tallix_db_accounted_packets{node="acct_plain",hook="p_in",db="checkpointed"}') == 0 &&
	$(m 'tallix_hook_up{node="acct_plain",hook="nohook"}') == 0 &&
	$(m 'tallix_hook_up{node="acct_verbose",hook="p_in"}') == 1 ]] ||
	{ cat "$work/metrics"; fail "metrics differ from tallixctl stat"; }
python3 - "$work/metrics" <<'PY' || fail "metrics: not the text exposition format"
import re, sys
seen = set()
for line in open(sys.argv[1]):
    line = line.rstrip("\n")
    if line.startswith("# TYPE "):
        name = line.split()[2]
        assert name not in seen, name
        seen.add(name)
    elif not line.startswith("# HELP "):
        assert re.fullmatch(r'[a-z_]+\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\} -?[0-9]+', line), line
PY
pass "metrics of live hooks equal tallixctl stat; a missing hook is up 0, status 1"

# -- an ngd that is stopped: the export goes on, its interfaces 0 -----------------------
kill -STOP "$ngd_pid"
cleanups+=("kill -CONT $ngd_pid 2>/dev/null")
"$texport" -F ipfix -c "127.0.0.1:$(cat "$work/udp.port")" -m 600 -R 3 -T 1 -o 99 "$plain" 2>"$work/hung.err" ||
	{ cat "$work/hung.err"; fail "a stopped ngd failed the export"; }
[[ $(grep -c "interfaces of the hooks go as 0" "$work/hung.err") == 1 ]] ||
	{ cat "$work/hung.err"; fail "a stopped ngd: not said once"; }
kill -CONT "$ngd_pid"
no_violations udp
pass "a stopped ngd: the export goes on with interfaces 0, said once"
stop_ngd
