#!/usr/bin/env bash
# tallix-billing -x to real collectors, in a network namespace of the
# test's own: ten billing periods of traffic on a veth interface go over
# IPFIX and NetFlow v9 to nfcapd and to nfacctd (pmacct's print plugin),
# and tshark captures the export traffic. Every collector must hold, per
# flow, the packets and bytes of `tallixctl -r`, with the interface index,
# the direction and the times the manual page gives; nfcapd must count no
# sequence error; tshark must decode every message without a malformed
# one and show the sampling interval of 1.
# usage: collectors_test.sh NGD NGCTL TALLIXCTL MODULE_DIR BILLING TALLIX_EXPORT
. "$(dirname "$0")/lib.sh"
ngd=$1 ngctl_bin=$2 tallixctl=$3 modules=$4 billing=$5 texport=$6
[[ -x $ngd ]] || skip "no ngd at $ngd"
[[ -f $modules/ng_tallix.so ]] || skip "no ng_tallix.so in $modules"
[[ $(id -u) -eq 0 ]] || skip "needs root, for a network namespace and a veth pair"
for tool in nfcapd nfdump nfacctd tshark ip; do
	command -v $tool >/dev/null || skip "no $tool (Debian's nfdump, pmacct, tshark, iproute2)"
done
make_work
ns=tallix-ops-collect-$$
ip netns add "$ns" || fail "ip netns add"
cleanups+=("ip netns del '$ns'")
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up
in_ns sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
in_ns ip link add tx0 type veth peer name rx0
in_ns ip link set tx0 up
in_ns ip link set rx0 up
ifindex=$(in_ns cat /sys/class/net/rx0/ifindex)
ngd_wrapper=(ip netns exec "$ns")
start_ngd "$ngd" "$modules"
ngctl() { "$ngctl_bin" -s "$NGD_SOCKET" "$@" >/dev/null || fail "ngctl $*"; }
ngctl mkpeer rx0: tallix in_ether p_in
ngctl name rx0:in_ether acct
ngctl connect rx0: acct: out_ether p_out
for setting in "threshold 100000" "verbose 1" "savetime 1"; do
	"$tallixctl" acct:p $setting || fail "tallixctl $setting"
done
export TALLIXCTL=$tallixctl TALLIX_EXPORT=$texport TZ=UTC

# -- the collectors, each on its own port in the namespace --------------------------
declare -A port=([nfcapd_ipfix]=4739 [nfcapd_nf9]=2055 [pmacct_ipfix]=4740 [pmacct_nf9]=2056)
# stop SIGNAL PID: the signal on which the collector writes out and ends,
# then SIGKILL after 10 s.
stop() {
	kill -"$1" "$2" 2>/dev/null || return 0
	for ((i = 0; i < 100; i++)); do kill -0 "$2" 2>/dev/null || break; sleep 0.1; done
	kill -KILL "$2" 2>/dev/null || true
	wait "$2" 2>/dev/null || true
}
for c in nfcapd_ipfix nfcapd_nf9; do
	mkdir "$work/$c"
	ip netns exec "$ns" nfcapd -b 127.0.0.1 -p "${port[$c]}" -w "$work/$c" -t 3600 >"$work/$c.log" 2>&1 &
	eval "${c}_pid=$!"
	cleanups+=("stop TERM $!")
done
for c in pmacct_ipfix pmacct_nf9; do
	cat >"$work/$c.conf" <<EOF
daemonize: false
pidfile: $work/$c.pid
nfacctd_ip: 127.0.0.1
nfacctd_port: ${port[$c]}
timestamps_secs: true
timestamps_utc: true
plugins: print[p]
aggregate[p]: src_host, dst_host, src_port, dst_port, proto, in_iface, out_iface, timestamp_start, timestamp_end
print_output[p]: csv
print_output_file[p]: $work/$c.csv
print_output_file_append[p]: true
print_refresh_time[p]: 1
EOF
	ip netns exec "$ns" nfacctd -f "$work/$c.conf" >"$work/$c.log" 2>&1 &
	eval "${c}_pid=$!"
	cleanups+=("stop INT $!")
done
ip netns exec "$ns" tshark -q -i lo -f "udp" -w "$work/export.pcapng" >"$work/tshark.log" 2>&1 &
tshark_pid=$!
cleanups+=("stop INT $tshark_pid")
for ((i = 0; i < 200; i++)); do
	grep -q "Startup" "$work/nfcapd_ipfix.log" && grep -q "Startup" "$work/nfcapd_nf9.log" &&
		grep -q "waiting for NetFlow" "$work/pmacct_ipfix.log" &&
		grep -q "waiting for NetFlow" "$work/pmacct_nf9.log" &&
		grep -q "Capturing on" "$work/tshark.log" && break
	sleep 0.05
