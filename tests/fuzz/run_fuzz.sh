#!/usr/bin/env bash
# Runs every fuzz target of a libFuzzer tree for SECONDS each, side by
# side. Each works on its own corpus under the tree, seeded from the
# committed one; what a target finds lands in TREE/findings/ and fails the
# run. Prints each target's executions.
# usage: run_fuzz.sh TREE SECONDS [TARGET...]
set -uo pipefail
tree=$1 seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
((${#targets[@]})) || targets=(rcvdata_fuzz rcvmsg_fuzz control_frame_fuzz record_file_fuzz)
mkdir -p "$tree/findings"
pids=()
for t in "${targets[@]}"; do
	bin=$tree/tests/fuzz/$t
	[[ -x $bin ]] || { echo "fuzz: no $bin" >&2; exit 1; }
	mkdir -p "$tree/corpus/$t"
	"$bin" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$tree/findings/$t-" \
		"$tree/corpus/$t" "$here/corpus/$t" >"$tree/findings/$t.log" 2>&1 &
	pids+=($!)
done
rc=0
for i in "${!targets[@]}"; do
	t=${targets[i]}
	if wait "${pids[i]}"; then status=ok; else status=FAILED; rc=1; fi
	runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$tree/findings/$t.log")
	echo "fuzz: $t: ${runs:-?} executions in $seconds s: $status"
	if [[ $status != ok ]]; then
		grep -E 'check failed|ERROR|runtime error|SUMMARY|artifact' "$tree/findings/$t.log" | head -20 >&2
		echo "fuzz: $t: full log in $tree/findings/$t.log; add the input to tests/fuzz/corpus/$t/" >&2
	fi
done
exit $rc
