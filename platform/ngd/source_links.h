// source_links.h -- the kernel's link events (rtnetlink), so that interface
// nodes follow their interfaces by name: one that is deleted, renamed or
// moved away, and one of the same name that appears later. Kept apart from
// the kernel's headers, like source_capture.h.
#ifndef TALLIX_NGD_SOURCE_LINKS_H
#define TALLIX_NGD_SOURCE_LINKS_H

#include <cstddef>

constexpr size_t LINK_NAME_SIZE = 16;

struct link_event {
	int ifindex;                 // the link's index (0 when lost is set)
	char ifname[LINK_NAME_SIZE]; // its name now ("" when lost is set)
	bool deleted;                // it left this namespace (deleted, moved)
	bool lost;                   // events were lost: every node looks again
};

// Starts a thread that calls fn for each link event of the network
// namespace ngd runs in, one at a time. 0 or an errno.
int link_watch_start(void (*fn)(const link_event &ev));
// Stops and joins that thread; no call of fn runs after it returns.
void link_watch_stop();

#endif
