#!/usr/bin/env bash
# tallix-load-ch against a ClickHouse cluster of the test's own (ZooKeeper,
# two shards of two replicas, on loopback ports): the files of many hosts
# land exactly once while the loader, a replica or a whole shard is killed
# at random; the sums per host, hook and pair equal what `tallixctl -r`
# reads from the files, the roll-ups equal the raw table, the replicas of a
# shard agree, and the same files in PostgreSQL give the same sums. Also
# the bad days: a server that does not answer, a schema of another
# version, ClickHouse refusing, cut, changed and misnamed files.
# The hosts' records come from real replays: pcaps replayed into a tallix
# node of an ngd of the test's own and billed by tallix-billing.
# usage: load_ch_test.sh TALLIXCTL LOADER CLUSTER_SCRIPT PG_LOADER NGD NGCTL MODULE_DIR BILLING REPORT
# TALLIX_TEST_SEED repeats a campaign; TALLIX_CH_ROUNDS, TALLIX_CH_HOSTS and
# TALLIX_CH_LOADERS (loaders at once) set its size.
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/../support/pg.sh"
tallixctl=$1
loader=$2
cluster_script=$3
pg_loader=$4
ngd=$5 ngctl_bin=$6 modules=$7 billing=$8 report=$9
[[ -x $ngd ]] || skip "no ngd at $ngd"
[[ -f $modules/ng_tallix.so ]] || skip "no ng_tallix.so in $modules"

command -v clickhouse-server >/dev/null || skip "no clickhouse-server (Debian package clickhouse-server)"
[[ -r /usr/share/java/zookeeper.jar ]] && command -v java >/dev/null || skip "no ZooKeeper (Debian package zookeeper)"
seed=${TALLIX_TEST_SEED:-$RANDOM}
rounds=${TALLIX_CH_ROUNDS:-8}
RANDOM=$seed
echo "# seed $seed, $rounds rounds"

make_work

# A pool of real records: three periods of two hooks, replayed and billed.
start_ngd "$ngd" "$modules"
ngctl() { "$ngctl_bin" -s "$NGD_SOCKET" "$@" >/dev/null || fail "ngctl $*"; }
ngctl mknode pcap pin
ngctl mkpeer pin: tallix out p_in
ngctl name pin:out acct
ngctl mknode pcap pout
ngctl connect pout: acct: out p_out
"$tallixctl" acct:p threshold 100000 || fail "threshold"
for p in 1 2 3; do
	for h in in out; do
		write_pcap "$work/$p.$h.pcap" $((RANDOM)) 400 >/dev/null
		"$ngctl_bin" -s "$NGD_SOCKET" replay -w "p$h:" "$work/$p.$h.pcap" >/dev/null || fail "replay"
	done
	TALLIXCTL=$tallixctl NGCTL=$ngctl_bin "$billing" -d "$work/pool" acct:p >"$work/billing.out" 2>&1 ||
		{ cat "$work/billing.out"; fail "billing of the pool"; }
done
stop_ngd
for h in in out; do cat "$work"/pool/acct.p_$h.*.rec >"$work/pool.$h"; done
[[ $(stat -c %s "$work/pool.in") -ge 40000 && $(stat -c %s "$work/pool.out") -ge 40000 ]] || fail "the replays gave too few records"

cl=$work/cluster
cleanups+=("'$cluster_script' stop '$cl'")
"$cluster_script" start "$cl" >"$work/cluster.out" 2>&1 || { cat "$work/cluster.out"; fail "the cluster did not start"; }
. "$cl/cluster.env"
url() { "$cluster_script" url "$cl" "$1"; }
export TALLIX_LOAD_CH_STATE=$work/state

