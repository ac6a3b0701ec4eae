// ctl_bench.cc -- control messages through a real ngd: a query answered
// with a reply (the exchange tallixctl repeats for every chunk of a show),
// and a refused send, which has no reply. One ngd, started here, with the
// accounting node module.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "netgraph.h"
#include "ng_tallix.h"
#include "support/ngd.h"

namespace {

struct host {
	support::ngd_process ngd;
	int cs = -1;

	host()
	{
		ngd.start(MODULE_DIR, {"-e", "mknode tallix acct"});
		setenv("NGD_SOCKET", ngd.sock.c_str(), 1);
		if (NgMkSockNode("bench", &cs, nullptr) != 0)
			cs = -1;
	}
	~host()
	{
		if (cs >= 0)
			close(cs);
	}
};

host &the_host()
{
	static host h;
	return h;
}

void BM_QueryWithReply(benchmark::State &state)
{
	host &h = the_host();
	hook_arg arg = {};
	std::strcpy(arg.hook_name, "x_in");
	union {
		ng_mesg m;
		char buf[sizeof(ng_mesg) + sizeof(version_info)];
	} rep;
	for (auto _ : state) {
		int token = NgSendMsg(h.cs, "acct:", NGM_TALLIX_COOKIE, NGM_TALLIX_VERSION, &arg, HOOK_ARG_NAME_LEN);
		if (token < 0 || NgRecvMsg(h.cs, &rep.m, sizeof rep, nullptr) < 0 ||
		    rep.m.header.token != static_cast<uint32_t>(token)) {
			state.SkipWithError("exchange failed");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueryWithReply)->UseRealTime();

void BM_RefusedSend(benchmark::State &state)
{
	host &h = the_host();
	hook_arg arg = {};
	std::strcpy(arg.hook_name, "nosuch_in");
	for (auto _ : state) {
		if (NgSendMsg(h.cs, "acct:", NGM_TALLIX_COOKIE, NGM_TALLIX_HINFO, &arg, HOOK_ARG_NAME_LEN) != -1 ||
		    errno != ENOENT) {
			state.SkipWithError("the node did not refuse");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefusedSend)->UseRealTime();

// A generic message the host answers itself, without the node's handler.
void BM_HostAnsweredQuery(benchmark::State &state)
{
	host &h = the_host();
	union {
		ng_mesg m;
		char buf[sizeof(ng_mesg) + 128];
	} rep;
	for (auto _ : state) {
		if (NgSendMsg(h.cs, ".", 0x6e67656e, 6, nullptr, 0) < 0 ||
		    NgRecvMsg(h.cs, &rep.m, sizeof rep, nullptr) < 0) {
			state.SkipWithError("exchange failed");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostAnsweredQuery)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
