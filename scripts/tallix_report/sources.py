"""Where the records come from: the record files, the tables of
tallix-load-pg or of tallix-load-ch (ClickHouse), and the billing ledger."""

import datetime
import errno
import glob
import os
import re
import socket
import subprocess
import time

from .common import *  # noqa: F401,F403

# -- the records ------------------------------------------------------------
# A source is a generator of (node, hook, day, records): batches of records
# in the form Sums.add_batch takes, or a number of records it left out
# unread. It names what it could not read in `problems` and what it read
# in `sources` (name, records or None, note). file_records and
# database_records are the two; aggregate() sums any of them.

class Progress:
    """A line on standard error every few seconds of a long read."""

    def __init__(self, total_bytes):
        self.total = total_bytes
        self.done = 0
        self.start = self.last = time.monotonic()

    def step(self, nbytes):
        self.done += nbytes
        now = time.monotonic()
        if now - self.last >= 3:
            self.last = now
            share = 100 * self.done / self.total if self.total else 100
            warn(f"read {human_bytes(self.done)} of {human_bytes(self.total)} of records "
                 f"({share:.0f}%)")


def expand_inputs(inputs, problems):
    files = []
    for a in inputs:
        if os.path.isdir(a):
            found = sorted(glob.glob(os.path.join(glob.escape(a), "*.rec")))
            if not found:
                problems.append(f"{a}: a folder without record files (*.rec)")
            files += found
        else:
            files.append(a)
    return files


def file_meta(path):
    name = os.path.basename(path)
    m = BILLING_NAME.match(name)
    if m:
        return m["node"], m["hook"], m["day"]
    return None, name, None


LEDGER_HEADER = b"#period_start"


class Format:
    """The records of a file: tallix's (no header) or tallix6's."""

    def __init__(self, record, data_start, reserved, time_at, kind):
        self.record = record              # the struct of one record
        self.size = record.size
        self.data_start = data_start      # offset of the first record
        self.reserved = reserved          # offset of the 3 reserved bytes
        self.time_index = time_at // 8    # of the record in 8-byte words
        self.words = record.size // 8
        self.kind = kind                  # "" or "tallix6 ", for messages


TALLIX_FORMAT = Format(RECORD, 0, 9, 24, "")
TALLIX6_FORMAT = Format(RECORD6, TALLIX6_HEADER.size, 33, 48, "tallix6 ")


def is_text(data):
    return bool(data) and all(32 <= c < 127 or c in b"\t\n\r" for c in data)


class NotRecords(Exception):
    """A file that is no record file, or holds a record no node writes."""


def file_format(head):
    """The format a file's first bytes tell, or NotRecords."""
    if not head.startswith(TALLIX6_MAGIC[:len(head)]) or not head:
        return TALLIX_FORMAT
    if len(head) < TALLIX6_HEADER.size:
        raise NotRecords("ends within its tallix6 file header")
    _, version, size, family = TALLIX6_HEADER.unpack(head[:TALLIX6_HEADER.size])
    if (version, size, family) != (TALLIX6_VERSION, RECORD6.size, TALLIX6_FAMILY):
        raise NotRecords(f"a tallix6 record file of format version {version}, record size "
                         f"{size} and family {family}, which this program cannot read")
    return TALLIX6_FORMAT


def check_block(fmt, data, first_index):
    """Refuses a block of whole records that a node cannot have written: a
    ledger, text, reserved bytes set, a time no calendar holds."""
    for offset in range(fmt.reserved, fmt.reserved + 3):
        col = data[offset::fmt.size]
        if col.count(0) != len(col):
            i = next(i for i in range(len(col)) if col[i])
            if first_index == 0 and i == 0 and fmt is TALLIX_FORMAT:
                if data.startswith(LEDGER_HEADER):
                    raise NotRecords("a billing ledger, not a record file")
                if is_text(data[:fmt.size]):
                    raise NotRecords("text, not a record file")
                raise NotRecords("not a record file (its first 40 bytes are no flow record)")
            raise NotRecords(f"{fmt.kind}record {first_index + i + 1} is no flow record (its "
                             "reserved bytes are set)")
    times = memoryview(data).cast("q")[fmt.time_index::fmt.words]
    if times and (min(times) < 0 or max(times) >= LAST_TIME):
        i = next(i for i, t in enumerate(times) if not 0 <= t < LAST_TIME)
        raise NotRecords(f"record {first_index + i + 1} has the time {times[i]}, which no "
                         "calendar holds")


