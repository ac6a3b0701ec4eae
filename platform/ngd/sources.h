// sources.h -- the node types that feed real traffic into the graph:
// Linux interfaces (AF_PACKET capture) and pcap file replay.
#ifndef TALLIX_NGD_SOURCES_H
#define TALLIX_NGD_SOURCES_H

struct sources_options {
	int capture_threads = 1;  // AF_PACKET fanout threads per interface
};

// Registers the source node types and the interface-node name resolver
// with the kernel. 0 or an errno.
int sources_start(const sources_options &opts);
// Stops every capture and replay thread; called before nodes are shut down.
void sources_stop();
// Interface nodes start no capture between hold and release (while the
// start-up settings are applied); release starts the capture held back.
void sources_hold_capture();
void sources_release_capture();

#endif
