#!/usr/bin/env bash
# run_field.sh -- tallix against the field on one generated capture:
# tallix end to end (ngd replay, tallixctl checkpoint and show) on one and
# on eight replay threads, pmacctd, softflowd and the two floor loops
# (libpcap, and a mapped file walked in place), in alternating runs; then
# the in-process
# scaling, table-size and skew curves, and the resident memory of ngd per
# million records. Every tool's per-flow totals are checked against the
# generator's truth; any disagreement fails the run (exit 1) after the
# results table has been printed.
#
#   run_field.sh [-B build_dir] [-W work_dir] [-p packets] [-f flows]
#                [-S snaplen] [-n runs] [-m memory_flows] [-o results.md]
#                [-R before_build_dir] [-T tools] [-s]
#
#   -B  the release build tree (default build/bench-rel)
#   -W  where captures and outputs go (default BUILD/field-work)
#   -p  packets of the main capture (default 5000000)
#   -f  flows of the main capture (default 100000)
#   -S  snap length of the main capture (default 128; 65535: full frames)
#   -n  runs of each tool, alternating (default 3)
#   -m  flows of the memory capture (default 1000000; 0: no memory run)
#   -o  also write the Markdown table to this file
#   -R  also run tallix of another release tree (one thread), "tallix-before"
#   -T  the tools to run (default "tallix tallix-j8 floor floor-mmap pmacctd softflowd")
#   -s  skip the in-process curves (scaling, size, skew)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build/bench-rel
work=
packets=5000000
flows=100000
runs=3
memflows=1000000
results=
curves=1
snaplen=128
before=
tools=(tallix tallix-j8 floor floor-mmap pmacctd softflowd)

while getopts "B:W:p:f:S:n:m:o:R:T:s" opt; do
	case $opt in
	B) build=$(cd "$OPTARG" && pwd) ;;
	W) work=$OPTARG ;;
	p) packets=$OPTARG ;;
	f) flows=$OPTARG ;;
	S) snaplen=$OPTARG ;;
	n) runs=$OPTARG ;;
	m) memflows=$OPTARG ;;
	o) results=$OPTARG ;;
	R) before=$(cd "$OPTARG" && pwd) ;;
	T) read -r -a tools <<<"$OPTARG" ;;
	s) curves=0 ;;
	*) sed -n '14,29p' "$0" >&2; exit 2 ;;
	esac
done
[[ -n $before ]] && tools+=(tallix-before)
work=${work:-$build/field-work}
mkdir -p "$work"
work=$(cd "$work" && pwd)

bin=$build/bench/field
ngd=$build/platform/ngd/ngd
ngctl=$build/platform/ngctl/ngctl
tallixctl=$build/tool/tallixctl
moddir=$build/modules
for f in "$bin/traffic_gen" "$bin/floor_loop" "$bin/flow_check" "$bin/netflow_sink" \
	"$ngd" "$ngctl" "$tallixctl" "$moddir/ng_tallix.so"; do
	[[ -x $f || -f $f ]] || { echo "run_field: $f is missing; build the 'benchmarks' target first" >&2; exit 2; }
done
have_pmacctd=1 have_softflowd=1
command -v pmacctd >/dev/null || have_pmacctd=0
command -v softflowd >/dev/null || have_softflowd=0
if ((!have_pmacctd || !have_softflowd)); then
	echo "run_field: pmacctd or softflowd is missing; run 'make deps' (scripts/install-deps)" >&2
	exit 2
fi