def check_file(f):
    """Reads the file once to refuse it before any record counts: returns
    its format, the number of whole records and the bytes after them."""
    head = f.read(TALLIX6_HEADER.size)
    fmt = file_format(head)
    tail = head[fmt.data_start:]
    count = 0
    while True:
        data = f.read(fmt.size * RECORDS_PER_READ)
        if not data and not tail:
            break
        data = tail + data
        cut = len(data) % fmt.size
        tail = data[len(data) - cut:] if cut else b""
        whole = data[:len(data) - cut] if cut else data
        if whole:
            check_block(fmt, whole, count)
        count += len(whole) // fmt.size
        if not whole:
            break
    if count == 0 and tail and fmt is TALLIX_FORMAT:
        if tail.startswith(LEDGER_HEADER):
            raise NotRecords("a billing ledger, not a record file")
        if is_text(tail):
            raise NotRecords("text, not a record file")
    return fmt, count, len(tail)


def records_in(path, size):
    """The whole records a file of `size` bytes holds, by its head alone."""
    try:
        with open(path, "rb") as f:
            fmt = file_format(f.read(TALLIX6_HEADER.size))
    except (OSError, NotRecords):
        return 0
    return max(0, size - fmt.data_start) // fmt.size


def file_records(opts, problems, sources):
    """The records of the files and folders given: each file is checked
    whole before any of its records counts."""
    files = expand_inputs(opts.inputs, problems)
    sizes = {}
    for path in files:
        try:
            sizes[path] = os.stat(path).st_size
        except OSError:
            sizes[path] = 0
    progress = Progress(sum(sizes.values()))
    from_day = (time.strftime("%Y-%m-%d", time.localtime(opts.t_from))
                if opts.t_from is not None else None)
    for path in files:
        node, hook, day = file_meta(path)
        # A day's file holds traffic first seen up to that day's end: files
        # of days before --from hold none of the period.
        if day and from_day and day < from_day:
            sources.append((path, None, "before the period; not read"))
            yield node, hook, day, records_in(path, sizes[path])
            continue
        try:
            f = open(path, "rb")
        except OSError as e:
            problems.append(f"{path}: cannot be read: {e.strerror}")
            sources.append((path, None, f"not read: {e.strerror}"))
            continue
        with f:
            try:
                fmt, count, tail = check_file(f)
                f.seek(fmt.data_start)
                left = count * fmt.size
                while left:
                    data = f.read(min(left, fmt.size * RECORDS_PER_READ))
                    if not data:
                        raise OSError(errno.EIO, "the file shrank while it was read")
                    data = data[:len(data) - len(data) % fmt.size]
                    left -= len(data)
                    yield node, hook, day, fmt.record.iter_unpack(data)
                    progress.step(len(data))
            except NotRecords as e:
                problems.append(f"{path}: {e}; the file is left out")
                sources.append((path, None, f"not read: {e}"))
                continue
            except OSError as e:
                problems.append(f"{path}: read error: {e.strerror}")
                sources.append((path, None, f"read error: {e.strerror}"))
                continue
        note = ""
        if tail:
            note = f"ends in a cut record ({tail} bytes after {count} whole records, left out)"
            problems.append(f"{path}: {note}")
        sources.append((path, count, note))


def aggregate(batches, sums):
    """Sums the batches of a source as it yields them. A batch whose
    records are a number stands for that many records left out unread."""
    for node, hook, day, records in batches:
        if isinstance(records, int):
            sums.left_out += records
            continue
        sums.add_batch(node, hook, day, records)
    sums.finish()


def find_ledgers(opts):
    if opts.ledgers:
        return opts.ledgers
    dirs = []
    for a in opts.inputs:
        d = a if os.path.isdir(a) else os.path.dirname(a) or "."
        if d not in dirs:
            dirs.append(d)
    found = []
    for d in dirs:
        for path in sorted(glob.glob(os.path.join(glob.escape(d), "*ledger*")) +
                           glob.glob(os.path.join(glob.escape(d), ".*ledger*"))):
            if os.path.isfile(path) and not path.endswith(".rec") and path not in found:
                found.append(path)
    return found


# -- the billing ledger -------------------------------------------------------

def parse_time(text):
    """Seconds of an ISO time (2026-12-18T10:05:00Z, or as PostgreSQL
    prints one), local when it names no zone; None for anything else."""
    try:
        d = datetime.datetime.fromisoformat(text.strip())
        t = int(time.mktime(d.timetuple()) if d.tzinfo is None else d.timestamp())
    except (ValueError, OverflowError, OSError):
        return None
    return t if 0 < t < LAST_TIME else None


