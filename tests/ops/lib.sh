# Helpers of the operator-path tests. A test skips with status 77 (ctest's
# SKIP_RETURN_CODE) and a message when something it needs is missing.
set -euo pipefail

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok - $*"; }

# make_work: a temporary folder removed at exit, in $work.
make_work() {
	work=$(mktemp -d /tmp/tallix-ops.XXXXXX)
	chmod 755 "$work"
	cleanups+=("rm -rf '$work'")
}
cleanups=()
run_cleanups() {
	local i
	for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}" || true; done
}
trap run_cleanups EXIT
trap 'exit 1' INT TERM HUP

# write_records FILE SEED COUNT [TORN]: COUNT flow records of the test's
# own making (repeatable by SEED), then TORN stray bytes, appended to FILE.
write_records() {
	python3 - "$@" <<'PY'
import random, socket, struct, sys
path, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
torn = int(sys.argv[4]) if len(sys.argv) > 4 else 0
rnd = random.Random(seed)
rec = struct.Struct("=4s4sB3x2s2siIqQ")  # flow_record in host order
out = bytearray()
# A small address space, so that flows repeat within and across files.
for i in range(count):
    src = socket.inet_aton("10.99.%d.%d" % (rnd.randrange(2), rnd.randrange(1, 6)))
    dst = socket.inet_aton("192.0.2.%d" % rnd.randrange(1, 4))
    proto = rnd.choice((0, 1, 6, 17))
    sport, dport = (rnd.choice((0, 53, 80, 65535)), rnd.choice((0, 443, 40000)))
    uid = rnd.choice((-1, 0, 1000))
    packets = rnd.choice((1, 7, 4294967295))
    nbytes = rnd.choice((40, 1500, 5000000000, 18446744073709551615 // 1024))
    when = rnd.choice((1700000000, 1766000000))
    out += rec.pack(src, dst, proto, sport.to_bytes(2, "big"),
                    dport.to_bytes(2, "big"), uid, packets, when, nbytes)
out += bytes(range(1, torn + 1))
with open(path, "ab") as f:
    f.write(out)
PY
}
