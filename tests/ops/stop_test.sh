#!/usr/bin/env bash
# A stop (and the restart after it) of the service under traffic at full
# rate, in network namespaces of the test's own: the unit's own stop
# commands run, then SIGTERM, as systemd does; what the ledger bills must
# be all the interface node delivered up to its stop.
# usage: stop_test.sh DIST_BUILD_DIR NGD NGCTL TALLIXCTL MODULE_DIR BILLING
. "$(dirname "$0")/lib.sh"
dist=$1 ngd=$2 ngctl_bin=$3 tallixctl=$4 modules=$5 billing=$6
[[ -f $dist/ngd.service && -f $dist/billing-run ]] || skip "no configured unit in $dist"
[[ -f $modules/ng_tallix.so ]] || skip "no ng_tallix.so in $modules"
[[ $(id -u) -eq 0 ]] || skip "needs root for network namespaces"
command -v ip >/dev/null || skip "no ip"
make_work
tag=ts$$
ns_a=tallix-$tag-a ns_b=tallix-$tag-b
ip netns add "$ns_a" && cleanups+=("ip netns del '$ns_a'") || fail "ip netns add"
ip netns add "$ns_b" && cleanups+=("ip netns del '$ns_b'") || fail "ip netns add"
ip link add "${tag}a" netns "$ns_a" type veth peer name "${tag}b" netns "$ns_b" || fail "veth"
ip -n "$ns_a" addr add 10.97.0.1/24 dev "${tag}a"
ip -n "$ns_b" addr add 10.97.0.2/24 dev "${tag}b"
ip -n "$ns_a" link set "${tag}a" up
ip -n "$ns_b" link set "${tag}b" up
ngd_wrapper=(ip netns exec "$ns_a")
ngctl() { "$ngctl_bin" -s "$NGD_SOCKET" "$@"; }

# The unit's ExecStop lines, with the installed helpers' folder read as
# the build's.
mapfile -t stop_cmds < <(sed -n 's/^ExecStop=//p' "$dist/ngd.service")
((${#stop_cmds[@]} > 0)) || fail "the unit has no ExecStop"
conf=$work/conf
mkdir -p "$conf"
echo "-d $work/records acct:t" >"$conf/billing.args"
export TALLIX_CONF_DIR=$conf TALLIX_BILLING=$billing TALLIXCTL=$tallixctl NGCTL=$ngctl_bin
export TALLIX_BILLING_USER=tallix-no-such-user

# Full rate from B to A (bounded: 60 s, or until the stop file).
sender() {
	ip netns exec "$ns_b" python3 - "$work/stop-traffic" <<'PY' &
import os, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
end = time.monotonic() + 60
n = 0
while not os.path.exists(sys.argv[1]) and time.monotonic() < end:
    for port in range(1000, 1064):
        try:
            s.sendto(b"y" * 64, ("10.97.0.1", port))
        except OSError:
            pass
    n += 1
PY
	sender_pid=$!
	cleanups+=("kill $sender_pid 2>/dev/null || true")
}

for round in stop restart; do
	rm -f "$work/stop-traffic"
	start_ngd "$ngd" "$modules"
	ngctl mkpeer "${tag}a:" tallix in_ether t_in >/dev/null || fail "mkpeer"
	ngctl name "${tag}a:in_ether" acct >/dev/null || fail "name"
	ngctl connect "${tag}a:" acct: out_ether t_out >/dev/null || fail "connect"
	"$tallixctl" acct:t threshold 1000000 && "$tallixctl" acct:t verbose 1 || fail "settings"
	rm -rf "$work/records"
	sender
	sleep 1
	sh "$dist/billing-run" || fail "$round: a period under traffic"
	sleep 1
	for c in "${stop_cmds[@]}"; do
		read -r -a words <<<"$c"
		words=(sh "$dist/$(basename "${words[0]}")" "${words[@]:1}")
		"${words[@]}" 2>"$work/stop.err" || { cat "$work/stop.err"; fail "$round: ${words[*]}"; }
	done
	ngctl ifstats "${tag}a" >"$work/ifstats" || fail "ifstats"
	touch "$work/stop-traffic"
	wait "$sender_pid" || true
	stop_ngd
	read -r delivered refused < <(sed -n "s/^  hook in_ether  *\([0-9]*\) frames delivered, \([0-9]*\) refused by the peer.*/\1 \2/p" "$work/ifstats")
	read -r lines billed lrefused < <(awk -F '\t' '$4 == "t_in" { l++; p += $6; r += $12 } END { print l + 0, p + 0, r + 0 }' \
		"$work/records"/billing.*.ledger)
	echo "$round: $delivered packets delivered to t_in, $refused refused; billed $billed and $lrefused refused in $lines periods"
	((delivered > 10000)) || fail "$round: too little traffic ($delivered)"
	((billed + lrefused == delivered && lrefused == refused)) ||
		{ cat "$work/records"/billing.*.ledger "$work/ifstats" "$work/stop.err"; fail "$round: $((delivered - billed - lrefused)) packets the interface node delivered were not billed"; }
	grep -q "not explained" "$work/stop.err" && { cat "$work/stop.err"; fail "$round: a period did not add up"; }
done
pass "a stop and a restart under full-rate traffic bill everything the interface node delivered"