class Ledger:
    def __init__(self):
        self.rows = []          # (period, node, hook, records, packets, bytes, rpackets, rbytes)
        self.sources = []
        self.bad_lines = 0

    def add(self, period, node, hook, nums, opts):
        """A period's line; the period is its start and end times (or a
        text the ledger holds), shown in local time."""
        times = [t for t in (parse_time(p) for p in period) if t is not None]
        if times:
            start, end = times[0], times[-1]
            if (opts.t_from is not None and end < opts.t_from) or \
                    (opts.t_to is not None and start > opts.t_to):
                return
            label = local_text(start, True)
            if end != start:
                same_day = time.localtime(start)[:3] == time.localtime(end)[:3]
                label += " to " + (time.strftime("%H:%M:%S", time.localtime(end)) if same_day
                                   else local_text(end, True))
        else:
            label = " ".join(period)
        self.rows.append((label, node, hook) + tuple(nums))


def parse_ledger_line(line):
    """(period, node, hook, five numbers) of one ledger line, or None. The
    line holds the period (its start and end), node and hook, then records,
    packets, bytes, refused packets and refused bytes, between tabs (or
    spaces)."""
    fields = line.split("\t") if "\t" in line else line.split()
    fields = [f.strip() for f in fields]
    # tallix-billing's lines go on, after the nine, with the period's
    # source and its counts.
    if len(fields) == 15 and "\t" in line:
        fields = fields[:9]
    if len(fields) < 7:
        return None
    try:
        nums = [int(x) for x in fields[-5:]]
    except ValueError:
        return None
    head = fields[:-5]
    if ":" in head[-1] and not re.match(r"^\d", head[-1]):
        node, hook = head[-1].split(":", 1)
        period = head[:-1]
    else:
        node, hook = head[-2], head[-1]
        period = head[:-2]
    if not period:
        return None
    return period, node, hook, nums


def read_ledger_files(paths, opts, ledger, problems):
    for path in paths:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                n = 0
                for line in f:
                    line = line.rstrip("\n")
                    if not line.strip() or line.lstrip().startswith("#"):
                        continue
                    row = parse_ledger_line(line)
                    if row is None:
                        ledger.bad_lines += 1
                        continue
                    ledger.add(row[0], row[1], row[2], row[3], opts)
                    n += 1
                ledger.sources.append((path, n))
        except OSError as e:
            problems.append(f"{path}: the ledger cannot be read: {e.strerror}")
    if ledger.bad_lines:
        problems.append(f"the ledger has {ledger.bad_lines} lines that are not "
                        "period, node, hook and five numbers; left out")


# -- reading the database -----------------------------------------------------

