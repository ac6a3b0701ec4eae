// source_iface.h -- node type "iface": copies of a Linux interface's
// traffic, captured with AF_PACKET (TPACKET_V3 rings, fanout over threads).
//
// The node for interface IFNAME is named "IFNAME" and is made on the first
// use of the path "IFNAME:" while the interface exists; node names hold no
// dots, so "eth0_100:" stands for "eth0.100" when no "eth0_100" exists.
// Its hooks:
//   in_ether  out_ether   the link-layer frame (Ethernet, data-link type 1)
//   in_ip     out_ip      the bare IPv4 packet (12); other frames skipped
//   in_gif    out_gif     byte 2, then the IPv4 packet (1000)
//   in_ip6    out_ip6     the bare IPv6 packet (12); other frames skipped
// in_ hooks carry what the host receives, out_ hooks what it sends. A frame
// whose VLAN tag the kernel took off goes to the Ethernet hooks with its tag
// put back, and to no IP hook. Frames are as the host stack has them: with
// segmentation or receive offloads on, one frame may stand for several on
// the wire.
// Capture starts with the first hook (or, while capture is held at start,
// once it is released) and stops when the node shuts down.
// The node follows its interface by name: when the interface goes away
// (deleted, renamed, moved to another namespace) capture stops and the
// node keeps its hooks; when an interface of that name appears, capture
// starts on it. A console line tells each, and ifstats says "gone" in
// between. Each capture
// thread counts per hook the packets it handed over and those the peer
// refused; a hook whose peer refuses every frame for a second gets a
// console line, at most one a minute.
#ifndef TALLIX_NGD_SOURCE_IFACE_H
#define TALLIX_NGD_SOURCE_IFACE_H

// Registers the type and the name resolver; threads is the default number
// of capture threads per interface. 0 or an errno.
int source_iface_start(int threads);
// Stops every capture thread of every interface node.
void source_iface_stop();
// Holds capture: hooks made from now on start no capture until
// source_iface_release, which starts it on every node that has hooks.
void source_iface_hold();
void source_iface_release();

#endif
