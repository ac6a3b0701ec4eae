#!/usr/bin/env bash
# tallix-report: the page of a day's billing files, rendered in a real
# headless Chromium (no console message, nothing fetched, every chart
# there), shows top hosts equal to `tallixctl -r` sums of the same files;
# a cut file, an empty period, a missing file, an unreachable database and
# bad options give plain messages; and the same files loaded into a
# PostgreSQL server of the test's own give the same page.
# usage: report_test.sh TALLIXCTL REPORT LOADER
. "$(dirname "$0")/lib.sh"
tallixctl=$1
report=$2
loader=$3
here=$(cd "$(dirname "$0")" && pwd)

make_work
files=$work/records
mkdir "$files"
day=2026-12-18
# write_flows FILE SEED COUNT: COUNT verbose records with uids and times
# through one local day, between customers 10.99.X.Y and a few servers.
write_flows() {
	TZ=${TZ:-} python3 - "$@" "$day" <<'PY'
import random, socket, struct, sys, time, datetime
path, seed, count, day = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rnd = random.Random(seed)
start = int(time.mktime(datetime.datetime.strptime(day, "%Y-%m-%d").timetuple()))
rec = struct.Struct("=4s4sB3x2s2siIqQ")
incoming = "_in." in path
out = bytearray()
for i in range(count):
    cust = "10.99.%d.%d" % (rnd.randrange(3), rnd.randrange(1, 9))
    server = "192.0.2.%d" % rnd.randrange(1, 6)
    proto = rnd.choice((6, 6, 17, 1))
    port = rnd.choice((443, 80, 53, 22))
    eph = rnd.randrange(32768, 61000)
    if proto == 1:
        sport, dport = rnd.choice(((8, 0), (0, 0), (3, 3)))
    else:
        sport, dport = (port, eph) if incoming else (eph, port)
    src, dst = (server, cust) if incoming else (cust, server)
    packets = rnd.randrange(1, 5000)
    nbytes = packets * rnd.randrange(40, 1500)
    out += rec.pack(socket.inet_aton(src), socket.inet_aton(dst), proto,
                    sport.to_bytes(2, "big"), dport.to_bytes(2, "big"),
                    rnd.choice((-1, 1000, 1001)), packets,
                    start + rnd.randrange(86400), nbytes)
with open(path, "ab") as f:
    f.write(out)
PY
}
in_file=$files/acct.eth0_in.$day.rec
out_file=$files/acct.eth0_out.$day.rec
edge_file=$files/edge.eth1_in.$day.rec
write_flows "$in_file" 1 400
write_flows "$out_file" 2 300
write_flows "$edge_file" 3 100
# A crash while appending left a cut record at the end of one file.
head -c 23 /dev/urandom >>"$out_file"
# The billing ledger: a header, then one line per hook and period.
ledger=$files/billing.$day.ledger
{
	printf '#period_start\tperiod_end\tnode\thook\trecords\tpackets\tbytes\trefused_packets\trefused_bytes\n'
	printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
		"$day"T10:00:00Z "$day"T10:05:00Z acct eth0_in 40 1000 600000 0 0 \
		"$day"T10:05:00Z "$day"T10:10:00Z acct eth0_in 50 1200 800000 37 2220 \
		"$day"T10:05:00Z "$day"T10:10:00Z acct eth0_out 50 900 90000 0 0
} >"$ledger"

run_report() { "$report" "$@" >"$work/report.out" 2>"$work/report.err"; }
no_traceback() {
	grep -q Traceback "$work/report.err" && { cat "$work/report.err"; fail "$1: a Python traceback"; }
	return 0
}

# sums_by COLUMN FILE...: per address of that column of `tallixctl -r -f 14`
# lines (1 source, 3 destination), "ADDR<TAB>BYTES<TAB>PACKETS", largest first.
sums_by() {
	local col=$1
	shift
	# The cut file gives its whole records, then status 1.
	for f in "$@"; do "$tallixctl" -r "$f" -f 14 2>/dev/null || true; done |
		awk -F '\t' -v c="$col" '{ b[$c] += $7; p[$c] += $6 } END { for (a in b) printf "%s\t%d\t%d\n", a, b[a], p[a] }' |
		sort -t $'\t' -k2,2nr -k1,1
}

