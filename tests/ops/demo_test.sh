#!/usr/bin/env bash
# scripts/demo, twice in a row: each run ends with status 0, shows records
# for the traffic it sent, writes its report (the first one is rendered in
# a headless browser and kept as a screenshot in the build tree), and
# leaves no namespace, process or file behind.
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
	# IPv6 beside it, where the interface node has its IPv6 hooks.
	if grep -q "^== the same over IPv6" "$work/demo.out"; then
		awk -F '\t' '$1 == "fd99::2" && $2 == "fd99::1" && $3 > 0' "$work/demo.out" | grep -q . ||
			fail "run $run: no plain IPv6 record"
		awk -F '\t' 'NF == 8 && $1 == "fd99::2" && $3 == "fd99::1" && $5 == 6 && $6 > 0' "$work/demo.out" | grep -q . ||
			fail "run $run: no verbose TCP record over IPv6"
		awk -F '\t' 'NF == 8 && $1 == "fd99::2" && $3 == "fd99::1" && $5 == 58 && $6 > 0' "$work/demo.out" | grep -q . ||
			fail "run $run: no ICMPv6 record"
	fi
	ns=$(sed -n 's/^== network: namespaces \([^ ]*\) .* and \([^ ]*\) .*/\1 \2/p' "$work/demo.out")
	sock=$(sed -n 's/^== ngd: .*control socket \(.*\)$/\1/p' "$work/demo.out")
	[[ -n $ns && -n $sock ]] || fail "run $run: the demo did not say what it made"
	for n in $ns; do
		ip netns list | grep -qw "$n" && fail "run $run: namespace $n left behind"
	done
	[[ -e $(dirname "$sock") ]] && fail "run $run: $(dirname "$sock") left behind"
	pgrep -f -- "$sock" >/dev/null && fail "run $run: a process of the demo is still running"
	# It ends with the report of its own run, which stays in the build tree.
	report=$(sed -n 's/^== report of this run: \(.*\) (open it in a browser)$/\1/p' "$work/demo.out")
	[[ $report == "$build/demo-report.html" && -s $report ]] || fail "run $run: no report (said '$report')"
	if [[ $run == 1 ]]; then
		mkdir -p "$build/test-artefacts"
		rc=0
		python3 "$(dirname "$0")/report_browser.py" --screenshot "$build/test-artefacts/demo-report.png" \
			"$report" >"$work/facts.json" || rc=$?
		if [[ $rc == 77 ]]; then
			cat "$work/facts.json"
		else
			[[ $rc == 0 ]] || fail "the browser could not render $report"
			python3 -c '
import json, sys
f = json.load(open(sys.argv[1]))
assert f["console"] == [] and f["resources"] == [], (f["console"], f["resources"])
charts = {c["cls"] for c in f["charts"] if c["shapes"]}
assert {"chart timeline", "chart top-hosts in", "chart top-hosts out", "chart protocols"} <= charts, charts
assert f["tops"]["in"][0]["host"] == "10.99.0.1", f["tops"]' "$work/facts.json" ||
				fail "the demo's report as rendered"
			echo "screenshot of the demo's report: $build/test-artefacts/demo-report.png"
		fi
	fi
	pass "demo run $run"
done
