#!/usr/bin/env python3
"""A small IPFIX collector of the tests' own, over TCP or UDP on 127.0.0.1.

usage: ipfix_collector.py tcp|udp PORT_FILE RECORDS_FILE [LOG_FILE]

It writes the port it listens on to PORT_FILE, then appends one line per
data record (tallix or tallix6) to RECORDS_FILE: "src dst sport dport
proto icmp packets bytes
start end uid domain ingress egress direction". It checks what RFC 7011
asks of each message and stream: version 10, lengths that add up, a
template before the data it describes, sequence numbers that count the
flow records (not the options records: nfcapd counts those as errors)
per observation domain, each
domain's sampling options (interval 1, before its first data), and over
UDP messages within MAX_UDP bytes and templates sent again. A session
expects the sequence numbers to go on from where the sessions before it
(runs of the exporter) left each domain. A
violation is written to LOG_FILE (or standard error) as a line beginning
"VIOLATION"; the tests fail on any. Ends on SIGTERM. RESET_AFTER=N in
the environment resets the first TCP connection after N records.
"""
import os, signal, socket, struct, sys

MAX_UDP = int(os.environ.get("MAX_UDP", "65507"))
# Resets the first TCP connection once it has taken this many records, as
# a collector that dies would (0: never).
RESET_AFTER = int(os.environ.get("RESET_AFTER", "0"))
taken = 0
REFRESH = int(os.environ.get("REFRESH", "20"))

# The next sequence number of each domain, as the last session left it.
carried = {}

kind, port_file, records_file = sys.argv[1:4]
log = open(sys.argv[4], "a", buffering=1) if len(sys.argv) > 4 else sys.stderr
out = open(records_file, "a", buffering=1)


def violation(text):
    log.write("VIOLATION " + text + "\n")


class Session:
    def __init__(self, name):
        self.name = name
        self.templates = {}
        self.options = {}
        self.sampled = set()
        self.sequence = dict(carried)
        self.since_template = 0

    def close(self):
        carried.update(self.sequence)

    def message(self, msg):
        if len(msg) < 16:
            violation("%s: message of %d bytes" % (self.name, len(msg)))
            return
        version, length, _export, seq, domain = struct.unpack("!HHIII", msg[:16])
        if version != 10 or length != len(msg):
            violation("%s: version %d, length %d of %d" % (self.name, version, length, len(msg)))
            return
        want = self.sequence.get(domain, None)
        if want is not None and seq != want:
            violation("%s: sequence %d, want %d" % (self.name, seq, want))
        count = 0
        off = 16
        had_template = False
        while off < length:
            set_id, set_len = struct.unpack("!HH", msg[off:off + 4])
            if set_len < 4 or off + set_len > length:
                violation("%s: set of %d bytes at %d" % (self.name, set_len, off))
                return
            body = msg[off + 4:off + set_len]
            if set_id == 2:
                had_template = True
                self.template_set(body)
            elif set_id == 3:
                self.options_template_set(body)
            elif set_id in self.options:
                count += self.options_data_set(set_id, body, domain)
            elif set_id >= 256:
                count += self.data_set(set_id, body, domain)
            off += set_len
        self.sequence[domain] = (seq + count) & 0xffffffff
        if kind == "udp":
            self.close()
        if had_template:
            self.since_template = 0
        else:
            self.since_template += 1
        if kind == "udp" and self.since_template > REFRESH:
            violation("%s: %d messages since the template" % (self.name, self.since_template))

    def template_set(self, body):
        off = 0
        while off + 4 <= len(body):
            tid, n = struct.unpack("!HH", body[off:off + 4])
            off += 4
            fields = []
            for _ in range(n):
                ie, size = struct.unpack("!HH", body[off:off + 4])
                off += 4
                pen = None
                if ie & 0x8000:
                    pen, = struct.unpack("!I", body[off:off + 4])
                    off += 4
                fields.append((ie & 0x7fff, size, pen))
            self.templates[tid] = fields

    def options_template_set(self, body):
        tid, n, scopes = struct.unpack("!HHH", body[:6])
        fields = [struct.unpack("!HH", body[6 + 4 * i:10 + 4 * i]) for i in range(n)]
        self.options[tid] = (scopes, fields)

    def options_data_set(self, tid, body, domain):
        scopes, fields = self.options[tid]
        size = sum(f[1] for f in fields)
        count = 0
        for off in range(0, len(body) - size + 1, size):
            at = off
            values = {}
            for ie, n in fields:
                values[ie] = int.from_bytes(body[at:at + n], "big")
                at += n
            if values.get(149) != domain or values.get(34) != 1 or values.get(305) != 1:
                violation("%s: sampling options %r in domain %d" % (self.name, values, domain))
            self.sampled.add(domain)
        return 0

    def data_set(self, tid, body, domain):
        fields = self.templates.get(tid)
        if fields is None:
            violation("%s: data set %d before its template" % (self.name, tid))
            return 0
        if domain not in self.sampled:
            violation("%s: data in domain %d before its sampling options" % (self.name, domain))
        size = sum(f[1] for f in fields)
        count = 0
        for off in range(0, len(body) - size + 1, size):
            rec = body[off:off + size]
            values = {}
            at = 0
            for ie, n, pen in fields:
                raw = rec[at:at + n]
                at += n
                key = ("e%d.%d" % (pen, ie)) if pen is not None else ie
                values[key] = raw
            num = lambda k: int.from_bytes(values[k], "big")
            uid = [v for k, v in values.items() if isinstance(k, str)][0]
            if 8 in values:
                src, dst, icmp = socket.inet_ntoa(values[8]), socket.inet_ntoa(values[12]), num(32)
            else:
                src = socket.inet_ntop(socket.AF_INET6, values[27])
                dst, icmp = socket.inet_ntop(socket.AF_INET6, values[28]), num(139)
            out.write("%s %s %d %d %d %d %d %d %d %d %d %d %d %d %d\n" % (
                src, dst, num(7), num(11), num(4), icmp, num(2), num(1), num(150), num(151),
                int.from_bytes(uid, "big", signed=True), domain, num(10), num(14), num(61)))
            count += 1
        global taken
        taken += count
        if len(body) % size not in (0,) and len(body) % size >= 4:
            violation("%s: %d stray bytes in a data set" % (self.name, len(body) % size))
        return count


signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
if kind == "udp":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind(("127.0.0.1", int(os.environ.get("PORT", "0"))))
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % s.getsockname()[1])
    os.rename(port_file + ".tmp", port_file)
    sessions = {}
    while True:
        msg, peer = s.recvfrom(65535)
        if len(msg) > MAX_UDP:
            violation("datagram of %d bytes" % len(msg))
        sessions.setdefault(peer, Session("%s:%d" % peer)).message(msg)
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # A small window: what a reset loses (taken by the kernel, never read)
    # stays small however slowly this process runs.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 128 << 10)
    s.bind(("127.0.0.1", int(os.environ.get("PORT", "0"))))
    s.listen(4)
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % s.getsockname()[1])
    os.rename(port_file + ".tmp", port_file)
    while True:
        conn, peer = s.accept()
        session = Session("%s:%d" % peer)
        buf = b""
        first = True
        while True:
            data = conn.recv(1 << 16)
            if not data:
                break
            buf += data
            while len(buf) >= 4:
                length, = struct.unpack("!H", buf[2:4])
                if length < 16:
                    violation("%s: message length %d" % (session.name, length))
                    buf = b""
                    break
                if len(buf) < length:
                    break
                msg, buf = buf[:length], buf[length:]
                if first and struct.unpack("!H", msg[16:18])[0] != 2:
                    violation("%s: the session does not begin with a template" % session.name)
                first = False
                session.message(msg)
                if RESET_AFTER and taken >= RESET_AFTER:
                    break
            if RESET_AFTER and taken >= RESET_AFTER:
                RESET_AFTER = 0
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                buf = b""
                # What the kernel took but this process never read goes
                # again under its own numbers: no expectation carries.
                session = None
                break
        if buf:
            violation("%s: %d bytes of a cut message" % (session.name, len(buf)))
        elif session is not None:
            session.close()
        conn.close()
