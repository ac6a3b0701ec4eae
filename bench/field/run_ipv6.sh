#!/usr/bin/env bash
# run_ipv6.sh -- tallix6 beside tallix on the field capture: the generated
# capture (traffic_gen) into a tallix node, and its IPv6 version (to_ipv6:
# the same flows as IPv6 packets, options as hop-by-hop headers, fragments
# with fragment headers) into a tallix6 node, each through ngd's pcap
# replay on one and on eight replay threads, plain and verbose, in
# alternating runs. Prints a Markdown table of packets a second and
# tallix6's time as a ratio to tallix's, then ngd's memory per record for
# each type. Every run's totals and record count are checked (packets and
# bytes of every packet, records of every key); a difference fails the
# run (exit 1) after the table.
#
#   run_ipv6.sh [-B build_dir] [-W work_dir] [-p packets] [-f flows] [-n runs]
#               [-m memory_flows] [-c cpus]
#
#   -B  the release build tree (default build/release)
#   -W  where captures and outputs go (default BUILD/field-work)
#   -p  packets of the capture (default 2000000)
#   -f  flows of the capture (default 100000)
#   -n  runs of each, alternating (default 3)
#   -m  flows of the memory capture (default 500000; 0: no memory run)
#   -c  CPUs to pin ngd to, as taskset takes them (default: none)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build/release
work= packets=2000000 flows=100000 runs=3 memflows=500000 cpus=
while getopts "B:W:p:f:n:m:c:" opt; do
	case $opt in
	B) build=$(cd "$OPTARG" && pwd) ;;
	W) work=$OPTARG ;;
	p) packets=$OPTARG ;;
	f) flows=$OPTARG ;;
	n) runs=$OPTARG ;;
	m) memflows=$OPTARG ;;
	c) cpus=$OPTARG ;;
	*) sed -n '14,23p' "$0" >&2; exit 2 ;;
	esac
done
work=${work:-$build/field-work}
mkdir -p "$work"
work=$(cd "$work" && pwd)
bin=$build/bench/field
ngd=$build/platform/ngd/ngd ngctl=$build/platform/ngctl/ngctl tallixctl=$build/tool/tallixctl
moddir=$build/modules
for f in "$bin/traffic_gen" "$bin/to_ipv6" "$ngd" "$ngctl" "$tallixctl" "$moddir/ng_tallix6.so"; do
	[[ -e $f ]] || { echo "run_ipv6: $f is missing; build the 'benchmarks' target first" >&2; exit 2; }
