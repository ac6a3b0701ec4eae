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

# write_pcap FILE SEED FLOWS: an Ethernet pcap of IPv4/UDP packets of FLOWS
# flows (repeatable by SEED) from 10.99.X.Y to 192.0.2.1, each flow a few
# packets of various sizes. Prints the expected per-flow totals, one line
# "SRC<TAB>DST<TAB>PACKETS<TAB>BYTES" each (bytes: the IP total lengths).
write_pcap() {
	python3 - "$@" <<'PY'
import random, socket, struct, sys
path, seed, flows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(seed)
out = bytearray(struct.pack("=IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
totals = {}
sources = rnd.sample(range(1, 60000), flows)
packets = []
for s in sources:
    src = "10.99.%d.%d" % (s // 250, s % 250 + 1)
    for _ in range(rnd.randrange(1, 6)):
        packets.append((src, rnd.randrange(0, 1400)))
rnd.shuffle(packets)
for n, (src, payload) in enumerate(packets):
    total = 20 + 8 + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, n & 0xffff, 0, 64, 17, 0,
                     socket.inet_aton(src), socket.inet_aton("192.0.2.1"))
    udp = struct.pack("!HHHH", 40000, 5002, 8 + payload, 0)
    frame = (b"\x02\x00\x00\x00\x00\x02" + b"\x02\x00\x00\x00\x00\x01" +
             b"\x08\x00" + ip + udp + bytes(payload))
    out += struct.pack("=IIII", 1766000000 + n, 0, len(frame), len(frame)) + frame
    t = totals.setdefault(src, [0, 0])
    t[0] += 1
    t[1] += total
with open(path, "wb") as f:
    f.write(out)
for src, (p, b) in sorted(totals.items()):
    print("%s\t192.0.2.1\t%d\t%d" % (src, p, b))
PY
}

# flow_sums: per-flow totals of `tallixctl -r FILE` lines (plain records)
# on standard input, in write_pcap's form.
flow_sums() {
	python3 -c '
import sys, collections
sums = collections.defaultdict(lambda: [0, 0])
for line in sys.stdin:
    src, dst, packets, nbytes = line.rstrip("\n").split("\t")[:4]
    s = sums[(src, dst)]
    s[0] += int(packets); s[1] += int(nbytes)
for (src, dst), (p, b) in sorted(sums.items()):
    print("%s\t%s\t%d\t%d" % (src, dst, p, b))'
}

# start_ngd BUILD_NGD MODULE_DIR [ARG...]: an ngd of the test's own on a
# socket in $work (log $work/ngd.log), in $ngd_pid, with NGD_SOCKET
# exported; under the wrapper in ngd_wrapper when set.
source "$(dirname "${BASH_SOURCE[0]}")/../support/ngd.sh"
start_ngd() {
	cleanups+=("ngd_stop TERM")
	ngd_start "$work" "$@" || fail "ngd did not start"
}

# stop_ngd: SIGTERM, and ngd must exit 0 (a sanitizer report would not).
stop_ngd() {
	ngd_stop TERM || { tail -30 "$work/ngd.log" >&2; fail "ngd exited with status $ngd_status"; }
}

# ledger_check DIR: the billing ledgers of DIR against its record files
# (tallix's and tallix6's), line for line: each hook's lines, in order, take its records in order,
# each line as many as it says, with the packets and bytes it says, and
# nothing is left over. Prints "HOOK LINES RECORDS PACKETS" per hook;
# fails with the first difference.
ledger_check() {
	python3 - "$1" <<'PY'
import glob, os, struct, sys
d = sys.argv[1]
rec = struct.Struct("=4s4sB3x2s2siIqQ")
lines = {}
for path in sorted(glob.glob(os.path.join(d, "billing.*.ledger"))):
    with open(path) as f:
        for n, line in enumerate(f, 1):
            if line.startswith("#"):
                continue
            if not line.endswith("\n"):
                sys.exit(f"{path}:{n}: torn line")
            fields = line.rstrip("\n").split("\t")
            lines.setdefault(f"{fields[2]}.{fields[3]}", []).append(
                (f"{path}:{n}", int(fields[4]), int(fields[5]), int(fields[6])))
hooks = set(lines)
for path in glob.glob(os.path.join(d, "*.rec")):
    hooks.add(os.path.basename(path).rsplit(".", 2)[0])
bad = False
MAGIC6 = b"\x89TALLIX6\r\n\x1a\n"
def records(path):
    """(packets, bytes) of each record of a record file: 40-byte tallix
    records, or a tallix6 file's header and 64-byte records."""
    data = open(path, "rb").read()
    size, start, at = rec.size, 0, (6, 8)
    if data.startswith(MAGIC6):
        size, start = 64, 24
    if (len(data) - start) % size:
        sys.exit(f"{path}: ends in a torn record")
    for i in range(start, len(data), size):
        if size == 64:
            yield struct.unpack_from("=I", data, i + 44)[0], struct.unpack_from("=Q", data, i + 56)[0]
        else:
            r = rec.unpack_from(data, i)
            yield r[6], r[8]
for hook in sorted(hooks):
    recs = [r for p in sorted(glob.glob(os.path.join(d, glob.escape(hook) + ".*.rec"))) for r in records(p)]
    at = 0
    total = 0
    for where, count, packets, nbytes in lines.get(hook, []):
        chunk = recs[at:at + count]
        p = sum(r[0] for r in chunk) % 2**32
        b = sum(r[1] for r in chunk)
        if len(chunk) != count or p != packets or b != nbytes:
            sys.exit(f"{where}: {count} records, {packets} packets, {nbytes} bytes; the record "
                     f"file has {len(chunk)} records, {p} packets, {b} bytes there")
        at += count
        total += packets
    if at != len(recs):
        sys.exit(f"{hook}: {len(recs) - at} records beyond what the ledger says")
    print(hook, len(lines.get(hook, [])), len(recs), total)
PY
}
