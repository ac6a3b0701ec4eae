#!/usr/bin/env python3
# Counts the IPv4 packets that cross an interface, per flow and direction,
# as an independent reference for the accounting node. Usage:
#   flow_sniffer.py IFNAME SECONDS OUTFILE
# Writes OUTFILE.ready once listening; at the end OUTFILE holds lines
#   dir src sport dst dport proto packets bytes
# with dir "in" (received) or "out" (sent), bytes summed from the IP total
# length, ports 0 for protocols without them.
import socket
import struct
import sys
import time

ifname, seconds, outfile = sys.argv[1], float(sys.argv[2]), sys.argv[3]
# All protocols: sent frames reach only taps of every protocol.
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0003))
s.bind((ifname, 0))
s.settimeout(0.1)
open(outfile + ".ready", "w").close()
flows = {}
end = time.time() + seconds
while time.time() < end:
    try:
        data, addr = s.recvfrom(262144)
    except socket.timeout:
        continue
    if addr[1] != 0x0800 or len(data) < 20 or data[0] >> 4 != 4:
        continue
    ihl = (data[0] & 15) * 4
    total = struct.unpack("!H", data[2:4])[0]
    proto = data[9]
    src = socket.inet_ntoa(data[12:16])
    dst = socket.inet_ntoa(data[16:20])
    sport = dport = 0
    if proto in (6, 17) and len(data) >= ihl + 4:
        sport, dport = struct.unpack("!HH", data[ihl:ihl + 4])
    direction = "out" if addr[2] == socket.PACKET_OUTGOING else "in"
    key = (direction, src, sport, dst, dport, proto)
    p, b = flows.get(key, (0, 0))
    flows[key] = (p + 1, b + total)
with open(outfile + ".tmp", "w") as f:
    for key, (p, b) in sorted(flows.items()):
        f.write(" ".join(str(x) for x in key) + " %d %d\n" % (p, b))
import os
os.rename(outfile + ".tmp", outfile)
