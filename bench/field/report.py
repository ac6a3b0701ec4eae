#!/usr/bin/env python3
"""Prints the Markdown results table of run_field.sh from its work folder."""
import argparse
import json
import os
import statistics
import sys


def read_tsv(path):
    rows = []
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.rstrip("\n")
                if line:
                    rows.append(line.split("\t"))
    return rows


def read_meta(path):
    meta = {}
    with open(path) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            meta[k] = v
    return meta


def read_bench(path):
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return []
    with open(path) as f:
        return json.load(f).get("benchmarks", [])


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def fmt_rate(r):
    if r >= 1e6:
        return f"{r / 1e6:.2f} M"
    return f"{r / 1e3:.0f} k"


TOOLS = [
    ("floor", "floor loop (libpcap + open addressing)"),
    ("floor-mmap", "mmap floor (mapped file walked in place + open addressing)"),
    ("tallix", "tallix -j 1: ngd replay, tallixctl checkpoint + show"),
    ("tallix-j8", "tallix -j 8: ngd replay, tallixctl checkpoint + show"),
    ("tallix-before", "tallix before (another tree, one thread)"),
    ("pmacctd", "pmacctd -I (print plugin)"),
    ("softflowd", "softflowd -r (NetFlow v5 to loopback)"),
]
KEYS = [("hosts", "src, dst"), ("flows", "verbose 5-tuple")]
NOTES = {
    "floor": "keys exactly as tallix does",
    "floor-mmap": "keys exactly as tallix does",
    "tallix": "text and -w record file both checked",
    "tallix-j8": "text and -w record file both checked",
    "tallix-before": "text and -w record file both checked",
    "pmacctd": "filter `ip`; ICMP without type/code and fragments under the first fragment's ports: truth converted",
    "softflowd": "bytes are frame length - 14 (padding counted) and ICMP in NetFlow's port form: truth converted",
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", required=True)
    ap.add_argument("--meta", required=True)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--pmacct-wait", type=float, default=2.0)
    ap.add_argument("--out")
    ap.add_argument("--tools", default="")
    a = ap.parse_args()

    meta = read_meta(a.meta)
    frames = int(meta["frames"])
    times = read_tsv(os.path.join(a.work, "times.tsv"))
    checks = read_tsv(os.path.join(a.work, "checks.tsv"))

    def verdict(tool, key):
        names = [tool] + ([tool + "-w"] if tool.startswith("tallix") else [])
        rows = [r for r in checks if r[0] in names and r[1] == key]
        if not rows:
            return "not checked"
        bad = [r for r in rows if not r[3].startswith("equal")]
        return f"DIFFERENT in {len(bad)} of {len(rows)}" if bad else f"equal ({len(rows)}/{len(rows)})"

    med = {}
    for tool, _ in TOOLS:
        for key, _ in KEYS:
            secs = [float(r[3]) for r in times if r[0] == tool and r[1] == key]
            if secs:
                med[(tool, key)] = statistics.median(secs)

    out = []
    p = out.append
    p("### tallix against the field")
    p("")
    p(f"Machine: {len(os.sched_getaffinity(0))} cores usable of {os.cpu_count()} ({cpu_model()}). Capture: {frames:,} packets "
      f"({int(meta['ipv4_packets']):,} IPv4, {int(meta['other_frames']):,} IPv6/ARP), "
      f"{int(meta['flows']):,} flows, {int(meta['host_keys']):,} host keys, "
      f"{int(meta['flow_keys']):,} verbose keys, snap length {meta['snaplen']}. "
      f"Packets/s = packets in the file (IPv6 and ARP included) / wall time, median of {a.runs} alternating runs.")
    p("")
    p("| tool | key | packets/s | median s | vs floor | vs mmap floor | vs pmacctd | totals vs truth | notes |")
    p("|---|---|---:|---:|---:|---:|---:|---|---|")
    for key, kname in KEYS:
        for tool, tname in TOOLS:
            s = med.get((tool, key))
            if s is None:
                continue
            rate = frames / s
            floor = med.get(("floor", key))
            mfloor = med.get(("floor-mmap", key))
            pm = med.get(("pmacctd", key))
            vf = f"{floor / s:.2f}" if floor else "-"
            vm = f"{mfloor / s:.2f}" if mfloor else "-"
            vp = f"{pm / s:.2f}" if pm else "-"
            p(f"| {tname} | {kname} | {fmt_rate(rate)} | {s:.3f} | {vf} | {vm} | {vp} | {verdict(tool, key)} | {NOTES[tool]} |")
    p("")
    for tool, tname in TOOLS:
        if not tool.startswith("tallix"):
            continue
        parts = []
        for key, kname in KEYS:
            r = [float(x[3]) for x in times if x[0] == tool + "-replay" and x[1] == key]
            w = [float(x[3]) for x in times if x[0] == tool + "-show" and x[1] == key]
            if r and w:
                parts.append(f"{kname}: replay {statistics.median(r):.2f} s, checkpoint and show {statistics.median(w):.2f} s")
        if parts:
            p(f"{tool}'s time, median parts: " + "; ".join(parts) + ".")
            p("")
    p(f"pmacctd's time is its wall time less the fixed {a.pmacct_wait:g} s it waits at the end of a file; "
      "softflowd's and tallix's include the export or the show. "
      "tallix's time runs from the start of the replay to the end of `show`.")

    threads = [b for b in read_bench(os.path.join(a.work, "replay_threads.json"))
               if b.get("aggregate_name") == "median" or
               (b.get("run_type") == "iteration" and "aggregate_name" not in b)]
    if threads:
        p("")
        p("#### Scaling: the capture split by flow over threads accounting into one hook (in process)")
        p("")
        p("| threads | packets/s | speed-up |")
        p("|---:|---:|---:|")
        base = None
        seen = set()
        for b in threads:
            n = int(b["name"].split("threads:")[1].split("/")[0].split("_")[0])
            if n in seen:
                continue
            seen.add(n)
            ms = b["real_time"]
            rate = frames / (ms / 1000.0)
            base = base or rate
            p(f"| {n} | {fmt_rate(rate)} | {rate / base:.2f} |")
        p("")
        p("Every run's per-flow totals were checked against the truth.")

    core = [b for b in read_bench(os.path.join(a.work, "core.json")) if b.get("run_type", "iteration") == "iteration"]
    if core:
        size = {}
        skew = {}
        for b in core:
            name, _, arg = b["name"].partition("/flows:")
            n = int(arg.split("/")[0])
            (size if name == "BM_table_size" else skew)[n] = b
        p("")
        p("#### Accounting core: ns per packet of a known flow against table size and skew (in process)")
        p("")
        p("| flows | spread over buckets (outgoing, by destination) | skewed: one source to N hosts (incoming, one bucket) | chunk bytes per record |")
        p("|---:|---:|---:|---:|")
        for n in sorted(set(size) | set(skew)):
            sp = f"{size[n]['cpu_time']:.0f}" if n in size else "-"
            sk = f"{skew[n]['cpu_time']:.0f}" if n in skew else "-"
            cb = (size.get(n) or skew.get(n)).get("chunk_bytes_per_record", 0)
            p(f"| {n:,} | {sp} | {sk} | {cb:.1f} |")

    mem = dict(read_tsv(os.path.join(a.work, "memory.tsv")) or [])
    if mem:
        rec = int(mem["records"])
        delta = (int(mem["rss_after_kb"]) - int(mem["rss_before_kb"])) * 1024
        p("")
        p("#### Memory: ngd's resident set")
        p("")
        p("| records | resident before | resident after | per million records | bytes per record |")
        p("|---:|---:|---:|---:|---:|")
        p(f"| {rec:,} | {int(mem['rss_before_kb']) / 1024:.1f} MiB | {int(mem['rss_after_kb']) / 1024:.1f} MiB | "
          f"{delta / rec * 1e6 / 2**20:.1f} MiB | {delta / rec:.1f} |")

    text = "\n".join(out) + "\n"
    sys.stdout.write(text)
    if a.out:
        with open(a.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
