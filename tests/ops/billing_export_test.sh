#!/usr/bin/env bash
# tallix-billing -x on a real ngd: periods of pcap replays are billed and
# exported to a TCP collector of the test's own and to CSV files; the
# collector is down for one run, and once it is back it must have every
# period exactly once, as the CSV files must, and none of the records the
# folder held before the first run with -x.
# usage: billing_export_test.sh NGD NGCTL TALLIXCTL MODULE_DIR BILLING TALLIX_EXPORT
. "$(dirname "$0")/lib.sh"
ngd=$1 ngctl_bin=$2 tallixctl=$3 modules=$4 billing=$5 texport=$6
collector_py="$(dirname "$0")/ipfix_collector.py"
[[ -x $ngd ]] || skip "no ngd at $ngd"
[[ -f $modules/ng_tallix.so ]] || skip "no ng_tallix.so in $modules"
make_work
start_ngd "$ngd" "$modules"
ngctl() { "$ngctl_bin" -s "$NGD_SOCKET" "$@" >/dev/null || fail "ngctl $*"; }
export TALLIXCTL=$tallixctl TALLIX_EXPORT=$texport

ngctl mknode pcap pin
ngctl mkpeer pin: tallix out p_in
ngctl name pin:out acct
ngctl mknode pcap pout
ngctl connect pout: acct: out p_out
"$tallixctl" acct:p threshold 100000 || fail threshold
"$tallixctl" acct:p verbose 1 || fail verbose

dir=$work/records
csv=$work/csv
period() {  # N: a period of traffic on both hooks
	write_pcap "$work/in.$1.pcap" $((2 * $1)) 40 >/dev/null
	write_pcap "$work/out.$1.pcap" $((2 * $1 + 1)) 30 >/dev/null
	"$ngctl_bin" -s "$NGD_SOCKET" replay -w pin: "$work/in.$1.pcap" >/dev/null || fail replay
	"$ngctl_bin" -s "$NGD_SOCKET" replay -w pout: "$work/out.$1.pcap" >/dev/null || fail replay
}
start_collector() {
	python3 "$collector_py" tcp "$work/port" "$work/collected" "$work/collector.log" &
	collector_pid=$!
	cleanups+=("kill $collector_pid 2>/dev/null")
	for ((i = 0; i < 100; i++)); do [[ -s $work/port ]] && break; sleep 0.05; done
	[[ -s $work/port ]] || fail "the collector did not start"
}
bill() {  # EXPECTED-STATUS
	local rc=0
	"$billing" -d "$dir" -x "ipfix://127.0.0.1:$port" -x "csv:$csv" acct:p \
		>"$work/bill.out" 2>"$work/bill.err" || rc=$?
	[[ $rc == "$1" ]] || { cat "$work/bill.err"; fail "billing exited $rc, want $1"; }
}

# History from before -x: billed, never exported.
period 0
"$billing" -d "$dir" acct:p 2>"$work/bill.err" || { cat "$work/bill.err"; fail "billing without -x"; }
write_records "$dir/acct.p_in.2000-01-01.rec" 7 20
for f in "$dir"/*.rec; do cp "$f" "$f.before"; done

start_collector
port=$(cat "$work/port")
period 1
bill 0
kill "$collector_pid"
wait "$collector_pid" 2>/dev/null || true
period 2
bill 1
grep -q "export to ipfix://127.0.0.1:$port failed; the next run sends what is left" "$work/bill.err" ||
	{ cat "$work/bill.err"; fail "no word of the failed export"; }
rm -f "$work/port"
PORT=$port start_collector
period 3
bill 0
# The collector has read all the last run sent once its file stops growing.
for ((i = 0, same = 0, last = -1; i < 300 && same < 5; i++)); do
	n=$(wc -l <"$work/collected")
	if ((n == last)); then same=$((same + 1)); else same=0; fi
	last=$n
	sleep 0.1
done

# Every record billed since the first -x run, as tallixctl prints it.
for f in "$dir"/*.rec; do
	tail -c +$(($(stat -c %s "$f.before" 2>/dev/null || echo 0) + 1)) "$f" >"$work/new.rec"
	"$tallixctl" -r "$work/new.rec" -f 14 | awk -F '\t' '{ print $1, $3, $2, $4, $5, $6, $7, $8, $9 }'
done | sort >"$work/want"
[[ $(wc -l <"$work/want") -ge 200 ]] || fail "only $(wc -l <"$work/want") records billed"
awk '{ print $1, $2, $3, $4, $5, $7, $8, $11, $9 }' "$work/collected" | sort >"$work/got"
diff "$work/want" "$work/got" >"$work/diff" ||
	{ head "$work/diff"; fail "the collector's records differ from the billed ones"; }
! grep VIOLATION "$work/collector.log" || fail "the collector saw a violation"
pass "IPFIX over TCP: a collector down for one run has every period exactly once"

python3 -c '
import csv, glob, sys
for name in sorted(glob.glob(sys.argv[1] + "/*.csv")):
    for r in csv.DictReader(open(name)):
        t = r["time"]
        import calendar, time
        secs = calendar.timegm(time.strptime(t, "%Y-%m-%dT%H:%M:%SZ")) if t else 0
        print(r["src"], r["dst"], r["sport"], r["dport"], r["proto"], r["packets"], r["bytes"], r["uid"], secs)
' "$csv" | sort >"$work/got.csv"
diff "$work/want" "$work/got.csv" >"$work/diff" ||
	{ head "$work/diff"; fail "the CSV rows differ from the billed records"; }
[[ ! -e $csv/acct.p_in.2000-01-01.csv ]] || fail "a CSV file for a record file from before -x"
pass "CSV files: every period exactly once"
stop_ngd
