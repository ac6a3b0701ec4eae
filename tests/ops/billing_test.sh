#!/usr/bin/env bash
# The billing cycle across a failed run and the next one, on a real ngd:
# pcap replays feed a tallix node's two hooks, tallix-billing runs once with
# an injected failure and once without, and the record files must then
# hold every flow of both periods exactly once.
# usage: billing_test.sh NGD NGCTL TALLIXCTL MODULE_DIR BILLING
. "$(dirname "$0")/lib.sh"
ngd=$1 ngctl_bin=$2 tallixctl=$3 modules=$4 billing=$5
[[ -x $ngd ]] || skip "no ngd at $ngd"
[[ -f $modules/ng_tallix.so ]] || skip "no ng_tallix.so in $modules"
make_work
start_ngd "$ngd" "$modules"
ngctl() { "$ngctl_bin" -s "$NGD_SOCKET" "$@" >/dev/null || fail "ngctl $*"; }
export REAL_TALLIXCTL=$tallixctl NGCTL_BIN=$ngctl_bin NGCTL=$ngctl_bin
inject_ctl="$(dirname "$0")/tallixctl_inject.sh"

# held NODE:PREFIX SEL: whether that hook holds a checkpoint.
held() {
	! "$tallixctl" "$2" "$1" stat c | grep -q $'^database last updated:\tNever$'
}

# Each case: the injected failure, the status of the run that meets it, and
# whether the checkpoints are still held after that run.
cases=(
	"show_full      1 held"
	"show_error     1 held"
	"show_cut_once  0 cleared"
	"walk_left_once 0 cleared"
	"clear_fails    1 held"
	"clear_torn     1 held"
)
n=0
for c in "${cases[@]}"; do
	read -r inject want_status want_after <<<"$c"
	n=$((n + 1))
	node=acct$n
	dir=$work/records$n
	ngctl mknode pcap pin$n
	ngctl mkpeer pin$n: tallix out p_in
	ngctl name pin$n:out "$node"
	ngctl mknode pcap pout$n
	ngctl connect pout$n: "$node": out p_out
	"$tallixctl" "$node:p" threshold 100000 || fail "threshold"

	# period P, hook H: replay its own flows, keep the expected totals.
	replay() {
		local p=$1 h=$2 seed
		seed=$((n * 10 + p * 2))
		[[ $h == out ]] && seed=$((seed + 1))
		write_pcap "$work/$node.$p.$h.pcap" "$seed" 70 >>"$work/$node.$h.expected"
		"$ngctl_bin" -s "$NGD_SOCKET" replay -w p$h$n: "$work/$node.$p.$h.pcap" >/dev/null || fail "replay"
	}
	replay 1 in
	replay 1 out

	rc=0
	kind=$inject
	[[ $inject == clear_torn ]] && kind=clear_fails
	INJECT=$kind INJECT_STATE=$work/$node.injected TALLIXCTL=$inject_ctl \
		"$billing" -d "$dir" "$node:p" >"$work/run1.out" 2>"$work/run1.err" || rc=$?
	[[ $rc == "$want_status" ]] || { cat "$work/run1.err"; fail "$inject: first run exited $rc, want $want_status"; }
	for sel in -i -o; do
		if held "$node:p" "$sel"; then after=held; else after=cleared; fi
		[[ $after == "$want_after" ]] || fail "$inject: checkpoint $after after the first run, want $want_after"
	done
	if [[ $inject == clear_torn ]]; then
		# As if the machine died in the middle of the append.
		f=$(ls "$dir"/"$node".p_in.*.rec)
		truncate -s -17 "$f"
	fi

	replay 2 in
	replay 2 out
	TALLIXCTL=$tallixctl "$billing" -d "$dir" "$node:p" >"$work/run2.out" 2>"$work/run2.err" ||
		{ cat "$work/run2.err"; fail "$inject: second run failed"; }

	for h in in out; do
		cat "$dir/$node.p_$h".*.rec >"$work/got.rec"
		"$tallixctl" -r "$work/got.rec" | flow_sums >"$work/got.sums"
		flow_sums <"$work/$node.$h.expected" >"$work/want.sums"
		diff "$work/want.sums" "$work/got.sums" >/dev/null ||
			{ diff "$work/want.sums" "$work/got.sums" | head || true; fail "$inject: $h: per-flow totals differ"; }
		records=$(($(stat -c %s "$work/got.rec") / 40))
		[[ $records == 140 && $(($(stat -c %s "$work/got.rec") % 40)) == 0 ]] ||
			fail "$inject: $h: $records records, want 140 (70 flows in each of two periods)"
		held "$node:p" "-${h:0:1}" && fail "$inject: $h: checkpoint still held after the second run"
	done
	[[ -z $(ls "$dir/.pending" | grep "\.journal$") ]] || fail "$inject: journal left behind"
	pass "$inject: no record lost, none twice"
