#!/usr/bin/env bash
# The loaders compared: records a second that tallix-load-ch stores into a
# one-machine ClickHouse cluster (two shards of two replicas, from
# scripts/tallix-ch-cluster) and tallix-load-pg into a PostgreSQL server,
# from the same record files, and the time of the top-10 query of a day
# over them (raw table; and the cluster's daily roll-up). Runs alternate
# between the two stores, each into an empty store; the answers of the two
# top-10 queries must agree.
#
# usage: bench/load/run_load.sh [-n records] [-H hosts] [-P loaders] [-r runs]
#                               [-W work_dir] [-o results.md]
#   -n  records in all (default 10,000,000), spread over the hosts' files
#   -H  simulated hosts, one record file and ledger each (default 20)
#   -P  ClickHouse loaders at once, one host each (default 4); PostgreSQL's
#       loaders take turns on the database whatever their number
#   -r  runs of each store (default 1)
#   -W  work folder (default a temporary one, removed at the end)
#   -o  also write the results table to this file
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
scripts=$root/scripts
records=10000000 hosts=20 parallel=4 runs=1 work= out=
while getopts n:H:P:r:W:o: opt; do
	case $opt in
	n) records=$OPTARG ;; H) hosts=$OPTARG ;; P) parallel=$OPTARG ;; r) runs=$OPTARG ;;
	W) work=$OPTARG ;; o) out=$OPTARG ;; *) sed -n 's/^# usage: /usage: /p' "$0" >&2; exit 2 ;;
	esac
done
skip() { echo "run_load: skipped: $*" >&2; exit 0; }
fail() { echo "run_load: $*" >&2; exit 1; }
cleanups=()
trap 'for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}" || true; done' EXIT
trap 'exit 1' INT TERM HUP
command -v clickhouse-server >/dev/null || skip "no clickhouse-server (Debian package clickhouse-server)"
if [[ -z $work ]]; then
	work=$(mktemp -d /tmp/tallix-load-bench.XXXXXX)
	cleanups+=("rm -rf '$work'")
fi
mkdir -p "$work"
chmod 755 "$work"
. "$root/tests/support/pg.sh"
day=2026-12-18

echo "run_load: $records records of $hosts hosts into $work/files" >&2
mkdir -p "$work/files"
python3 - "$work/files" "$records" "$hosts" "$day" <<'PY'
import os, random, struct, sys
top, total, hosts, day = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rec = struct.Struct("=4s4sB3x2s2siIqQ")
rnd = random.Random(1)
# Sources over a /16 with a few heavy talkers, destinations over 4096.
srcs = [bytes([10, 1, i >> 8, i & 255]) for i in range(65536)]
dsts = [bytes([192, 0, 2 + (i >> 8), i & 255]) for i in range(4096)]
periods = 288
for h in range(hosts):
    d = os.path.join(top, f"host{h}")
    os.makedirs(d, exist_ok=True)
    n = total // hosts + (1 if h < total % hosts else 0)
    per = [n // periods + (1 if p < n % periods else 0) for p in range(periods)]
    base = 1797552000 + 0  # 2026-12-18T00:00:00Z
    with open(os.path.join(d, f"acct.eth0_in.{day}.rec"), "wb") as f:
        for p, k in enumerate(per):
            t = base + 300 * p
            out = bytearray()
            for _ in range(k):
                s = srcs[int(rnd.paretovariate(1.2)) % 65536]
                out += rec.pack(s, rnd.choice(dsts), 6, (443).to_bytes(2, "big"),
                                rnd.randrange(1024, 65536).to_bytes(2, "big"), 1000,
                                rnd.randrange(1, 100), t + rnd.randrange(300),
                                rnd.randrange(40, 150000))
            f.write(out)
    with open(os.path.join(d, f"billing.{day}.ledger"), "w") as f:
        f.write("#period_start\tperiod_end\tnode\thook\trecords\tpackets\tbytes\trefused_packets\trefused_bytes\n")
        for p, k in enumerate(per):
            import time
            a = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(base + 300 * p))
            b = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(base + 300 * p + 300))
            f.write(f"{a}\t{b}\tacct\teth0_in\t{k}\t0\t0\t0\t0\n")
PY

cl=$work/cluster
cleanups+=("'$scripts/tallix-ch-cluster' stop '$cl'")
"$scripts/tallix-ch-cluster" start "$cl" >&2
. "$cl/cluster.env"
url=$("$scripts/tallix-ch-cluster" url "$cl" 1)
start_pg

now() { date +%s.%N; }
ch() { python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(urllib.request.Request(sys.argv[1], sys.argv[2].encode()), timeout=300).read().decode())' "http://127.0.0.1:$CH1_HTTP/" "$1"; }