def psql_command(conninfo):
    cmd = [os.environ.get("PSQL", "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1"]
    if conninfo:
        cmd += ["-d", conninfo]
    return cmd


def psql_query(conninfo, sql):
    """Standard output of one SQL command, or InputError with psql's words."""
    try:
        proc = subprocess.run(psql_command(conninfo) + ["-A", "-t", "-F", "\t", "-c", sql],
                              capture_output=True, encoding="utf-8", errors="replace",
                              stdin=subprocess.DEVNULL, timeout=120)
    except FileNotFoundError:
        raise InputError("psql is missing (Debian package postgresql-client)")
    except subprocess.TimeoutExpired:
        raise InputError("the database did not answer within 120 seconds")
    if proc.returncode != 0:
        text = " ".join(l.strip() for l in proc.stderr.splitlines() if l.strip())
        raise InputError(f"cannot read the database: {text or 'psql failed'}")
    return proc.stdout


def table_columns(conninfo, table):
    out = psql_query(conninfo, "SELECT column_name FROM information_schema.columns "
                     f"WHERE table_name = '{table}' AND table_schema = current_schema() "
                     "ORDER BY ordinal_position")
    return [l for l in out.splitlines() if l]


def copy_unescape(s):
    if s == r"\N":
        return None
    if "\\" not in s:
        return s
    return (s.replace("\\t", "\t").replace("\\n", "\n").replace("\\r", "\r")
             .replace("\\\\", "\\"))


def many_hosts(conninfo, cols):
    """Whether the records come from several routers, kept apart by host."""
    return "host" in cols and int(psql_query(conninfo, "SELECT count(DISTINCT host) FROM "
                                             "tallix_records").strip() or 0) > 1


def address_bytes(text):
    return socket.inet_pton(socket.AF_INET6 if ":" in text else socket.AF_INET, text)


def database_records(opts, problems, sources):
    """The records of the tables tallix-load-pg fills, in batches of rows of
    one file."""
    conninfo = opts.conninfo
    cols = table_columns(conninfo, "tallix_records")
    if not cols:
        raise InputError("the database holds no table tallix_records; load record "
                         "files into it with tallix-load-pg first")
    has_host = "host" in cols
    where = ""
    if opts.t_from is not None:
        # As with files: a day's records were first seen by that day's end.
        from_day = time.strftime("%Y-%m-%d", time.localtime(opts.t_from))
        where = f" WHERE day IS NULL OR day >= '{from_day}'"
    sql = ("COPY (SELECT " + ("host, " if has_host else "''::text, ") +
           "file_name, node, hook, day, host(src), sport, host(dst), dport, proto, uid, "
           "packets, bytes, coalesce(extract(epoch FROM first_seen)::bigint, 0) "
           f"FROM tallix_records{where}) TO STDOUT")
    many = many_hosts(conninfo, cols)
    try:
        proc = subprocess.Popen(psql_command(conninfo) + ["-c", sql], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                encoding="utf-8", errors="replace")
    except FileNotFoundError:
        raise InputError("psql is missing (Debian package postgresql-client)")
    per_file = {}
    batch, batch_key = [], None
    try:
        for line in proc.stdout:
            (host, fname, node, hook, day, src, sport, dst, dport, proto, uid,
             packets, nbytes, when) = line.rstrip("\n").split("\t")
            host, fname, node, hook, day = (copy_unescape(v) for v in (host, fname, node, hook, day))
            if node is None and hook is None:
                node, hook, day = file_meta(fname)
            key = (host, fname)
            per_file[key] = per_file.get(key, 0) + 1
            if many and host:
                node = f"{host}/{node}" if node else host
            if (node, hook, day) != batch_key or len(batch) >= RECORDS_PER_READ:
                if batch:
                    yield batch_key + (batch,)
                batch, batch_key = [], (node, hook, day)
            batch.append((address_bytes(src), address_bytes(dst), int(proto), htons(int(sport)),
                          htons(int(dport)), int(uid), int(packets), int(when), int(nbytes)))
        if batch:
            yield batch_key + (batch,)
        err = proc.stderr.read()
        if proc.wait() != 0:
            text = " ".join(l.strip() for l in err.splitlines() if l.strip())
            raise InputError(f"cannot read the database: {text or 'psql failed'}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    for (host, fname), n in sorted(per_file.items()):
        sources.append((f"{host}/{fname}" if many and host else fname, n, ""))


def read_ledger_table(opts, ledger, problems, many_hosts):
    """The ledger's table, if tallix-load-pg made one; its columns found by
    their names."""
    out = psql_query(opts.conninfo, "SELECT table_name FROM information_schema.tables "
                     "WHERE table_schema = current_schema() AND table_name LIKE 'tallix%' "
                     "AND (table_name LIKE '%ledger%' OR table_name LIKE '%refus%') "
                     "ORDER BY table_name")
    tables = [t for t in out.splitlines() if t]
    if not tables:
        return
    table = tables[0]
    cols = table_columns(opts.conninfo, table)

    def pick(*words, avoid=()):
        for c in cols:
            if all(w in c for w in words) and not any(a in c for a in avoid):
                return c
        return None
    want = {
        "period": (pick("period", "start") or pick("period") or
                   pick("time", avoid=("refus",)) or pick("day")),
        "node": pick("node"), "hook": pick("hook"),
        "records": pick("record", avoid=("refus", "index")),
        "packets": pick("packet", avoid=("refus",)), "bytes": pick("byte", avoid=("refus",)),
        "rpackets": pick("refus", "packet"), "rbytes": pick("refus", "byte"),
    }
    missing = [k for k, v in want.items() if v is None and k not in ("records",)]
    if missing:
        problems.append(f"the table {table} lacks the columns of a billing ledger "
                        f"({', '.join(missing)}); refused traffic is not shown")
        return
    host = "host" if "host" in cols else None
    end = pick("period", "end") or want["period"]
    exprs = [f'"{want["period"]}"::text', f'"{end}"::text', f'"{want["node"]}"::text', f'"{want["hook"]}"::text',
             (f'coalesce("{want["records"]}", 0)' if want["records"] else "0"),
             f'coalesce("{want["packets"]}", 0)', f'coalesce("{want["bytes"]}", 0)',
             f'coalesce("{want["rpackets"]}", 0)', f'coalesce("{want["rbytes"]}", 0)',
             (f'"{host}"::text' if host else "''")]
    out = psql_query(opts.conninfo, f"SELECT {', '.join(exprs)} FROM {table} ORDER BY 1")
    rows = [l.split("\t") for l in out.splitlines() if l]
    many = many_hosts or len({r[9] for r in rows}) > 1
    for r in rows:
        node = f"{r[9]}/{r[2]}" if many and r[9] else r[2]
        period = [r[0]] if r[0] == r[1] else [r[0], r[1]]
        ledger.add(period, node, r[3], [int(float(x or 0)) for x in r[4:9]], opts)
    ledger.sources.append((f"table {table}", len(rows)))


# -- ClickHouse (the tables tallix-load-ch fills) -----------------------------

def clickhouse_query(url, sql):
    """The lines of a query's answer, as they come; InputError with
    ClickHouse's own words. url is clickhouse://HOST:PORT/DATABASE."""
    import urllib.error
    import urllib.parse
    import urllib.request
    m = re.match(r"^clickhouse://([A-Za-z0-9._-]+|\[[0-9A-Fa-f:.]+\]):(\d+)/([A-Za-z_][A-Za-z0-9_]*)$", url)
    if not m:
        raise InputError(f"not a ClickHouse URL: {url} (want clickhouse://HOST:PORT/DATABASE)")
    query = urllib.parse.urlencode({"database": m[3], "query": sql + " FORMAT TabSeparated"})
    try:
        resp = urllib.request.urlopen(urllib.request.Request(
            f"http://{m[1]}:{m[2]}/?{query}", b""), timeout=120)
    except urllib.error.HTTPError as e:
        raise InputError("ClickHouse refused: " + e.read().decode("utf-8", "replace").strip())
    except (urllib.error.URLError, OSError) as e:
        raise InputError(f"cannot reach ClickHouse at {m[1]}:{m[2]}: {getattr(e, 'reason', e)}")
    with resp:
        for line in resp:
            yield line.decode("utf-8", "replace").rstrip("\n")


def clickhouse_address(raw):
    """4 bytes for an IPv4-mapped address, 16 for IPv6."""
    return raw[12:] if raw[:12] == b"\0" * 10 + b"\xff\xff" else raw


def clickhouse_records(opts, problems, sources):
    """The records of DATABASE.records, in batches of rows of one file."""
    url = opts.conninfo
    many = int(next(clickhouse_query(url, "SELECT uniqExact(host) FROM records"), "0")) > 1
    where = []
    # A record's period began at most a day before its flow was first seen.
    if opts.t_from is not None:
        where.append(f"(period = 0 OR period >= toDateTime({max(0, int(opts.t_from) - 86400)}))")
    if opts.t_to is not None:
        where.append(f"period <= toDateTime({int(opts.t_to)})")
    sql = ("SELECT host, file, node, hook, hex(src), hex(dst), proto, sport, dport, uid, "
           "packets, toUInt32(time), bytes FROM records" +
           (" WHERE " + " AND ".join(where) if where else "") + " ORDER BY host, file")
    per_file = {}
    batch, batch_key = [], None
    for line in clickhouse_query(url, sql):
        (host, fname, node, hook, src, dst, proto, sport, dport, uid, packets, when,
         nbytes) = line.split("\t")
        host, fname, node, hook = (copy_unescape(v) for v in (host, fname, node, hook))
        meta = file_meta(fname)
        node, hook, day = (node, hook, meta[2]) if node or hook else meta
        per_file[(host, fname)] = per_file.get((host, fname), 0) + 1
        if many and host:
            node = f"{host}/{node}" if node else host
        if (node, hook, day) != batch_key or len(batch) >= RECORDS_PER_READ:
            if batch:
                yield batch_key + (batch,)
            batch, batch_key = [], (node, hook, day)
        batch.append((clickhouse_address(bytes.fromhex(src)), clickhouse_address(bytes.fromhex(dst)),
                      int(proto), htons(int(sport)), htons(int(dport)), int(uid), int(packets),
                      int(when), int(nbytes)))
    if batch:
        yield batch_key + (batch,)
    for (host, fname), n in sorted(per_file.items()):
        sources.append((f"{host}/{fname}" if many and host else fname, n, ""))


def read_ledger_clickhouse(opts, ledger):
    rows = [l.split("\t") for l in clickhouse_query(
        opts.conninfo, "SELECT toUInt32(period_start), toUInt32(period_end), node, hook, records, "
        "packets, bytes, refused_packets, refused_bytes, host FROM ledger ORDER BY period_start")]
    many = len({r[9] for r in rows}) > 1
    iso = lambda t: time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(int(t)))
    for r in rows:
        node = f"{r[9]}/{r[2]}" if many and r[9] else r[2]
        period = [iso(r[0])] if r[0] == r[1] else [iso(r[0]), iso(r[1])]
        ledger.add(period, node, r[3], [int(x) for x in r[4:9]], opts)
    ledger.sources.append(("table ledger", len(rows)))
