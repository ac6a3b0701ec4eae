#!/usr/bin/env bash
# tallix-load-pg against a PostgreSQL server of the test's own (unix socket
# in a temporary folder, no TCP): every record lands once, per record and
# per flow equal to what `tallixctl -r` reads from the files, across
# repeated loads, a file that grew and a file that changed.
# usage: load_pg_test.sh TALLIXCTL LOADER
. "$(dirname "$0")/lib.sh"
tallixctl=$1
loader=$2

. "$(dirname "$0")/../support/pg.sh"
make_work
mkdir "$work/files" "$work/other"
start_pg
sql() { psql -X -A -t -q -v ON_ERROR_STOP=1 -c "$1"; }
load() { "$loader" "$@" >"$work/load.out" 2>"$work/load.err"; }

files=$work/files
a=$files/plain.rec                       # 120 records: three -r chunks
b=$files/acct.eth0_in.2026-12-18.rec     # a billing file, torn at the end
c=$files/empty.rec
write_records "$a" 1 120
write_records "$b" 2 60 17
: >"$c"

# A file cut inside a record (a crash while appending) is refused by name,
# the others load, and the run fails.
if load "$a" "$b" "$c"; then fail "a cut record file was loaded"; fi
grep -q "acct.eth0_in.2026-12-18.rec: is not a whole number of 40-byte tallix records (2417 bytes, 17 after the last whole record)" "$work/load.err" ||
	{ cat "$work/load.err"; fail "the cut file $b was not refused by name"; }
[[ $(sql "select count(*) from tallix_records") == 120 ]] || fail "first load: $(sql "select count(*) from tallix_records") rows, want 120"
pass "a cut record file is refused, the others load"

load "$a" "$c" || fail "second load of the same files"
[[ $(grep -c "already loaded" "$work/load.out") == 2 ]] || fail "second load: $(cat "$work/load.out")"
[[ $(sql "select count(*) from tallix_records") == 120 ]] || fail "second load added rows"
pass "loading the same files again adds nothing"

# The next billing run cuts the torn record and appends whole ones.
truncate -s $((60 * 40)) "$b"
load "$b" || { cat "$work/load.err"; fail "load of the mended file"; }
[[ $(sql "select count(*) from tallix_records where node = 'acct' and hook = 'eth0_in' and day = '2026-12-18'") == 60 ]] ||
	fail "node, hook and day not taken from the billing file name"
write_records "$b" 3 25
load "$b" || { cat "$work/load.err"; fail "load of the grown file"; }
grep -q "loaded 25 records from record 60" "$work/load.out" || fail "grown file: $(cat "$work/load.out")"
pass "a grown file loads only its new records"

# A ledger under a record file's name is refused as one.
cp "$work/files/plain.rec" "$work/other/keep.rec"
printf '#period_start\tperiod_end\tnode\thook\trecords\tpackets\tbytes\trefused_packets\trefused_bytes\n' >"$work/other/ledger.rec"
if load "$work/other/ledger.rec"; then fail "a ledger was loaded as records"; fi
grep -q "ledger.rec: is a billing ledger, not a record file" "$work/load.err" || fail "ledger as records: $(cat "$work/load.err")"
pass "a ledger given as a record file is refused by name"

# Another file under a loaded name, whose loaded part differs: refused.
write_records "$work/other/plain.rec" 4 130
if load "$work/other/plain.rec"; then fail "a changed file was loaded"; fi
grep -q "differs from the version loaded before" "$work/load.err" || fail "changed file: $(cat "$work/load.err")"
[[ $(sql "select count(*) from tallix_records") == 205 ]] || fail "the refused file changed the table"
pass "a file whose loaded records changed is refused"

# Record by record, the table says what tallixctl -r reads.
for f in "$a" "$b" "$c"; do
	"$tallixctl" -r "$f" -n -f 14 >"$work/r.txt"
	# -n prints addresses as numbers; the table holds them as inet.
	sql "select (src - '0.0.0.0'::inet), sport, (dst - '0.0.0.0'::inet), dport, proto,
	            packets, bytes, uid, extract(epoch from first_seen)::bigint
	     from tallix_records where file_name = '$(basename "$f")' order by record_index" |
		tr '|' '\t' >"$work/db.txt"
	diff "$work/r.txt" "$work/db.txt" >/dev/null || { diff "$work/r.txt" "$work/db.txt" | head || true; fail "records of $(basename "$f") differ"; }
done
pass "every record equals tallixctl -r"

