// ctl_bench.cc -- control messages through a real ngd: a query answered
// with a reply, a show's step (the exchange tallixctl repeats for every
// chunk of a show) made in each of the library's ways, and a refused
// send, which has no reply. One ngd, started here, with the
// accounting node module.
#include <benchmark/benchmark.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <vector>

#include "netgraph.h"
#include "ng_generic.h"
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

// One step of a show's walk: a SHOW and its 2032-byte chunk image (of a
// hook with nothing checkpointed, so that the node's own work stays out
// of it), by the three ways a client can make the exchange: a send, a
// wait for the reply and a receive (the classic loop, "split"); one call
// ("joined"); and its two halves with the caller's work between them
// ("halves", the work here being none).
void BM_ShowStep(benchmark::State &state)
{
	host &h = the_host();
	static bool hooked = false;
	if (!hooked) {
		ngm_connect c = {};
		std::strcpy(c.path, "acct:");
		std::strcpy(c.ourhook, "walk");
		std::strcpy(c.peerhook, "walk_in");
		if (NgSendMsg(h.cs, ".", NGM_GENERIC_COOKIE, NGM_CONNECT, &c, sizeof c) < 0) {
			state.SkipWithError("connect failed");
			return;
		}
		hooked = true;
	}
	hook_arg arg = {};
	std::strcpy(arg.hook_name, "walk_in");
	union {
		ng_mesg m;
		char buf[sizeof(ng_mesg) + sizeof(flow_chunk)];
	} rep;
	const int how = int(state.range(0));
	for (auto _ : state) {
		int token = -1, stage, n = -1;
		if (how == 0) {
			token = NgSendMsg(h.cs, "acct:", NGM_TALLIX_COOKIE, NGM_TALLIX_SHOW, &arg, HOOK_ARG_NAME_LEN);
			fd_set set;
			FD_ZERO(&set);
			FD_SET(h.cs, &set);
			struct timeval tv = {1, 0};
			if (token >= 0 && select(h.cs + 1, &set, nullptr, nullptr, &tv) == 1)
				n = NgRecvMsg(h.cs, &rep.m, sizeof rep, nullptr);
		} else if (how == 1) {
			n = NgSendRecvMsg(h.cs, "acct:", NGM_TALLIX_COOKIE, NGM_TALLIX_SHOW, &arg, HOOK_ARG_NAME_LEN,
			    1000, &token, &rep.m, sizeof rep, nullptr, &stage);
		} else {
			token = NgSendMsgStart(h.cs, "acct:", NGM_TALLIX_COOKIE, NGM_TALLIX_SHOW, &arg, HOOK_ARG_NAME_LEN);
			if (token >= 0)
				n = NgSendRecvMsgFinish(h.cs, token, 1000, &rep.m, sizeof rep, nullptr, &stage);
		}
		if (n != int(sizeof rep) || rep.m.header.token != static_cast<uint32_t>(token)) {
			state.SkipWithError("exchange failed");
			break;
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShowStep)->ArgName("split0_joined1_halves2")->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

// A generic message, which the framework answers itself, without the
// node's handler.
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

// Packets from one client's data socket, out of its socket node's hook, to
// another client's socket node and out of its data socket: a packet sent,
// then received, in batches of `batch` (within what the sockets hold).
void BM_DataThroughSocketNodes(benchmark::State &state)
{
	host &h = the_host();
	static int from_ds = -1, to_ds = -1;
	if (from_ds < 0) {
		int cs1, cs2;
		if (NgMkSockNode("bench_from", &cs1, &from_ds) != 0 || NgMkSockNode("bench_to", &cs2, &to_ds) != 0) {
			state.SkipWithError("no data sockets");
			return;
		}
		ngm_connect c = {};
		std::strcpy(c.path, "bench_to:");
		std::strcpy(c.ourhook, "out");
		std::strcpy(c.peerhook, "in");
		if (NgSendMsg(h.cs, "bench_from:", NGM_GENERIC_COOKIE, NGM_CONNECT, &c, sizeof c) < 0) {
			state.SkipWithError("connect failed");
			return;
		}
	}
	const int batch = int(state.range(0));
	const size_t len = size_t(state.range(1));
	std::vector<uint8_t> pkt(len, 0x5a), got(len + 64);
	for (auto _ : state) {
		for (int i = 0; i < batch; i++)
			if (NgSendData(from_ds, "out", pkt.data(), pkt.size()) != 0) {
				state.SkipWithError("send failed");
				return;
			}
		for (int i = 0; i < batch; i++)
			if (NgRecvData(to_ds, got.data(), got.size(), nullptr) != int(len)) {
				state.SkipWithError("a packet was lost");
				return;
			}
	}
	state.SetItemsProcessed(state.iterations() * batch);
	state.SetBytesProcessed(state.iterations() * batch * int64_t(len));
}
BENCHMARK(BM_DataThroughSocketNodes)->ArgNames({"batch", "bytes"})->Args({1, 64})->Args({32, 64})->Args({32, 1500})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
