"""What the page shows, summed as the records are read, in memory bounded by
the page."""

import datetime
import heapq
import os
import tempfile
import time

from .common import *  # noqa: F401,F403 (the formats and names of every part)

# -- the sums ---------------------------------------------------------------

def day_bounds(day):
    """Local start and end of a YYYY-MM-DD day, in seconds."""
    d = datetime.datetime.strptime(day, "%Y-%m-%d")
    start = int(time.mktime(d.timetuple()))
    end = int(time.mktime((d + datetime.timedelta(days=1)).timetuple())) - 1
    return start, end


def direction_of(hook):
    if hook and hook.endswith("_in"):
        return "in"
    if hook and hook.endswith("_out"):
        return "out"
    return "other"


def service_port(sport, dport):
    """The port a flow's service listens on, as far as the ports tell: the
    lower one, since clients take theirs from the high ephemeral range."""
    if sport and dport:
        return min(sport, dport)
    return sport or dport


# Keys a ranked table keeps in memory; beyond, it folds them into a
# temporary SQLite table on disk, so that memory stays bounded however many
# hosts and pairs the records hold while the top N stay exact.
TABLE_KEYS_IN_MEMORY = 200000
# Minutes of the time chart kept; a span beyond (45 days) is drawn per day.
MINUTES_KEPT = 45 * 1440
# Seconds of the time chart kept, for short spans.
SECONDS_KEPT = 20000


