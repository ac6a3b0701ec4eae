#!/usr/bin/env bash
# A long run of the whole system on real traffic: ngd accounts a veth in a
# network namespace of its own while several bounded senders in a peer
# namespace send UDP datagrams of known sizes and pings, and a billing
# loop (checkpoint, show -w, clear) runs every few seconds. At the end the
# records written must add up to the packets and bytes that crossed the
# interface, as the kernel's own interface counters tell them; no flow may
# appear twice in one period; and ngd's resident memory must not grow
# after the first cycles.
#
# usage: soak.sh NGD NGCTL TALLIXCTL MODULE_DIR [SECONDS]
# env:   SOAK_CYCLE (seconds between billing cycles, default 3),
#        SOAK_RSS_SLACK_KB (growth allowed after the warm-up, default 8192),
#        SOAK_ALLOW_RING_DROPS=1 (a host too loaded to read its capture ring
#        in time: records short by exactly the frames the kernel dropped
#        for a full ring pass; by default any shortfall fails)
set -euo pipefail

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }

ngd=$1 ngctl_bin=$2 tallixctl_bin=$3 modules=$4 seconds=${5:-600}
cycle=${SOAK_CYCLE:-3}
slack_kb=${SOAK_RSS_SLACK_KB:-8192}
[[ $(id -u) == 0 ]] || skip "needs root for network namespaces"
for f in "$ngd" "$ngctl_bin" "$tallixctl_bin"; do [[ -x $f ]] || skip "no $f"; done
[[ -f $modules/ng_tallix.so ]] || skip "no ng_tallix.so in $modules"
for c in ip ping python3; do command -v $c >/dev/null || skip "no $c"; done

tag=$$
ns_acct=soak${tag}a ns_peer=soak${tag}b
if_acct=sk${tag}a if_peer=sk${tag}b
addr_acct=10.231.0.1 addr_peer=10.231.0.2
work=$(mktemp -d /tmp/tallix-soak.XXXXXX)
source "$(dirname "${BASH_SOURCE[0]}")/../support/ngd.sh"
sock=$work/ngd.sock
export NGD_SOCKET=$sock
# A sanitizer build keeps freed memory aside; keep that small, so that the
# memory figure means the host's own.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:quarantine_size_mb=4:malloc_context_size=5"

