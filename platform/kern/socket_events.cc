// socket_events.cc -- the kernel's socket events without a provider, for
// the host's benchmarks (pcb_events.h is the kernel's own).
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "kern.h"
#include "pcb_events.h"

namespace kern {

int pcb_events_attach(std::string *why)
{
	struct stat st;
	if (stat("/proc/thread-self/ns/net", &st) != 0) {
		int e = errno;
		*why = "no network namespace to read";
		return e;
	}
	std::string attached;
	return events::open(static_cast<uint32_t>(st.st_ino), 0, why, &attached);
}

void pcb_events_detach()
{
	events::close();
}

}  // namespace kern