done
log() { printf '[ipv6 %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
now() { date +%s.%N; }
meta() { sed -n "s/^$2=//p" "$1.meta"; }
failed=0

# gen PREFIX ARGS...: the IPv4 capture and its IPv6 version, made once.
gen() {
	local prefix=$1
	shift
	if [[ ! -f $prefix.pcap || ! -f $prefix.args || $(cat "$prefix.args") != "$*" ||
		$bin/traffic_gen -nt $prefix.pcap || $bin/to_ipv6 -nt $prefix-6.pcap ]]; then
		log "generating $prefix.pcap ($*) and its IPv6 version"
		"$bin/traffic_gen" "$@" -o "$prefix"
		"$bin/to_ipv6" "$prefix.pcap" "$prefix-6"
		echo "$*" >"$prefix.args"
	fi
}

source "$root/tests/support/ngd.sh"
ngd_dir=
cleanup() {
	ngd_stop TERM || true
	[[ -n $ngd_dir ]] && rm -rf "$ngd_dir"
	ngd_dir=
}
trap cleanup EXIT
[[ -n $cpus ]] && ngd_wrapper=(taskset -c "$cpus")

# start TYPE VERBOSE THRESHOLD: ngd with a pcap node "src" feeding the node
# "acct" of TYPE on its hook acct_out.
start() {
	ngd_dir=$(mktemp -d "$work/ngd.XXXXXX")
	ngd_start "$ngd_dir" "$ngd" "$moddir" || { echo "run_ipv6: ngd did not start" >&2; exit 1; }
	"$ngctl" mknode pcap src >/dev/null
	"$ngctl" mkpeer src: "$1" out acct_out
	"$ngctl" name src:out acct
	"$tallixctl" -o acct:acct threshold "$3"
	"$tallixctl" -o acct:acct verbose "$2"
}
stop() {
	ngd_stop TERM || { echo "run_ipv6: ngd exited with an error" >&2; failed=1; }
	rm -rf "$ngd_dir"
	ngd_dir=
}
# The hook's total packets, total bytes and records.
hook_figures() {
	"$tallixctl" -o acct:acct stat h | awk -F'\t+' '
		/total number of packets/ { p = $2 } /total number of bytes/ { b = $2 }
		/number of hash records/ { r = $2 } END { print p, b, r }'
}

cap=$work/ipv6-field
gen "$cap" -p "$packets" -f "$flows"
want_packets=$(meta "$cap" ipv4_packets)
times=$work/ipv6-times.tsv
: >"$times"

# one TYPE THREADS KEY RUN
one() {
	local type=$1 threads=$2 key=$3 run=$4 verbose=0 file=$cap.pcap bytes records
	[[ $key == flows ]] && verbose=1
	bytes=$(meta "$cap" ip_bytes)
	if [[ $type == tallix6 ]]; then
		file=$cap-6.pcap bytes=$(meta "$cap-6" bytes)
	fi
	records=$(meta "$cap" host_keys)
	[[ $key == flows ]] && records=$(meta "$cap" flow_keys)
	start "$type" "$verbose" $((flows * 4 + 1000))
	local t0 t1
	t0=$(now)
	"$ngctl" replay -w -j "$threads" src: "$file" >"$work/ipv6-replay.txt"
	t1=$(now)
	printf '%s\t%s\t%s\t%s\t%s\n' "$type" "$threads" "$key" "$run" \
		"$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')" >>"$times"
	local got
	got=$(hook_figures)
	if [[ $got != "$want_packets $bytes $records" ]]; then
		log "FAIL: $type -j $threads $key: packets, bytes, records $got; want $want_packets $bytes $records"
		failed=1
	fi
	stop
}

log "capture: $want_packets IPv4 packets; IPv6 version: $(meta "$cap-6" frames) packets," \
	"$(meta "$cap-6" with_options) with hop-by-hop, $(meta "$cap-6" fragments) fragments"
for ((run = 1; run <= runs; run++)); do
	order=(tallix tallix6)
	((run % 2 == 0)) && order=(tallix6 tallix)
	for threads in 1 8; do
		for key in hosts flows; do
			for type in "${order[@]}"; do
				log "run $run: $type -j $threads ($key)"
				one "$type" "$threads" "$key" "$run"
			done
		done
	done
done

# Memory: ngd's resident set before and after a verbose replay, per record.
mem=$work/ipv6-memory.tsv
: >"$mem"
if ((memflows > 0)); then
	memcap=$work/ipv6-memory
	gen "$memcap" -p $((memflows + memflows / 50 + 1000)) -f "$memflows"
	for type in tallix tallix6; do
		file=$memcap.pcap
		[[ $type == tallix6 ]] && file=$memcap-6.pcap
		start "$type" 1 $(($(meta "$memcap" flow_keys) * 2))
		rss0=$(awk '/^VmRSS:/ {print $2}' "/proc/$ngd_pid/status")
		"$ngctl" replay -w src: "$file" >/dev/null
		read -r _ _ records < <(hook_figures)
		rss1=$(awk '/^VmRSS:/ {print $2}' "/proc/$ngd_pid/status")
		printf '%s\t%s\t%s\t%s\n' "$type" "$records" "$rss0" "$rss1" >>"$mem"
		[[ $records == "$(meta "$memcap" flow_keys)" ]] ||
			{ log "FAIL: $type memory run: $records records"; failed=1; }
		stop
	done
fi

python3 - "$times" "$mem" "$want_packets" <<'PY'
import statistics, sys
times, mem, packets = sys.argv[1], sys.argv[2], int(sys.argv[3])
t = {}
for line in open(times):
    typ, threads, key, run, secs = line.split()
    t.setdefault((key, int(threads), typ), []).append(float(secs))
print("| key | replay threads | tallix pkt/s | tallix6 pkt/s | tallix6/tallix time |")
print("|---|---:|---:|---:|---:|")
worst = 0
for key in ("hosts", "flows"):
    for threads in (1, 8):
        a, b = t.get((key, threads, "tallix")), t.get((key, threads, "tallix6"))
        if not a or not b:
            continue
        ma, mb = statistics.median(a), statistics.median(b)
        worst = max(worst, mb / ma)
        print("| %s | %d | %.3gM | %.3gM | %.2f |" % (key, threads, packets / ma / 1e6, packets / mb / 1e6, mb / ma))
print("\nworst tallix6/tallix time: %.2f (goal: 1.30 or less); medians of the runs, whole replays" % worst)
rows = [l.split() for l in open(mem)]
if rows:
    print("\n| type | records | ngd memory per record |")
    print("|---|---:|---:|")
    for typ, records, rss0, rss1 in rows:
        print("| %s | %s | %.0f B |" % (typ, records, (int(rss1) - int(rss0)) * 1024 / max(1, int(records))))
PY
if ((failed)); then
	echo "run_ipv6: some totals differ (see above)" >&2
	exit 1
fi