spawn_in() {
	local ns=$1 pidfile=$2
	shift 2
	ip netns exec "$ns" bash -c 'echo $$ >"$0"; exec "$@"' "$pidfile" "$@" &
}
stop() {
	local pid i
	pid=$(cat "$1" 2>/dev/null) || return 0
	kill -TERM "$pid" 2>/dev/null || return 0
	for ((i = 0; i < 50; i++)); do
		kill -0 "$pid" 2>/dev/null || return 0
		sleep 0.1
	done
	kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
	local rc=$?
	trap - EXIT INT TERM HUP
	for p in "$work"/*.pid; do [[ -e $p ]] && stop "$p"; done
	ngd_stop TERM || true
	wait 2>/dev/null || true
	ip netns del "$ns_acct" 2>/dev/null || true
	ip netns del "$ns_peer" 2>/dev/null || true
	if [[ $rc != 0 && -f $work/ngd.log ]]; then
		echo "--- ngd log (last lines)" >&2
		tail -20 "$work/ngd.log" >&2
	fi
	rm -rf "$work"
	exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

in_acct() { ip netns exec "$ns_acct" "$@"; }
in_peer() { ip netns exec "$ns_peer" "$@"; }
# tallixctl ends with 0 also when a reply came too late and a listing was
# cut short, so anything it says on standard error fails the soak; a busy
# machine gets a generous reply time-out.
ctl() {
	local rc=0
	"$tallixctl_bin" -T 10 "$@" 2>"$work/ctl.err" || rc=$?
	if [[ -s $work/ctl.err ]]; then
		cat "$work/ctl.err" >&2
		fail "tallixctl $*: $(head -n 1 "$work/ctl.err")"
	fi
	return $rc
}

# The network carries nothing but the senders' IPv4: no IPv6 (so no
# neighbour discovery or router solicitations) and no ARP (static
# neighbours instead), so that the interface counters count their
# packets alone.
ip netns add "$ns_acct"
ip netns add "$ns_peer"
for ns in "$ns_acct" "$ns_peer"; do
	ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
done
ip link add "$if_acct" netns "$ns_acct" type veth peer name "$if_peer" netns "$ns_peer"
in_acct ip link set "$if_acct" arp off
in_peer ip link set "$if_peer" arp off
in_acct ip addr add "$addr_acct/24" dev "$if_acct"
in_peer ip addr add "$addr_peer/24" dev "$if_peer"
mac_acct=$(in_acct cat /sys/class/net/$if_acct/address)
mac_peer=$(in_peer cat /sys/class/net/$if_peer/address)
in_acct ip neigh replace "$addr_peer" lladdr "$mac_peer" dev "$if_acct" nud permanent
in_peer ip neigh replace "$addr_acct" lladdr "$mac_acct" dev "$if_peer" nud permanent
for ns in "$ns_acct" "$ns_peer"; do ip netns exec "$ns" ip link set lo up; done
in_acct ip link set "$if_acct" up
in_peer ip link set "$if_peer" up

ngd_wrapper=(ip netns exec "$ns_acct")
ngd_start "$work" "$ngd" "$modules" || fail "ngd did not open its socket"
ngctl() { "$ngctl_bin" -s "$sock" "$@" >/dev/null || fail "ngctl $*"; }
ngctl mkpeer "$if_acct:" tallix in_ether sk_in
ngctl name "$if_acct:in_ether" soak
ngctl connect "$if_acct:" soak: out_ether sk_out
ctl soak:sk threshold 100000 >/dev/null

# Datagrams to the accounting side are taken by a sink, so that none
# comes back as an ICMP error.
spawn_in "$ns_acct" "$work/sink.pid" python3 -c '
import select, socket
socks = []
for port in range(5001, 5004):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    socks.append(s)
while True:
    for s in select.select(socks, [], [])[0]:
        s.recv(65536)
'
sleep 0.5

counters() {
	local d=/sys/class/net/$if_acct/statistics
	in_acct cat $d/rx_packets $d/rx_bytes $d/tx_packets $d/tx_bytes | tr '\n' ' '
}
rss_kb() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$ngd_pid/status"; }
read -r rx0 rxb0 tx0 txb0 <<<"$(counters)"

# The senders: bounded in count and in time, each printing what it put on
# the wire (IP packets and IP bytes).
end=$(($(date +%s) + seconds))
for k in 0 1 2; do
	spawn_in "$ns_peer" "$work/udp$k.pid" python3 -c '
import socket, sys, time
k, dst, end = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
sizes = [(k * 97 + i * 131) % 1400 + 1 for i in range(64)]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
packets = nbytes = 0
limit = 2000000
while packets < limit and time.time() < end:
    for n in sizes:
        s.sendto(bytes(n), (dst, 5001 + k))
        packets += 1
        nbytes += 28 + n
    time.sleep(0.05)
print(packets, nbytes)
' "$k" "$addr_acct" "$end" >"$work/udp$k.out"
done
ping_count=$((seconds * 5))
spawn_in "$ns_peer" "$work/ping.pid" ping -q -n -i 0.2 -s 100 -c "$ping_count" -w "$seconds" "$addr_acct" >"$work/ping.out"

# The billing loop, one record file per period and hook.
cycles=0
rss=()
billing_cycle() {
	local n=$cycles h sel
	for h in in out; do
		sel=-${h:0:1}
		ctl "$sel" soak:sk checkpoint || fail "checkpoint $h"
		ctl "$sel" soak:sk stat c >"$work/cinfo.$n.$h" || fail "stat c $h"
		ctl "$sel" -w "$work/rec.$n.$h" soak:sk show >/dev/null || fail "show $h"
		ctl "$sel" soak:sk clear || fail "clear $h"
		touch "$work/rec.$n.$h"
	done
	cycles=$((cycles + 1))
	rss+=("$(rss_kb)")
}
while (($(date +%s) < end)); do
	sleep "$cycle"
	kill -0 "$ngd_pid" 2>/dev/null || fail "ngd died"
	billing_cycle
done
# The senders stop by the deadline; then the capture ring's last block must
# retire before the last cycle takes it.
for p in udp0 udp1 udp2 ping; do
	pid=$(cat "$work/$p.pid")
	while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
done
sleep 2
read -r rx1 rxb1 tx1 txb1 <<<"$(counters)"
billing_cycle
sleep 1
[[ "$(counters)" == "$rx1 $rxb1 $tx1 $txb1 " ]] || fail "traffic after the senders stopped"
# What the capture itself saw: frames the kernel dropped for a full ring
# never reached the node (a host too loaded to read its ring in time).
"$ngctl_bin" -s "$sock" ifstats "$if_acct" >"$work/ifstats" 2>&1 || true
ring_drops=$(sed -n 's/^ *kernel: .*, \([0-9]*\) dropped (ring full).*/\1/p' "$work/ifstats" | head -n 1)

# The records against the interface counters (IP bytes: the frames less
# their 14-byte Ethernet headers) and against the senders' own totals.
sums() { # FILES... -> "packets bytes"
	cat "$@" /dev/null >"$work/all.rec"
	# %.0f: an hour's bytes pass what awk's %d can print.
	ctl -r "$work/all.rec" | awk -F'\t' '{p += $3; b += $4} END {printf "%.0f %.0f\n", p, b}'
}
read -r in_p in_b <<<"$(sums "$work"/rec.*.in)"
read -r out_p out_b <<<"$(sums "$work"/rec.*.out)"
want_in_p=$((rx1 - rx0)) want_in_b=$((rxb1 - rxb0 - 14 * (rx1 - rx0)))
want_out_p=$((tx1 - tx0)) want_out_b=$((txb1 - txb0 - 14 * (tx1 - tx0)))
sent_p=0 sent_b=0
for k in 0 1 2; do
	read -r p b <"$work/udp$k.out"
	sent_p=$((sent_p + p)) sent_b=$((sent_b + b))
done
pings=$(sed -n 's/^\([0-9]*\) packets transmitted, \([0-9]*\) received.*/\1 \2/p' "$work/ping.out")
read -r ping_tx ping_rx <<<"$pings"
sent_p=$((sent_p + ping_tx)) sent_b=$((sent_b + 128 * ping_tx))

echo "soak: $seconds s, $cycles billing cycles"
echo "soak: in:  records $in_p packets $in_b bytes; interface $want_in_p packets $want_in_b bytes; senders $sent_p packets $sent_b bytes"
echo "soak: out: records $out_p packets $out_b bytes; interface $want_out_p packets $want_out_b bytes; ping replies $ping_rx"
echo "soak: ngd RSS by cycle (kB): ${rss[*]}"
echo "soak: capture: $(grep -m 1 'kernel:' "$work/ifstats" | sed 's/^ *//')"
# No flow twice in one period, and each period's records add up to what
# the node had accounted in it; before the totals, so that a shortfall
# there leaves these checked still.
for f in "$work"/rec.*; do
	dups=$(ctl -r "$f" | cut -f1,2 | sort | uniq -d | wc -l)
	[[ $dups == 0 ]] || fail "$f: $dups flows appear twice"
	n=${f##*/rec.}
	accounted=$(sed -n 's/^accounted:\t*packets: \([0-9]*\).*/\1/p' "$work/cinfo.$n")
	read -r p _ <<<"$(sums "$f")"
	[[ $p == "$accounted" ]] || fail "$f: records hold $p packets, the period accounted $accounted"
done

short=$((want_in_p - in_p + want_out_p - out_p))
if ((short > 0 && short == ${ring_drops:-0})) && [[ ${SOAK_ALLOW_RING_DROPS:-0} == 1 ]] &&
	((in_p <= want_in_p && out_p <= want_out_p && in_b <= want_in_b && out_b <= want_out_b)); then
	# Every packet the capture got was billed; the rest the kernel dropped
	# and counted (allowed on request, for a machine too loaded to keep up).
	echo "soak: the records fall short by exactly the $short frames the capture ring dropped"
else
	((short == 0)) || echo "soak: the records fall short by $short packets; the capture ring dropped ${ring_drops:-?}" >&2
	[[ $in_p == "$want_in_p" && $in_b == "$want_in_b" ]] ||
		fail "incoming records differ from the interface counters by $((want_in_p - in_p)) packets"
	[[ $out_p == "$want_out_p" && $out_b == "$want_out_b" ]] || fail "outgoing records differ from the interface counters"
	[[ $in_p == "$sent_p" && $in_b == "$sent_b" ]] || fail "incoming records differ from what the senders sent"
fi
((in_p > 0)) || fail "no traffic was accounted"

# Memory: after a warm-up of a few cycles, flat.
((cycles >= 4)) || fail "only $cycles cycles ran"
warm=${rss[2]} last=${rss[$((cycles - 1))]}
echo "soak: ngd RSS start ${rss[0]} kB, after warm-up $warm kB, end $last kB"
((last <= warm + slack_kb)) || fail "ngd's memory grew from $warm kB to $last kB"
ngd_stop TERM || true
echo "soak: ok"
