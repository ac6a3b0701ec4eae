"""The record formats, the names and units every part of tallix-report uses."""

import re
import socket
import struct
import sys
import time

PROG = "tallix-report"
RECORD = struct.Struct("=4s4sB3xHHiIqQ")  # flow_record, host byte order
assert RECORD.size == 40
RECORD6 = struct.Struct("=16s16sB3xHHiIqQ")  # flow6_record of a tallix6 node
assert RECORD6.size == 64
# A tallix6 record file begins with its header: magic, version, record
# size, family.
TALLIX6_MAGIC = b"\x89TALLIX6\r\n\x1a\n"
TALLIX6_HEADER = struct.Struct("=12sIII")
TALLIX6_VERSION, TALLIX6_FAMILY = 1, 6
RECORDS_PER_READ = 8192
ntohs = htons = socket.ntohs
LAST_TIME = 253402300800  # 10000-01-01: later times are not times
BILLING_NAME = re.compile(
    r"^(?P<node>[^.]+)\.(?P<hook>.+)\.(?P<day>\d{4}-\d{2}-\d{2})\.rec$")
PROTO_NAMES = {1: "ICMP", 2: "IGMP", 6: "TCP", 17: "UDP", 41: "IPv6-in-IPv4",
               47: "GRE", 50: "ESP", 51: "AH", 58: "ICMPv6", 89: "OSPF", 132: "SCTP"}
# The protocols whose records hold a type and a code where others hold the
# ports: ICMP of tallix nodes, ICMPv6 of tallix6 nodes.
ICMP_PROTOS = (1, 58)
DIRECTIONS = ("in", "out", "other")
DIRECTION_BYTE = (b"\0", b"\1", b"\2")
DIRECTION_TEXT = {"in": "incoming (_in hooks)", "out": "outgoing (_out hooks)",
                  "other": "hooks named neither _in nor _out"}


class UsageError(Exception):
    pass


class InputError(Exception):
    """A source that cannot be read at all: the page is not written."""


def warn(text):
    print(f"{PROG}: {text}", file=sys.stderr)


# -- units ------------------------------------------------------------------

def human_bytes(n):
    n = float(n)
    for unit in ("B", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if abs(n) < 1024 or unit == "PiB":
            return f"{n:.0f} B" if unit == "B" else f"{n:.1f} {unit}"
        n /= 1024
    return ""


def human_count(n):
    if n < 10000:
        return f"{n:,}"
    for unit, div in (("k", 1e3), ("M", 1e6), ("G", 1e9), ("T", 1e12)):
        if n < div * 1000 or unit == "T":
            return f"{n / div:.1f} {unit}"
    return ""


def human_bits(bps):
    for unit, div in (("bit/s", 1), ("kbit/s", 1e3), ("Mbit/s", 1e6), ("Gbit/s", 1e9),
                      ("Tbit/s", 1e12)):
        if bps < div * 1000 or unit == "Tbit/s":
            return f"{bps / div:.1f} {unit}" if div > 1 else f"{bps:.0f} {unit}"
    return ""


def human_pps(pps):
    if pps < 1000:
        return f"{pps:.1f} pps"
    if pps < 1e6:
        return f"{pps / 1e3:.1f} kpps"
    return f"{pps / 1e6:.2f} Mpps"


def exact(n):
    return f"{n:,}"


def local_text(t, seconds=False):
    return time.strftime("%Y-%m-%d %H:%M:%S" if seconds else "%Y-%m-%d %H:%M",
                         time.localtime(t))



NOT_LOOKED_UP_LABEL = "not looked up"