# Per flow, summed over all files.
cat "$a" "$c" >"$work/all.rec"
# Files are joined at whole records; b is whole again after its repair.
cat "$b" >>"$work/all.rec"
"$tallixctl" -r "$work/all.rec" -f 14 | python3 -c '
import sys, collections
sums = collections.defaultdict(lambda: [0, 0])
for line in sys.stdin:
    src, sport, dst, dport, proto, packets, nbytes, uid, _ = line.split("\t")
    s = sums[(src, sport, dst, dport, proto, uid)]
    s[0] += int(packets); s[1] += int(nbytes)
for k, (p, b) in sorted(sums.items()):
    print("\t".join(k + (str(p), str(b))))' >"$work/r_sums.txt"
sql "select host(src), sport, host(dst), dport, proto, uid, sum(packets), sum(bytes)
     from tallix_records group by 1, 2, 3, 4, 5, 6" | tr '|' '\t' | sort >"$work/db_sums.txt"
sort -o "$work/r_sums.txt" "$work/r_sums.txt"
[[ -s $work/r_sums.txt ]] || fail "no flows read back"
diff "$work/r_sums.txt" "$work/db_sums.txt" >/dev/null || { diff "$work/r_sums.txt" "$work/db_sums.txt" | head || true; fail "per-flow sums differ"; }
pass "per-flow sums equal tallixctl -r ($(wc -l <"$work/r_sums.txt") flows)"

# Two routers, the same file names: each host's files are its own.
mkdir "$work/r1" "$work/r2"
for h in 1 2; do
	write_records "$work/r$h/acct.eth0_in.2026-12-19.rec" $((10 + h)) 30
done
load -H r1 "$work/r1/acct.eth0_in.2026-12-19.rec" || { cat "$work/load.err"; fail "load of r1"; }
load -H r2 "$work/r2/acct.eth0_in.2026-12-19.rec" || { cat "$work/load.err"; fail "load of r2, same file name"; }
[[ $(sql "select count(*) from tallix_records where day = '2026-12-19' group by host order by host" | tr '\n' ' ') == "30 30 " ]] ||
	fail "hosts r1 and r2: $(sql "select host, count(*) from tallix_records where day = '2026-12-19' group by host")"
load -H r1 "$work/r1/acct.eth0_in.2026-12-19.rec" && grep -q "already loaded" "$work/load.out" || fail "r1 again"
pass "two hosts load files of the same name"

# Three loaders at once on one grown file: the new records land once, and
# whoever waits says so plainly.
write_records "$work/r1/acct.eth0_in.2026-12-19.rec" 13 4000
pids=()
for i in 1 2 3; do
	"$loader" -H r1 "$work/r1/acct.eth0_in.2026-12-19.rec" >"$work/c$i.out" 2>"$work/c$i.err" & pids+=($!)
done
for i in 1 2 3; do wait "${pids[i - 1]}" || { cat "$work/c$i.err"; fail "concurrent loader $i failed"; }; done
cat "$work"/c?.err >"$work/c.err"
grep -v "another loader is loading into this database; waiting" "$work/c.err" && fail "concurrent loaders said more"
[[ $(cat "$work"/c?.out | grep -c "loaded 4000 records from record 30") == 1 &&
	$(sql "select count(*) from tallix_records where host = 'r1' and day = '2026-12-19'") == 4030 ]] ||
	{ cat "$work"/c?.out; fail "three loaders at once: $(sql "select count(*) from tallix_records where host = 'r1'") rows"; }
pass "three loaders at once load a file once"

# A record out of the calendar's range: its file is refused by name and
# record, the next file still loads, and the run fails.
write_records "$work/bad.rec" 5 3
python3 -c '
import struct, sys
with open(sys.argv[1], "r+b") as f:
    f.seek(40 + 24)
    f.write(struct.pack("=q", 2 ** 62))' "$work/bad.rec"
write_records "$work/after.rec" 6 5
if load "$work/bad.rec" "$work/after.rec"; then fail "a bad record passed"; fi
grep -q "bad.rec: record 1: its time 4611686018427387904 is out of range; the file is not loaded" "$work/load.err" ||
	{ cat "$work/load.err"; fail "the bad record was not named"; }
grep -q Traceback "$work/load.err" && fail "a traceback"
[[ $(sql "select count(*) from tallix_records where file_name = 'bad.rec'") == 0 &&
	$(sql "select count(*) from tallix_records where file_name = 'after.rec'") == 5 ]] || fail "bad file loaded, or the next one not"
pass "a record out of range refuses its file, by name and record; the others load"