load_ch() {
	ch "drop database if exists tallix on cluster tallix" >/dev/null
	rm -rf "$work/state"
	"$scripts/tallix-load-ch" --init --cluster tallix "$url" >/dev/null
	local t0 t1 h
	t0=$(now)
	for ((h = 0; h < hosts; h++)); do echo "$h"; done |
		xargs -P "$parallel" -I{} env TALLIX_LOAD_CH_STATE="$work/state" \
			"$scripts/tallix-load-ch" -H host{} "$url" "$work/files/host{}/acct.eth0_in.$day.rec" >/dev/null ||
		fail "a ClickHouse load failed"
	t1=$(now)
	[[ $(ch "select count() from tallix.records") == "$records" ]] || fail "the cluster holds $(ch "select count() from tallix.records") records"
	echo "$t0 $t1" | awk -v n="$records" '{ printf "%.0f\n", n / ($2 - $1) }'
}
load_pg() {
	psql -X -q -c "set client_min_messages = warning; drop table if exists tallix_records, tallix_loaded_files, tallix_ledger" >/dev/null
	local t0 t1 h
	t0=$(now)
	for ((h = 0; h < hosts; h++)); do
		"$scripts/tallix-load-pg" -H "host$h" "$work/files/host$h/acct.eth0_in.$day.rec" >/dev/null || fail "a PostgreSQL load failed"
	done
	t1=$(now)
	psql -X -q -c "analyze tallix_records" >/dev/null
	echo "$t0 $t1" | awk -v n="$records" '{ printf "%.0f\n", n / ($2 - $1) }'
}

ch_rates=() pg_rates=()
for ((r = 1; r <= runs; r++)); do
	ch_rates+=("$(load_ch)")
	echo "run_load: run $r: cluster ${ch_rates[-1]} records/s" >&2
	pg_rates+=("$(load_pg)")
	echo "run_load: run $r: PostgreSQL ${pg_rates[-1]} records/s" >&2
done

top_raw="select replaceOne(IPv6NumToString(src), '::ffff:', '') as address, sum(bytes) as b from tallix.records
	where period >= toDateTime('$day 00:00:00') and period < toDateTime('$day 00:00:00') + 86400
	group by src order by b desc, address limit 10"
top_daily="select replaceOne(IPv6NumToString(address), '::ffff:', '') as a, sum(bytes_sent) as b from tallix.traffic_daily
	where day = toDate('$day') group by address order by b desc, a limit 10"
top_pg="select host(src) as address, sum(bytes) as b from tallix_records where day = '$day'
	group by src order by b desc, address limit 10"
# ch_best QUERY / pg_best QUERY: the fastest of 5 answers, in seconds, as
# the client sees it (the HTTP request; psql's own timing).
ch_best() {
	python3 - "http://127.0.0.1:$CH1_HTTP/" "$1" <<'PY'
import sys, time, urllib.request
best = None
for _ in range(5):
    t = time.perf_counter()
    urllib.request.urlopen(urllib.request.Request(sys.argv[1], sys.argv[2].encode()), timeout=300).read()
    best = min(best or 1e9, time.perf_counter() - t)
print(best)
PY
}
pg_best() {
	{ echo '\timing on'; for i in 1 2 3 4 5; do echo "$1;"; done; } | psql -X -A -t -q |
		awk '/^Time: / { t = $2 / 1000; if (best == "" || t < best) best = t } END { print best }'
}
ch "$top_raw FORMAT TabSeparated" >"$work/top.ch"
ch "$top_daily FORMAT TabSeparated" >"$work/top.daily"
psql -X -A -t -F $'\t' -c "$top_pg" >"$work/top.pg"
diff -q "$work/top.ch" "$work/top.pg" >/dev/null || { diff "$work/top.ch" "$work/top.pg" >&2; fail "the two top-10 answers differ"; }
diff -q "$work/top.ch" "$work/top.daily" >/dev/null || { diff "$work/top.ch" "$work/top.daily" >&2; fail "the roll-up's top-10 differs"; }
t_raw=$(ch_best "$top_raw")
t_daily=$(ch_best "$top_daily")
t_pg=$(pg_best "$top_pg")

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
ch_rate=$(median "${ch_rates[@]}") pg_rate=$(median "${pg_rates[@]}")
table=$(
	echo "| $records records, $hosts hosts | ClickHouse cluster (2x2, $parallel loaders) | PostgreSQL | cluster / PostgreSQL |"
	echo "|---|---|---|---|"
	echo "| load, records/s (median of $runs) | $ch_rate | $pg_rate | $(awk -v a="$ch_rate" -v b="$pg_rate" 'BEGIN { printf "%.2fx", a / b }') |"
	echo "| top-10 sources of a day, raw table, s (best of 5) | $(printf '%.3f' "$t_raw") | $(printf '%.3f' "$t_pg") | $(awk -v a="$t_raw" -v b="$t_pg" 'BEGIN { printf "%.2fx the time", a / b }') |"
	echo "| top-10 sources of a day, daily roll-up, s (best of 5) | $(printf '%.3f' "$t_daily") | | |"
)
echo "$table"
[[ -z $out ]] || echo "$table" >"$out"
