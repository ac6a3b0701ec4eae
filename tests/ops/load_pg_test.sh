#!/usr/bin/env bash
# tallix-load-pg against a PostgreSQL server of the test's own (unix socket
# in a temporary folder, no TCP): every record lands once, per record and
# per flow equal to what `tallixctl -r` reads from the files, across
# repeated loads, a file that grew and a file that changed.
# usage: load_pg_test.sh TALLIXCTL LOADER
. "$(dirname "$0")/lib.sh"
tallixctl=$1
loader=$2

pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[[ -x $pg_bin/initdb && -x $pg_bin/pg_ctl ]] || skip "no PostgreSQL server (Debian package postgresql)"
command -v psql >/dev/null || skip "no psql (Debian package postgresql-client)"
pg_user=$(id -un)
if [[ $(id -u) -eq 0 ]]; then
	id postgres >/dev/null 2>&1 || skip "running as root and there is no postgres user"
	pg_user=postgres
fi
as_pg() { if [[ $pg_user == "$(id -un)" ]]; then "$@"; else runuser -u "$pg_user" -- "$@"; fi; }

make_work
mkdir "$work/pg" "$work/files" "$work/other"
chown "$pg_user" "$work/pg"
as_pg "$pg_bin/initdb" -D "$work/pg/data" -A trust -U tallix --no-sync >"$work/initdb.log" 2>&1 ||
	{ cat "$work/initdb.log"; fail "initdb"; }
as_pg "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/log" -w -t 60 \
	-o "-k $work/pg -c listen_addresses= -c fsync=off" start >/dev/null ||
	{ cat "$work/pg/log"; fail "the server did not start"; }
cleanups+=("as_pg '$pg_bin/pg_ctl' -D '$work/pg/data' -m immediate stop >/dev/null 2>&1")
export PGHOST=$work/pg PGUSER=tallix PGDATABASE=postgres
sql() { psql -X -A -t -q -v ON_ERROR_STOP=1 -c "$1"; }
load() { "$loader" "$@" >"$work/load.out" 2>"$work/load.err"; }

files=$work/files
a=$files/plain.rec                       # 120 records: three -r chunks
b=$files/acct.eth0_in.2026-12-18.rec     # a billing file, torn at the end
c=$files/empty.rec
write_records "$a" 1 120
write_records "$b" 2 60 17
: >"$c"

load "$a" "$b" "$c" || { cat "$work/load.err"; fail "first load"; }
grep -q "torn record of 17 bytes" "$work/load.err" || fail "the torn record of $b went unreported"
[[ $(sql "select count(*) from tallix_records") == 180 ]] || fail "first load: $(sql "select count(*) from tallix_records") rows, want 180"
[[ $(sql "select count(*) from tallix_records where node = 'acct' and hook = 'eth0_in' and day = '2026-12-18'") == 60 ]] ||
	fail "node, hook and day not taken from the billing file name"
pass "three files loaded, the torn record left out"

load "$a" "$b" "$c" || fail "second load of the same files"
[[ $(grep -c "already loaded" "$work/load.out") == 3 ]] || fail "second load: $(cat "$work/load.out")"
[[ $(sql "select count(*) from tallix_records") == 180 ]] || fail "second load added rows"
pass "loading the same files again adds nothing"

# The next billing run cuts the torn record and appends whole ones.
truncate -s $((60 * 40)) "$b"
write_records "$b" 3 25
load "$b" || { cat "$work/load.err"; fail "load of the grown file"; }
grep -q "loaded 25 records from record 60" "$work/load.out" || fail "grown file: $(cat "$work/load.out")"
pass "a grown file loads only its new records"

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