# A billing ledger, and the same ledger grown by a period.
led=$work/billing.2026-12-19.ledger
printf '#period_start\tperiod_end\tnode\thook\trecords\tpackets\tbytes\trefused_packets\trefused_bytes\n' >"$led"
printf '2026-12-19T10:00:00Z\t2026-12-19T10:05:00Z\tacct\teth0_in\t10\t40\t32081\t69\t48652\n' >>"$led"
load -H r1 "$led" || { cat "$work/load.err"; fail "ledger"; }
printf '2026-12-19T10:05:00Z\t2026-12-19T10:10:00Z\tacct\teth0_in\t0\t0\t0\t0\t0\n' >>"$led"
load -H r1 "$led" || { cat "$work/load.err"; fail "grown ledger"; }
[[ $(sql "select string_agg(concat_ws(',', line_index, extract(epoch from period_start)::bigint, node, hook, records, packets, bytes, refused_packets, refused_bytes), ' ' order by line_index) from tallix_ledger") == \
	"1,1797674400,acct,eth0_in,10,40,32081,69,48652 2,1797674700,acct,eth0_in,0,0,0,0,0" ]] ||
	fail "ledger rows: $(sql "select * from tallix_ledger")"
printf '2026-12-19T10:10:00Z\t2026-12-19T10:15:00Z\tacct\teth0_in\t1\t2\t3\t0\t0\teth0\t2\t0\t2\t-\t-\n' >>"$led"
load -H r1 "$led" || { cat "$work/load.err"; fail "ledger line with its source"; }
[[ $(sql "select concat_ws(',', records, packets, bytes) from tallix_ledger where line_index = 3") == "1,2,3" ]] ||
	fail "15-field ledger line: $(sql "select * from tallix_ledger where line_index = 3")"
pass "ledger lines load once each, with or without their source's fields"

# A tallix6 file: its IPv6 records in the same table (inet holds both
# families); a header of another version is refused and named.
w6=$(dirname "$0")/../support/write_records6.py
python3 "$w6" "$work/files/acct6.lan_in.2026-12-19.rec" 7 60 >"$work/v6.want"
load -H r1 "$work/files/acct6.lan_in.2026-12-19.rec" || { cat "$work/load.err"; fail "tallix6 file"; }
sql "select host(src), host(dst), sport, dport, proto, uid, packets, bytes, coalesce(extract(epoch from first_seen)::bigint, 0)
     from tallix_records where file_name = 'acct6.lan_in.2026-12-19.rec' order by record_index" | tr '|' '\t' >"$work/v6.got"
diff "$work/v6.want" "$work/v6.got" >/dev/null || { diff "$work/v6.want" "$work/v6.got" | head; fail "tallix6 records differ"; }
python3 "$w6" "$work/files/v2.rec" 7 3 2 >/dev/null
if load "$work/files/v2.rec"; then fail "a tallix6 file of version 2 was loaded"; fi
grep -q "v2.rec: is a tallix6 record file of version 2, record size 64, family 6; this loader reads version 1" "$work/load.err" ||
	fail "version 2: $(cat "$work/load.err")"
pass "tallix6 files load into the same table; another version is refused by name"

# Tables of a loader from before hosts: they gain the column, filled in
# with this loader's host, and a file loaded then is still known.
sql "create database old" >/dev/null
PGDATABASE=old sql "create table tallix_loaded_files (file_name text not null, file_size bigint not null,
	file_sha256 text not null, first_record bigint not null, record_count bigint not null,
	prefix_sha256 text not null, loaded_at timestamptz not null default now(),
	primary key (file_name, file_size, file_sha256));
	create table tallix_records (file_name text not null, record_index bigint not null, node text, hook text,
	day date, src inet not null, sport integer not null, dst inet not null, dport integer not null,
	proto smallint not null, uid integer not null, packets bigint not null, bytes numeric(20) not null,
	first_seen timestamptz, primary key (file_name, record_index));
	insert into tallix_loaded_files values ('plain.rec', $(stat -c %s "$a"), '$(sha256sum "$a" | cut -d' ' -f1)',
	0, 120, '$(sha256sum "$a" | cut -d' ' -f1)')" >/dev/null
load -d old -H r9 "$a" || { cat "$work/load.err"; fail "load into old tables"; }
grep -q "plain.rec: already loaded" "$work/load.out" || fail "old tables: $(cat "$work/load.out")"
[[ $(PGDATABASE=old sql "select host from tallix_loaded_files") == r9 ]] || fail "old rows got no host"
pass "tables from before hosts gain the host column"