# ch N QUERY: the answer of server N, tab-separated.
ch() {
	python3 - "$@" <<'PY'
import sys, urllib.parse, urllib.request, urllib.error
port = {"1": "CH1_HTTP", "2": "CH2_HTTP", "3": "CH3_HTTP", "4": "CH4_HTTP"}
import os
url = "http://127.0.0.1:%s/?%s" % (os.environ[port[sys.argv[1]]],
                                   urllib.parse.urlencode({"query": sys.argv[2]}))
try:
    sys.stdout.write(urllib.request.urlopen(urllib.request.Request(url, b""), timeout=60).read().decode())
except urllib.error.HTTPError as e:
    sys.exit("ClickHouse: " + e.read().decode())
PY
}
export CH1_HTTP CH2_HTTP CH3_HTTP CH4_HTTP

"$loader" --init --cluster tallix "$(url 1)" >"$work/init.out" 2>&1 || { cat "$work/init.out"; fail "--init"; }
"$loader" --init --cluster tallix "$(url 3)" >"$work/init.out" 2>&1 || { cat "$work/init.out"; fail "--init again"; }
for n in 1 2 3 4; do
	[[ $(ch $n "select count() from system.tables where database = 'tallix'") == 15 ]] ||
		fail "server $n: $(ch $n "select name from system.tables where database = 'tallix'" | tr '\n' ' ')"
done
pass "--init --cluster makes the schema on every server, twice without harm"

# --- bad input and bad days ---------------------------------------------

one=$work/one
mkdir "$one"
write_records "$one/plain.rec" 1 50
load() { "$loader" "$@" >"$work/load.out" 2>"$work/load.err"; }
no_trace() { ! grep -q Traceback "$work/load.err" || { cat "$work/load.err"; fail "a traceback"; }; }

closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
if load "clickhouse://127.0.0.1:$closed/tallix" "$one/plain.rec"; then fail "an unreachable server took the file"; fi
grep -q "cannot reach ClickHouse at 127.0.0.1:$closed" "$work/load.err" || { cat "$work/load.err"; fail "unreachable: no clear message"; }
no_trace

ch 1 "create database other" >/dev/null
ch 1 "create view other.schema_version as select toUInt32(2) as version, 'x' as store, '' as cluster" >/dev/null
if load "clickhouse://127.0.0.1:$CH1_HTTP/other" "$one/plain.rec"; then fail "a schema of version 2 took the file"; fi
grep -q "database other at 127.0.0.1:$CH1_HTTP holds tallix schema version 2; this loader writes version 1" "$work/load.err" ||
	{ cat "$work/load.err"; fail "other version: $(cat "$work/load.err")"; }
ch 1 "create database broken" >/dev/null
ch 1 "create view broken.schema_version as select toUInt32(1) as version, 'broken' as store, '' as cluster" >/dev/null
if load "clickhouse://127.0.0.1:$CH1_HTTP/broken" "$one/plain.rec"; then fail "a store without tables took the file"; fi
grep -q "ClickHouse at 127.0.0.1:$CH1_HTTP refused: Code: 60, .*broken.records_ingest doesn.t exist" "$work/load.err" ||
	{ cat "$work/load.err"; fail "ClickHouse's own message not shown"; }
no_trace
if load "clickhouse://127.0.0.1:$CH1_HTTP/x;drop" "$one/plain.rec"; then fail "a bad database name passed"; fi
grep -q "not a database name: x;drop" "$work/load.err" || fail "bad name: $(cat "$work/load.err")"
pass "unreachable server, other schema version, ClickHouse's refusal and bad names: clear errors, exit non-zero"

# One server, no cluster: plain tables, the same loader.
side="clickhouse://127.0.0.1:$CH1_HTTP/side"
"$loader" --init "$side" >"$work/init.out" 2>&1 || { cat "$work/init.out"; fail "--init of one server"; }
write_records "$one/cut.rec" 2 10 7
printf '#period_start\tperiod_end\tnode\thook\trecords\tpackets\tbytes\trefused_packets\trefused_bytes\n' >"$one/ledger.rec"
if load -H solo "$side" "$one/plain.rec" "$one/cut.rec" "$one/ledger.rec"; then fail "a cut file or a misnamed ledger was loaded"; fi
grep -q "cut.rec: is not a whole number of 40-byte tallix records (407 bytes, 7 after the last whole record)" "$work/load.err" &&
	grep -q "ledger.rec: is a billing ledger, not a record file" "$work/load.err" || { cat "$work/load.err"; fail "refusals not named"; }
