// compose_fixture.cc -- the probe node type and the modules of the
// composition node types for their tests.
#include "compose_fixture.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

namespace compose_test {

namespace {

// Hooks a probe node to a node under test and logs what comes back, so that a test can send frames
// and messages and check the outcome. SetUp loads the modules, registers the probe type, empties
// the shared log and notes the resource counts. make() then connects the two nodes and must run
// before msg(), which addresses node_. The probe's receive methods fill the log under its lock,
// and TearDown removes the probe and compares the counts.
int probe_constructor(node_p)
{
	return 0;
}

int probe_newhook(node_p, hook_p, const char *)
{
	return 0;
}

int probe_disconnect(hook_p)
{
	return 0;
}

int probe_shutdown(node_p node)
{
	ng_unref_node(node);
	return 0;
}

int probe_rcvdata(hook_p hook, item_p item)
{
	// The bytes are copied out before the item is freed, and outside the lock to keep it short.
	bytes b = kern::m_to_bytes(ngi_m(item));
	{
		std::lock_guard<std::mutex> g(probe().lock);
		probe().frames[ng_hook_name(hook)].push_back(std::move(b));
	}
	ng_free_item(item);
	return 0;
}

int probe_rcvmsg(node_p, item_p item, hook_p)
{
	const ng_mesg *m = ngi_msg(item);
	if (m != nullptr) {
		// One lock covers both pushes, so replies[i] and reply_cmds[i] belong to the same message.
		std::lock_guard<std::mutex> g(probe().lock);
		probe().replies.emplace_back(m->data, m->data + m->header.arglen);
		probe().reply_cmds.push_back(m->header.cmd);
	}
	ng_free_item(item);
	return 0;
}

ng_type probe_type = {
	.version = NG_ABI_VERSION,
	.name = "probe",
	.constructor = probe_constructor,
	.rcvmsg = probe_rcvmsg,
	.shutdown = probe_shutdown,
	.newhook = probe_newhook,
	.rcvdata = probe_rcvdata,
	.disconnect = probe_disconnect,
};

void load_module(const char *type, const char *path)
{
	if (kern::type_find(type) != nullptr)
		return;
	// RTLD_LOCAL keeps each module's symbols apart, and dlsym on this handle finds this module's
	// own declaration. The handle stays open because the registered type's code lives in the
	// library.
	void *so = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(so, nullptr) << dlerror();
	auto *decl = static_cast<const module_declaration *>(dlsym(so, MODULE_DECLARATION_SYMBOL));
	ASSERT_NE(decl, nullptr) << dlerror();
	module_t mod;
	ASSERT_EQ(kern::module_load(decl, &mod), 0) << type;
}

// Free callback for m_wrap: the wrapped bytes belong to a vector, so there is nothing to release.
void free_nothing(void *, void *) {}

}  // namespace

probe_log &probe()
{
	static probe_log log;
	return log;
}

bytes frame(const std::vector<tag> &tags, uint16_t ethertype, size_t payload_len)
{
	// Destination address first, then source, as on the wire.
	bytes f = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
	for (const tag &t : tags) {
		// Tag fields go out high byte first: a TCI of 100 becomes 0x00, 0x64.
		f.push_back(uint8_t(t.tpid >> 8));
		f.push_back(uint8_t(t.tpid));
		f.push_back(uint8_t(t.tci >> 8));
		f.push_back(uint8_t(t.tci));
	}
	f.push_back(uint8_t(ethertype >> 8));
	f.push_back(uint8_t(ethertype));
	for (size_t i = 0; i < payload_len; i++)
		f.push_back(uint8_t(i));
	return f;
}

void ComposeTest::SetUp()
{
	kern::init();
	kern::console_set_sink([](const std::string &) {});
	kern::console_take();
	kern::fail_clear();
	load_module("vlan", NG_VLAN_MODULE);
	load_module("tee", NG_TEE_MODULE);
	load_module("etf", NG_ETF_MODULE);
	if (kern::type_find("probe") == nullptr) {
		ASSERT_EQ(kern::type_register(&probe_type), 0);
	}
	{
		std::lock_guard<std::mutex> g(probe().lock);
		probe().frames.clear();
		probe().replies.clear();
		probe().reply_cmds.clear();
	}
	// The counts are taken before the probe is made, so TearDown must have removed it before it
	// compares.
	kern::quiesce();
	base_nodes_ = kern::node_inuse();
	base_items_ = kern::item_inuse();
	base_mbufs_ = kern::mbuf_inuse();
	base_netgraph_ = kern::malloc_inuse(M_NETGRAPH);
	base_msg_ = kern::malloc_inuse(M_NETGRAPH_MSG);
	ASSERT_EQ(kern::node_make("probe", &probe_), 0);
}

void ComposeTest::TearDown()
{
	kern::fail_clear();
	// This drops only the creation reference. The node's hooks to the probe go when the probe is
	// shut down below.
	if (node_ != nullptr)
		ng_unref_node(node_);
	if (probe_ != nullptr) {
		kern::node_shutdown(probe_);
		ng_unref_node(probe_);
	}
	kern::quiesce();
	// The node removed itself with its last hook; nothing is left behind.
	EXPECT_EQ(kern::node_inuse(), base_nodes_);
	EXPECT_EQ(kern::item_inuse(), base_items_);
	EXPECT_EQ(kern::mbuf_inuse(), base_mbufs_);
	EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH), base_netgraph_);
	EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH_MSG), base_msg_);
	kern::console_set_sink(nullptr);
}