done

# A run killed at each point where it makes something durable (its whole
# process group, as a crash would); the next runs must leave the ledger
# equal to the record files, line for line and period for period. Each
# case: the paths whose sync is the moment, which such sync (in's journal,
# in's clear, out's journal: the third of .pending), and whether the
# ledger's last line is then cut by hand: torn (as a crash mid-write) or
# taken away whole (killed before it was written).
kill_cases=(
	"out_journal   */.pending      3 -"
	"out_records   *.p_out.*.rec   1 -"
	"in_ledger     *.ledger        1 -"
	"out_ledger    *.ledger        2 -"
	"out_noline    *.ledger        2 line"
	"out_torn      *.ledger        2 torn"
)
for c in "${kill_cases[@]}"; do
	read -r what at nth torn <<<"$c"
	n=$((n + 1))
	node=acct$n
	dir=$work/records$n
	ngctl mknode pcap pin$n
	ngctl mkpeer pin$n: tallix out p_in
	ngctl name pin$n:out "$node"
	ngctl mknode pcap pout$n
	ngctl connect pout$n: "$node": out p_out
	"$tallixctl" "$node:p" threshold 100000 || fail "threshold"
	replay 1 in
	replay 1 out
	rm -f "$work/kill.state"
	rc=0
	PATH="$(dirname "$0")/inject:$PATH" KILL_SYNC_AT=$at KILL_SYNC_NTH=$nth KILL_SYNC_STATE=$work/kill.state \
		TALLIXCTL=$tallixctl setsid -w "$billing" -d "$dir" "$node:p" >/dev/null 2>"$work/kill.err" || rc=$?
	[[ $rc == 137 ]] || { cat "$work/kill.err"; fail "$what: the run was not killed (status $rc)"; }
	f=$(echo "$dir"/billing.*.ledger)
	case $torn in
	torn) truncate -s -9 "$f" ;;
	line) truncate -s "-$(tail -n 1 "$f" | wc -c)" "$f" ;;
	esac
	replay 2 in
	replay 2 out
	for run in 2 3; do
		TALLIXCTL=$tallixctl "$billing" -d "$dir" "$node:p" >/dev/null 2>"$work/run$run.err" ||
			{ cat "$work/run$run.err"; fail "$what: run $run failed"; }
	done
	ledger_check "$dir" >"$work/check.out" || fail "$what: the ledger differs from the record files"
	records=$(awk '{ r += $3 } END { print r }' "$work/check.out")
	[[ $records == 280 ]] || { cat "$work/check.out"; fail "$what: $records records, want 280"; }
	pass "killed at $what: ledger and record files agree, period for period"
done

# A tallix and a tallix6 node in one run, one ledger, through a run killed
# after the tallix6 node's records were appended: its record file takes
# its header once, at its start.
if [[ -f $modules/ng_tallix6.so ]]; then
	dir=$work/records-dual
	ngctl mknode pcap p4 && ngctl mkpeer p4: tallix out d_in && ngctl name p4:out dual4
	ngctl mknode pcap p6 && ngctl mkpeer p6: tallix6 out d_in && ngctl name p6:out dual6
	"$tallixctl" -i dual4:d threshold 1000 && "$tallixctl" -i dual6:d threshold 1000 || fail "threshold"
	write_pcap "$work/dual4.pcap" 41 30 >/dev/null
	python3 - "$work/dual6.pcap" <<'PY'