grep -q "plain.rec: loaded 50 records from record 0" "$work/load.out" || fail "plain.rec: $(cat "$work/load.out")"
write_records "$one/plain.rec" 3 5
load -H solo "$side" "$one/plain.rec" && grep -q "plain.rec: loaded 5 records from record 50" "$work/load.out" ||
	{ cat "$work/load.out" "$work/load.err"; fail "grown file"; }
write_records "$work/plain.rec" 4 60
if load -H solo "$side" "$work/plain.rec"; then fail "a changed file was loaded"; fi
grep -q "plain.rec: differs from the version loaded before; not loaded" "$work/load.err" || fail "changed: $(cat "$work/load.err")"
[[ $(ch 1 "select count() from side.records") == 55 ]] || fail "side: $(ch 1 "select count() from side.records") rows, want 55"
pass "one server: cut, changed and misnamed files refused by name; a grown file loads its new records"

# Three loaders of one host at once: they take turns, the file lands once.
write_records "$one/plain.rec" 8 30000
load_one() { "$loader" -H solo "$side" "$one/plain.rec" >"$work/c$1.out" 2>"$work/c$1.err"; }
pids=()
for i in 1 2 3; do load_one $i & pids+=($!); done
for i in 1 2 3; do wait "${pids[i - 1]}" || { cat "$work/c$i.err"; fail "loader $i of three at once"; }; done
grep -hv "another loader is loading this host's files into this store; waiting for it" "$work"/c?.err && fail "loaders at once said more"
[[ $(cat "$work"/c?.out | grep -c "loaded 30000 records from record 55") == 1 && $(ch 1 "select count() from side.records") == 30055 ]] ||
	{ cat "$work"/c?.out; fail "three loaders at once: $(ch 1 "select count() from side.records") rows"; }
pass "loaders of one host at once take turns; the file lands once"

python3 "$(dirname "$0")/../support/write_records6.py" "$one/acct6.lan_in.2026-12-19.rec" 7 60 >"$work/v6.want"
load -H solo "$side" "$one/acct6.lan_in.2026-12-19.rec" || { cat "$work/load.err"; fail "tallix6 file"; }
ch 1 "select IPv6NumToString(src), IPv6NumToString(dst), sport, dport, proto, uid, packets, bytes, toUInt32(time)
	from side.records where file = 'acct6.lan_in.2026-12-19.rec' order by record_index" >"$work/v6.got"
diff "$work/v6.want" "$work/v6.got" >/dev/null || { diff "$work/v6.want" "$work/v6.got" | head; fail "tallix6 records differ"; }
pass "tallix6 files load with their 16-byte addresses beside the mapped IPv4 ones"

