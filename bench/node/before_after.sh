#!/usr/bin/env bash
# Two builds of node_bench side by side: runs the benchmarks that match in
# both, pinned to the same CPUs, in alternating rounds (before, after, then
# after, before, ...), and prints a Markdown table of each one's median
# packets a second, after's as a ratio to before's, and, for the packet
# path on several threads, each build's rate as a share of N times its own
# one-thread rate.
# usage: before_after.sh -R before_build [-B after_build] [-c cpus] [-n rounds] [-t min_time] [-f regex]
#   -R  the release tree to compare against (required)
#   -B  the release tree measured (default build/release)
#   -c  CPUs to pin to, as taskset takes them (default 0-7; give at least
#       as many as the most threads a benchmark runs)
#   -n  rounds of each build (default 4)
#   -t  minimum time of each benchmark run in seconds (default 0.3)
#   -f  only the benchmarks whose names match (default: every one)
set -euo pipefail
after=build/release before='' cpus=0-7 rounds=4 min_time=0.3 filter=.
while getopts R:B:c:n:t:f: o; do
	case $o in
	R) before=$OPTARG ;;
	B) after=$OPTARG ;;
	c) cpus=$OPTARG ;;
	n) rounds=$OPTARG ;;
	t) min_time=$OPTARG ;;
	f) filter=$OPTARG ;;
	*) sed -n '2,15p' "$0" >&2; exit 2 ;;
	esac
done
[[ -n $before ]] || { sed -n '2,15p' "$0" >&2; exit 2; }
for b in "$before" "$after"; do
	[[ -x $b/bench/node/node_bench ]] || { echo "before_after: no $b/bench/node/node_bench" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run() {  # side round
	local dir=$before
	[[ $1 == after ]] && dir=$after
	taskset -c "$cpus" "$dir/bench/node/node_bench" --benchmark_filter="$filter" \
		--benchmark_min_time="$min_time" --benchmark_format=json >"$work/$1.$2.json" 2>/dev/null
}
for ((i = 0; i < rounds; i++)); do
	if ((i % 2 == 0)); then run before "$i"; run after "$i"; else run after "$i"; run before "$i"; fi
done
python3 - "$work" "$rounds" <<'PY'
import json, re, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
rate = {"before": {}, "after": {}}
order = []
for side in rate:
    for i in range(rounds):
        for r in json.load(open("%s/%s.%d.json" % (work, side, i)))["benchmarks"]:
            name = r["name"]
            if "items_per_second" not in r:
                continue
            if name not in order:
                order.append(name)
            rate[side].setdefault(name, []).append(r["items_per_second"])
med = {s: {n: statistics.median(v) for n, v in rate[s].items()} for s in rate}
print("| benchmark | before pkt/s | after pkt/s | after/before | before share of N x 1 thread | after share |")
print("|---|---:|---:|---:|---:|---:|")
for n in order:
    if n not in med["before"] or n not in med["after"]:
        continue
    b, a = med["before"][n], med["after"][n]
    share = ["", ""]
    m = re.search(r"/threads:(\d+)$", n)
    if m and int(m.group(1)) > 1:
        one = n[: m.start()] + "/threads:1"
        for k, s in enumerate(("before", "after")):
            if one in med[s]:
                share[k] = "%.2f" % (med[s][n] / (int(m.group(1)) * med[s][one]))
    print("| %s | %.3gM | %.3gM | %.2f | %s | %s |" % (n, b / 1e6, a / 1e6, a / b, share[0], share[1]))
PY