node_p ComposeTest::make(const char *type, const std::vector<std::string> &hooks)
{
	// node_ holds a single node, so call this once per test: a second call would overwrite the
	// reference that TearDown drops.
	EXPECT_EQ(kern::node_make(type, &node_), 0);
	for (const std::string &h : hooks)
		EXPECT_EQ(kern::node_connect(probe_, h.c_str(), node_, h.c_str()), 0) << h;
	return node_;
}

int ComposeTest::send(const char *hook, const bytes &f, const std::vector<size_t> &splits)
{
	return kern::send_data(probe_, hook, kern::m_from_bytes(f.data(), f.size(), splits));
}

int ComposeTest::send_readonly(const char *hook, const bytes &f)
{
	// Static storage keeps the wrapped bytes in place after the return, and each thread has its
	// own copy. The next call on the same thread overwrites them.
	static thread_local bytes keep;
	keep = f;
	int r = kern::send_data(probe_, hook, kern::m_wrap(keep.data(), static_cast<int>(keep.size()), free_nothing, nullptr));
	EXPECT_EQ(keep, f) << "the read-only buffer was written";
	return r;
}

int ComposeTest::msg(uint32_t cookie, uint32_t cmd, const void *arg, size_t len)
{
	ng_mesg *m = static_cast<ng_mesg *>(malloc(sizeof(ng_mesg) + len, M_NETGRAPH_MSG, M_NOWAIT | M_ZERO));
	m->header.version = NG_VERSION;
	m->header.arglen = static_cast<uint32_t>(len);
	m->header.cmd = cmd;
	m->header.typecookie = cookie;
	if (len > 0)
		memcpy(m->data, arg, len);
	char path[32];
	// Addresses the node by its ID in hex, so it needs no name: ID 31 gives "[1f]:".
	snprintf(path, sizeof path, "[%x]:", ng_node_id(node_));
	return kern::send_msg(probe_, path, m);
}

std::vector<bytes> ComposeTest::take(const char *hook)
{
	std::lock_guard<std::mutex> g(probe().lock);
	std::vector<bytes> out;
	// The swap empties the log for this hook, so the next take starts afresh. A hook that saw no
	// frames gives an empty vector.
	out.swap(probe().frames[hook]);
	return out;
}

std::string ComposeTest::console()
{
	std::string all;
	for (const std::string &l : kern::console_take())
		all += l;
	return all;
}

}  // namespace compose_test