# Ledger lines with their source's counts, known or not ("-").
led=$one/billing.2026-12-20.ledger
printf '#period_start\tperiod_end\tnode\thook\trecords\tpackets\tbytes\trefused_packets\trefused_bytes\tsource\tdelivered\tsource_refused\tframes\tkernel_drops\trefusal_cause\n' >"$led"
printf '2026-12-20T10:00:00Z\t2026-12-20T10:05:00Z\tacct\teth0_in\t4\t40\t3200\t2\t120\teth0\t42\t2\t43\t1\tthreshold\n' >>"$led"
printf '2026-12-20T10:05:00Z\t2026-12-20T10:10:00Z\tacct\teth0_out\t0\t0\t0\t0\t0\t-\t-\t-\t-\t-\t-\n' >>"$led"
load -H solo "$side" "$led" || { cat "$work/load.err"; fail "ledger with sources"; }
[[ $(ch 1 "select hook, records, packets, refused_bytes, source, delivered, source_refused, frames, kernel_drops, refusal_cause
	from side.ledger order by line_index" | tr '\t\n' ',,') == "eth0_in,4,40,120,eth0,42,2,43,1,threshold,eth0_out,0,0,0,-,\N,\N,\N,\N,-," ]] ||
	fail "ledger: $(ch 1 "select * from side.ledger")"
pass "ledger lines keep what their source delivered, and unknown counts as NULL"

# The report of the store is the report of its files.
page() { "$report" -o "$1" "${@:2}" 2>"$work/report.err" || { cat "$work/report.err"; fail "report ${*:2}"; }
	sed 's/></>\n</g' "$1" | grep -v -e 'class="sub"' -e 'Sources\.' -e 'Made by' >"$1.txt"; }
page "$work/files.html" -L "$led" "$one/plain.rec" "$one/acct6.lan_in.2026-12-19.rec"
page "$work/store.html" -L "$led" -d "$side"
diff -q "$work/files.html.txt" "$work/store.html.txt" >/dev/null ||
	{ diff "$work/files.html.txt" "$work/store.html.txt" | head; fail "the report of the store differs from that of its files"; }
pass "tallix-report -d clickhouse://... gives the page of the files it holds"

# --- many hosts, killed at random ---------------------------------------

hosts=${TALLIX_CH_HOSTS:-12}
loaders=${TALLIX_CH_LOADERS:-4}
day=2026-12-18
# grow ROUND: one more billing period of both hooks of every host's node:
# 500 to 2000 real records each from the pool (from a random one on, round
# its end), then the ledger's lines, as tallix-billing writes them.
grow() {
	python3 - "$work" "$hosts" "$day" "$1" $((RANDOM * 32768 + RANDOM)) <<'PY'
import os, random, sys
work, hosts, day, r, seed = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
rnd = random.Random(seed)
pools = {h: open(f"{work}/pool.{h}", "rb").read() for h in ("in", "out")}
when = f"{day}T1{r // 12}:{r * 5 % 60:02d}:00Z"
for k in range(1, hosts + 1):
    d = f"{work}/hosts/host{k}"
    os.makedirs(d, exist_ok=True)
    led = f"{d}/billing.{day}.ledger"
    lines = "" if os.path.exists(led) else \
        "#period_start\tperiod_end\tnode\thook\trecords\tpackets\tbytes\trefused_packets\trefused_bytes\n"
    for h in ("in", "out"):
        pool, n = pools[h], rnd.randrange(500, 2000)
        count, start = len(pool) // 40, rnd.randrange(len(pool) // 40)
        out = b"".join(pool[(start + i) % count * 40:(start + i) % count * 40 + 40] for i in range(n))
        with open(f"{d}/acct.eth0_{h}.{day}.rec", "ab") as f:
            f.write(out)
        lines += f"{when}\t{when}\tacct\teth0_{h}\t{n}\t0\t0\t0\t0\n"
    with open(led, "a") as f:
        f.write(lines)
PY
}
# $work/loads.sh URL: every host's files, one loader run per host, $loaders at once.
export loader hosts loaders work
cat >"$work/loads.sh" <<'EOF'
for ((h = 1; h <= hosts; h++)); do echo "host$h"; done |
	xargs -P "$loaders" -I{} sh -c '"$0" -b 1000 -H {} "$1" "$2"/{}/*.rec "$2"/{}/*.ledger || true' \
		"$loader" "$1" "$work/hosts"
EOF
wait_up() { local i; for ((i = 0; i < 240; i++)); do ch "$1" "select 1" >/dev/null 2>&1 && return 0; sleep 0.25; done; fail "server $1 did not come back"; }

kills=()
for ((r = 0; r < rounds; r++)); do
	grow "$r"
	via=$((1 + RANDOM % 4))
	# The loads run in a session of their own, killed whole as a crash would.
	rm -f "$work/loads.pid"
	bash -c 'setsid bash "$0" "$1" & echo $! >"$2"; wait' "$work/loads.sh" "$(url $via)" "$work/loads.pid" \
		>>"$work/campaign.out" 2>>"$work/campaign.err" &
	pid=$!
	# At a random moment of the round's loads, which take longer for more hosts.
	delay=$((RANDOM % (300 + hosts * 400 / loaders)))
	sleep "$((delay / 1000)).$(printf '%03d' $((delay % 1000)))"
	for ((i = 0; i < 100; i++)); do [[ -s $work/loads.pid ]] && break; sleep 0.05; done
	case $((RANDOM % 3)) in
	0) kill -KILL -- -"$(cat "$work/loads.pid")" 2>/dev/null || true; down=(); kills+=("loader") ;;
	1) down=($((1 + RANDOM % 4))); kills+=("server ${down[0]}") ;;
	2) s=$((RANDOM % 2)); down=($((2 * s + 1)) $((2 * s + 2))); kills+=("shard $((s + 1))") ;;
	esac
	for n in "${down[@]}"; do "$cluster_script" kill "$cl" "$n" || fail "kill server $n"; done
	wait "$pid" || true
	for n in "${down[@]}"; do "$cluster_script" revive "$cl" "$n" >/dev/null || fail "server $n did not start again"; wait_up "$n"; done
