// test_node.cc -- the "ktest" node type and the kernel tests' fixture.
#include "test_node.h"

#include <cstring>
#include <mutex>

namespace ktest {

namespace {

// Records in a tnode what the framework does to a test node, answers messages and data with simple
// defaults that a test can override, and checks after a test that the resource counts are back
// where they began. The constructor puts the tnode both in the node's private pointer and in the
// states map, which is keyed by node ID and guarded by this mutex. The methods reach it through
// state(). Shutdown clears the private pointer but leaves the map entry, so state_by_id() still
// finds the record afterwards.
std::mutex states_mtx;
std::map<ng_ID_t, std::unique_ptr<tnode>> states;

int t_constructor(node_p node)
{
	auto t = std::make_unique<tnode>();
	t->node = node;
	t->id = ng_node_id(node);
	ng_node_set_private(node, t.get());
	std::lock_guard<std::mutex> g(states_mtx);
	// The raw pointer given to the node above stays good, because the move hands the map the same
	// heap object.
	states[t->id] = std::move(t);
	return 0;
}

int t_newhook(node_p node, hook_p hook, const char *name)
{
	if (std::strncmp(name, "fail", 4) == 0)
		return EPERM;
	// A hook name that comes back reuses its record, so the counts add up over reconnects.
	// std::map does not move its elements, so &r can serve as the hook's private pointer.
	hook_rec &r = state(node)->hooks[name];
	r.created++;
	r.gone = false;
	ng_hook_set_private(hook, &r);
	return 0;
}

int t_disconnect(hook_p hook)
{
	node_p node = ng_hook_node(hook);
	tnode *t = state(node);
	hook_rec &r = t->hooks[ng_hook_name(hook)];
	r.disconnects++;
	r.numhooks_at_disconnect = ng_node_numhooks(node);
	r.node_valid_at_disconnect = ng_node_is_valid(node);
	r.gone.store(true);
	// From here t_rcvdata sees a null record and counts a packet on this hook as late.
	ng_hook_set_private(hook, nullptr);
	if (t->shutdowns == 0)
		t->disconnects_before_shutdown++;
	// The validity check keeps a node that is already going down from asking for its own removal
	// again.
	if (t->rmself_on_last && ng_node_numhooks(node) == 0 && ng_node_is_valid(node))
		ng_rmnode_self(node);
	return 0;
}

int t_shutdown(node_p node)
{
	tnode *t = state(node);
	t->shutdowns++;
	t->hooks_at_shutdown = ng_node_numhooks(node);
	ng_node_set_private(node, nullptr);
	ng_unref_node(node);
	return 0;
}

int t_rcvmsg(node_p node, item_p item, hook_p)
{
	tnode *t = state(node);
	t->msgs++;
	// An override takes over the item as well as the result: nothing here frees it afterwards.
	if (t->on_msg)
		return t->on_msg(node, item);
	ng_mesg *msg = ngi_msg(item);
	if (msg->header.flags & NGF_RESP) {
		t->replies.emplace_back(msg->data, msg->data + msg->header.arglen);
		// The return address names the replier. Its in_handler flag tells whether this reply
		// arrived while the replier was still inside its echo handler.
		tnode *from = state_by_id(ngi_retaddr(item));
		t->replier_was_in_handler.push_back(from != nullptr && from->in_handler);
		ng_free_item(item);
		return 0;
	}
	if (msg->header.cmd != CMD_ECHO) {
		ng_free_item(item);
		return 0;
	}
	t->in_handler = true;
	ng_mesg *rep = make_msg(CMD_ECHO, msg->data, msg->header.arglen, msg->header.typecookie, NGF_RESP);
	ngi_set_msg(item, rep);
	// The request can go only now, since make_msg copied its argument into the reply.
	free(msg, M_NETGRAPH_MSG);
	int r = rep == nullptr ? (ng_free_item(item), ENOMEM) : ng_address_ID(node, item, ngi_retaddr(item), 0);
	// NG_QUEUE asks for queued delivery instead of a direct call. The flag is cleared after the
	// send, so a reply delivered within it would show up in replier_was_in_handler.
	if (r == 0)
		r = ng_snd_item(item, NG_QUEUE);
	t->in_handler = false;
	return r;
}

int t_rcvdata(hook_p hook, item_p item)
{
	tnode *t = state(ng_hook_node(hook));
	auto *r = static_cast<hook_rec *>(ng_hook_private(hook));
	if (r == nullptr || r->gone.load())
		t->after_disconnect.fetch_add(1);
	if (t->on_data)
		return t->on_data(hook, item);
	t->packets.fetch_add(1);
	ng_free_item(item);
	return 0;
}

int t_rcvchain(hook_p hook, item_p item, int *refused)
{
	tnode *t = state(ng_hook_node(hook));
	t->chain_calls.fetch_add(1);
	if (t->on_chain)
		return t->on_chain(hook, item, refused);
	int last = 0;
	*refused = 0;
	for (struct mbuf *m = ngi_m(item), *next; m != nullptr; m = next) {
		next = m->m_nextpkt;
		const uint8_t first = m->m_len > 0 ? uint8_t(m->m_data[0]) : 0;
		{
			std::lock_guard<std::mutex> g(t->seen_mtx);
			t->seen.push_back(first);
		}
		t->packets.fetch_add(1);
		// First bytes 0, 5, 0, 7 give *refused = 2 and a result of 7, the last refusal. An empty
		// first buffer counts as 0, so it is accepted.
		if (first != 0) {
			++*refused;
			last = first;
		}
	}
	ng_free_item(item);
	return last;
}

int t_bare_constructor(node_p)
{
	return 0;
}

int t_mod_event(module_t, int event, void *)
{
	// The framework has registered the type before it calls us.
	if (event == MOD_LOAD && kern::type_find("ktest") == nullptr)
		return ENOENT;
	return 0;
}

moduledata_t module_data = {"ktest_mod", ng_mod_event, &type};
const mod_dependency module_deps[] = {{"netgraph", {NG_ABI_VERSION, NG_ABI_VERSION, NG_ABI_VERSION}}, {nullptr, {0, 0, 0}}};

}  // namespace

// The initialisers go by position, so each nullptr holds the place of a method the type does
// without.
ng_type type = {NG_ABI_VERSION, "ktest", t_mod_event, t_constructor, t_rcvmsg, nullptr,
    t_shutdown, t_newhook, nullptr, nullptr, t_rcvdata, t_disconnect, nullptr};
ng_type bare_type = {NG_ABI_VERSION, "kbare", nullptr, t_bare_constructor};
ng_type chain_type = {NG_ABI_VERSION, "kchain", nullptr, t_constructor, t_rcvmsg, nullptr,
    t_shutdown, t_newhook, nullptr, nullptr, t_rcvdata, t_disconnect, nullptr, t_rcvchain};
module_declaration module_decl = {"ktest_mod", &module_data, module_register_init,
    SI_SUB_PSEUDO, SI_ORDER_MIDDLE, module_deps};

tnode *state(node_p node)
{
	return static_cast<tnode *>(ng_node_private(node));
}

tnode *state_by_id(ng_ID_t id)
{
	std::lock_guard<std::mutex> g(states_mtx);
	auto it = states.find(id);
	return it == states.end() ? nullptr : it->second.get();
}

// Returns null when the allocation fails, which M_NOWAIT allows. With len 0 the argument is not
// touched and may be null.
ng_mesg *make_msg(uint32_t cmd, const void *arg, size_t len, uint32_t cookie, uint32_t flags)
{
	auto *m = static_cast<ng_mesg *>(malloc(sizeof(ng_mesg) + len, M_NETGRAPH_MSG, M_NOWAIT | M_ZERO));
	if (m == nullptr)
		return nullptr;
	m->header.version = NG_VERSION;
	m->header.arglen = static_cast<uint32_t>(len);
	m->header.cmd = cmd;
	m->header.flags = flags;
	m->header.typecookie = cookie;
	if (len != 0)
		std::memcpy(m->data, arg, len);
	return m;
}

void KernTest::SetUp()
{
	kern::console_set_sink(nullptr);
	kern::console_take();
	kern::fail_clear();
	// TearDown leaves the types registered, so a later test in the same process finds them and
	// skips this step.
	if (kern::type_find("ktest") == nullptr) {
		ASSERT_EQ(kern::module_load(&module_decl, &mod_), 0);
	} else {
		mod_ = kern::module_find("ktest_mod");
	}
	if (kern::type_find("kbare") == nullptr) {
		ASSERT_EQ(kern::type_register(&bare_type), 0);
	}
	if (kern::type_find("kchain") == nullptr) {
		ASSERT_EQ(kern::type_register(&chain_type), 0);
	}
	// The baselines are read after quiesce(), and TearDown calls it again before comparing, so
	// work still in progress does not upset the counts.
	kern::quiesce();
	base_nodes_ = kern::node_inuse();
	base_hooks_ = kern::hook_inuse();
	base_items_ = kern::item_inuse();
	base_mbufs_ = kern::mbuf_inuse();
	base_netgraph_ = kern::malloc_inuse(M_NETGRAPH);
	base_msg_ = kern::malloc_inuse(M_NETGRAPH_MSG);
}

void KernTest::TearDown()
{
	kern::fail_clear();
	// Shutdown comes first, then the creation reference that make() kept is dropped. Both must
	// precede the comparisons below.
	for (node_p n : held_) {
		kern::node_shutdown(n);
		ng_unref_node(n);
	}
	held_.clear();
	kern::quiesce();
	EXPECT_TRUE(kern::node_list().empty());
	EXPECT_EQ(kern::node_inuse(), base_nodes_);
	EXPECT_EQ(kern::hook_inuse(), base_hooks_);
	EXPECT_EQ(kern::item_inuse(), base_items_);
	EXPECT_EQ(kern::mbuf_inuse(), base_mbufs_);
	EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH), base_netgraph_);
	EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH_MSG), base_msg_);
}

node_p KernTest::make(const char *name)
{
	node_p n = nullptr;
	EXPECT_EQ(kern::node_make("ktest", &n), 0);
	if (n != nullptr && name[0] != '\0') {
		EXPECT_EQ(kern::node_name(n, name), 0);
	}
	held_.push_back(n);
	return n;
}

hook_p KernTest::hook(node_p node, const char *name)
{
	return kern::hook_find(node, name);
}

int KernTest::send(node_p from, const char *hookname, const std::vector<uint8_t> &bytes)
{
	hook_p h = kern::hook_find(from, hookname);
	struct mbuf *m = kern::m_from_bytes(bytes.data(), bytes.size());
	// Without a hook nobody takes the mbuf, so it is freed here to keep the mbuf count level.
	if (h == nullptr) {
		m_freem(m);
		return ENOENT;
	}
	return kern::send_data(h, m);
}

}  // namespace ktest
