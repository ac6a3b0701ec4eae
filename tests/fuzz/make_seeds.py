#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/<target>/.

The layouts are those the targets read; regression inputs that a fuzzer
found are kept beside these seeds, under their own names.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
out_root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def ip(src=(10, 0, 0, 1), dst=(192, 168, 1, 10), proto=17, payload=b"", ihl=5,
       ver=4, frag=0, total=None):
    hl = ihl * 4
    hdr = bytearray(max(hl, 20))
    hdr[0] = (ver << 4) | (ihl & 15)
    struct.pack_into("!H", hdr, 2, total if total is not None else len(hdr) + len(payload))
    struct.pack_into("!H", hdr, 6, frag)
    hdr[8] = 64
    hdr[9] = proto
    hdr[12:16] = bytes(src)
    hdr[16:20] = bytes(dst)
    return bytes(hdr) + payload


def udp(sp, dp, n=4):
    return struct.pack("!HHHH", sp, dp, 8 + n, 0) + b"\xab" * n


def tcp(sp, dp):
    return struct.pack("!HH", sp, dp) + bytes(8) + b"\x50" + bytes(7)


def icmp(t, c):
    return bytes([t, c]) + bytes(6)


def ether(p, et=0x0800):
    return b"\x02" * 6 + b"\x12" * 6 + struct.pack("!H", et) + p


def gif(p, af=2):
    return bytes([af]) + p


def pkt(frame, splits=()):
    return u16(len(frame)) + bytes([len(splits)]) + b"".join(u16(s) for s in splits) + frame