done
echo "# kills: ${kills[*]}"
grep -q Traceback "$work/campaign.err" && { grep -B2 -A8 Traceback "$work/campaign.err" | head -40; fail "a traceback in the campaign"; }
# Everything up: the runs that follow finish what the kills left.
for try in 1 2 3; do
	ok=1
	for ((h = 1; h <= hosts; h++)); do
		"$loader" -H "host$h" "$(url $((1 + RANDOM % 4)))" "$work/hosts/host$h"/*.rec "$work/hosts/host$h"/*.ledger \
			>>"$work/final.out" 2>>"$work/final.err" || ok=0
	done
	((ok)) && break
done
((ok)) || { tail -20 "$work/final.err"; fail "the loads after the campaign did not all succeed"; }

# A replica that was down catches up; until then a query that it answers
# is short, so the checks wait for it (bounded by the HTTP time-out).
for n in 1 2 3 4; do
	for t in records ledger traffic_hourly traffic_daily; do ch $n "system sync replica tallix.${t}_local" >/dev/null || fail "server $n: $t did not catch up"; done
done
for s in 1 2; do
	a=$((2 * s - 1)) b=$((2 * s))
	q="select count(), sum(bytes), (select sum(bytes) from tallix.traffic_hourly_local), (select count() from tallix.ledger_local) from tallix.records_local"
	[[ $(ch $a "$q") == "$(ch $b "$q")" ]] || fail "shard $s: replicas differ: $(ch $a "$q") and $(ch $b "$q")"
done
pass "the replicas of each shard hold the same, the ones that were down included"

# What the files hold, per host, hook and pair, as tallixctl -r reads them.
for ((h = 1; h <= hosts; h++)); do
	for hook in eth0_in eth0_out; do
		"$tallixctl" -r "$work/hosts/host$h/acct.$hook.$day.rec" -f 14 | sed "s/^/host$h\t$hook\t/"
	done
done | python3 -c '
import sys, collections
sums = collections.defaultdict(lambda: [0, 0])
for line in sys.stdin:
    host, hook, src, sport, dst, dport, proto, packets, nbytes, uid, _ = line.split("\t")
    s = sums[(host, hook, src, dst)]
    s[0] += int(packets); s[1] += int(nbytes)
for k, (p, b) in sorted(sums.items()):
    print("\t".join(k + (str(p), str(b))))' >"$work/files.sums"
[[ -s $work/files.sums ]] || fail "no flows in the files"
pair="replaceOne(IPv6NumToString(src), '::ffff:', ''), replaceOne(IPv6NumToString(dst), '::ffff:', '')"
ch $((1 + RANDOM % 4)) "select host, hook, $pair, sum(packets), sum(bytes) from tallix.records
	group by host, hook, src, dst" | sort >"$work/ch.sums"
diff -q "$work/files.sums" "$work/ch.sums" >/dev/null ||
	{ diff "$work/files.sums" "$work/ch.sums" | head; fail "the cluster's sums differ from the files' after: ${kills[*]}"; }
pass "$hosts hosts through $rounds random kills (${kills[*]}): sums per host, hook and pair equal the files ($(wc -l <"$work/files.sums") pairs)"

# The roll-ups, the ledger and the replicas.
ch 2 "select host, hook, $pair, sum(packets), sum(bytes) from tallix.traffic_hourly
	group by host, hook, src, dst" | sort >"$work/hourly.sums"
diff -q "$work/ch.sums" "$work/hourly.sums" >/dev/null || { diff "$work/ch.sums" "$work/hourly.sums" | head; fail "the hourly roll-up differs from the raw table"; }
daily="select day, hex(address), host, hook, sum(packets_sent), sum(bytes_sent), sum(packets_received), sum(bytes_received) from"
raw="select toDate(period) as day, hex(address), host, hook, sum(ps), sum(bs), sum(pr), sum(br) from (
	select period, src as address, host, hook, toUInt64(packets) as ps, bytes as bs, toUInt64(0) as pr, toUInt64(0) as br from tallix.records
	union all
	select period, dst, host, hook, toUInt64(0), toUInt64(0), toUInt64(packets), bytes from tallix.records)"
ch 3 "$daily tallix.traffic_daily group by day, address, host, hook" | sort >"$work/daily.sums"
ch 3 "$raw group by day, address, host, hook" | sort >"$work/daily.raw"
diff -q "$work/daily.sums" "$work/daily.raw" >/dev/null || { diff "$work/daily.sums" "$work/daily.raw" | head; fail "the daily roll-up differs from the raw table"; }
[[ $(ch 4 "select sum(records) from tallix.ledger") == $(ch 4 "select count() from tallix.records") ]] ||
	fail "ledger: $(ch 4 "select sum(records) from tallix.ledger") records, table: $(ch 4 "select count() from tallix.records")"
pass "roll-ups equal the raw table, the ledger its records"

# The same files into PostgreSQL.
start_pg
for ((h = 1; h <= hosts; h++)); do
	"$pg_loader" -H "host$h" "$work/hosts/host$h"/*.rec >>"$work/pg.out" 2>>"$work/pg.err" || { cat "$work/pg.err"; fail "PostgreSQL load of host$h"; }
done
psql -X -A -t -q -F $'\t' -c "select host, hook, host(src), host(dst), sum(packets), sum(bytes) from tallix_records
	group by host, hook, src, dst" | sort >"$work/pg.sums"
diff -q "$work/files.sums" "$work/pg.sums" >/dev/null || { diff "$work/files.sums" "$work/pg.sums" | head; fail "PostgreSQL's sums differ"; }
pass "the same files in PostgreSQL give the same sums"

# Retention: days older than 1 go from the raw table and the hourly roll-up.
"$loader" --retain 1 --cluster tallix "$(url 2)" >"$work/retain.out" 2>&1 || { cat "$work/retain.out"; fail "--retain"; }
grep -q "tallix.records_local: dropped the day $day" "$work/retain.out" || fail "retain: $(cat "$work/retain.out")"
[[ $(ch 1 "select count() from tallix.records where toDate(period) = '$day'") == 0 &&
	$(ch 1 "select count() from tallix.traffic_daily") != 0 ]] || fail "retain left the day, or took the daily roll-up"
pass "--retain drops old days of the raw table and the hourly roll-up"
