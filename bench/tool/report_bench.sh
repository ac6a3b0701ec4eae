#!/usr/bin/env bash
# tallix-report's time and peak memory over record files of growing size,
# every record a pair of its own (the worst case for its sums), beside
# another tallix-report (-R, say the one before a change), runs
# interleaved. Prints a Markdown table.
# usage: report_bench.sh [-R other-report] [-n runs] [records ...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
report=$here/../../scripts/tallix-report
other=
runs=1
while getopts R:n: o; do
	case $o in
	R) other=$OPTARG ;;
	n) runs=$OPTARG ;;
	*) exit 2 ;;
	esac
done
shift $((OPTIND - 1))
sizes=("${@:-250000 1000000 4000000}")
# shellcheck disable=SC2206
sizes=(${sizes[*]})
work=$(mktemp -d "${TMPDIR:-/tmp}/report-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# records N FILE: N verbose records with uids and times over one day, each
# of its own source address.
records() {
	python3 - "$@" <<'PY'
import random, struct, sys
n, path = int(sys.argv[1]), sys.argv[2]
rnd = random.Random(n)
rec = struct.Struct("=4s4sB3x2s2siIqQ")
start = 1798761600
with open(path, "wb") as f:
    for base in range(0, n, 100000):
        out = bytearray()
        for i in range(base, min(n, base + 100000)):
            out += rec.pack((0x0b000000 + i).to_bytes(4, "big"), (0x0a000000 | rnd.getrandbits(16)).to_bytes(4, "big"),
                            rnd.choice((6, 17, 1)), rnd.getrandbits(16).to_bytes(2, "big"), b"\x01\xbb",
                            rnd.choice((-1, 0, 1000)), rnd.randrange(1, 100), start + rnd.randrange(86400),
                            rnd.randrange(40, 100000))
        f.write(out)
PY
}

# measure REPORT FILE: "seconds peak-MiB"
measure() {
	/usr/bin/time -f '%e %M' -o "$work/time" "$1" -o "$work/page.html" "$2" 2>/dev/null >/dev/null || true
	awk '{ printf "%.1f %.0f\n", $1, $2 / 1024 }' "$work/time"
}

echo "| records | report | seconds | records/s | peak MiB |"
echo "|---:|---|---:|---:|---:|"
for n in "${sizes[@]}"; do
	mkdir -p "$work/$n"
	records "$n" "$work/$n/acct.eth0_in.2027-01-01.rec"
	for ((r = 0; r < runs; r++)); do
		tools=("$report")
		[[ -n $other ]] && tools+=("$other")
		# Alternate the order from run to run.
		if ((r % 2)) && [[ -n $other ]]; then tools=("$other" "$report"); fi
		for t in "${tools[@]}"; do
			read -r secs mib < <(measure "$t" "$work/$n")
			name=this
			[[ $t == "$other" ]] && name=other
			awk -v n="$n" -v name="$name" -v s="$secs" -v m="$mib" \
				'BEGIN { printf "| %d | %s | %.1f | %.0f | %d |\n", n, name, s, (s > 0 ? n / s : 0), m }'
		done
	done
	rm -rf "${work:?}/$n"
done
