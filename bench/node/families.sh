#!/usr/bin/env bash
# tallix6 beside tallix: runs node_bench's family benchmarks interleaved
# (random order, repeated), pinned to CPUs, and prints a Markdown table of
# the median time per packet of each, tallix6's as a ratio to tallix's,
# packets a second, and the bytes of memory per record.
# usage: families.sh [-B build_dir] [-c cpus] [-r repetitions] [-t min_time] [-f regex]
#   -B  release tree (default build/release)
#   -c  CPUs to pin to, as taskset takes them (default 0-7)
#   -r  repetitions of each benchmark (default 5)
#   -t  minimum time of each repetition in seconds (default 0.3)
#   -f  only the benchmarks whose names match (default: every family one)
set -euo pipefail
build=build/release cpus=0-7 reps=5 min_time=0.3 filter=family
while getopts B:c:r:t:f: o; do
	case $o in
	B) build=$OPTARG ;;
	c) cpus=$OPTARG ;;
	r) reps=$OPTARG ;;
	t) min_time=$OPTARG ;;
	f) filter=$OPTARG ;;
	*) sed -n '2,11p' "$0" >&2; exit 2 ;;
	esac
done
bin=$build/bench/node/node_bench
[[ -x $bin ]] || { echo "families: no $bin (build the release tree first)" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
taskset -c "$cpus" "$bin" --benchmark_filter="$filter" --benchmark_repetitions="$reps" \
	--benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
	--benchmark_min_time="$min_time" --benchmark_format=json >"$out" 2>/dev/null
python3 - "$out" <<'PY'
import json, re, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
med = {}
for r in runs:
    if r.get("aggregate_name") != "median":
        continue
    name = r["run_name"]
    med[name] = r
rows = []
for name, r in med.items():
    if "family:4" not in name:
        continue
    six = med.get(name.replace("family:4", "family:6"))
    if six is None:
        continue
    t4, t6 = r["real_time"], six["real_time"]
    # Packets a second of the whole run, every thread's.
    pps4 = r.get("items_per_second", 0)
    pps6 = six.get("items_per_second", 0)
    rows.append((re.sub(r"/family:4", "", name), t4, t6, t6 / t4 if t4 else 0, pps4, pps6,
                 r.get("bytes_per_record"), six.get("bytes_per_record")))
print("| benchmark | tallix ns | tallix6 ns | tallix6/tallix | tallix pkt/s | tallix6 pkt/s | B/record tallix | B/record tallix6 |")
print("|---|---:|---:|---:|---:|---:|---:|---:|")
for n, t4, t6, ratio, p4, p6, b4, b6 in rows:
    b = lambda v: "" if v is None else "%.1f" % v
    print("| %s | %.1f | %.1f | %.2f | %.3gM | %.3gM | %s | %s |" % (n, t4, t6, ratio, p4 / 1e6, p6 / 1e6, b(b4), b(b6)))
worst = max((r[3] for r in rows), default=0)
print("\nworst tallix6/tallix time per packet: %.2f (goal: 1.30 or less)" % worst)
PY
