// source_parse.h -- the commands of the traffic-source node types by name,
// with the parse types of their arguments and replies (ng_sources.h).
#ifndef TALLIX_NGD_SOURCE_PARSE_H
#define TALLIX_NGD_SOURCE_PARSE_H

#include "ng_parse.h"

extern const ng_cmdlist ng_iface_cmdlist[];
extern const ng_cmdlist ng_pcap_cmdlist[];

#endif
