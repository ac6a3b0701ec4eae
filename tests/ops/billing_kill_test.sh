#!/usr/bin/env bash
# Random kills of tallix-billing and its whole process group, at every
# phase of a run, while traffic flows through an interface that ngd
# captures (in network namespaces of the test's own). After them, and a
# last run with the capture held, the ledger must equal the record files
# line for line, and what the ledger says the interface node delivered
# must be what it counted: every packet accounted or refused, once.
# usage: billing_kill_test.sh NGD NGCTL TALLIXCTL MODULE_DIR BILLING [KILLS]
. "$(dirname "$0")/lib.sh"
ngd=$1 ngctl_bin=$2 tallixctl=$3 modules=$4 billing=$5 kills=${6:-12}
[[ -x $ngd ]] || skip "no ngd at $ngd"
[[ -f $modules/ng_tallix.so ]] || skip "no ng_tallix.so in $modules"
[[ $(id -u) -eq 0 ]] || skip "needs root for network namespaces"
command -v ip >/dev/null && command -v setsid >/dev/null || skip "no ip or setsid"
make_work
tag=tk$$
ns_a=tallix-$tag-a ns_b=tallix-$tag-b
ip netns add "$ns_a" && cleanups+=("ip netns del '$ns_a'") || fail "ip netns add"
ip netns add "$ns_b" && cleanups+=("ip netns del '$ns_b'") || fail "ip netns add"
ip link add "${tag}a" netns "$ns_a" type veth peer name "${tag}b" netns "$ns_b" || fail "veth"
ip -n "$ns_a" addr add 10.98.0.1/24 dev "${tag}a"
ip -n "$ns_b" addr add 10.98.0.2/24 dev "${tag}b"
ip -n "$ns_a" link set "${tag}a" up
ip -n "$ns_b" link set "${tag}b" up
ngd_wrapper=(ip netns exec "$ns_a")
start_ngd "$ngd" "$modules"
ngctl() { "$ngctl_bin" -s "$NGD_SOCKET" "$@"; }
ngctl mkpeer "${tag}a:" tallix in_ether k_in >/dev/null || fail "mkpeer"
ngctl name "${tag}a:in_ether" acct >/dev/null || fail "name"
ngctl connect "${tag}a:" acct: out_ether k_out >/dev/null || fail "connect"
"$tallixctl" acct:k threshold 1000000 && "$tallixctl" acct:k verbose 1 || fail "settings"

# UDP from 200 ports of B to A, and back, about 20,000 packets a second,
# until the stop file appears (10 minutes at most).
stop_file=$work/stop-traffic
sender() {
	ip netns exec "$1" python3 - "$2" "$stop_file" <<'PY' &
import os, socket, sys, time
dst, stop = sys.argv[1], sys.argv[2]
socks = []
for i in range(200):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("", 30000 + i))
    socks.append(s)
end = time.monotonic() + 600
n = 0
while time.monotonic() < end and not os.path.exists(stop):
    for s in socks:
        s.sendto(b"x" * (n % 200), (dst, 9))
    n += 1
    time.sleep(0.01)
PY
	cleanups+=("kill $! 2>/dev/null || true")
}
sender "$ns_b" 10.98.0.1
sender "$ns_a" 10.98.0.2
dir=$work/records
export TALLIXCTL=$tallixctl NGCTL=$ngctl_bin
bill() { "$billing" -d "$dir" acct:k; }
# How long a whole run takes: the kills fall anywhere in it.
start=$(date +%s%N)
bill 2>"$work/first.err" || { cat "$work/first.err"; fail "the first run failed"; }
run_ms=$((($(date +%s%N) - start) / 1000000))
for ((k = 1; k <= kills; k++)); do
	setsid "$billing" -d "$dir" acct:k >/dev/null 2>>"$work/killed.err" &
	pid=$!
	sleep "$(awk -v r=$RANDOM -v t="$run_ms" 'BEGIN { printf "%.3f", r / 32768 * t * 1.2 / 1000 }')"
	kill -KILL -- "-$pid" 2>/dev/null || true
	wait "$pid" 2>/dev/null || true
done
touch "$stop_file"
sleep 0.5
# Capture held, as at a stop: everything ngd counted is in the nodes.
ngctl hold -t 120 -A || fail "hold"
for run in 1 2; do
	bill 2>"$work/last.err" || { cat "$work/last.err"; fail "a run after the kills failed"; }
done
ledger_check "$dir" >"$work/check.out" || fail "the ledger differs from the record files"
ngctl ifstats "${tag}a" >"$work/ifstats" || fail "ifstats"
for h in in out; do
	read -r delivered refused < <(sed -n "s/^  hook ${h}_ether  *\([0-9]*\) frames delivered, \([0-9]*\) refused by the peer.*/\1 \2/p" "$work/ifstats")
	read -r lines lpackets ldelivered lrefused unknown drops < <(awk -F '\t' -v h="k_$h" '
		$3 == "acct" && $4 == h { l++; p += $6; if ($11 == "-") u++; else { d += $11; r += $12; k += $14 } }
		END { print l + 0, p + 0, d + 0, r + 0, u + 0, k + 0 }' "$dir"/billing.*.ledger)
	echo "k_$h: $lines periods, $lpackets packets accounted; ledger: $ldelivered delivered, $lrefused refused;" \
		"interface node: $delivered delivered, $refused refused; $unknown periods without source counts;" \
		"$drops frames dropped by the kernel"
	((unknown == 0 && ldelivered == delivered && lrefused == refused && lpackets + lrefused == delivered)) ||
		{ cat "$dir"/billing.*.ledger "$work/ifstats"; fail "k_$h: the ledger does not add up to the interface's counts"; }
	((delivered > 1000)) || fail "k_$h: too little traffic ($delivered)"
done
# A period whose counts do not add up is warned about: the counts noted at
# the last checkpoint are made 5 short, as if 5 packets had vanished.
snap=$dir/.pending/acct.k_in.snap
awk -F '\t' -v OFS='\t' '{ $2 -= 5; print }' "$snap" >"$snap.x" && mv "$snap.x" "$snap"
bill 2>"$work/short.err" || { cat "$work/short.err"; fail "the run after the counts were cut"; }
grep -q "acct:k_in: from .* the source delivered 5 packets, the hook accounted 0 and refused 0: 5 not explained$" \
	"$work/short.err" || { cat "$work/short.err"; fail "no warning of a period that does not add up"; }
cat "$work/check.out"
# What the runs after the kills said, counted.
grep -h "not explained\|torn\|lost\|cut short\|not in \|a previous run" "$work"/*.err |
	sed 's/^tallix-billing: //; s/[0-9][0-9]*/N/g' | sort | uniq -c | sort -rn | head -20 || true
pass "$kills kills with traffic flowing: ledger equals the records and the interface's counts"
stop_ngd
