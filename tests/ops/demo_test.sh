#!/usr/bin/env bash
# scripts/demo, twice in a row: each run ends with status 0, shows records
# for the traffic it sent, and leaves no namespace, process or file behind.
# usage: demo_test.sh DEMO BUILD_DIR
. "$(dirname "$0")/lib.sh"
demo=$1 build=$2
[[ $(id -u) -eq 0 ]] || skip "the demo needs root for its network namespaces"
for c in ip ping nc ss; do command -v "$c" >/dev/null || skip "no $c"; done
make_work
for run in 1 2; do
	"$demo" "$build" >"$work/demo.out" 2>&1 || { tail -20 "$work/demo.out"; fail "run $run exited with status $?"; }
	# Records of the peer's traffic, plain (4 columns) and verbose (8).
	awk -F '\t' '$1 == "10.99.0.2" && $2 == "10.99.0.1" && $3 > 0' "$work/demo.out" | grep -q . ||
		fail "run $run: no plain record for 10.99.0.2 -> 10.99.0.1"
	awk -F '\t' 'NF == 8 && $1 == "10.99.0.2" && $3 == "10.99.0.1" && $5 == 6 && $6 > 0' "$work/demo.out" | grep -q . ||
		fail "run $run: no verbose TCP record"
	ns=$(sed -n 's/^== network: namespaces \([^ ]*\) .* and \([^ ]*\) .*/\1 \2/p' "$work/demo.out")
	sock=$(sed -n 's/^== ngd: .*control socket \(.*\)$/\1/p' "$work/demo.out")
	[[ -n $ns && -n $sock ]] || fail "run $run: the demo did not say what it made"
	for n in $ns; do
		ip netns list | grep -qw "$n" && fail "run $run: namespace $n left behind"
	done
	[[ -e $(dirname "$sock") ]] && fail "run $run: $(dirname "$sock") left behind"
	pgrep -f -- "$sock" >/dev/null && fail "run $run: a process of the demo is still running"
	pass "demo run $run"
done