done
((i < 200)) || { tail "$work"/*.log; fail "the collectors did not start"; }

# -- ten billing periods --------------------------------------------------------------
# traffic N: frames of UDP and ICMP flows into rx0 (sent on tx0) and out
# of it (sent on rx0); prints the packets of each direction.
traffic() {
	in_ns python3 - "$1" <<'PY'
import random, socket, struct, sys
rnd = random.Random(int(sys.argv[1]))
def frame(src, dst, proto, n, size):
    if proto == 1:
        l4 = struct.pack("!BBHI", 8, 0, 0, n) + bytes(size)
    else:
        l4 = struct.pack("!HHHH", 40000 + n % 3, 53, 8 + size, 0) + bytes(size)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(l4), n, 0, 64, proto, 0,
                     socket.inet_aton(src), socket.inet_aton(dst))
    return b"\x02\x00\x00\x00\x00\x02\x02\x00\x00\x00\x00\x01\x08\x00" + ip + l4
counts = []
for dev, inward in (("tx0", True), ("rx0", False)):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((dev, 0))
    n = 0
    for _ in range(60):
        host = "10.98.%d.%d" % (rnd.randrange(4), rnd.randrange(1, 250))
        proto = rnd.choice((17, 17, 1))
        for _ in range(rnd.randrange(1, 4)):
            src, dst = (host, "192.0.2.1") if inward else ("192.0.2.1", host)
            s.send(frame(src, dst, proto, n, rnd.randrange(0, 900)))
            n += 1
    counts.append(n)
print(*counts)
PY
}
# accounted -i|-o PACKETS: waits (up to 20 s) until the hook has counted
# them in its active database.
accounted() {
	local i got
	for ((i = 0; i < 200; i++)); do
		got=$("$tallixctl" "$1" acct:p stat a | sed -n 's/^accounted:\t*packets: \([0-9]*\).*/\1/p')
		[[ $got == "$2" ]] && return 0
		sleep 0.1
	done
	fail "acct:p ($1) accounted ${got:-nothing} of $2 packets"
}
dir=$work/records
dests=()
for c in "${!port[@]}"; do
	case $c in
	*_ipfix) dests+=(-x "ipfix+udp://127.0.0.1:${port[$c]}") ;;
	*) dests+=(-x "netflow9://127.0.0.1:${port[$c]}") ;;
	esac
done
for run in $(seq 1 10); do
	read -r n_in n_out < <(traffic "$run")
	accounted -i "$n_in"
	accounted -o "$n_out"
	in_ns "$billing" -d "$dir" "${dests[@]}" acct:p >"$work/bill.out" 2>"$work/bill.err" ||
		{ cat "$work/bill.err"; fail "billing run $run"; }
	# One second between periods, so that each has times of its own.
	sleep 1
done
sleep 2  # the print plugins write every second
stop TERM "$nfcapd_ipfix_pid"
stop TERM "$nfcapd_nf9_pid"
stop INT "$pmacct_ipfix_pid"
stop INT "$pmacct_nf9_pid"
stop INT "$tshark_pid"

# -- what each collector holds, beside tallixctl -r ------------------------------------
# Lines "src dst sport dport proto in out start end packets bytes", summed
# per key. ICMP: ports 0, type and code in the destination port as the
# collectors show it.
want() {
	for f in "$dir"/*.rec; do
		name=${f##*/}
		echo "# $name $(cat "$dir/billing.${name: -14:10}.ledger" | tr '\t\n' ' |')"
		"$tallixctl" -r "$f" -f 10
	done | python3 -c '
import calendar, sys, time, collections
ifindex = int(sys.argv[1])
sums = collections.defaultdict(lambda: [0, 0])
def utc(s): return calendar.timegm(time.strptime(s, "%Y-%m-%dT%H:%M:%SZ"))
for line in sys.stdin:
    if line.startswith("# "):
        _, name, ledger = line.rstrip("\n").split(" ", 2)
        node, hook = name.split(".")[:2]
        ends = []
        for l in ledger.split("|"):
            f = l.split()
            if len(f) >= 5 and f[2] == node and f[3] == hook:
                ends += [utc(f[1])] * int(f[4])
        out = hook.endswith("_out")
        at = 0
        continue
    src, sport, dst, dport, proto, pkts, nbytes, t = line.split("\t")
    if proto == "1":
        sport, dport = "0", str(int(sport) * 256 + int(dport))
    key = (src, dst, sport, dport, proto, 0 if out else ifindex, ifindex if out else 0,
           int(t), ends[at])
    at += 1
    sums[key][0] += int(pkts); sums[key][1] += int(nbytes)
for k, (p, b) in sorted(sums.items()):
    print(*k, p, b)' "$ifindex"
}
want >"$work/want"
[[ $(wc -l <"$work/want") -ge 500 ]] || fail "only $(wc -l <"$work/want") flows billed"