# check_tops FACTS DIRECTION SUMS: the page's top hosts of a direction are
# the first of SUMS, with the same bytes and packets.
check_tops() {
	python3 - "$@" <<'PY' || fail "top hosts ($2) differ from tallixctl -r sums"
import json, sys
facts, direction, sums = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3]
want = {}
order = []
for line in open(sums):
    a, b, p = line.split("\t")
    want[a] = (int(b), int(p))
    order.append(int(b))
shown = facts["tops"].get(direction, [])
assert shown, f"no top hosts shown for {direction}"
assert len(shown) == min(10, len(want)), f"{len(shown)} rows for {len(want)} hosts"
for row in shown:
    got = (int(row["bytes"].replace(",", "")), int(row["packets"].replace(",", "")))
    assert want.get(row["host"]) == got, f"{row['host']}: page {got}, tallixctl -r {want.get(row['host'])}"
# The ones shown are the largest ones.
assert [int(r["bytes"].replace(",", "")) for r in shown] == order[:len(shown)], "not the top ones"
PY
}

# 1. The day's page, in the browser.
page=$work/report.html
rc=0
run_report -o "$page" "$files" || rc=$?
# The cut file is not whole: the page is written, the status says so.
[[ $rc == 1 ]] || { cat "$work/report.err"; fail "report of $files: status $rc, want 1"; }
no_traceback "report"
grep -q "acct.eth0_out.$day.rec: ends in a cut record (23 bytes after 300 whole records" "$work/report.err" ||
	fail "the cut file was not named: $(cat "$work/report.err")"
grep -q "^tallix-report: wrote $page: 800 records" "$work/report.err" || fail "no word of the page: $(cat "$work/report.err")"
rc=0
python3 "$here/report_browser.py" "$page" >"$work/facts.json" || rc=$?
if [[ $rc == 77 ]]; then
	echo "SKIP (part): the page in a browser: $(sed 's/^SKIP: //' "$work/facts.json")"
else
[[ $rc == 0 ]] || fail "the browser could not render the page"
python3 - "$work/facts.json" <<'PY' || fail "the page as rendered"
import json, sys
f = json.load(open(sys.argv[1]))
assert f["console"] == [], f"console: {f['console']}"
assert f["resources"] == [], f"the page fetched {f['resources']}"
charts = {c["cls"] for c in f["charts"] if c["shapes"] > 0 and c["width"] > 100 and c["height"] > 20}
want = {"chart timeline", "chart top-hosts in", "chart top-hosts out", "chart top-pairs",
        "chart protocols", "chart ports", "chart users", "chart refused"}
assert want <= charts, f"charts missing or empty: {want - charts}"
assert any("cut record" in n for n in f["notes"]), f"notes: {f['notes']}"
PY
sums_by 3 "$in_file" "$edge_file" >"$work/in.sums"
sums_by 1 "$out_file" >"$work/out.sums"
check_tops "$work/facts.json" in "$work/in.sums"
check_tops "$work/facts.json" out "$work/out.sums"
pass "the page renders with every chart, no console message, nothing fetched; top hosts equal tallixctl -r"
fi
grep -q '<td class="n" title="37">37</td><td class="n" title="2,220 bytes">2.2 KiB</td>' "$page" ||
	fail "the ledger's refusals are not in the refused table"
pass "the ledger's refusals are on the page"

# 2. Options that narrow the page.
from=${day}T06:00 to=${day}T11:59
# (Status 1: the cut file.)
run_report -o "$work/part.html" --from "$from" --to "$to" --hosts 10.99.1.0/24 10.99.2.7 "$files" ||
	[[ $? == 1 ]] || { cat "$work/report.err"; fail "report with --from, --to and --hosts"; }