def write(target, name, data):
    d = os.path.join(out_root, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# rcvdata_fuzz: dlt selector, flags byte, threshold, pull-up and chunk
# failures, then packets.
VERB, SAVEUID, DBG, IN, NOTABLE = 2, 4, 0x10, 0x20, 0x40
udp_flows = b"".join(pkt(ether(ip(src=(10, 0, 0, i), payload=udp(1000 + i, 53))), (5, 20))
                     for i in range(6))
write("rcvdata_fuzz", "ether_verbose_udp", bytes([0, VERB | IN, 255, 0, 0]) + udp_flows)
write("rcvdata_fuzz", "raw_threshold",
      bytes([1, 0, 2, 0, 0]) + b"".join(pkt(ip(src=(10, 1, 0, i % 4))) for i in range(10)))
write("rcvdata_fuzz", "gif_tcp_pullup_fails",
      bytes([2, VERB | SAVEUID | DBG, 255, 1, 0]) +
      pkt(gif(ip(proto=6, payload=tcp(80, 4000))), (3,)) + pkt(gif(ip(proto=6, payload=tcp(80, 4000)))))
write("rcvdata_fuzz", "ether_not_ipv4",
      bytes([0, DBG, 255, 0, 0]) + pkt(ether(ip(), 0x86DD)) + pkt(ether(ip(), 0x8100)) +
      pkt(ether(b"")[:13]) + pkt(ether(b"")) + pkt(ether(ip(ver=6))) + pkt(ether(ip(ihl=4))))
write("rcvdata_fuzz", "raw_options_icmp_fragments",
      bytes([1, VERB, 255, 0, 0]) + pkt(ip(proto=6, ihl=6, payload=tcp(1, 2)), (21, 24)) +
      pkt(ip(proto=1, payload=icmp(8, 0))) + pkt(ip(proto=6, frag=0x0010)) +
      pkt(ip(proto=6, payload=tcp(1, 2)[:10])) + pkt(ip(proto=47, payload=b"xx")) +
      pkt(ip(proto=17, frag=0x2000, payload=udp(7, 9))) + pkt(ip(total=65535)))
write("rcvdata_fuzz", "no_active_table",
      bytes([1, NOTABLE | DBG, 255, 0, 0]) + pkt(ip()) + pkt(ip(ver=6)) + pkt(ip()[:19]))
write("rcvdata_fuzz", "chunk_fails",
      bytes([1, VERB, 255, 0, 2]) + b"".join(pkt(ip(src=(10, 2, 0, i))) for i in range(5)))
write("rcvdata_fuzz", "unknown_dlt", bytes([3]) + u32(1001) + bytes([0, 255, 0, 0]) + pkt(ip()))
write("rcvdata_fuzz", "gif_bad_af", bytes([2, 0, 255, 0, 0]) + pkt(gif(ip(), 24)) + pkt(b""))

# rcvmsg_fuzz: three failure counts, then operations. A message is op, the
# cookie selector, the command, the arglen selector, the argument form
# (hook index, or raw when 0x80 is set) and a value.
def msg(cmd, hook=0, value=0, sender=0, arglen=None):
    if arglen is None:
        arglen = 36 if 7 <= cmd <= 11 else 32
    return bytes([sender, 0, cmd, arglen, hook]) + u32(value)


def packet(which, src, dst=1, size=0):
    return bytes([7, which, size, src, dst])


traffic = b"".join(packet(i % 2, i % 5) for i in range(12))
write("rcvmsg_fuzz", "cycle",
      bytes([0, 0, 0]) + msg(8, 0, 12) + msg(8, 1, 12) + traffic + msg(4, 0) + msg(4, 0) +
      msg(3, 0) + msg(2, 0) + msg(5, 0) + msg(5, 1) + msg(5, 0) + msg(5, 0) + msg(6, 0) + msg(4, 0) +
      msg(1, 1, sender=1) + msg(12, arglen=0))
write("rcvmsg_fuzz", "settings",
      bytes([0, 0, 0]) + msg(7, 0, 3) + msg(9, 0, 1) + msg(10, 0, 6) + msg(11, 0, 1) + msg(1, 0) +
      msg(8, 1, 999) + traffic + msg(7, 2, 0) + msg(9, 0, 0))
write("rcvmsg_fuzz", "refusals",
      bytes([0, 0, 0]) + bytes([0, 230]) + u32(1) + bytes([1, 32, 0]) + u32(0) +
      bytes([0, 0, 13, 32, 0]) + u32(0) + msg(1, 0, arglen=0) + msg(1, 3) + msg(7, 0, arglen=32) +
      bytes([0, 0, 1, 5, 0x80]) + b"a_inX" + msg(1, 0, sender=2) + msg(12, sender=2))
write("rcvmsg_fuzz", "no_memory",
      bytes([2, 1, 1]) + traffic + msg(1, 0) + msg(4, 0) + msg(4, 1) + msg(5, 0) + msg(6, 0) +
      msg(4, 0) + msg(12))

# control_frame_fuzz: the hello selector, then frames: a send (kind below
# 224: path, cookie, cmd, arglen, form, [value], token, lie) or raw bytes.
def send(path=0, cookie=0, cmd=1, arglen=32, form=0, value=0, token=1, lie=0):
    b = bytes([path, cookie, cmd, arglen, form])
    if not form & 0x80 and arglen % 2048 >= 36:
        b += u32(value)
    return bytes([0]) + b + u32(token) + bytes([lie])


GEN = 200
write("control_frame_fuzz", "tallix_session",
      bytes([1]) + send(cmd=12, arglen=0) + send(cmd=1) + send(cmd=8, arglen=36, value=12) +
      send(path=1, cmd=4) + send(cmd=5) + send(cmd=5) + send(path=3, cmd=1) + send(path=4, cmd=1))
write("control_frame_fuzz", "generic",
      bytes([0]) + send(cookie=GEN, cmd=6, arglen=0) + send(cookie=GEN, cmd=7, arglen=0) +
      send(cookie=GEN, cmd=8, arglen=0) + send(cookie=GEN, cmd=12, arglen=0) +
      send(cookie=GEN, cmd=2, arglen=96, form=2) + send(cookie=GEN, cmd=5, arglen=32, form=0) +
      send(path=2, cookie=GEN, cmd=6, arglen=0) + send(cookie=GEN, cmd=1, arglen=0))
write("control_frame_fuzz", "lies",
      bytes([0]) + send(lie=248) + bytes([0]) + send(lie=247)[1:-1] + bytes([247, 9]) +
      bytes([230]) + u16(3) + b"abc" + bytes([230]) + u16(16) + u32(1) + bytes(12) +
      bytes([230]) + u16(20) + u32(3) + bytes(8) + u16(600) + bytes(2))
write("control_frame_fuzz", "bad_hello", bytes([225, 10]) + b"0123456789")
write("control_frame_fuzz", "data_hello", bytes([205]) + u32(1) + u32(2) + u32(3))

# record_file_fuzz: mode (1: numeric, 2-3: flags text form, 0x80: chunk
# image through -w), flags, then the file.
rec = struct.Struct("=4s4sB3x2s2siIqQ")


def record(i):
    return rec.pack(bytes([10, 0, 0, i]), bytes([192, 168, 1, 10]), 17, u16(53)[::-1],
                    u16(1000 + i)[::-1], -1, 3 + i, 1766000000 + i, 1500 * i)


recs = b"".join(record(i) for i in range(3))
write("record_file_fuzz", "plain", bytes([0, 0]) + recs)
write("record_file_fuzz", "verbose_torn", bytes([2, 2]) + recs + b"0123456789")
write("record_file_fuzz", "all_columns_numeric", bytes([5, 14]) + recs)
write("record_file_fuzz", "fifty_one", bytes([4, 8]) + b"".join(record(i % 256) for i in range(51)))
write("record_file_fuzz", "empty", bytes([0, 0]))
write("record_file_fuzz", "chunk_write", bytes([0x80, 6]) + recs + bytes(2000 - len(recs)) + bytes([3]))

# tallix6_fuzz: dlt selector, flags byte, threshold, pull-up and chunk
# failures, then operations: 0 and a packet, or 1 and a message (cookie
# selector, command, form byte, value).
def ip6(nh, payload=b"", src=1, dst=2, plen=None):
    hdr = bytearray(40)
    hdr[0] = 0x60
    struct.pack_into("!HBB", hdr, 4, len(payload) if plen is None else plen, nh, 64)
    hdr[8:24] = bytes([0x20, 0x01, 0x0d, 0xb8]) + bytes(11) + bytes([src])
    hdr[24:40] = bytes([0x20, 0x01, 0x0d, 0xb8, 0, 1]) + bytes(9) + bytes([dst])
    return bytes(hdr) + payload


def ext6(nh, n=8):
    return bytes([nh, n // 8 - 1, 1, n - 4]) + bytes(n - 4)


def frag6(nh, off, more):
    return bytes([nh, 0]) + struct.pack("!HI", off << 3 | more, 0x1234)


def jumbo6(nh, n):
    return bytes([nh, 0, 0xC2, 4]) + struct.pack("!I", n)


def op_pkt(frame, splits=()):
    return bytes([0]) + pkt(frame, splits)


def op_msg(cmd, value=0, form=2, cookie=0):
    return bytes([1, cookie, cmd, form]) + u32(value)


walks = (op_pkt(ip6(0, ext6(6) + tcp(1, 2)), (41, 45)) +
         op_pkt(ip6(43, ext6(17, 24) + udp(3, 4))) +
         op_pkt(ip6(60, ext6(43) + ext6(60) + ext6(17, 16) + udp(5, 6)), (50, 60)) +
         op_pkt(ip6(51, bytes([6, 2]) + bytes(14) + tcp(7, 8))) +
         op_pkt(ip6(44, frag6(17, 0, 1) + udp(9, 10))) +
         op_pkt(ip6(44, frag6(17, 185, 0) + bytes(40))) +
         op_pkt(ip6(58, icmp(128, 0))) + op_pkt(ip6(50, bytes(24))) + op_pkt(ip6(59)) +
         op_pkt(ip6(0, jumbo6(17, 70008) + udp(1, 1), plen=0)) +
         op_pkt(ip6(6, tcp(1, 2) + bytes(1000))[:60]))
write("tallix6_fuzz", "raw_verbose_walks", bytes([1, VERB | IN, 255, 0, 0]) + walks)
write("tallix6_fuzz", "ether_plain_walks", bytes([0, 0, 255, 0, 0]) +
      b"".join(op_pkt(ether(ip6(17, udp(i, 53), src=i), 0x86DD)) for i in range(6)) +
      op_pkt(ether(ip6(0, jumbo6(6, 100000) + tcp(1, 2), plen=0), 0x86DD)) +
      op_pkt(ether(ip(), 0x0800)))
write("tallix6_fuzz", "malformed_chains", bytes([1, VERB | SAVEUID | DBG, 255, 0, 0]) +
      op_pkt(ip6(0, ext6(6) + tcp(1, 2))[:44]) + op_pkt(ip6(43, bytes([17, 7]) + bytes(14))) +
      op_pkt(ip6(60, ext6(17, 16) + udp(1, 2), plen=8)) + op_pkt(ip6(6, tcp(1, 2))[:50]) +
      op_pkt(ip6(60, ext6(0) + ext6(17) + udp(1, 2))) +
      op_pkt(ip6(43, ext6(43) + ext6(17) + udp(1, 2))) +
      op_pkt(ip6(60, ext6(60) + ext6(60) + ext6(17) + udp(1, 2))) +
      op_pkt(ip6(0, ext6(17) + udp(1, 2), plen=0)) + op_pkt(ip6(17, udp(1, 2))[:39]) +
      op_pkt(ip(proto=17, payload=udp(1, 2))))
write("tallix6_fuzz", "gif_pullups_fail", bytes([2, VERB, 255, 1, 0]) +
      op_pkt(gif(ip6(6, tcp(1, 2)), 28), (3,)) + op_pkt(gif(ip6(6, tcp(1, 2)), 28), (50,)) +
      op_pkt(gif(ip6(6, tcp(1, 2)), 2)))
cycle = b"".join(op_pkt(ip6(17, udp(1, 2), src=i % 3)) for i in range(8))
write("tallix6_fuzz", "control_cycle", bytes([1, VERB, 2, 0, 0]) + cycle +
      op_msg(1, form=1) + op_msg(4, form=1) + op_msg(4, form=1) + op_msg(3, form=1) +
      op_msg(5, form=1) + op_msg(5, form=1) + op_msg(6, form=1) + cycle + op_msg(7, 100) +
      op_msg(11, VERB) + cycle + op_msg(8, 1) + op_msg(12, form=0) + op_msg(2, form=1))
write("tallix6_fuzz", "control_refusals", bytes([1, 0, 255, 0, 0]) + cycle +
      op_msg(1, cookie=0xC0, form=1) + op_msg(13, form=1) + op_msg(1, form=9) +
      op_msg(7, form=1) + bytes([1, 0, 5, 16 | 4, 6]) + b"x_in\0X" +
      bytes([1, 0, 4, 64 | 1]) + u32(0) + bytes([1, 0, 5, 64 | 32 | 1]) + u32(0) + cycle)
