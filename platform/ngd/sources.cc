// sources.cc -- registers the traffic-source node types with the kernel and
// stops their threads at shutdown.
#include "sources.h"

#include "source_iface.h"
#include "source_pcap.h"

int sources_start(const sources_options &opts)
{
	int error = source_iface_start(opts.capture_threads);
	if (error != 0)
		return error;
	return source_pcap_start();
}

void sources_stop()
{
	source_iface_stop();
	source_pcap_stop();
}

void sources_hold_capture()
{
	source_iface_hold();
}

void sources_release_capture()
{
	source_iface_release();
}