want=$(TZ=${TZ:-} python3 -c '
import sys, time, datetime
f = lambda s: int(time.mktime(datetime.datetime.strptime(s, "%Y-%m-%dT%H:%M").timetuple()))
lo, hi = f(sys.argv[1]), f(sys.argv[2]) + 59
b = 0
for line in sys.stdin:
    c = line.rstrip("\n").split("\t")
    inside = lambda a: a.startswith("10.99.1.") or a == "10.99.2.7"
    if lo <= int(c[8]) <= hi and (inside(c[0]) or inside(c[2])):
        b += int(c[6])
print(f"{b:,}")' "$from" "$to" < <(for f in "$in_file" "$out_file" "$edge_file"; do "$tallixctl" -r "$f" -f 14 2>/dev/null || true; done))
grep -q "<tr class=\"sum\"><td colspan=\"3\">all</td><td class=\"n\" title=\"$want bytes\">" "$work/part.html" ||
	fail "--from/--to/--hosts total is not $want bytes"
hosts=$(grep -o 'data-host="[^"]*"' "$work/part.html" | sort -u | tr '\n' ' ')
[[ -n $hosts && -z $(grep -o 'data-host="[^"]*"' "$work/part.html" | grep -v -e '"10\.99\.1\.' -e '"10\.99\.2\.7"') ]] ||
	fail "--hosts ranked other hosts: $hosts"
pass "--from, --to and --hosts keep the period's traffic of those hosts"

# 3. Bad input: a plain message, never a traceback; a page where one helps.
cases=(
	# want-status | stderr text | page text | arguments
	"0|no traffic in the period|No traffic in the period asked|--from 2030-01-01 $files"
	"0|no records in the sources|No traffic: the sources hold no records|$work/empty.rec"
	"1|$work/missing.rec: cannot be read: No such file or directory|cannot be read|$work/missing.rec $in_file"
	"1|cannot read the database|-|-d host=$work/nowhere"
	"2|bad --top: 0|-|--top 0 $in_file"
	"2|bad date: 18.12.2026|-|--from 18.12.2026 $in_file"
	"2|bad --hosts: 10.0.0.0/33|-|--hosts 10.0.0.0/33 $in_file"
	"2|no record files given|-|"
	"1|badtime.acct.eth0_in.$day.rec: record 1 has the time 4611686018427387904, which no calendar holds; the file is left out|which no calendar holds|$work/badtime.acct.eth0_in.$day.rec"
	"1|badtime2.acct.eth0_in.$day.rec: record 2 has the time -5, which no calendar holds|left out|$work/badtime2.acct.eth0_in.$day.rec $in_file"
	"1|$ledger: a billing ledger, not a record file; the file is left out|a billing ledger|$ledger $in_file"
	"1|$work/notes.rec: text, not a record file|text, not a record file|$work/notes.rec"
	"1|v6later.rec: a tallix6 record file of format version 2, record size 64 and family 6, which this program cannot read|cannot read|$work/v6later.rec"
)
: >"$work/empty.rec"
# Times no calendar holds (2^62, negative), as a damaged file may carry.
python3 -c '
import socket, struct, sys
rec = struct.Struct("=4s4sB3x2s2siIqQ")
a, b = socket.inet_aton("10.99.0.1"), socket.inet_aton("192.0.2.1")
with open(sys.argv[1], "wb") as f:
    for t in (1 << 62, -5, 0):
        f.write(rec.pack(a, b, 0, b"\0\0", b"\0\0", 0, 1, t, 100))' "$work/badtime.acct.eth0_in.$day.rec"
{ tail -c 40 "$work/badtime.acct.eth0_in.$day.rec"; head -c 80 "$work/badtime.acct.eth0_in.$day.rec" | tail -c 40; } \
	>"$work/badtime2.acct.eth0_in.$day.rec"
printf 'src dst packets bytes\n10.0.0.1 10.0.0.2 5 500\n' >"$work/notes.rec"
python3 -c 'import struct, sys; open(sys.argv[1], "wb").write(b"\x89TALLIX6\r\n\x1a\n" + struct.pack("=III", 2, 64, 6))' "$work/v6later.rec"
for c in "${cases[@]}"; do
	IFS='|' read -r want_rc text page_text args <<<"$c"
	rm -f "$work/bad.html"
	rc=0
	# shellcheck disable=SC2086
	run_report -o "$work/bad.html" $args || rc=$?
	no_traceback "$args"
	[[ $rc == "$want_rc" ]] || { cat "$work/report.err"; fail "$args: status $rc, want $want_rc"; }
	grep -qF -- "$text" "$work/report.err" || fail "$args: said $(cat "$work/report.err")"
	if [[ $page_text == - ]]; then
		[[ ! -e $work/bad.html ]] || fail "$args: a page was written"
	else
		grep -qF -- "$page_text" "$work/bad.html" || fail "$args: the page does not say '$page_text'"
	fi
done
pass "cut file, empty period, empty file, missing file, no database, bad options, impossible times, a ledger, text: plain messages"

# A period without records says so, not that the records are plain.
run_report -o "$work/none.html" --from 2030-01-01 "$in_file" || fail "an empty period: status $?"
[[ $(grep -o '<p class="empty">No records in the period.</p>' "$work/none.html" | wc -l) == 2 ]] ||
	fail "an empty period: the protocol and user sections do not say it has no records"
! grep -q -e 'come from plain hooks' -e 'carry no uids' -e 'no record carries' "$work/none.html" ||
	fail "an empty period is said to hold plain records"
pass "an empty period says it has no records"

# 5. What the page says is true: owners, a span of days, the busiest time,
# and exact top lists beyond what memory holds.
mkdir "$work/true"
TZ=${TZ:-} python3 - "$work/true" "$day" <<'PY'
import socket, struct, sys, time, datetime
folder, day = sys.argv[1], sys.argv[2]
rec = struct.Struct("=4s4sB3x2s2siIqQ")
a = socket.inet_aton
start = int(time.mktime(datetime.datetime.strptime(day, "%Y-%m-%d").timetuple()))
p = lambda n: n.to_bytes(2, "big")
# A verbose hook that saves uids: root's TCP (uid 0 with ports), a user's
# UDP, ICMP (never looked up), a later fragment (no ports), over 3 days.
with open(f"{folder}/acct.uid_in.{day}.rec", "wb") as f:
    f.write(rec.pack(a("192.0.2.1"), a("10.1.0.1"), 6, p(443), p(50000), 0, 10, start + 3600, 10000))
    f.write(rec.pack(a("192.0.2.1"), a("10.1.0.2"), 17, p(53), p(40000), 1000, 5, start + 86400 + 60, 5000))
    f.write(rec.pack(a("192.0.2.1"), a("10.1.0.3"), 1, p(8), p(0), 0, 3, start + 2 * 86400 + 7200, 300))
    f.write(rec.pack(a("192.0.2.1"), a("10.1.0.3"), 17, p(0), p(0), 0, 2, start + 2 * 86400 + 7300, 200))
    # ICMP 3/0, net unreachable: the same type and code as ICMPv6's time exceeded below.
    f.write(rec.pack(a("192.0.2.1"), a("10.1.0.3"), 1, p(3), p(0), 0, 1, start + 2 * 86400 + 7400, 130))
# A verbose hook without saveuid: its TCP uid 0 is nobody asked, not root.
with open(f"{folder}/acct.nouid_in.{day}.rec", "wb") as f:
    f.write(rec.pack(a("192.0.2.9"), a("10.1.0.9"), 6, p(80), p(50001), 0, 7, start + 7200, 7000))
# Many pairs: more than the report keeps in memory (200,000), so that its
# top lists come from its store on disk. The largest are spread over the file.
out = bytearray()
for i in range(250000):
    nbytes = 1000 + i % 7 + (5000000 - i if i % 50000 == 123 else 0)
    out += rec.pack((0x0a000000 + i).to_bytes(4, "big"), a("192.0.2.7"), 0, p(0), p(0), 0, 1,
                    start + 100 + i % 600, nbytes)
# Each pair twice, the second half in another order.
open(f"{folder}/many.big_out.{day}.rec", "wb").write(bytes(out) * 2)
# A tallix6 node's file: its header, then 64-byte records.
rec6 = struct.Struct("=16s16sB3x2s2siIqQ")
a6 = lambda s: socket.inet_pton(socket.AF_INET6, s)
with open(f"{folder}/acct6.v6_in.{day}.rec", "wb") as f:
    f.write(b"\x89TALLIX6\r\n\x1a\n" + struct.pack("=III", 1, 64, 6))
    f.write(rec6.pack(a6("2001:db8::53"), a6("2001:db8:0:1::2"), 17, p(53), p(40001), 1000, 4, start + 3700, 9000))
    f.write(rec6.pack(a6("2001:db8::53"), a6("2001:db8:0:1::2"), 17, p(53), p(40002), 0, 1, start + 3800, 1000))
# ICMPv6 of a tallix6 hook, type and code where ICMP has them: echo request
# and reply, time exceeded.
with open(f"{folder}/acct6.v6_out.{day}.rec", "wb") as f:
    f.write(b"\x89TALLIX6\r\n\x1a\n" + struct.pack("=III", 1, 64, 6))
    for ty, code, packets, nbytes in ((128, 0, 4, 416), (129, 0, 4, 400), (3, 0, 1, 150)):
        f.write(rec6.pack(a6("2001:db8:0:2::7"), a6("2001:db8::1"), 58, p(ty), p(code), 0, packets,
                          start + 3900, nbytes))
PY
rc=0
run_report -o "$work/true.html" --top 5 "$work/true" || rc=$?
[[ $rc == 0 ]] || { cat "$work/report.err"; fail "the true page: status $rc"; }
python3 - "$work/true.html" "$day" <<'PY' || fail "the page says what is not true"
import html, re, sys
text = open(sys.argv[1]).read()
users = re.search(r'<table class="users">(.*?)</table>', text, re.S).group(1)
rows = {html.unescape(m[0]): int(m[1].replace(",", ""))
        for m in re.findall(r'<tr><td>([^<]*)</td><td class="n" title="([\d,]+) bytes">', users)}
assert rows.get("0 (root)") == 10000 + 1000, rows  # the second on the tallix6 hook
assert rows.get("not looked up") == 300 + 200 + 130 + 416 + 400 + 150 + 7000 + 2 * sum(1000 + i % 7 + (5000000 - i if i % 50000 == 123 else 0) for i in range(250000)), rows
assert [k for k in rows if k.startswith("1000")], rows
# ICMPv6 by its name, and its types apart from ICMP's.
assert '<tr><td>ICMPv6 (58)</td><td class="n" title="966 bytes">' in text, \
    re.findall(r'<tr><td>[^<]* \(\d+\)</td>.{0,60}', text)
icmp = re.search(r'<h3>([^<]*)</h3><table class="icmp">(.*?)</table>', text, re.S)
assert icmp.group(1) == "ICMP and ICMPv6 types", icmp.group(1)
got = re.findall(r'<tr><td>(\w+)</td><td>(\d+)</td><td>(\d+)</td><td class="n" title="([\d,]+) bytes">[^<]*</td>'
                 r'<td class="n"[^>]*>(\d+)</td></tr>', icmp.group(2))
assert got == [("ICMPv6", "128", "0", "416", "4"), ("ICMPv6", "129", "0", "400", "4"),
               ("ICMP", "8", "0", "300", "3"), ("ICMPv6", "3", "0", "150", "1"),
               ("ICMP", "3", "0", "130", "1")], got
# The axis over three days gives dates.
ticks = re.findall(r'<text [^>]*class="tick">([^<]*)</text>', re.search(r'<svg class="chart timeline".*?</svg>', text, re.S).group(0))
dated = [t for t in ticks if re.match(r"\d\d-\d\d \d\d:\d\d$", t)]
assert len(dated) >= 2 and len({t[:5] for t in dated}) >= 2, ticks
assert "Busiest" in text and "by first seen" in text and "Peak (" not in text
# IPv6 hosts, in RFC 5952 form.
assert '<tr data-host="2001:db8:0:1::2"><td>2</td><td>2001:db8:0:1::2</td><td class="n bytes" title="9.8 KiB">10,000</td>' in text, \
    re.findall(r'<tr data-host="[^"]*">.{0,120}', text)
# The top pairs, exact: each pair twice.
want = sorted(((5000000 - i + 1000 + i % 7) * 2, i) for i in range(123, 250000, 50000))[::-1]
pairs = re.search(r'<table class="top-pairs">(.*?)</table>', text, re.S).group(1)
got = [(int(b.replace(",", "")), s) for s, b in re.findall(
    r'<tr><td>\d+</td><td>([\d.]+)</td><td>192\.0\.2\.7</td><td>out</td><td class="n" title="[^"]*">([\d,]+)</td>', pairs)]
expect = [(b, "10.%d.%d.%d" % ((i >> 16) & 255, (i >> 8) & 255, i & 255)) for b, i in want]
assert got == expect, (got, expect)
PY
# --hosts takes IPv6 prefixes: only the tallix6 flows are left.
run_report -o "$work/v6.html" --hosts 2001:db8:0:1::/64 "$work/true" || fail "--hosts 2001:db8:0:1::/64"
grep -q '<tr class="sum"><td colspan="3">all</td><td class="n" title="10,000 bytes">' "$work/v6.html" ||
	fail "--hosts with an IPv6 prefix: not the 10,000 bytes of the tallix6 flows"
grep -q 'data-host="2001:db8:0:1::2"' "$work/v6.html" || fail "--hosts: the IPv6 host is not ranked"
pass "uid 0 is root where owners are looked up; not looked up has its own row; dates on a span of days; the busiest time says what it is; exact top pairs beyond memory; IPv6 records and prefixes; ICMPv6 named, its types apart from ICMP's"

# 6. Help and version.
"$report" --help >"$work/help.out" || fail "--help: status $?"
grep -q -- "--title TEXT" "$work/help.out" && grep -q -- "--version" "$work/help.out" || fail "--help lacks options"
"$report" --bogus 2>"$work/usage.err" && fail "a bad option passes"
grep -q -- "\[--title TEXT\]" "$work/usage.err" || fail "the usage line lacks --title: $(cat "$work/usage.err")"
[[ $("$report" --version) =~ ^tallix-report\ [^\ ]+$ ]] || fail "--version: $("$report" --version)"
pass "--help, --version and a usage line of every option"

# 4. The same files through the PostgreSQL loader give the same page.
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [[ ! -x $pg_bin/initdb ]] || ! command -v psql >/dev/null; then
	echo "SKIP (part): no PostgreSQL server or psql (Debian packages postgresql, postgresql-client)"
	exit 0
fi
pg_user=$(id -un)
if [[ $(id -u) -eq 0 ]]; then
	id postgres >/dev/null 2>&1 || { echo "SKIP (part): running as root and there is no postgres user"; exit 0; }
	pg_user=postgres
fi
as_pg() { if [[ $pg_user == "$(id -un)" ]]; then "$@"; else runuser -u "$pg_user" -- "$@"; fi; }
mkdir "$work/pg"
chown "$pg_user" "$work/pg"
as_pg "$pg_bin/initdb" -D "$work/pg/data" -A trust -U tallix --no-sync >"$work/initdb.log" 2>&1 ||
	{ cat "$work/initdb.log"; fail "initdb"; }
as_pg "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w -t 60 \
	-o "-k $work/pg -c listen_addresses= -c fsync=off" start >/dev/null ||
	{ cat "$work/pg/log"; fail "the server did not start"; }
cleanups+=("as_pg '$pg_bin/pg_ctl' -D '$work/pg/data' -m immediate stop >/dev/null 2>&1")
export PGHOST=$work/pg PGUSER=tallix PGDATABASE=postgres

run_report -o "$work/db.html" -d "dbname=postgres" && fail "a report of a database without records"
grep -q "no table tallix_records" "$work/report.err" || fail "empty database: $(cat "$work/report.err")"
# The loader refuses the cut file by name; it takes the file as the next
# billing run mends it (its whole records, under the same name).
"$loader" "$out_file" >"$work/load.out" 2>&1 && fail "the loader took a cut file"
grep -q "$(basename "$out_file"): is not a whole number of 40-byte tallix records" "$work/load.out" ||
	{ cat "$work/load.out"; fail "the loader did not name the cut file"; }
mkdir "$work/mended"
mended=$work/mended/$(basename "$out_file")
head -c $(($(stat -c %s "$out_file") / 40 * 40)) "$out_file" >"$mended"
"$loader" "$in_file" "$mended" "$edge_file" >"$work/load.out" 2>&1 || { cat "$work/load.out"; fail "load"; }
run_report -o "$work/db.html" -L "$ledger" -d "dbname=postgres" ||
	{ cat "$work/report.err"; fail "report of the database"; }
no_traceback "report -d"
# The figures of both pages, section by section (the sources and the notes
# on the cut file differ, as they should).
python3 - "$page" "$work/db.html" <<'PY' || fail "the database's page differs from the files' page"
import re, sys
def figures(path):
    text = open(path).read()
    tiles = re.search(r'<div class="tiles">.*?</div>\s*(?=<div class="split")', text, re.S).group(0)
    out = {"tiles": tiles}
    for m in re.finditer(r'<section id="([a-z]+)">(.*?)</section>', text, re.S):
        out[m.group(1)] = m.group(2)
    return out
a, b = figures(sys.argv[1]), figures(sys.argv[2])
assert set(a) == set(b), (sorted(a), sorted(b))
for k in a:
    assert a[k] == b[k], f"section {k} differs"
PY
pass "the database gives the same figures as the files"

# A loader that loads ledgers too: the page of the database finds the
# refusals in its table.
if "$loader" -h 2>&1 | grep -q ledger; then
	"$loader" "$ledger" >"$work/load.out" 2>&1 || { cat "$work/load.out"; fail "load of the ledger"; }
	run_report -o "$work/db2.html" -d "dbname=postgres" || { cat "$work/report.err"; fail "report -d"; }
	sed -n 's/.*\(<section id="refused">.*<\/section>\).*/\1/p' "$page" >"$work/refused.files"
	sed -n 's/.*\(<section id="refused">.*<\/section>\).*/\1/p' "$work/db2.html" >"$work/refused.db"
	[[ -s $work/refused.db ]] && cmp -s "$work/refused.files" "$work/refused.db" ||
		fail "the ledger table gives other refusals than the ledger file"
	pass "the ledger table gives the refusals of the ledger file"
else
	echo "SKIP (part): this tallix-load-pg loads no ledgers"
fi

# Tables of routers that load into one database: a host column, a second
# host under the same file names, and a ledger table.
sql() { psql -X -A -t -q -v ON_ERROR_STOP=1 -c "$1"; }
# (The loader may make the host column and the ledger table itself.)
sql "SET client_min_messages = warning;
     ALTER TABLE tallix_records ADD COLUMN IF NOT EXISTS host text;
     UPDATE tallix_records SET host = 'r1';
     ALTER TABLE tallix_records DROP CONSTRAINT tallix_records_pkey;
     INSERT INTO tallix_records (file_name, record_index, node, hook, day, src, sport, dst, dport,
            proto, uid, packets, bytes, first_seen, host) SELECT file_name, record_index, node, hook, day, src, sport, dst,
            dport, proto, uid, packets, bytes, first_seen, 'r2' FROM tallix_records;
     CREATE TABLE IF NOT EXISTS tallix_ledger (host text, file_name text, line_index bigint, period_start timestamptz,
            period_end timestamptz, node text, hook text, records bigint, packets bigint,
            bytes numeric(20), refused_packets bigint, refused_bytes numeric(20));
     DELETE FROM tallix_ledger;
     INSERT INTO tallix_ledger (host, file_name, line_index, period_start, period_end, node, hook,
            records, packets, bytes, refused_packets, refused_bytes) VALUES ('r2', 'billing.$day.ledger', 1, '$day 10:05Z', '$day 10:10Z',
            'acct', 'eth0_in', 5, 10, 600, 41, 2460);"
run_report -o "$work/hosts.html" -d "dbname=postgres" || { cat "$work/report.err"; fail "report of two hosts"; }
no_traceback "report -d, two hosts"
total=$(for f in "$in_file" "$out_file" "$edge_file"; do "$tallixctl" -r "$f" -f 14 2>/dev/null || true; done |
	python3 -c 'import sys; print(f"{2 * sum(int(l.split(chr(9))[6]) for l in sys.stdin):,}")')
grep -q "<td colspan=\"3\">all</td><td class=\"n\" title=\"$total bytes\">" "$work/hosts.html" ||
	fail "two hosts: the total is not $total bytes"
for n in r1/acct r2/acct r1/edge r2/edge; do
	grep -q "<tr><td>$n</td>" "$work/hosts.html" || fail "two hosts: no node $n"
done
grep -q '<tr><td>r2/acct</td><td>eth0_in</td><td class="n" title="1">1</td><td class="n" title="1">1</td><td class="n" title="41">41</td>' "$work/hosts.html" ||
	fail "the ledger table's refusals are not shown"
pass "a host column keeps routers apart; a ledger table gives the refusals"
