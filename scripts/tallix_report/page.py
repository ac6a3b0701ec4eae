"""The page: SVG charts drawn by hand, and the HTML around them."""

import datetime
import heapq
import html
import pwd
import socket
import time

from .common import *  # noqa: F401,F403

# -- SVG charts ---------------------------------------------------------------

COLORS = {"in": "#2b6cb0", "out": "#dd6b20", "other": "#718096"}
BAR = "#2b6cb0"


def esc(s):
    return html.escape(str(s), quote=True)


def nice_step(top, ticks=4):
    """A round axis step for values up to top, in binary units."""
    if top <= 0:
        return 1
    raw = top / ticks
    unit = 1
    while raw >= 1024 * unit:
        unit *= 1024
    for m in (1, 2, 4, 5, 8, 10, 16, 20, 25, 32, 50, 64, 100, 128, 256, 512, 1024):
        if m * unit >= raw:
            return m * unit
    return 1024 * unit


def bar_chart(rows, label, css_class, wide=False):
    """Horizontal bars; rows are (label, value, hover text, color). Drawn for
    a half-width column, or the whole width when wide; never scaled up."""
    if not rows:
        return ""
    width, value_w, row_h = (1050 if wide else 510), 80, 22
    label_w = min(width // 2, 12 + 7 * max(len(r[0]) for r in rows))
    bar_w = width - label_w - value_w - 10
    top = max(v for _, v, _, _ in rows) or 1
    height = row_h * len(rows) + 6
    out = [f'<svg class="chart {css_class}" role="img" aria-label="{esc(label)}" '
           f'viewBox="0 0 {width} {height}" width="100%" style="max-width:{width}px" '
           f'preserveAspectRatio="xMinYMin meet" xmlns="http://www.w3.org/2000/svg">']
    for i, (name, v, hover, color) in enumerate(rows):
        y = 3 + i * row_h
        w = max(1.0, bar_w * v / top) if v else 0
        out.append(f'<g><title>{esc(hover)}</title>'
                   f'<text x="{label_w - 6}" y="{y + 15}" text-anchor="end" class="lbl">{esc(name)}</text>'
                   f'<rect x="{label_w}" y="{y + 3}" width="{w:.1f}" height="{row_h - 6}" '
                   f'fill="{color}" rx="2"/>'
                   f'<text x="{label_w + w + 6:.1f}" y="{y + 15}" class="val">{esc(human_bytes(v))}</text></g>')
    out.append("</svg>")
    return "".join(out)


MONTH = 30 * 86400  # the bucket size that stands for calendar months


def time_buckets(sums):
    """(bucket seconds, [(start, [in b, out b, other b, in p, out p, other p])])."""
    # Records with a time of their own are drawn by it; only without any
    # does the chart fall back on the days of the files.
    timed = sums.t_min is not None
    if not timed or sums.minutes is None or (sums.t_max - sums.t_min) > 45 * 86400:
        per_day = {day: list(v) for day, v in
                   (sums.day_series() if timed else sums.days_only).items()}
        if not per_day:
            return 86400, []
        first, last = min(per_day), max(per_day)
        d = datetime.datetime.strptime(first, "%Y-%m-%d")
        days = (datetime.datetime.strptime(last, "%Y-%m-%d") - d).days + 1
        if days > 120:
            # Months; their length is told by the start of the next.
            per_month = {}
            for day, v in per_day.items():
                s = per_month.setdefault(day[:7], [0] * 6)
                for i in range(6):
                    s[i] += v[i]
            out = []
            y, m = d.year, d.month
            while f"{y:04d}-{m:02d}" <= last[:7]:
                start = int(time.mktime((y, m, 1, 0, 0, 0, 0, 0, -1)))
                out.append((start, per_month.get(f"{y:04d}-{m:02d}", [0] * 6)))
                y, m = (y + 1, 1) if m == 12 else (y, m + 1)
            return MONTH, out
        out = []
        for i in range(days):
            key = (d + datetime.timedelta(days=i)).strftime("%Y-%m-%d")
            start = int(time.mktime((d + datetime.timedelta(days=i)).timetuple()))
            out.append((start, per_day.get(key, [0] * 6)))
        return 86400, out
    span = sums.t_max - sums.t_min
    size = 86400
    sizes = (60, 300, 900, 1800, 3600, 3 * 3600, 6 * 3600, 12 * 3600, 86400)
    if sums.seconds is not None:
        sizes = (1, 5, 10, 30) + sizes
    for s in sizes:
        if span / s <= 96:
            size = s
            break
    # Buckets aligned in local time, so that hours and days start where a
    # reader expects them.
    offset = -time.localtime(sums.t_min).tm_gmtoff
    buckets = {}
    if size < 60:
        items = sums.seconds.items()
    else:
        items = ((minute * 60, v) for minute, v in sums.minutes.items())
    for t, v in items:
        start = (t - offset) // size * size + offset
        b = buckets.setdefault(start, [0] * 6)
        for i in range(6):
            b[i] += v[i]
    first, last = min(buckets), max(buckets)
    return size, [(t, buckets.get(t, [0] * 6)) for t in range(first, last + size, size)]


def time_chart(size, buckets):
    """Bytes per period: incoming above the axis, outgoing below it."""
    width, left, right, top_pad, bottom_pad = 960, 80, 20, 24, 40
    up = max([b[0] + b[2] for _, b in buckets] + [0])
    down = max([b[1] for _, b in buckets] + [0])
    step_up = nice_step(up, 3) if up else 0
    step_down = nice_step(down, 3) if down else 0
    up_top = step_up * max(1, -(-up // step_up)) if up else 0
    down_top = step_down * max(1, -(-down // step_down)) if down else 0
    plot_h = 300
    scale = plot_h / ((up_top + down_top) or 1)
    axis_y = top_pad + up_top * scale
    height = int(top_pad + plot_h + bottom_pad)
    n = len(buckets)
    plot_w = width - left - right
    slot = plot_w / max(n, 1)
    bw = max(1.0, slot * 0.8)
    out = [f'<svg class="chart timeline" role="img" aria-label="traffic over time" '
           f'viewBox="0 0 {width} {height}" width="100%" preserveAspectRatio="xMinYMin meet" '
           f'xmlns="http://www.w3.org/2000/svg">']
    # Grid lines and their values.
    for sign, top, step in ((1, up_top, step_up), (-1, down_top, step_down)):
        v = step
        while step and v <= top:
            y = axis_y - sign * v * scale
            v += step
            if abs(y - axis_y) < 14:
                continue  # a side too thin for its own grid
            out.append(f'<line x1="{left}" x2="{width - right}" y1="{y:.1f}" y2="{y:.1f}" class="grid"/>'
                       f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end" class="tick">'
                       f'{esc(human_bytes(v - step))}</text>')
    # An axis over several days gives each label its date.
    days_shown = len({time.localtime(t)[:3] for t, _ in buckets[:1] + buckets[-1:]})
    fmt_label = ("%Y-%m" if size == MONTH else "%m-%d" if size >= 86400 else
                 ("%m-%d %H:%M" if days_shown > 1 else "%H:%M") if size >= 60 else
                 ("%m-%d %H:%M:%S" if days_shown > 1 else "%H:%M:%S"))
    label_every = max(1, -(-n // (8 if days_shown > 1 and size < 86400 else 12)))
    for i, (start, b) in enumerate(buckets):
        x = left + i * slot + (slot - bw) / 2
        end = start + size
        when = (time.strftime("%Y-%m", time.localtime(start)) if size == MONTH else
                time.strftime("%Y-%m-%d", time.localtime(start)) if size >= 86400 else
                f"{local_text(start, size < 60)} to "
                f"{time.strftime('%H:%M:%S' if size < 60 else '%H:%M', time.localtime(end))}")
        parts = [when]
        for di, d in enumerate(DIRECTIONS):
            if b[di] or b[3 + di]:
                parts.append(f"{d}: {exact(b[di])} bytes ({human_bytes(b[di])}), "
                             f"{exact(b[3 + di])} packets; on average "
                             f"{human_bits(b[di] * 8 / size)}, {human_pps(b[3 + di] / size)}")
        if len(parts) == 1:
            parts.append("no traffic")
        out.append(f'<g class="slot"><title>{esc(chr(10).join(parts))}</title>')
        out.append(f'<rect x="{x:.1f}" y="{top_pad}" width="{bw:.1f}" height="{plot_h}" class="hover"/>')
        y = axis_y
        for di in (0, 2):
            if b[di]:
                h = b[di] * scale
                y -= h
                out.append(f'<rect x="{x:.1f}" y="{y:.2f}" width="{bw:.1f}" height="{max(h, 0.5):.2f}" '
                           f'fill="{COLORS[DIRECTIONS[di]]}"/>')
        if b[1]:
            h = b[1] * scale
            out.append(f'<rect x="{x:.1f}" y="{axis_y:.2f}" width="{bw:.1f}" height="{max(h, 0.5):.2f}" '
                       f'fill="{COLORS["out"]}"/>')
        out.append("</g>")
        if i % label_every == 0:
            out.append(f'<text x="{left + i * slot + slot / 2:.1f}" y="{height - bottom_pad + 18}" '
                       f'text-anchor="middle" class="tick">'
                       f'{esc(time.strftime(fmt_label, time.localtime(start)))}</text>')
    out.append(f'<line x1="{left}" x2="{width - right}" y1="{axis_y:.1f}" y2="{axis_y:.1f}" class="axis"/>')
    keys = [(d, t) for d, t, v in (("in", "▲ incoming", up_top), ("out", "▼ outgoing", down_top))
            if v]
    for i, (d, t) in enumerate(keys):
        x = width - right - 190 + i * 100
        out.append(f'<rect x="{x}" y="{top_pad - 18}" width="10" height="10" fill="{COLORS[d]}"/>'
                   f'<text x="{x + 14}" y="{top_pad - 9}" class="tick">{t}</text>')
    out.append("</svg>")
    return "".join(out)


# -- the page -----------------------------------------------------------------

CSS = """
:root { --ink: #1a202c; --muted: #4a5568; --line: #e2e8f0; --in: #2b6cb0; --out: #dd6b20;
        --other: #718096; --warn: #fffbea; --warnline: #d69e2e; --bad: #c53030; }
* { box-sizing: border-box; }
body { font: 14px/1.45 system-ui, -apple-system, "Segoe UI", "DejaVu Sans", sans-serif;
       color: var(--ink); margin: 0 auto; max-width: 1100px; padding: 24px; }
h1 { font-size: 24px; margin: 0 0 4px; }
h2 { font-size: 18px; margin: 28px 0 8px; border-bottom: 2px solid var(--line); padding-bottom: 4px; }
h3 { font-size: 15px; margin: 14px 0 6px; }
.sub { color: var(--muted); margin: 0 0 12px; }
.notes { background: var(--warn); border-left: 4px solid var(--warnline); padding: 8px 14px; margin: 12px 0; }
.notes ul { margin: 4px 0; padding-left: 20px; }
.tiles { display: grid; grid-template-columns: repeat(auto-fill, minmax(160px, 1fr)); gap: 10px; margin: 14px 0; }
.tile { border: 1px solid var(--line); border-radius: 6px; padding: 8px 12px; }
.tile .k { color: var(--muted); font-size: 12px; text-transform: uppercase; letter-spacing: .04em; }
.tile .v { font-size: 22px; font-weight: 600; }
.tile .x { color: var(--muted); font-size: 12px; }
.tile.in .v { color: var(--in); } .tile.out .v { color: var(--out); } .tile.bad .v { color: var(--bad); }
.split { display: flex; height: 14px; border-radius: 3px; overflow: hidden; margin: 4px 0 2px; }
.split span { display: block; }
.cols { display: grid; grid-template-columns: 1fr 1fr; gap: 24px; }
.cols > div { min-width: 0; }
table { border-collapse: collapse; width: 100%; margin: 6px 0 10px; font-size: 13px; }
th, td { padding: 3px 8px; border-bottom: 1px solid var(--line); text-align: left; white-space: nowrap; }
th { color: var(--muted); font-weight: 600; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
tr.sum td { font-weight: 600; border-top: 2px solid var(--line); }
.key { display: inline-block; width: 10px; height: 10px; border-radius: 2px; margin: 0 4px 0 10px; }
svg.chart { display: block; max-width: 100%; height: auto; margin: 4px 0; }
svg .lbl, svg .val, svg .tick { font: 12px system-ui, "DejaVu Sans", sans-serif; fill: var(--ink); }
svg .tick { fill: var(--muted); font-size: 11px; }
svg .grid { stroke: var(--line); stroke-width: 1; }
svg .axis { stroke: var(--ink); stroke-width: 1; }
svg .hover { fill: transparent; }
svg .slot:hover .hover { fill: rgba(0, 0, 0, .06); }
.empty { color: var(--muted); font-style: italic; }
footer { color: var(--muted); font-size: 12px; margin-top: 32px; border-top: 1px solid var(--line); padding-top: 8px; }
footer code { word-break: break-all; }
@media (max-width: 800px) { .cols { grid-template-columns: 1fr; } }
@media print {
  body { max-width: none; padding: 0; font-size: 11px; }
  @page { margin: 14mm; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
  section, .tiles, table, svg { break-inside: avoid; }
  h2 { break-after: avoid; }
  .cols { grid-template-columns: 1fr 1fr; }
}
"""


def num_cell(n, hover=None):
    return f'<td class="n" title="{esc(hover or human_count(n))}">{exact(n)}</td>'


def bytes_cell(n):
    return f'<td class="n" title="{exact(n)} bytes">{esc(human_bytes(n))}</td>'


def addr(a):
    """An address of a record: dotted quad, or IPv6 in RFC 5952 form."""
    if len(a) == 4:
        return socket.inet_ntoa(a)
    return socket.inet_ntop(socket.AF_INET6, a)


def split_pair(k):
    """Source, destination and direction of a pair's key."""
    n = (len(k) - 1) // 2
    return k[:n], k[n:2 * n], DIRECTIONS[k[2 * n]]


def ranked(d, n):
    """The n largest by bytes (the last figure), ties in key order."""
    return heapq.nsmallest(n, d.items(), key=lambda kv: (-kv[1][-1], kv[0]))


def user_name(uid):
    if uid == -1:
        return "no local socket"
    if uid == 0:
        return "0 (root)"
    try:
        return f"{uid} ({pwd.getpwuid(uid).pw_name})"
    except (KeyError, OverflowError):
        return str(uid)


def render(opts, sums, ledger, problems, sources, argv):
    top = opts.top
    title = opts.title or "tallix traffic report"
    p = []
    w = p.append
    w("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">")
    w('<meta name="viewport" content="width=device-width, initial-scale=1">')
    w(f"<title>{esc(title)}</title><style>{CSS}</style></head><body>")
    w(f"<header><h1>{esc(title)}</h1>")
    if sums.t_min is not None or sums.by_day:
        days = sorted(sums.by_day)
        first = local_text(sums.t_min) if sums.t_min is not None else days[0]
        last = local_text(sums.t_max) if sums.t_max is not None else days[-1]
        if days and sums.days_only:
            first, last = min(first, days[0]), max(last, days[-1])
        span = f"traffic first seen from {first} to {last}"
    else:
        span = "no dated traffic"
    asked = ""
    if opts.t_from is not None or opts.t_to is not None:
        asked = (f"; period asked: {esc(opts.from_text or 'the start')} to "
                 f"{esc(opts.to_text or 'the end')}")
    src_text = (f"database <code>{esc(opts.conninfo)}</code>" if opts.conninfo is not None
                else f"{len(sources)} record file{'s' if len(sources) != 1 else ''}")
    w(f'<p class="sub">{esc(span)}{asked} &middot; {src_text} &middot; '
      f'made {esc(local_text(time.time()))} ({esc(time.strftime("%Z"))})</p></header>')

    notes = list(problems)
    if sums.records == 0:
        if sums.left_out:
            notes.insert(0, f"No traffic in the period asked: all {exact(sums.left_out)} records "
                         "lie outside it (or outside --hosts).")
        else:
            notes.insert(0, "No traffic: the sources hold no records.")
    elif sums.left_out:
        notes.append(f"{exact(sums.left_out)} records outside the period or hosts asked are left out.")
    if sums.undated:
        notes.append(f"{exact(sums.undated)} records carry no time and come from files whose "
                     "names carry no day: they count in the totals but not over time.")
    if opts.hosts:
        notes.append("Only traffic to or from " + ", ".join(str(n) for n in opts.hosts) +
                     " is shown; the top hosts are those hosts.")
    if notes:
        w('<div class="notes" id="notes"><strong>Please note</strong><ul>')
        for n in notes:
            w(f"<li>{esc(n)}</li>")
        w("</ul></div>")

    # Tiles: the figures that matter at a glance.
    size, buckets = time_buckets(sums)
    peak = None
    for start, b in buckets:
        for di in (0, 1):
            rate = b[di] * 8 / size
            if peak is None or rate > peak[0]:
                peak = (rate, b[3 + di] / size, start, DIRECTIONS[di])
    w('<div class="tiles">')

    def tile(k, v, x, cls=""):
        w(f'<div class="tile {cls}"><div class="k">{esc(k)}</div><div class="v">{v}</div>'
          f'<div class="x">{x}</div></div>')
    tile("Total", esc(human_bytes(sums.bytes)),
         f'{exact(sums.bytes)} bytes<br>{exact(sums.packets)} packets, {exact(sums.records)} records')
    for d in ("in", "out"):
        r, pk, b = sums.by_dir[d]
        tile("Incoming" if d == "in" else "Outgoing", esc(human_bytes(b)),
             f"{exact(b)} bytes<br>{exact(pk)} packets", d)
    if sums.by_dir["other"][0]:
        r, pk, b = sums.by_dir["other"]
        tile("No direction", esc(human_bytes(b)), f"{exact(b)} bytes<br>{exact(pk)} packets")
    if peak and peak[0] > 0:
        bucket_text = ("month" if size == MONTH else "day" if size >= 86400 else
                       f"{size // 3600} h" if size >= 3600 else
                       f"{size // 60} min" if size >= 60 else f"{size} s")
        # A record holds a flow's sums and the time of its first packet, not
        # when its bytes flowed: the busiest bucket is that of first-seen
        # bytes, an upper bound of no line rate.
        tile(f"Busiest {bucket_text} (by first seen)", esc(human_bits(peak[0])),
             f"{esc(human_pps(peak[1]))}, {peak[3]}, {esc(local_text(peak[2]))}<br>"
             "bytes of the flows first seen in it, over its length", peak[3])
    refused_p = sum(r[6] for r in ledger.rows)
    refused_b = sum(r[7] for r in ledger.rows)
    if ledger.sources:
        n = sum(1 for r in ledger.rows if r[6])
        tile("Refused (threshold)", exact(refused_p) + " pkts",
             f"{esc(human_bytes(refused_b))} in {n} period{'s' if n != 1 else ''}"
             if refused_p else "none refused", "bad" if refused_p else "")
    else:
        tile("Refused (threshold)", "?", "no billing ledger found")
    w("</div>")
    if sums.bytes:
        w('<div class="split" title="share of bytes by direction">')
        for d in DIRECTIONS:
            b = sums.by_dir[d][2]
            if b:
                w(f'<span style="width:{100 * b / sums.bytes:.2f}%;background:{COLORS[d]}" '
                  f'title="{d}: {100 * b / sums.bytes:.1f}%"></span>')
        w("</div>")
        w('<div class="sub">' + "".join(
            f'<span class="key" style="background:{COLORS[d]}"></span>{DIRECTION_TEXT[d]} '
            f'{100 * sums.by_dir[d][2] / sums.bytes:.1f}%'
            for d in DIRECTIONS if sums.by_dir[d][2]) + "</div>")

    # Over time.
    w('<section id="time"><h2>Traffic over time</h2>')
    if buckets:
        period = ("per month" if size == MONTH else "per day" if size >= 86400 else f"per {size // 3600} hours" if size > 3600
                  else "per hour" if size == 3600 else "per minute" if size == 60
                  else f"per {size // 60} minutes" if size > 60
                  else "per second" if size == 1 else f"per {size} seconds")
        w(f'<p class="sub">Bytes {period}, incoming above the line, outgoing below; hover '
          'over a bar for exact figures and average rates. A flow counts at the time it was '
          'first seen in its billing period' +
          (" (records without a time, at their file's day)" if sums.days_only and
           sums.t_min is None else "") + ".</p>")
        if sums.days_only and sums.t_min is not None:
            b = sum(v[0] + v[1] + v[2] for v in sums.days_only.values())
            w(f'<p class="sub">Not drawn: {esc(human_bytes(b))} ({exact(b)} bytes) of records '
              "without a time of their own (hooks without savetime); they count in the totals "
              "per day.</p>")
        w(time_chart(size, buckets))
    else:
        w('<p class="empty">No dated traffic to draw.</p>')
    w("</section>")

    # Totals.
    w('<section id="totals"><h2>Totals</h2><div class="cols"><div><h3>Per day</h3>')
    if sums.by_day:
        w('<table class="per-day"><tr><th>Day</th><th class="n">In</th><th class="n">Out</th>'
          + ('<th class="n">Other</th>' if sums.by_dir["other"][0] else "") +
          '<th class="n">Packets</th></tr>')
        for day in sorted(sums.by_day):
            dd = sums.by_day[day]
            cells = "".join(bytes_cell(dd.get(d, [0, 0])[1]) for d in DIRECTIONS
                            if d != "other" or sums.by_dir["other"][0])
            w(f"<tr><td>{esc(day)}</td>{cells}"
              f"{num_cell(sum(v[0] for v in dd.values()))}</tr>")
        w("</table>")
    else:
        w('<p class="empty">No dated traffic.</p>')
    w('</div><div><h3>Per node and hook</h3>')
    if sums.by_hook:
        w('<table class="per-hook"><tr><th>Node</th><th>Hook</th><th>Direction</th>'
          '<th class="n">Bytes</th><th class="n">Packets</th><th class="n">Records</th></tr>')
        for (node, hook), (d, r, pk, b) in sorted(sums.by_hook.items(),
                                                 key=lambda kv: (str(kv[0][0]), str(kv[0][1]))):
            w(f"<tr><td>{esc(node or '-')}</td><td>{esc(hook or '-')}</td><td>{d}</td>"
              f"{bytes_cell(b)}{num_cell(pk)}{num_cell(r)}</tr>")
        w(f'<tr class="sum"><td colspan="3">all</td>{bytes_cell(sums.bytes)}'
          f"{num_cell(sums.packets)}{num_cell(sums.records)}</tr></table>")
    else:
        w('<p class="empty">No records.</p>')
    w("</div></div></section>")

    # Top hosts, per direction.
    w(f'<section id="hosts"><h2>Top {top} hosts</h2>')
    shown = [d for d in DIRECTIONS if sums.hosts[d]]
    if not shown:
        w('<p class="empty">No traffic.</p>')
    else:
        w('<p class="sub">' + ("Bytes of the hosts asked for, whichever end they are."
                               if opts.hosts else
                               "Incoming: bytes received, by destination. Outgoing: bytes sent, "
                               "by source.") + "</p>")
        w('<div class="cols">')
        for d in shown:
            rows = sums.hosts[d].top(top)
            total = sums.by_dir[d][2] or 1
            head = {"in": "Incoming: receivers", "out": "Outgoing: senders",
                    "other": "No direction: by destination"}[d]
            w(f"<div><h3>{head}</h3>")
            w(bar_chart([(addr(a), b, f"{addr(a)}: {exact(b)} bytes, {exact(pk)} packets",
                          COLORS[d]) for a, (pk, b) in rows], f"top hosts {d}", f"top-hosts {d}"))
            w(f'<table class="top-hosts" data-direction="{d}"><tr><th>#</th><th>Host</th>'
              '<th class="n">Bytes</th><th class="n">Packets</th><th class="n">Share</th></tr>')
            for i, (a, (pk, b)) in enumerate(rows, 1):
                w(f'<tr data-host="{addr(a)}"><td>{i}</td><td>{addr(a)}</td>'
                  f'<td class="n bytes" title="{esc(human_bytes(b))}">{exact(b)}</td>'
                  f'<td class="n packets">{exact(pk)}</td>'
                  f'<td class="n">{100 * b / total:.1f}%</td></tr>')
            w("</table></div>")
        w("</div>")
    w("</section>")

    # Top pairs.
    w(f'<section id="pairs"><h2>Top {top} address pairs</h2>')
    if sums.pairs:
        rows = [(split_pair(k), v) for k, v in sums.pairs.top(top)]
        w(bar_chart([(f"{addr(s)} → {addr(t)}", b,
                      f"{addr(s)} to {addr(t)} ({d}): {exact(b)} bytes, {exact(pk)} packets",
                      COLORS[d]) for (s, t, d), (pk, b) in rows], "top pairs", "top-pairs", wide=True))
        w('<table class="top-pairs"><tr><th>#</th><th>Source</th><th>Destination</th>'
          '<th>Direction</th><th class="n">Bytes</th><th class="n">Packets</th></tr>')
        for i, ((s, t, d), (pk, b)) in enumerate(rows, 1):
            w(f"<tr><td>{i}</td><td>{addr(s)}</td><td>{addr(t)}</td><td>{d}</td>"
              f'<td class="n" title="{esc(human_bytes(b))}">{exact(b)}</td>{num_cell(pk)}</tr>')
        w("</table>")
    else:
        w('<p class="empty">No traffic.</p>')
    w("</section>")

    # Protocols and ports.
    w('<section id="protocols"><h2>Protocols and ports</h2>')
    if sums.protos:
        if sums.plain_bytes:
            w(f'<p class="sub">From the records of verbose hooks; {esc(human_bytes(sums.plain_bytes))} '
              f'({exact(sums.plain_bytes)} bytes) of plain hooks carry no protocol.</p>')
        w('<div class="cols"><div><h3>Protocols</h3>')
        rows = sorted(sums.protos.items(), key=lambda kv: (-kv[1][2], kv[0]))
        w(bar_chart([(PROTO_NAMES.get(pr, f"protocol {pr}"), b,
                      f"{PROTO_NAMES.get(pr, pr)}: {exact(b)} bytes, {exact(pk)} packets", BAR)
                     for pr, (r, pk, b) in rows[:top]], "protocols", "protocols"))
        w('<table class="protocols"><tr><th>Protocol</th><th class="n">Bytes</th>'
          '<th class="n">Packets</th><th class="n">Records</th></tr>')
        for pr, (r, pk, b) in rows:
            w(f"<tr><td>{esc(PROTO_NAMES.get(pr, str(pr)))} ({pr})</td>{bytes_cell(b)}"
              f"{num_cell(pk)}{num_cell(r)}</tr>")
        w("</table></div><div><h3>Ports (TCP and UDP)</h3>")
        if sums.ports:
            rows = ranked(sums.ports, top)
            w(bar_chart([(f"{PROTO_NAMES[pr]} {port}", b,
                          f"{PROTO_NAMES[pr]} port {port}: {exact(b)} bytes, {exact(pk)} packets",
                          BAR) for (pr, port), (pk, b) in rows], "ports", "ports"))
            w('<p class="sub">A flow counts at the lower of its two ports, the one a '
              'service usually listens on.</p>')
        else:
            w('<p class="empty">No TCP or UDP records.</p>')
        if sums.icmp:
            names = " and ".join(PROTO_NAMES[pr] for pr in ICMP_PROTOS
                                 if any(k[0] == pr for k in sums.icmp))
            w(f'<h3>{names} types</h3><table class="icmp"><tr><th>Protocol</th><th>Type</th>'
              '<th>Code</th><th class="n">Bytes</th><th class="n">Packets</th></tr>')
            for (pr, ty, code), (pk, b) in ranked(sums.icmp, top):
                w(f"<tr><td>{PROTO_NAMES[pr]}</td><td>{ty}</td><td>{code}</td>"
                  f"{bytes_cell(b)}{num_cell(pk)}</tr>")
            w("</table>")
        w("</div></div>")
    elif not sums.records:
        w('<p class="empty">No records in the period.</p>')
    else:
        w('<p class="empty">No protocols or ports: the records come from plain hooks '
          '(tallixctl NODE verbose 1 records them).</p>')
    w("</section>")

    # Users.
    w('<section id="users"><h2>Users</h2>')
    nobody = sums.not_looked_up
    if sums.users:
        rows = [(user_name(u), u, pk, b) for u, (pk, b) in sums.users.top(top)]
        if nobody[1] or nobody[0]:
            rows.append((NOT_LOOKED_UP_LABEL, None, nobody[0], nobody[1]))
        w('<p class="sub">Owners of the local sockets of TCP and UDP flows (names as on '
          'the machine that made this report). uid 0 is root on hooks whose records show '
          'owners; "not looked up" is the traffic whose owner the node does not ask for: '
          'ICMP and other protocols, later fragments, hooks without saveuid.</p>')
        w(bar_chart([(name, b, f"{name}: {exact(b)} bytes, {exact(pk)} packets",
                      BAR if u is not None else COLORS["other"])
                     for name, u, pk, b in rows], "users", "users", wide=True))
        w('<table class="users"><tr><th>User</th><th class="n">Bytes</th><th class="n">Packets</th></tr>')
        for name, u, pk, b in rows:
            w(f"<tr><td>{esc(name)}</td>{bytes_cell(b)}{num_cell(pk)}</tr>")
        w("</table>")
    elif not sums.records:
        w('<p class="empty">No records in the period.</p>')
    else:
        w('<p class="empty">No users: no record carries an owner\'s uid; all '
          f'{esc(human_bytes(nobody[1]))} are {NOT_LOOKED_UP_LABEL} '
          '(tallixctl NODE saveuid 1, on a verbose hook, records them).</p>')
    w("</section>")

    # Refused traffic.
    w('<section id="refused"><h2>Refused traffic</h2>')
    if ledger.rows and opts.hosts:
        w('<p class="sub">The ledger counts per hook and period: --hosts does not narrow it.</p>')
    if not ledger.sources:
        w('<p class="empty">No billing ledger found, so refused traffic is unknown '
          '(tallix-billing keeps one beside the record files; -L names it).</p>')
    elif not refused_p:
        w(f'<p>No packet was refused for the threshold in {len(ledger.rows)} billed periods.</p>')
    else:
        per = {}
        for (period, node, hook, r, pk, b, rp, rb) in ledger.rows:
            s = per.setdefault((node, hook), [0, 0, 0, 0, 0, None])
            s[0] += 1
            s[1] += 1 if rp else 0
            s[2] += rp
            s[3] += rb
            s[4] += pk
            if rp:
                s[5] = period
        w('<p>Packets of new flows beyond a hook\'s record threshold: counted in the hook\'s '
          'totals but in no record, so not billed. Raise the threshold of these hooks.</p>')
        w(bar_chart([(f"{n}:{h}", s[3], f"{n}:{h}: {exact(s[2])} packets, {exact(s[3])} bytes refused",
                      "#c53030") for (n, h), s in sorted(per.items(), key=lambda kv: -kv[1][3])[:top]
                     if s[2]],
                    "refused", "refused", wide=True))
        w('<table class="refused"><tr><th>Node</th><th>Hook</th><th class="n">Periods</th>'
          '<th class="n">With refusals</th><th class="n">Refused packets</th>'
          '<th class="n">Refused bytes</th><th class="n">Share of packets</th><th>Last refusal</th></tr>')
        for (n, h), s in sorted(per.items(), key=lambda kv: -kv[1][3]):
            share = 100 * s[2] / (s[2] + s[4]) if s[2] + s[4] else 0
            w(f"<tr><td>{esc(n)}</td><td>{esc(h)}</td>{num_cell(s[0])}{num_cell(s[1])}"
              f"{num_cell(s[2])}{bytes_cell(s[3])}<td class=\"n\">{share:.2f}%</td>"
              f"<td>{esc(s[5] or '')}</td></tr>")
        w("</table>")
    w("</section>")

    # Sources.
    w("<footer><p><strong>Sources.</strong> ")
    listed = sources[:40]
    w(", ".join(f"<code>{esc(name)}</code>" + (f" ({exact(n)} records)" if n is not None else "")
                + (f" &ndash; {esc(note)}" if note else "") for name, n, note in listed))
    if len(sources) > len(listed):
        w(f" and {len(sources) - len(listed)} more")
    if ledger.sources:
        w("<br>Ledger: " + ", ".join(f"<code>{esc(n)}</code> ({exact(c)} lines)"
                                     for n, c in ledger.sources))
    w(f"</p><p>Made by <code>{esc(' '.join([PROG] + argv))}</code>. Units: KiB = 1024 bytes; "
      "rates in bits per second (1 Mbit/s = 10<sup>6</sup> bit/s) and packets per second. "
      "Hover over a figure for its exact value.</p></footer>")
    w("</body></html>\n")
    return "".join(p)