class SpillStore:
    """The temporary database of the ranked tables, made when the first one
    overflows and removed at the end of the run."""

    def __init__(self):
        self.db = None
        self.dir = None

    def table(self, name):
        if self.db is None:
            import sqlite3
            self.dir = tempfile.TemporaryDirectory(prefix="tallix-report.")
            self.db = sqlite3.connect(os.path.join(self.dir.name, "sums.db"))
            # What SQLite holds in memory: a 16 MiB page cache; its sorts
            # go to files.
            self.db.executescript("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                                  "PRAGMA cache_size = -16384; PRAGMA temp_store = FILE;")
        # Bytes in two 32-bit halves: their sums fit SQLite's 64 bits.
        self.db.execute(f"CREATE TABLE IF NOT EXISTS {name} (k, p INTEGER, bh INTEGER, "
                        "bl INTEGER)")
        return self.db

    def close(self):
        if self.db is not None:
            self.db.close()
            self.dir.cleanup()
            self.db = None


class RankedTable:
    """Packets and bytes per key, of which the largest are shown. Exact in
    bounded memory: beyond TABLE_KEYS_IN_MEMORY keys the sums so far are
    appended to the store and the dict starts again; the top is then
    summed there. Keys are bytes or integers, one kind per table."""

    def __init__(self, store, name):
        self.d = {}
        self.store = store
        self.name = name
        self.spilled = False

    def add(self, key, packets, nbytes):
        s = self.d.get(key)
        if s is None:
            self.d[key] = [packets, nbytes]
        else:
            s[0] += packets
            s[1] += nbytes

    def bound(self):
        """Called between batches: keeps the dict within its bound."""
        if len(self.d) > TABLE_KEYS_IN_MEMORY:
            self._spill()

    def _spill(self):
        db = self.store.table(self.name)
        with db:
            db.executemany(f"INSERT INTO {self.name} VALUES (?, ?, ?, ?)",
                           ((k, v[0], v[1] >> 32, v[1] & 0xffffffff) for k, v in self.d.items()))
        self.d.clear()
        self.spilled = True

    def __bool__(self):
        return bool(self.d) or self.spilled

    def top(self, n):
        """The n largest by bytes, ties in key order: [(key, (packets, bytes))]."""
        if not self.spilled:
            return heapq.nsmallest(n, ((k, tuple(v)) for k, v in self.d.items()),
                                   key=lambda kv: (-kv[1][1], kv[0]))
        self._spill()
        # The order is exact up to 2^53 bytes a key, far beyond any period.
        rows = self.store.db.execute(
            f"SELECT k, sum(p), sum(bh), sum(bl) FROM {self.name} GROUP BY k "
            "ORDER BY sum(bh) * 4294967296.0 + sum(bl) DESC, k LIMIT ?", (n,))
        return [(k, (p, (bh << 32) + bl)) for k, p, bh, bl in rows]




class Sums:
    """Everything the page shows, summed as the records are read, in memory
    bounded by the page: the ranked tables keep their top exact through
    the store, the time chart keeps minutes only while they can be drawn."""

    def __init__(self, opts):
        self.opts = opts
        self.nets = [(int(n.network_address), int(n.netmask), n.version) for n in opts.hosts]
        self.store = SpillStore()
        self.records = self.packets = self.bytes = 0
        self.by_dir = {d: [0, 0, 0] for d in DIRECTIONS}       # records, packets, bytes
        self.by_hook = {}            # (node, hook) -> [dir, records, packets, bytes]
        self.by_day = {}             # day -> {dir: [packets, bytes]}
        self.minutes = {}            # minute -> [in b, out b, other b, in p, out p, other p]
        self.timed_days = None       # day -> the same, once minutes are too many
        self.days_only = {}          # day -> same, for records without a time
        self.seconds = {}            # second -> same, while short spans need it
        self.hosts = {d: RankedTable(self.store, f"hosts_{d}") for d in DIRECTIONS}
        self.pairs = RankedTable(self.store, "pairs")   # src + dst + direction byte
        self.protos = {}             # proto -> [records, packets, bytes]
        self.ports = {}              # (proto, port) -> [packets, bytes]
        self.icmp = {}               # (proto, type, code) -> [packets, bytes]
        self.plain_bytes = self.plain_packets = 0   # records of plain hooks
        self.users = RankedTable(self.store, "users")   # uid -> sums; 0 only when root
        self.not_looked_up = [0, 0]  # packets, bytes of records whose owner was not asked
        self.uid0 = {}               # (node, hook) -> [packets, bytes] of TCP/UDP with uid 0
        self.uid_hooks = set()       # hooks whose records show owners were looked up
        self.undated = 0             # records with neither a time nor a day
        self.left_out = 0            # records outside --from/--to or --hosts
        self.t_min = self.t_max = None
        self._day_cache = {}
        self._quarter_day = {}

    def _bounds(self, day):
        b = self._day_cache.get(day)
        if b is None:
            b = self._day_cache[day] = day_bounds(day)
        return b

    def _day_of(self, t):
        """The local day of a time. Days change on the quarter hour in every
        zone, so the day of each quarter hour is kept, a bounded number."""
        q = t // 900
        day = self._quarter_day.get(q)
        if day is None:
            if len(self._quarter_day) > 100000:
                self._quarter_day.clear()
            day = self._quarter_day[q] = time.strftime("%Y-%m-%d", time.localtime(q * 900))
        return day

    def _in_nets(self, addr):
        a = int.from_bytes(addr, "big")
        v = 4 if len(addr) == 4 else 6
        return any(a & mask == net and v == nv for net, mask, nv in self.nets)

    def add_batch(self, node, hook, day, records):
        """Records of one node, hook and file day; each (src, dst, proto,
        sport, dport, uid, packets, time, bytes): addresses as bytes (4 or
        16), ports as 16-bit numbers in network byte order, time 0 when the
        record has none."""
        opts = self.opts
        t_from, t_to = opts.t_from, opts.t_to
        d = direction_of(hook)
        di = DIRECTIONS.index(d)
        dir_byte = DIRECTION_BYTE[di]
        nets = self.nets
        in_nets = self._in_nets
        h = self.by_hook.get((node, hook))
        if h is None:
            h = self.by_hook[(node, hook)] = [d, 0, 0, 0]
        # The sums of the hot loop, looked up once per batch.
        hosts = self.hosts[d].d
        pairs = self.pairs.d
        users = self.users.d
        protos, ports, icmp = self.protos, self.ports, self.icmp
        uid0 = self.uid0.setdefault((node, hook), [0, 0])
        not_looked_up = self.not_looked_up
        minutes, seconds = self.minutes, self.seconds
        timed_days, day_of = self.timed_days, self._day_of
        seen_uid = False
        day_in = True
        if day:
            day_start, day_end = self._bounds(day)
            day_in = not ((t_from is not None and day_end < t_from) or
                          (t_to is not None and day_start > t_to))
            day_bucket = self.days_only.get(day)
        undated_in = t_from is None and t_to is None
        records_n = packets_n = bytes_n = left_out = undated = 0
        plain_p = plain_b = 0
        t_min, t_max = self.t_min, self.t_max
        for (src, dst, proto, sport, dport, uid, packets, when, nbytes) in records:
            if when:
                if (t_from is not None and when < t_from) or (t_to is not None and when > t_to):
                    left_out += 1
                    continue
            elif not (day_in if day else undated_in):
                left_out += 1
                continue
            if nets:
                src_in, dst_in = in_nets(src), in_nets(dst)
                if not (src_in or dst_in):
                    left_out += 1
                    continue
            records_n += 1
            packets_n += packets
            bytes_n += nbytes

            if when:
                if t_min is None or when < t_min:
                    t_min = when
                if t_max is None or when > t_max:
                    t_max = when
                if minutes is not None:
                    bucket = minutes.get(when // 60)
                    if bucket is None:
                        bucket = minutes[when // 60] = [0] * 6
                else:
                    bucket = timed_days.get(day_of(when))
                    if bucket is None:
                        bucket = timed_days[day_of(when)] = [0] * 6
                if seconds is not None:
                    sb = seconds.get(when)
                    if sb is None:
                        sb = seconds[when] = [0] * 6
                    sb[di] += nbytes
                    sb[3 + di] += packets
            elif day:
                bucket = day_bucket
                if bucket is None:
                    bucket = day_bucket = self.days_only[day] = [0] * 6
            else:
                undated += 1
                bucket = None
            if bucket is not None:
                bucket[di] += nbytes
                bucket[3 + di] += packets

            # The host a direction's traffic belongs to: the receiver of
            # what comes in, the sender of what goes out; with --hosts,
            # whichever end is one of those hosts.
            if nets:
                for a, inside in ((dst, dst_in), (src, src_in)):
                    if inside:
                        s = hosts.get(a)
                        if s is None:
                            hosts[a] = [packets, nbytes]
                        else:
                            s[0] += packets
                            s[1] += nbytes
            else:
                a = src if di == 1 else dst
                s = hosts.get(a)
                if s is None:
                    hosts[a] = [packets, nbytes]
                else:
                    s[0] += packets
                    s[1] += nbytes
            k = src + dst + dir_byte
            s = pairs.get(k)
            if s is None:
                pairs[k] = [packets, nbytes]
            else:
                s[0] += packets
                s[1] += nbytes

            if proto:
                s = protos.get(proto)
                if s is None:
                    s = protos[proto] = [0, 0, 0]
                s[0] += 1
                s[1] += packets
                s[2] += nbytes
                if proto == 6 or proto == 17:
                    k = (proto, service_port(ntohs(sport), ntohs(dport)))
                    s = ports.get(k)
                    if s is None:
                        ports[k] = [packets, nbytes]
                    else:
                        s[0] += packets
                        s[1] += nbytes
                    # Owners are looked up for TCP and UDP with ports (a
                    # later fragment has none): 0 is root where a hook
                    # looks owners up, which its other uids show.
                    if uid:
                        seen_uid = True
                        s = users.get(uid)
                        if s is None:
                            users[uid] = [packets, nbytes]
                        else:
                            s[0] += packets
                            s[1] += nbytes
                        continue
                    if sport or dport:
                        uid0[0] += packets
                        uid0[1] += nbytes
                        continue
                elif proto == 1 or proto == 58:
                    # ICMP's and ICMPv6's types differ: 3 is unreachable
                    # in one and time exceeded in the other.
                    k = (proto, ntohs(sport), ntohs(dport))
                    s = icmp.get(k)
                    if s is None:
                        icmp[k] = [packets, nbytes]
                    else:
                        s[0] += packets
                        s[1] += nbytes
            else:
                plain_p += packets
                plain_b += nbytes
            not_looked_up[0] += packets
            not_looked_up[1] += nbytes

        self.t_min, self.t_max = t_min, t_max
        self.left_out += left_out
        self.undated += undated
        self.records += records_n
        self.packets += packets_n
        self.bytes += bytes_n
        tot = self.by_dir[d]
        tot[0] += records_n
        tot[1] += packets_n
        tot[2] += bytes_n
        h[1] += records_n
        h[2] += packets_n
        h[3] += bytes_n
        self.plain_packets += plain_p
        self.plain_bytes += plain_b
        if seen_uid:
            self.uid_hooks.add((node, hook))
        self._bound()

    def _bound(self):
        for t in self.hosts.values():
            t.bound()
        self.pairs.bound()
        self.users.bound()
        if self.seconds is not None and len(self.seconds) > SECONDS_KEPT:
            self.seconds = None  # a span that seconds would not show
        if self.minutes is not None and len(self.minutes) > MINUTES_KEPT:
            # A span the chart draws per day: the minutes become days.
            self.timed_days = {}
            for minute, v in self.minutes.items():
                s = self.timed_days.setdefault(self._day_of(minute * 60), [0] * 6)
                for i in range(6):
                    s[i] += v[i]
            self.minutes = None

    def finish(self):
        """After the last record: uid 0 of TCP and UDP is root on hooks that
        looked owners up, and nobody asked on the others."""
        for key, (p, b) in self.uid0.items():
            if not p and not b:
                continue
            if key in self.uid_hooks:
                self.users.add(0, p, b)
            else:
                self.not_looked_up[0] += p
                self.not_looked_up[1] += b
        self.uid0 = {}
        # The days of the totals: those of the timed records, then those of
        # the records dated by their file's day alone.
        for source in (self.day_series(), self.days_only):
            for day, v in source.items():
                dd = self.by_day.setdefault(day, {})
                for di, d in enumerate(DIRECTIONS):
                    if v[di] or v[3 + di]:
                        s = dd.setdefault(d, [0, 0])
                        s[0] += v[3 + di]
                        s[1] += v[di]

    def day_series(self):
        """Timed traffic per local day: {day: [in b, out b, other b, in p, out p, other p]}."""
        if self.timed_days is not None:
            return self.timed_days
        per_day = {}
        for minute, v in self.minutes.items():
            s = per_day.setdefault(self._day_of(minute * 60), [0] * 6)
            for i in range(6):
                s[i] += v[i]
        return per_day
