#!/usr/bin/env bash
# Folds what a libFuzzer tree's runs grew into the committed corpora: of
# TREE/corpus/<target>/, only the inputs that reach code the committed
# corpus does not are added to tests/fuzz/corpus/<target>/ (libFuzzer's
# merge keeps the smallest input for each feature). The committed inputs
# stay as they are. Prints each corpus's size before and after.
# usage: merge_corpus.sh TREE [TARGET...]
set -uo pipefail
tree=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
((${#targets[@]})) || targets=(rcvdata_fuzz rcvmsg_fuzz control_frame_fuzz record_file_fuzz compose_fuzz parse_fuzz tallix6_fuzz)
mkdir -p "$tree/merge"
rc=0
for t in "${targets[@]}"; do
	bin=$tree/tests/fuzz/$t committed=$here/corpus/$t grown=$tree/corpus/$t
	[[ -x $bin ]] || { echo "merge: no $bin" >&2; exit 1; }
	[[ -d $grown ]] || { echo "merge: $t: no grown corpus in $grown"; continue; }
	before=$(find "$committed" -type f | wc -l) kb_before=$(du -sk "$committed" | cut -f1)
	if ! "$bin" -merge=1 -artifact_prefix="$tree/findings/$t-merge-" "$committed" "$grown" \
		>"$tree/merge/$t.log" 2>&1; then
		echo "merge: $t: failed; see $tree/merge/$t.log" >&2
		rc=1
		continue
	fi
	after=$(find "$committed" -type f | wc -l) kb_after=$(du -sk "$committed" | cut -f1)
	echo "merge: $t: $before inputs ($kb_before kB) -> $after inputs ($kb_after kB), from $(find "$grown" -type f | wc -l) grown"
done
exit $rc