# nfdump's CSV: ts,te,td,sa,da,sp,dp,pr,... ipkt,ibyt,... in,out ... dir
nfdump_lines() {
	nfdump -R "$work/$1" -q -N -o csv | python3 -c '
import calendar, sys, time, collections
names = {"UDP": "17", "ICMP": "1", "TCP": "6"}
sums = collections.defaultdict(lambda: [0, 0])
dirs = collections.Counter()
def secs(s): return calendar.timegm(time.strptime(s.split(".")[0], "%Y-%m-%d %H:%M:%S"))
for line in sys.stdin:
    f = line.strip().split(",")
    if len(f) < 23 or f[0] == "ts":
        continue
    pr = names.get(f[7].strip(), f[7].strip())
    key = (f[3], f[4], f[5], f[6], pr, int(f[15]), int(f[16]), secs(f[0]), secs(f[1]))
    sums[key][0] += int(f[11]); sums[key][1] += int(f[12])
    dirs[(f[22], int(f[15]) != 0)] += 1
for k, (p, b) in sorted(sums.items()):
    print(*k, p, b)
# flowDirection 0 goes with the ingress interface, 1 with the egress one.
assert set(dirs) == {("0", True), ("1", False)}, dirs'
}
pmacct_lines() {
	python3 - "$work/$1.csv" <<'PY'
import calendar, csv, sys, time, collections
names = {"udp": "17", "icmp": "1", "tcp": "6"}
sums = collections.defaultdict(lambda: [0, 0])
def secs(s): return calendar.timegm(time.strptime(s.split(".")[0], "%Y-%m-%d %H:%M:%S"))
for r in csv.DictReader(open(sys.argv[1])):
    if r["SRC_IP"] == "SRC_IP":
        continue
    key = (r["SRC_IP"], r["DST_IP"], r["SRC_PORT"], r["DST_PORT"], names.get(r["PROTOCOL"], r["PROTOCOL"]),
           int(r["IN_IFACE"]), int(r["OUT_IFACE"]), secs(r["TIMESTAMP_START"]), secs(r["TIMESTAMP_END"]))
    sums[key][0] += int(r["PACKETS"]); sums[key][1] += int(r["BYTES"])
for k, (p, b) in sorted(sums.items()):
    print(*k, p, b)
PY
}
for c in nfcapd_ipfix nfcapd_nf9 pmacct_ipfix pmacct_nf9; do
	case $c in
	nfcapd_*) nfdump_lines "$c" >"$work/$c.got" ||
		{ cat "$work/$c.log"; fail "$c: nfdump's records (directions)"; } ;;
	*) pmacct_lines "$c" >"$work/$c.got" ;;
	esac
	want="$work/want"
	# pmacct keeps no ICMP type and code: its ports are 0.
	if [[ $c == pmacct_* ]]; then
		awk '$5 == 1 { $4 = 0 } 1' "$work/want" >"$work/want.pmacct"
		want="$work/want.pmacct"
	fi
	diff "$want" "$work/$c.got" >"$work/$c.diff" ||
		{ head "$work/$c.diff"; fail "$c: flows differ from tallixctl -r"; }
	pass "$c: every flow's packets, bytes, interface, direction and times over ten billing runs"
done
for c in nfcapd_ipfix nfcapd_nf9; do
	grep -q "Sequence Errors: 0, Bad Packets: 0" "$work/$c.log" ||
		{ cat "$work/$c.log"; fail "$c counted sequence errors or bad packets"; }
done
pass "nfcapd: no sequence error over ten billing runs, IPFIX and NetFlow v9"

# -- tshark's dissector ---------------------------------------------------------------------
decode=()
for c in "${!port[@]}"; do decode+=(-d "udp.port==${port[$c]},cflow"); done
tshark -r "$work/export.pcapng" "${decode[@]}" -V >"$work/decoded" 2>&1 || fail "tshark -r"
! grep -qi "malformed" "$work/decoded" || { grep -i -m3 -B5 malformed "$work/decoded"; fail "tshark: a malformed message"; }
for v in 9 10; do
	tshark -r "$work/export.pcapng" "${decode[@]}" -Y "cflow.version == $v && cflow.sampling_interval == 1" \
		2>/dev/null | grep -q . || fail "tshark: no NetFlow version $v message shows a sampling interval of 1"
done
messages=$(tshark -r "$work/export.pcapng" "${decode[@]}" -Y cflow 2>/dev/null | wc -l)
((messages > 40)) || fail "tshark decoded only $messages export messages"
pass "tshark decodes $messages export messages, none malformed; the sampling interval is 1 in IPFIX and NetFlow v9"

# -- a path too small for the templates and a record: refused before sending -------------
in_ns ip link set lo mtu 220
for f in "ipfix 313" "netflow9 292"; do
	set -- $f
	rc=0
	in_ns "$texport" -F "$1" -c 127.0.0.1:4739 "$dir"/*.rec 2>"$work/mtu.err" || rc=$?
	[[ $rc == 1 ]] && grep -q "collector 127.0.0.1:4739: the templates and one record need a message of $2 bytes; the path takes 192 (its MTU)" "$work/mtu.err" ||
		{ cat "$work/mtu.err"; fail "$1: a path MTU of 220: status $rc"; }
done
pass "a path MTU too small for the templates: refused at start, with the sizes named"
stop_ngd
