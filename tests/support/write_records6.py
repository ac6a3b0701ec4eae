#!/usr/bin/env python3
"""write_records6.py FILE SEED COUNT [VERSION]: a tallix6 record file of
COUNT flow6 records (repeatable by SEED), its header saying VERSION
(default 1). Prints each record as the loaders store it, one line:
SRC DST SPORT DPORT PROTO UID PACKETS BYTES TIME, tab-separated, addresses
in RFC 5952 form."""
import ipaddress, random, struct, sys

path, seed, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
version = int(sys.argv[4]) if len(sys.argv) > 4 else 1
rnd = random.Random(seed)
rec = struct.Struct("=16s16sB3x2s2siIqQ")  # flow6_record in host order
out = bytearray(struct.pack("=12sIII", b"\x89TALLIX6\r\n\x1a\n", version, rec.size, 6))
for _ in range(count):
    src = ipaddress.IPv6Address("2001:db8:%x::%x" % (rnd.randrange(3), rnd.randrange(1, 5)))
    dst = ipaddress.IPv6Address(rnd.choice(("2001:db8:ff::1", "fe80::1", "2001:db8::abcd")))
    proto, sport, dport = rnd.choice(((6, 443, 40000), (17, 53, 5353), (58, 128, 0)))
    uid, packets = rnd.choice((-1, 0, 1000)), rnd.choice((1, 9, 4294967295))
    nbytes, when = rnd.choice((48, 1500, 5000000000)), rnd.choice((0, 1766000000))
    out += rec.pack(src.packed, dst.packed, proto, sport.to_bytes(2, "big"),
                    dport.to_bytes(2, "big"), uid, packets, when, nbytes)
    print("\t".join(map(str, (src, dst, sport, dport, proto, uid, packets, nbytes, when))))
with open(path, "wb") as f:
    f.write(out)