log() { printf '[field %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
now() { date +%s.%N; }
# elapsed T0 T1 [LESS]: seconds between two stamps, less a fixed wait.
elapsed() { awk -v a="$1" -v b="$2" -v c="${3:-0}" 'BEGIN { printf "%.6f", b - a - c }'; }

times=$work/times.tsv     # tool, key, run, seconds
checks=$work/checks.tsv   # tool, key, run, verdict line
: >"$times"
: >"$checks"
failed=0

# check TOOL KEY RUN flow_check-args...: records the verdict; a difference
# fails the whole run but not the remaining measurements.
check() {
	local tool=$1 key=$2 run=$3
	shift 3
	local out rc=0
	out=$("$bin/flow_check" "$@" 2>"$work/check.err") || rc=$?
	printf '%s\t%s\t%s\t%s\n' "$tool" "$key" "$run" "$out" >>"$checks"
	if ((rc != 0)); then
		failed=1
		log "FAIL: $tool $key run $run: $out"
		sed 's/^/    /' "$work/check.err" >&2
	fi
}

# gen PREFIX ARGS...: makes the capture once; kept while its parameters and
# the generator stay the same.
gen() {
	local prefix=$1
	shift
	local want="$*"
	if [[ -f $prefix.pcap && -f $prefix.args && $(cat "$prefix.args") == "$want" &&
		$prefix.pcap -nt $bin/traffic_gen ]]; then
		return
	fi
	log "generating $prefix.pcap ($want)"
	"$bin/traffic_gen" "$@" -o "$prefix"
	echo "$want" >"$prefix.args"
}

cap=$work/capture
((snaplen != 128)) && cap=$work/capture-s$snaplen
gen "$cap" -p "$packets" -f "$flows" -s "$snaplen"
meta() { sed -n "s/^$2=//p" "$1.meta"; }
frames=$(meta "$cap" frames)
other=$(meta "$cap" other_frames)

# ---- ngd ------------------------------------------------------------------------

source "$root/tests/support/ngd.sh"
ngd_dir=
cleanup() {
	ngd_stop TERM || true
	[[ -n ${sink_pid:-} ]] && kill -TERM "$sink_pid" 2>/dev/null || true
	[[ -n $ngd_dir ]] && rm -rf "$ngd_dir"
	ngd_dir=
}
trap cleanup EXIT

# Starts ngd with a pcap node "src" whose hook feeds the tallix node "acct"
# on its hook acct_out, threshold above every key of the capture; with a
# third argument, the programs of that build tree.
start_ngd() {
	local verbose=$1 threshold=$2 tree=${3:-}
	ngd=$build/platform/ngd/ngd ngctl=$build/platform/ngctl/ngctl
	tallixctl=$build/tool/tallixctl moddir=$build/modules
	if [[ -n $tree ]]; then
		ngd=$tree/platform/ngd/ngd ngctl=$tree/platform/ngctl/ngctl
		tallixctl=$tree/tool/tallixctl moddir=$tree/modules
	fi
	ngd_dir=$(mktemp -d "$work/ngd.XXXXXX")
	ngd_start "$ngd_dir" "$ngd" "$moddir" || { echo "run_field: ngd did not start" >&2; exit 1; }
	"$ngctl" mknode pcap src >/dev/null
	"$ngctl" mkpeer src: tallix out acct_out
	"$ngctl" name src:out acct
	"$tallixctl" -o acct:acct threshold "$threshold"
	"$tallixctl" -o acct:acct verbose "$verbose"
}
stop_ngd() {
	ngd_stop TERM || { echo "run_field: ngd exited with an error" >&2; failed=1; }
	rm -rf "$ngd_dir"
	ngd_dir=
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
hook_records() { "$tallixctl" -o acct:acct stat h | awk -F'\t+' '/number of hash records/ {print $2}'; }

# ---- one run of each tool ------------------------------------------------------------

# KEY is "hosts" (source, destination) or "flows" (verbose key). NAME is
# the tool's name in the results, THREADS the replay's -j (none: the
# before tree, which has no -j), TREE another build tree or none.
run_tallix_as() {
	local name=$1 threads=$2 tree=$3 key=$4 run=$5 verbose=0 vflag=
	[[ $key == flows ]] && verbose=1 vflag=-v
	start_ngd $verbose $((flows * 4 + 1000)) "$tree"
	local t0 tr t1 out=$work/$name.$key.txt rec=$work/$name.$key.rec
	t0=$(now)
	"$ngctl" replay -w ${threads:+-j $threads} src: "$cap.pcap" >"$work/replay.txt"
	tr=$(now)
	"$tallixctl" -o acct:acct checkpoint
	"$tallixctl" -o acct:acct show >"$out"
	t1=$(now)
	printf '%s-replay\t%s\t%s\t%s\n' "$name" "$key" "$run" "$(elapsed "$t0" "$tr")" >>"$times"
	printf '%s-show\t%s\t%s\t%s\n' "$name" "$key" "$run" "$(elapsed "$tr" "$t1")" >>"$times"
	rm -f "$rec"
	"$tallixctl" -o -w "$rec" acct:acct show >"$work/$name.$key.wlines"
	printf '%s\t%s\t%s\t%s\n' "$name" "$key" "$run" "$(elapsed "$t0" "$t1")" >>"$times"
	# Every frame reached the node; exactly the non-IPv4 ones were refused.
	if ! grep -q "^  $frames frames sent .*, $other refused by the peer, 0 skipped" "$work/replay.txt"; then
		log "FAIL: tallix replay: $(tr '\n' ' ' <"$work/replay.txt")"
		failed=1
	fi
	check "$name" "$key" "$run" $vflag -F text "$cap.$key" "$out"
	check "$name-w" "$key" "$run" $vflag -F record "$cap.$key" "$rec"
	[[ -s $work/$name.$key.wlines ]] && { log "FAIL: show -w printed: $(head -2 "$work/$name.$key.wlines")"; failed=1; }
	stop_ngd
}
run_tallix() { run_tallix_as tallix 1 "" "$@"; }
run_tallix-j8() { run_tallix_as tallix-j8 8 "" "$@"; }
run_tallix-before() { run_tallix_as tallix-before "" "$before" "$@"; }

run_floor_as() {
	local name=$1 mflag=$2 key=$3 run=$4 vflag=
	[[ $key == flows ]] && vflag=-v
	local t0 t1 out=$work/$name.$key.txt
	t0=$(now)
	"$bin/floor_loop" $mflag $vflag -o "$out" "$cap.pcap" 2>>"$work/floor.err"
	t1=$(now)
	printf '%s\t%s\t%s\t%s\n' "$name" "$key" "$run" "$(elapsed "$t0" "$t1")" >>"$times"
	check "$name" "$key" "$run" $vflag "$cap.$key" "$out"
}
run_floor() { run_floor_as floor "" "$@"; }
run_floor-mmap() { run_floor_as floor-mmap -m "$@"; }

# pmacctd reads the file with -I and leaves through a fixed 2-second wait
# at its end (for its plugins to drain); the wait its log announces is
# taken off its time.
# It accounts IPv6 too, so it gets the filter "ip": the same packets as
# tallix. Its 5-tuple keys ICMP with ports 0 and gives later fragments
# their first fragment's ports; it is checked against the truth converted
# so (-I, .tuples).
pmacct_wait=2
run_pmacctd() {
	local key=$1 run=$2 agg=src_host,dst_host truth=$cap.hosts vflags=()
	if [[ $key == flows ]]; then
		agg=src_host,dst_host,src_port,dst_port,proto truth=$cap.tuples vflags=(-v -I)
	fi
	local out=$work/pmacct.$key.csv conf=$work/pmacct.$key.conf
	rm -f "$out"
	cat >"$conf" <<-EOF
		daemonize: false
		pcap_filter: ip
		aggregate: $agg
		plugins: print
		print_output: csv
		print_output_file: $out
		print_refresh_time: 3600
		print_cache_entries: 262139
		print_num_protos: true
		plugin_pipe_size: 268435456
		plugin_buffer_size: 1048576
		pidfile: $work/pmacctd.pid
	EOF
	local t0 t1
	t0=$(now)
	pmacctd -f "$conf" -I "$cap.pcap" >"$work/pmacctd.log" 2>&1
	t1=$(now)
	# The wait it announces ("PCAP capture file, sleeping for 2 seconds").
	local waited
	waited=$(sed -n 's/.*capture file, sleeping for \([0-9][0-9]*\) seconds.*/\1/p' "$work/pmacctd.log" | head -1)
	if [[ $waited != "$pmacct_wait" ]]; then
		log "pmacctd announced a wait of '${waited:-none}' s, not $pmacct_wait s; taking off ${waited:-0} s"
	fi
	printf 'pmacctd\t%s\t%s\t%s\n' "$key" "$run" "$(elapsed "$t0" "$t1" "${waited:-0}")" >>"$times"
	check pmacctd "$key" "$run" "${vflags[@]}" -F pmacct "$truth" "$out"
}

# softflowd -r exports NetFlow v5 to our collector on loopback when the file
# ends. It counts the frame's bytes after the Ethernet header, padding of
# short frames included, and keys ICMP as NetFlow does (destination port
# type * 256 + code); it is checked against the truth with frame bytes
# (.wire) and NetFlow's ICMP keys (-N). Its flows are bidirectional
# records, one per direction, which the collector adds up per key (-d).
# "-c none": with a control socket, softflowd 1.1.0 stops reading the
# file until a control client connects.
sink_pid=
run_softflowd() {
	local key=$1 run=$2 level=ip truth=$cap.hosts.wire vflags=() sflag=
	if [[ $key == flows ]]; then
		level=full truth=$cap.flows.wire vflags=(-v -N) sflag=-v
	fi
	local out=$work/softflowd.$key.txt port=$work/sink.port
	rm -f "$port" "$out"
	"$bin/netflow_sink" $sflag -P "$port" -o "$out" -i 1500 2>"$work/sink.err" &
	sink_pid=$!
	for _ in $(seq 100); do [[ -s $port ]] && break; sleep 0.02; done
	local t0 t1
	t0=$(now)
	softflowd -d -r "$cap.pcap" -n "127.0.0.1:$(cat "$port")" -v 5 -T $level -m 2000000 \
		-p "$work/softflowd.pid" -c none >"$work/softflowd.log" 2>&1
	t1=$(now)
	local rc=0
	wait "$sink_pid" || rc=$?
	sink_pid=
	if ((rc != 0)); then
		log "FAIL: softflowd export: $(cat "$work/sink.err")"
		failed=1
	fi
	printf 'softflowd\t%s\t%s\t%s\n' "$key" "$run" "$(elapsed "$t0" "$t1")" >>"$times"
	check softflowd "$key" "$run" "${vflags[@]}" -d "$truth" "$out"
}

# The checker itself must see a fault: one byte count off by one in an
# otherwise true listing, and one key missing, each fail the comparison.
control() {
	local bad=$work/control.txt
	awk -F'\t' 'BEGIN { OFS = "\t" } NR == 1 { $4 = $4 + 1 } { print }' "$cap.hosts" >"$bad"
	if "$bin/flow_check" -q "$cap.hosts" "$bad" >/dev/null 2>&1; then
		log "FAIL: flow_check took a wrong byte count for equal"
		failed=1
	fi
	sed 1d "$cap.hosts" >"$bad"
	if "$bin/flow_check" -q "$cap.hosts" "$bad" >/dev/null 2>&1; then
		log "FAIL: flow_check took a missing key for equal"
		failed=1
	fi
	"$bin/flow_check" -q "$cap.hosts" "$cap.hosts" >/dev/null ||
		{ log "FAIL: flow_check refused the truth itself"; failed=1; }
	rm -f "$bad"
}
control

log "capture: $frames frames, $(meta "$cap" flows) flows, $(meta "$cap" host_keys) host keys, $(meta "$cap" flow_keys) verbose keys"
for ((run = 1; run <= runs; run++)); do
	# Alternate the order so that no tool always runs on a warm or cold cache.
	n=${#tools[@]}
	for ((i = 0; i < n; i++)); do
		tool=${tools[$(((i + run - 1) % n))]}
		for key in hosts flows; do
			log "run $run: $tool ($key)"
			"run_$tool" "$key" "$run"
		done
	done
done

# ---- memory: ngd's resident set per million records ------------------------------------

if ((memflows > 0)); then
memcap=$work/memory
gen "$memcap" -p $((memflows + memflows / 50 + 1000)) -f "$memflows"
memkeys=$(meta "$memcap" flow_keys)
log "memory: $memkeys verbose keys"
start_ngd 1 $((memkeys * 2))
rss0=$(rss_kb "$ngd_pid")
"$ngctl" replay -w src: "$memcap.pcap" >"$work/replay.txt"
records=$(hook_records)
rss1=$(rss_kb "$ngd_pid")
"$tallixctl" -o acct:acct checkpoint
"$tallixctl" -o -w "$work/memory.rec" acct:acct show >/dev/null
check memory flows 1 -v -F record "$memcap.flows" "$work/memory.rec"
stop_ngd
rm -f "$work/memory.rec"
printf 'records\t%s\nrss_before_kb\t%s\nrss_after_kb\t%s\n' "$records" "$rss0" "$rss1" >"$work/memory.tsv"
else
	: >"$work/memory.tsv"
fi

# ---- in-process curves ------------------------------------------------------------------

: >"$work/core.json"
: >"$work/replay_threads.json"
if ((curves)); then
	if [[ -x $bin/field_core_bench ]]; then
		log "in process: table size and skew"
		"$bin/field_core_bench" --benchmark_filter='BM_table' --benchmark_min_time=0.2 \
			--benchmark_out="$work/core.json" --benchmark_out_format=json >&2
		log "in process: replay split by flow over 1, 2, 4, 8 threads"
		rc=0
		"$bin/field_core_bench" --capture="$cap.pcap" --truth="$cap.hosts" \
			--benchmark_filter='BM_replay_threads' \
			--benchmark_out="$work/replay_threads.json" --benchmark_out_format=json >&2 || rc=$?
		if ((rc != 0)); then
			log "FAIL: the threaded replay's totals differ from the truth"
			failed=1
		fi
	else
		log "field_core_bench not built (no tallix_node): no in-process curves"
	fi
fi

python3 "$here/report.py" --work "$work" --meta "$cap.meta" --runs "$runs" --tools "${tools[*]}" \
	--pmacct-wait "$pmacct_wait" ${results:+--out "$results"}
if ((failed)); then
	echo "run_field: some totals differ from the truth (see above)" >&2
	exit 1
fi
