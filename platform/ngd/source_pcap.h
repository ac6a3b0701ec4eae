// source_pcap.h -- node type "pcap": replays a pcap or pcapng file into its
// hook "out", as fast as it can or at the recorded pace.
//
// Ethernet captures give Ethernet frames, raw-IP captures bare IP packets;
// files of any other link type are refused. Configured and started by
// control messages (ng_sources.h); progress and totals go to the console.
#ifndef TALLIX_NGD_SOURCE_PCAP_H
#define TALLIX_NGD_SOURCE_PCAP_H

int source_pcap_start();
// Stops every replay thread.
void source_pcap_stop();

#endif
