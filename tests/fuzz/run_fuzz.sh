#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer tree for SECONDS each, side by
# side. Each works on its own corpus under the tree, seeded from the
# committed one; what a target finds lands in TREE/findings/ and fails the
# run. Prints each target's executions.
# usage: run_fuzz.sh TREE SECONDS [TARGET...]
# env:   FUZZ_JOBS  worker processes per target (default 1); more than one
#                   runs the target in libFuzzer's fork mode, whose workers
#                   merge what they find into the tree's corpus
#        FUZZ_KEEP_GOING=1  with FUZZ_JOBS > 1, a finding does not end the
#                   target's run (every finding is kept, the run still fails)
#        FUZZ_NICE  niceness of the fuzzers (default 0)
#        FUZZ_LEAKS=exit  leaks are looked for when a fuzzer process ends,
#                   not after each input that allocated more than it freed
#                   (a target whose host threads allocate on their own
#                   runs several times faster; the targets' own per-input
#                   allocation checks stay)
set -uo pipefail
tree=$1 seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
jobs=${FUZZ_JOBS:-1} keep_going=${FUZZ_KEEP_GOING:-0} niceness=${FUZZ_NICE:-0} leaks=${FUZZ_LEAKS:-input}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: FUZZ_JOBS must be a positive number, not '$jobs'" >&2; exit 2; }
targets=("$@")
((${#targets[@]})) || targets=(rcvdata_fuzz rcvmsg_fuzz control_frame_fuzz record_file_fuzz compose_fuzz parse_fuzz tallix6_fuzz)
mkdir -p "$tree/findings"
opts=(-max_total_time="$seconds" -print_final_stats=1)
[[ $leaks == exit ]] && opts+=(-detect_leaks=0)
if ((jobs > 1)); then
	opts+=(-fork="$jobs")
	((keep_going)) && opts+=(-ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
fi
pids=()
for t in "${targets[@]}"; do
	bin=$tree/tests/fuzz/$t
	[[ -x $bin ]] || { echo "fuzz: no $bin" >&2; exit 1; }
	mkdir -p "$tree/corpus/$t"
	rm -f "$tree/findings/$t-"*
	nice -n "$niceness" "$bin" "${opts[@]}" -artifact_prefix="$tree/findings/$t-" \
		"$tree/corpus/$t" "$here/corpus/$t" >"$tree/findings/$t.log" 2>&1 &
	pids+=($!)
done
# The executions of a run: the final count of a single process, or the
# last status line of a fork-mode run ("#N: cov: ...").
executions() {
	local n
	n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -n 1)
	[[ -n $n ]] || n=$(sed -n 's/^#\([0-9]*\):* .*/\1/p' "$1" | tail -n 1)
	echo "${n:-?}"
}
rc=0
for i in "${!targets[@]}"; do
	t=${targets[i]}
	if wait "${pids[i]}"; then status=ok; else status=FAILED; fi
	found=$(find "$tree/findings" -maxdepth 1 -name "$t-*" -type f | wc -l)
	((found)) && status=FAILED
	# A fork-mode run that kept going counts what its workers died of.
	crashes=$(sed -n 's|^#[0-9]*: .* oom/timeout/crash: \([0-9]*\)/\([0-9]*\)/\([0-9]*\) .*|\1 \2 \3|p' \
		"$tree/findings/$t.log" | tail -n 1)
	[[ -z $crashes || $crashes == "0 0 0" ]] || status="FAILED (ooms, time-outs, crashes: $crashes)"
	[[ $status == ok ]] || rc=1
	echo "fuzz: $t: $(executions "$tree/findings/$t.log") executions in $seconds s ($jobs jobs), corpus $(find "$tree/corpus/$t" -type f | wc -l) inputs: $status"
	if [[ $status != ok ]]; then
		grep -E 'check failed|ERROR|runtime error|SUMMARY|artifact' "$tree/findings/$t.log" | head -20 >&2
		echo "fuzz: $t: full log in $tree/findings/$t.log; add the input to tests/fuzz/corpus/$t/" >&2
	fi
done
exit $rc