import struct, sys
out = bytearray(struct.pack("=IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
for n in range(60):
    payload = 8 + n
    ip6 = struct.pack("!IHBB", 6 << 28, payload, 17, 64) + bytes.fromhex("fd990000000000000000000000000002") + \
        bytes.fromhex("fd99000000000000000000000000%04x" % (n % 20 + 1))
    udp = struct.pack("!HHHH", 40000, 53, payload, 0) + bytes(payload - 8)
    frame = b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x86\xdd" + ip6 + udp
    out += struct.pack("=IIII", 1766000000 + n, 0, len(frame), len(frame)) + frame
open(sys.argv[1], "wb").write(out)
PY
	bill_dual() { TALLIXCTL=$tallixctl "$billing" -d "$dir" dual4:d dual6:d; }
	for period in 1 2 3; do
		"$ngctl_bin" -s "$NGD_SOCKET" replay -w p4: "$work/dual4.pcap" >/dev/null &&
			"$ngctl_bin" -s "$NGD_SOCKET" replay -w p6: "$work/dual6.pcap" >/dev/null || fail "dual replays"
		if ((period == 2)); then
			rm -f "$work/kill.state"
			PATH="$(dirname "$0")/inject:$PATH" KILL_SYNC_AT="*/dual6.d_in.*.rec" KILL_SYNC_STATE=$work/kill.state \
				TALLIXCTL=$tallixctl setsid -w "$billing" -d "$dir" dual4:d dual6:d >/dev/null 2>&1 && fail "the dual run was not killed"
		fi
		bill_dual 2>"$work/dual.err" || { cat "$work/dual.err"; fail "dual billing, period $period"; }
	done
	ledger_check "$dir" >"$work/check.out" || fail "dual: the ledger differs from the record files"
	# Four lines each: the killed run billed dual4, whose next period is empty.
	grep -q "^dual6.d_in 4 60 180$" "$work/check.out" && grep -q "^dual4.d_in 4 90 " "$work/check.out" ||
		{ cat "$work/check.out" "$dir"/billing.*.ledger "$work/dual.err"; fail "dual: want four lines of each node, 60 IPv6 records"; }
	[[ $(head -c 8 "$dir"/dual6.d_in.*.rec | od -An -c | tr -d ' ') == '211TALLIX6' ]] || fail "dual: no tallix6 header"
	"$tallixctl" -r "$dir"/dual6.d_in.*.rec | grep -q $'^fd99::2\tfd99::1\t3\t' || fail "dual: tallixctl -r does not read the tallix6 file"
	pass "a tallix and a tallix6 node billed in one run, one ledger, through a kill"
else
	echo "SKIP (part): no ng_tallix6.so in $modules"
fi

# A one-hook node, a threshold that refuses flows, and a folder left by a
# killed run: the hook it has is billed, the refusal is warned about and in
# the ledger with every other period, and the folder goes.
ngctl mknode pcap one
ngctl mkpeer one: tallix out file_in
ngctl name one:out single
"$tallixctl" -i single:file threshold 10 || fail "threshold"
dir=$work/records-one
mkdir -p "$dir/.work.left"
write_pcap "$work/one.pcap" 99 30 >/dev/null
"$ngctl_bin" -s "$NGD_SOCKET" replay -w one: "$work/one.pcap" >/dev/null
refused=$("$ngctl_bin" -s "$NGD_SOCKET" replaystat one: | sed -n 's/.*, \([0-9]*\) refused by the peer.*/\1/p')
((refused > 0)) || fail "the threshold refused nothing"
bill_one() { TALLIXCTL=$tallixctl "$billing" -d "$dir" single:file >"$work/one.out" 2>"$work/one.err"; }
bill_one || { cat "$work/one.err"; fail "a one-hook node's billing failed"; }
grep -q "^tallix-billing: single:file_in: $refused packets ([0-9]* bytes) of new flows refused .*: the threshold of 10 records was reached" \
	"$work/one.err" || { cat "$work/one.err"; fail "no warning of the refused packets"; }
[[ ! -e $dir/.work.left && -z $(ls -d "$dir"/.work.* 2>/dev/null) ]] || fail "a stale work folder was kept"
bill_one || { cat "$work/one.err"; fail "second run of a one-hook node"; }
[[ ! -s $work/one.err ]] || { cat "$work/one.err"; fail "a period without refusals warned"; }
ledger=$(echo "$dir"/billing.*.ledger)
"$tallixctl" -r "$dir"/single.file_in.*.rec | awk -F '\t' '{ p += $3; b += $4 } END { print NR "\t" p "\t" b }' >"$work/one.sums"
awk -F '\t' 'NR == 1 { next } { r += $5; p += $6; b += $7; rp += $8 } END { print r "\t" p "\t" b; print rp }' \
	"$ledger" >"$work/ledger.sums"
[[ $(head -1 "$ledger") == $'#period_start\tperiod_end\tnode\thook\trecords\tpackets\tbytes\trefused_packets\trefused_bytes\tsource\tdelivered\tsource_refused\tframes\tkernel_drops\trefusal_cause' &&
	$(grep -c $'\tsingle\tfile_in\t' "$ledger") == 2 && $(head -1 "$work/ledger.sums") == "$(cat "$work/one.sums")" &&
	$(sed -n 2p "$work/ledger.sums") == "$refused" ]] || { cat "$ledger" "$work/one.sums"; fail "ledger"; }
# A new hook refuses every flow at its threshold of 0; set one only after
# the traffic came, the period's cause is still that 0, not memory.
ngctl mknode pcap zero
ngctl mkpeer zero: tallix out z_in
ngctl name zero:out fresh
"$ngctl_bin" -s "$NGD_SOCKET" replay -w zero: "$work/one.pcap" >/dev/null
"$tallixctl" -i fresh:z threshold 1000 || fail "threshold"
TALLIXCTL=$tallixctl "$billing" -d "$dir" fresh:z >"$work/zero.out" 2>"$work/zero.err" ||
	{ cat "$work/zero.err"; fail "billing a new hook"; }
grep -q "fresh:z_in: .* refused .*: the hook's threshold was 0, which refuses every new flow" "$work/zero.err" &&
	grep -q $'\tfresh\tz_in\t0\t0\t0\t[1-9][0-9]*\t[1-9][0-9]*\tpcap:zero/out\t.*\tthreshold:0$' "$dir"/billing.*.ledger ||
	{ cat "$work/zero.err" "$dir"/billing.*.ledger; fail "a new hook's threshold of 0 not named as the cause"; }
pass "a new hook's threshold of 0 is named as its period's cause, though one was set since"

# A hook checkpointed by hand before its first billing, whose threshold was
# raised after it refused flows: the folder's first period knows neither
# the threshold at its start nor the source's count then, so its cause is
# "unknown", not memory, and the traffic checkpointed before is no shortfall.
ngctl mknode pcap low
ngctl mkpeer low: tallix out l_in
ngctl name low:out lowt
"$tallixctl" -i lowt:l threshold 1 || fail "threshold"
"$ngctl_bin" -s "$NGD_SOCKET" replay -w low: "$work/one.pcap" >/dev/null
{ "$tallixctl" -i lowt:l checkpoint && "$tallixctl" -i lowt:l clear; } || fail "checkpoint by hand"
"$ngctl_bin" -s "$NGD_SOCKET" replay -w low: "$work/one.pcap" >/dev/null
"$tallixctl" -i lowt:l threshold 1000 || fail "threshold"
TALLIXCTL=$tallixctl "$billing" -d "$dir" lowt:l >"$work/low.out" 2>"$work/low.err" ||
	{ cat "$work/low.err"; fail "billing a hook checkpointed by hand"; }
grep -q $'\tlowt\tl_in\t1\t.*\tunknown$' "$dir"/billing.*.ledger &&
	grep -q "lowt:l_in: .* refused .*: the threshold was reached or no memory was left" "$work/low.err" &&
	! grep -q "not explained" "$work/low.err" ||
	{ cat "$work/low.err" "$dir"/billing.*.ledger; fail "the first period's cause or source counts"; }
pass "a folder's first period names no cause it cannot know, and no shortfall for traffic checkpointed by hand"

# The hook that was billed goes: the run says so and fails.
ngctl mkpeer single: pcap file_out out
ngctl rmhook single: file_in
if bill_one; then fail "a run passed when a hook billed before was gone"; fi
grep -q "single:file_in: the hook is gone, but it was billed before" "$work/one.err" ||
	{ cat "$work/one.err"; fail "the vanished hook was not named"; }
pass "one-hook node billed; refusals warned and in the ledger; stale work folder removed; a vanished hook fails"
stop_ngd
