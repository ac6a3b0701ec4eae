// framework_test.cc -- types, modules, nodes, hooks, messages and paths.
#include <cstring>

#include "ng_generic.h"
#include "test_node.h"

using namespace ktest;

namespace {

// Builds small graphs of test nodes, drives them through the kernel's control calls, and checks
// both the returned error and what the nodes saw. Each test node keeps a record of its
// disconnects, shutdowns, messages and replies; state() hands it out while the node lives, and
// state_by_id() after it is gone. Work that a node's method starts waits until the method has
// returned but is finished before the outermost call returns, so the checks follow directly. The
// last test replays one short node life with a different allocation failing in each pass and
// compares the in-use counts with the fixture's base values.
TEST_F(KernTest, HookRemovalDisconnectsBothSidesOnceAfterLeavingTheCount)
{
	node_p a = make("a"), b = make("b");
	ASSERT_EQ(kern::node_connect(a, "x", b, "y"), 0);
	ASSERT_EQ(kern::node_connect(a, "keep", b, "keep"), 0);
	// Either end may be named; both go.
	for (auto [node, name] : {std::pair{a, "x"}, std::pair{b, "keep"}}) {
		ASSERT_EQ(kern::node_rmhook(node, name), 0);
		// The name is gone as soon as the first removal returns, so repeating it is an error and
		// must not disconnect a second time.
		EXPECT_EQ(kern::node_rmhook(node, name), ENOENT);
	}
	// Each row gives a node's record, a hook, and the hook count its disconnect method saw.
	// Removing x and y leaves 1 on either node, the keep hook; removing keep leaves 0. The hook
	// being disconnected is thus already out of the count when the method runs.
	for (auto [t, name, left] : {std::tuple{state(a), "x", 1}, std::tuple{state(b), "y", 1},
	         std::tuple{state(a), "keep", 0}, std::tuple{state(b), "keep", 0}}) {
		SCOPED_TRACE(name);
		EXPECT_EQ(t->hooks[name].disconnects, 1);
		EXPECT_EQ(t->hooks[name].numhooks_at_disconnect, left);
	}
	EXPECT_EQ(ng_node_numhooks(a), 0);
	EXPECT_EQ(ng_findhook(b, "y"), nullptr);
	EXPECT_TRUE(ng_node_is_valid(a));
}

// Both nodes are asked to accept their new hook, ours first. If ours refuses, nothing was accepted
// and no disconnect runs; if the peer refuses, our accepted hook is undone through disconnect,
// while the refused one is simply dropped.
TEST_F(KernTest, RefusedNewhookDiscardsTheHookWithoutDisconnect)
{
	node_p a = make("a"), b = make("b");
	struct {
		const char *ours, *theirs;
		int disconnects_ours;   // the accepted first hook is undone
	} cases[] = {{"fail_a", "ok", 0}, {"ok", "fail_b", 1}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.ours);
		EXPECT_EQ(kern::node_connect(a, c.ours, b, c.theirs), EPERM);
		EXPECT_EQ(ng_node_numhooks(a), 0);
		EXPECT_EQ(ng_node_numhooks(b), 0);
		EXPECT_EQ(state(a)->hooks[c.ours].disconnects, c.disconnects_ours);
		EXPECT_EQ(state(b)->hooks[c.theirs].disconnects, 0);
	}
}

TEST_F(KernTest, ConnectRefusesBadAndDuplicateNames)
{
	node_p a = make("a"), b = make("b");
	ASSERT_EQ(kern::node_connect(a, "h", b, "h"), 0);
	// The first two rows collide with the hook h made above, once on each side. The others are bad
	// names: empty, holding a dot or colon, which separate the parts of a path, or too long at 34
	// characters.
	struct {
		const char *ha, *hb;
		int err;
	} cases[] = {
	    {"h", "other", EEXIST}, {"other", "h", EEXIST}, {"", "x", EINVAL}, {"a.b", "x", EINVAL},
	    {"a:b", "x", EINVAL}, {"x", "0123456789012345678901234567890123", EINVAL},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.ha) + "/" + c.hb);
		EXPECT_EQ(kern::node_connect(a, c.ha, b, c.hb), c.err);
	}
	// A node may be connected to itself, and both ends count: a goes from 1 hook to 3. The total
	// also shows that the refused connects left nothing on a.
	EXPECT_EQ(kern::node_connect(a, "self1", a, "self2"), 0);
	EXPECT_EQ(ng_node_numhooks(a), 3);
}

// The order seen from the dying node: it turns invalid first, then its hooks are disconnected, and
// its shutdown method runs last, with 0 hooks left and 3 disconnects behind it. The peers lose
// their end of the hook but live on.
TEST_F(KernTest, ShutdownRemovesEveryHookThenCallsShutdown)
{
	node_p hub = make("hub");
	node_p peers[3] = {make("p0"), make("p1"), make("p2")};
	const char *names[3] = {"h0", "h1", "h2"};
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(kern::node_connect(hub, names[i], peers[i], "up"), 0);
	ng_ID_t id = ng_node_id(hub);
	// Fetched while the node is alive, because state() may give null once it has been shut down.
	tnode *t = state(hub);

	ASSERT_EQ(kern::node_shutdown(hub), 0);
	EXPECT_FALSE(ng_node_is_valid(hub));
	EXPECT_EQ(t->shutdowns, 1);
	EXPECT_EQ(t->hooks_at_shutdown, 0);
	EXPECT_EQ(t->disconnects_before_shutdown, 3);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(t->hooks[names[i]].disconnects, 1);
		EXPECT_FALSE(t->hooks[names[i]].node_valid_at_disconnect);
		EXPECT_EQ(state(peers[i])->hooks["up"].disconnects, 1);
		EXPECT_TRUE(ng_node_is_valid(peers[i]));
	}
	// A dead node is found neither by its ID nor by its name, though its record can still be read
	// through the pointer.
	EXPECT_EQ(kern::node_by_id(id), nullptr);
	node_p found = nullptr;
	EXPECT_EQ(kern::path_resolve(nullptr, "hub:", &found), ENOENT);
	// A second shutdown of a dead node changes nothing.
	EXPECT_EQ(kern::node_shutdown(hub), 0);
	EXPECT_EQ(t->shutdowns, 1);
}

TEST_F(KernTest, NodeThatRemovesItselfAfterItsLastHook)
{
	node_p n = make("self"), p = make("peer");
	// With this set, the test node asks for its own removal when a disconnect leaves it without
	// hooks.
	state(n)->rmself_on_last = true;
	ASSERT_EQ(kern::node_connect(n, "a", p, "a"), 0);
	ASSERT_EQ(kern::node_connect(n, "b", p, "b"), 0);
	ng_ID_t id = ng_node_id(n);
	// Removed from the peer's side, which counts for n just the same: n drops from 2 hooks to 1
	// and must live on.
	ASSERT_EQ(kern::node_rmhook(p, "a"), 0);
	EXPECT_TRUE(ng_node_is_valid(n));
	ASSERT_EQ(kern::node_rmhook(n, "b"), 0);
	// Removal ran before node_rmhook returned, exactly once.
	EXPECT_FALSE(ng_node_is_valid(n));
	// Read by the ID saved beforehand, since the dead node no longer leads to its record.
	EXPECT_EQ(state_by_id(id)->shutdowns, 1);
	EXPECT_EQ(kern::node_by_id(id), nullptr);
	// Shutting down from outside while it has hooks asks for no second removal.
	node_p m = make("self2");
	// Here the last disconnect runs while the node is already shutting down, so its wish to be
	// removed must not lead to a second call of the shutdown method.
	state(m)->rmself_on_last = true;
	ASSERT_EQ(kern::node_connect(m, "a", p, "c"), 0);
	ASSERT_EQ(kern::node_shutdown(m), 0);
	// The -1 fails the check if the dead node still has its record attached; otherwise the count
	// is read by ID and must be 1.
	EXPECT_EQ(state(m) == nullptr ? state_by_id(ng_node_id(m))->shutdowns : -1, 1);
}

TEST_F(KernTest, ModuleUnloadRefusedWhileANodeOfItsTypeExists)
{
	// The fixture has loaded this declaration already, so loading it again is refused as a
	// duplicate.
	EXPECT_EQ(kern::module_load(&module_decl, nullptr), EEXIST);
	node_p n = nullptr;
	ASSERT_EQ(kern::node_make("ktest", &n), 0);
	EXPECT_EQ(kern::module_unload(mod_), EBUSY);
	EXPECT_NE(kern::type_find("ktest"), nullptr);
	ASSERT_EQ(kern::node_shutdown(n), 0);
	// A reference still held keeps the record, not the type busy.
	EXPECT_EQ(kern::module_unload(mod_), 0);
	// The reference that node_make handed out is dropped only now, after the type is gone.
	ng_unref_node(n);
	EXPECT_EQ(kern::type_find("ktest"), nullptr);
	EXPECT_EQ(kern::module_find("ktest_mod"), nullptr);
	node_p none = nullptr;
	EXPECT_EQ(kern::node_make("ktest", &none), ENXIO);
	// Loaded again so that mod_ names a loaded module when the test ends.
	ASSERT_EQ(kern::module_load(&module_decl, &mod_), 0);
	EXPECT_STREQ(kern::module_name(mod_), "ktest_mod");
}

TEST_F(KernTest, ModuleLoadChecksTheFrameworkVersion)
{
	// A module of the version before (types without the chain method).
	constexpr int OLD = int(NG_ABI_VERSION) - 1;
	static ng_type old_type = {uint32_t(OLD), "kold", nullptr, nullptr};
	static moduledata_t old_data = {"kold", ng_mod_event, &old_type};
	static const mod_dependency wrong_abi[] = {{"netgraph", {OLD, OLD, OLD}}, {nullptr, {}}};
	static module_declaration wrong = {"kold", &old_data, module_register_init, 0, 0, wrong_abi};
	EXPECT_EQ(kern::module_load(&wrong, nullptr), ENOEXEC);
	// The dependency may be right while the type record is not.
	constexpr int NOW = int(NG_ABI_VERSION);
	static const mod_dependency right_abi[] = {{"netgraph", {NOW, NOW, NOW}}, {nullptr, {}}};
	static module_declaration stale = {"kold", &old_data, module_register_init, 0, 0, right_abi};
	EXPECT_EQ(kern::module_load(&stale, nullptr), EINVAL);
	EXPECT_EQ(kern::type_find("kold"), nullptr);
	EXPECT_EQ(kern::module_find("kold"), nullptr);
	kern::console_take();
}

// The kbare type leaves methods out, so the framework answers in their place: a packet and a
// message both come back as EINVAL, and shutdown completes without a method of the node's own.
TEST_F(KernTest, DefaultMethodsFreeWhatTheyAreHanded)
{
	node_p a = make("a");
	node_p bare = nullptr;
	ASSERT_EQ(kern::node_make("kbare", &bare), 0);
	ASSERT_EQ(kern::node_name(bare, "bare"), 0);
	ASSERT_EQ(kern::node_connect(a, "out", bare, "in"), 0);
	EXPECT_EQ(send(a, "out", {1, 2, 3}), EINVAL);
	EXPECT_EQ(kern::send_msg(a, "bare:", make_msg(CMD_PING)), EINVAL);
	// No shutdown method: the framework drops the node's own reference.
	ng_ID_t id = ng_node_id(bare);
	ASSERT_EQ(kern::node_shutdown(bare), 0);
	ng_unref_node(bare);
	EXPECT_EQ(kern::node_by_id(id), nullptr);
	EXPECT_EQ(ng_node_numhooks(a), 0);
}

// A chain of packets whose first bytes are `firsts`.
struct mbuf *chain_of(const std::vector<uint8_t> &firsts)
{
	struct mbuf *head = nullptr, **end = &head;
	for (uint8_t b : firsts) {
		const uint8_t bytes[4] = {b, 1, 2, 3};
		struct mbuf *m = kern::m_from_bytes(bytes, sizeof(bytes));
		if (m == nullptr)
			break;
		*end = m;
		end = &m->m_nextpkt;
	}
	return head;
}

// A type without a chain method gets the chain packet by packet, in
// order, through rcvdata; a chain type gets it in one call. Either way
// every refused packet is counted and the last error returned, and a
// packet whose item cannot be had is refused with ENOMEM, counted.
TEST_F(KernTest, ChainsReachEveryTypeWithEachPacketsResultCounted)
{
	const std::vector<uint8_t> firsts = {0, EINVAL, 0, ENOBUFS, 0};
	struct {
		const char *type;
		long fail_item;   // the n-th framework allocation fails (0: none)
		int refused, error;
		long calls;       // chain calls; 0 when split
		std::vector<uint8_t> seen;
	} cases[] = {
	    {"ktest", 0, 2, ENOBUFS, 0, firsts},
	    {"kchain", 0, 2, ENOBUFS, 1, firsts},
	    // The chain's own item, then one per packet but the last.
	    {"ktest", 2, 3, ENOBUFS, 0, {EINVAL, 0, ENOBUFS, 0}},
	    {"ktest", 5, 2, ENOMEM, 0, {0, EINVAL, 0, 0}},
	    {"kchain", 1, 5, ENOMEM, 0, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.type) + " failing allocation " + std::to_string(c.fail_item));
		node_p a = make();
		node_p b = nullptr;
		ASSERT_EQ(kern::node_make(c.type, &b), 0);
		held_.push_back(b);
		ASSERT_EQ(kern::node_connect(a, "out", b, "in"), 0);
		tnode *t = state(b);
		if (std::strcmp(c.type, "ktest") == 0) {
			t->on_data = [t](hook_p, item_p it) {
				const uint8_t first = uint8_t(ngi_m(it)->m_data[0]);
				t->seen.push_back(first);
				ng_free_item(it);
				return int(first);
			};
		}
		struct mbuf *chain = chain_of(firsts);
		if (c.fail_item != 0)
			kern::fail_nth(kern::fault::framework_alloc, c.fail_item);
		int refused = -1;
		EXPECT_EQ(kern::send_chain(hook(a, "out"), chain, &refused), c.error);
		kern::fail_clear();
		EXPECT_EQ(refused, c.refused);
		EXPECT_EQ(t->chain_calls.load(), c.calls);
		EXPECT_EQ(t->seen, c.seen);
	}
}

// A chain type that forwards the item it was given sends the whole chain
// on: every packet reaches the next node, split for a type without the
// chain method.
TEST_F(KernTest, ForwardedChainGoesOnWhole)
{
	const std::vector<uint8_t> firsts = {0, EINVAL, 0, 0};
	for (const char *type : {"ktest", "kchain"}) {
		SCOPED_TRACE(type);
		node_p a = make();
		node_p fwd = nullptr, sink = nullptr;
		ASSERT_EQ(kern::node_make("kchain", &fwd), 0);
		held_.push_back(fwd);
		ASSERT_EQ(kern::node_make(type, &sink), 0);
		held_.push_back(sink);
		ASSERT_EQ(kern::node_connect(a, "out", fwd, "in"), 0);
		ASSERT_EQ(kern::node_connect(fwd, "out", sink, "in"), 0);
		hook_p out = hook(fwd, "out");
		state(fwd)->on_chain = [out](hook_p, item_p it, int *refused) {
			*refused = 0;
			return ng_fwd_item(it, out);
		};
		int refused = -1;
		kern::send_chain(hook(a, "out"), chain_of(firsts), &refused);
		EXPECT_EQ(state(sink)->packets.load(), long(firsts.size()));
	}
}

// The reply is queued, not delivered by a nested call. The echo node's handler had returned when
// the asker received it, yet the reply is already there when send_msg returns.
TEST_F(KernTest, ReplyArrivesAfterTheHandlerReturnedAndBeforeSendReturns)
{
	node_p asker = make("asker");
	make("echo");
	const char arg[] = "ping";
	ASSERT_EQ(kern::send_msg(asker, "echo:", make_msg(CMD_ECHO, arg, sizeof arg)), 0);
	ASSERT_EQ(state(asker)->replies.size(), 1u);
	EXPECT_STREQ(reinterpret_cast<const char *>(state(asker)->replies[0].data()), "ping");
	EXPECT_FALSE(state(asker)->replier_was_in_handler[0]);
	// No return address: the reply has nowhere to go and is freed.
	EXPECT_EQ(kern::send_msg(nullptr, "echo:", make_msg(CMD_ECHO, arg, sizeof arg)), EINVAL);
}

// Any node, not only a client's socket, sends the generic requests; the
// framework carries them out and answers the sender, also when the request
// leaves a node's handler (then after it).
TEST_F(KernTest, EveryNodeSendsGenericRequestsAndTheFrameworkAnswers)
{
	node_p asker = make("asker"), there = make("there");
	auto generic = [](uint32_t cmd, const auto &arg) {
		return make_msg(cmd, &arg, sizeof arg, NGM_GENERIC_COOKIE);
	};
	ngm_mkpeer mp = {};
	std::snprintf(mp.type, sizeof mp.type, "ktest");
	std::snprintf(mp.ourhook, sizeof mp.ourhook, "out");
	std::snprintf(mp.peerhook, sizeof mp.peerhook, "in");
	ASSERT_EQ(kern::send_msg(asker, "there:", generic(NGM_MKPEER, mp)), 0);
	ngm_name nm = {};
	std::snprintf(nm.name, sizeof nm.name, "made");
	ASSERT_EQ(kern::send_msg(asker, "there:out", generic(NGM_NAME, nm)), 0);
	EXPECT_EQ(state(asker)->replies.size(), 0u);   // neither has a reply

	ASSERT_EQ(kern::send_msg(asker, "made:", make_msg(NGM_NODEINFO, nullptr, 0, NGM_GENERIC_COOKIE)), 0);
	ASSERT_EQ(state(asker)->replies.size(), 1u);
	ngm_nodeinfo ni;
	ASSERT_EQ(state(asker)->replies[0].size(), sizeof ni);
	std::memcpy(&ni, state(asker)->replies[0].data(), sizeof ni);
	EXPECT_STREQ(ni.name, "made");
	EXPECT_STREQ(ni.type, "ktest");
	EXPECT_EQ(ni.hooks, 1u);

	// Errors are the operations' own; the host lends no module loader here.
	EXPECT_EQ(kern::send_msg(asker, "there:", generic(NGM_MKPEER, mp)), EEXIST);
	ngm_typename tn = {};
	std::snprintf(tn.type, sizeof tn.type, "ktest");
	EXPECT_EQ(kern::send_msg(asker, ".", generic(NGM_LOAD, tn)), EOPNOTSUPP);
	EXPECT_EQ(kern::send_msg(asker, ".", make_msg(99, nullptr, 0, NGM_GENERIC_COOKIE)), EINVAL);
	EXPECT_EQ(state(asker)->replies.size(), 1u);
	// The text status is the node's own to answer; the others never reach it.
	int msgs = state(there)->msgs;
	EXPECT_EQ(kern::send_msg(asker, "there:", make_msg(NGM_NODEINFO, nullptr, 0, NGM_GENERIC_COOKIE)), 0);
	EXPECT_EQ(state(there)->msgs, msgs);
	EXPECT_EQ(kern::send_msg(asker, "there:", make_msg(NGM_TEXT_STATUS, nullptr, 0, NGM_GENERIC_COOKIE)), 0);
	EXPECT_EQ(state(there)->msgs, msgs + 1);

	// From inside a handler: the shutdown runs once the handler has returned.
	bool valid_in_handler = false;
	state(asker)->on_msg = [&](node_p node, item_p item) {
		ng_free_item(item);
		EXPECT_EQ(kern::send_msg(node, "made:", make_msg(NGM_SHUTDOWN, nullptr, 0, NGM_GENERIC_COOKIE)), 0);
		node_p made = nullptr;
		valid_in_handler = kern::path_resolve(node, "made:", &made) == 0;
		if (made)
			ng_unref_node(made);
		return 0;
	};
	ASSERT_EQ(kern::send_msg(nullptr, "asker:", make_msg(CMD_PING)), 0);
	state(asker)->on_msg = nullptr;
	EXPECT_TRUE(valid_in_handler);
	node_p made = nullptr;
	EXPECT_EQ(kern::path_resolve(asker, "made:", &made), ENOENT);
	EXPECT_EQ(ng_node_numhooks(there), 0);
}

TEST_F(KernTest, MessageToAnUnknownPathIsFreed)
{
	node_p a = make("a");
	// An unknown name, a missing hook, an unused ID, a second colon and an empty path. The error
	// differs from case to case, so just a nonzero result is required here; PathsResolve checks
	// the exact codes.
	for (const char *path : {"nosuch:", "a:nohook", "[ffff]:", "a:b:c", ""}) {
		SCOPED_TRACE(path);
		EXPECT_NE(kern::send_msg(a, path, make_msg(CMD_PING)), 0);
	}
}

// The graph is a chain, a to b over ab/ba and b to c over bc/cb, so a path can be walked by hand:
// a:ab.bc starts at a, crosses ab to b, then bc to c.
TEST_F(KernTest, PathsResolve)
{
	node_p a = make("a"), b = make("b"), c = make("c");
	ASSERT_EQ(kern::node_connect(a, "ab", b, "ba"), 0);
	ASSERT_EQ(kern::node_connect(b, "bc", c, "cb"), 0);
	char ida[32];
	std::snprintf(ida, sizeof ida, "[%x]:", ng_node_id(a));
	char idc[32];
	// A hook path may follow an ID as it follows a name: from c over cb to b. The ID is printed in
	// upper-case hex here and in lower case above.
	std::snprintf(idc, sizeof idc, "[%X]:cb", ng_node_id(c));
	struct {
		// Where a relative path starts. With b, a lone dot is b itself; with no starting node it
		// gives ENOENT.
		node_p here;
		const char *path;
		node_p want;   // nullptr: fails
		int err;
	} cases[] = {
	    {nullptr, "a:", a, 0}, {nullptr, ida, a, 0}, {nullptr, idc, b, 0},
	    {nullptr, "a:ab", b, 0}, {nullptr, "a:ab.bc", c, 0}, {nullptr, "c:cb.ba", a, 0},
	    {b, ".", b, 0}, {b, ".:", b, 0}, {b, "bc", c, 0}, {b, "ba.ab", b, 0}, {b, ".:bc", c, 0},
	    {nullptr, ".", nullptr, ENOENT}, {nullptr, "zz:", nullptr, ENOENT},
	    {nullptr, "a:nohook", nullptr, ENOENT}, {nullptr, "[]:", nullptr, ENOENT},
	    {nullptr, "[12345678]:", nullptr, ENOENT}, {nullptr, "a:b:", nullptr, EINVAL},
	    {b, "", nullptr, EINVAL},
	};
	// The loop variable hides node c from here on.
	for (auto &c : cases) {
		SCOPED_TRACE(c.path);
		node_p got = nullptr;
		EXPECT_EQ(kern::path_resolve(c.here, c.path, &got), c.err);
		EXPECT_EQ(got, c.want);
		// A failed lookup must leave got null; a successful one hands out a reference that has to
		// be given back.
		if (got != nullptr)
			ng_unref_node(got);
	}
}

TEST_F(KernTest, NameResolverMakesNodesOnDemand)
{
	int asked = 0;
	// Asked when a name is not found. Returning 0 says that the node now exists and the lookup can
	// go on; an error leaves the path unresolved.
	kern::set_name_resolver([&](const char *name) {
		asked++;
		if (std::strcmp(name, "made") != 0)
			return ENOENT;
		node_p n = make("made");
		return n != nullptr ? 0 : ENOMEM;
	});
	node_p got = nullptr;
	EXPECT_EQ(kern::path_resolve(nullptr, "made:", &got), 0);
	ASSERT_NE(got, nullptr);
	EXPECT_STREQ(ng_node_name(got), "made");
	ng_unref_node(got);
	EXPECT_EQ(kern::path_resolve(nullptr, "other:", &got), ENOENT);
	EXPECT_EQ(asked, 2);
	// The lambda holds a reference to asked, so it must be taken out before this test returns.
	kern::set_name_resolver(nullptr);
}

TEST_F(KernTest, NodeNames)
{
	node_p a = make(), b = make();
	EXPECT_STREQ(ng_node_name(a), "");
	// The rows run in order and build on each other: b is refused first while a has it and gets it
	// once a has moved on. A name may have 31 characters but not 32, and [12] is refused because a
	// path would read it as an ID.
	struct {
		node_p node;
		const char *name;
		int err;
	} cases[] = {
	    {a, "first", 0}, {b, "first", EEXIST}, {a, "first", 0}, {a, "", EINVAL},
	    {a, "has.dot", EINVAL}, {a, "has:colon", EINVAL}, {a, "[12]", EINVAL}, {a, "sp ace", EINVAL},
	    {a, "0123456789012345678901234567890", 0}, {b, "0123456789012345678901234567890x", EINVAL},
	    {b, "first", 0},   // free again after a's rename
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(kern::node_name(c.node, c.name), c.err);
	}
	EXPECT_STREQ(ng_node_name(b), "first");
	auto list = kern::node_list();
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[0].name, "0123456789012345678901234567890");
	EXPECT_EQ(list[1].type, "ktest");
}

// Making a peer creates a node and connects it in one step, so a failed connect must also undo the
// new node. A taken hook name gives EEXIST, an unknown type ENXIO, and a hook the node refuses
// EPERM.
TEST_F(KernTest, MkpeerListingsAndHookDescriptions)
{
	node_p a = make("a");
	ASSERT_EQ(kern::node_mkpeer(a, "down", "ktest", "up"), 0);
	EXPECT_EQ(kern::node_mkpeer(a, "down", "ktest", "up"), EEXIST);
	EXPECT_EQ(kern::node_mkpeer(a, "x", "nosuchtype", "up"), ENXIO);
	EXPECT_EQ(kern::node_mkpeer(a, "fail", "ktest", "up"), EPERM);
	std::vector<kern::hook_desc> hooks;
	ASSERT_EQ(kern::node_hooks(a, &hooks), 0);
	ASSERT_EQ(hooks.size(), 1u);
	EXPECT_EQ(hooks[0].name, "down");
	EXPECT_EQ(hooks[0].peer_name, "up");
	EXPECT_EQ(hooks[0].peer_type, "ktest");
	// The failed mkpeers left no node behind.
	EXPECT_EQ(kern::node_list().size(), 2u);
	// The lookup by ID hands out a reference, dropped below after the shutdown.
	node_p peer = kern::node_by_id(hooks[0].peer_id);
	ASSERT_NE(peer, nullptr);
	EXPECT_EQ(kern::node_describe(peer).hooks, 1);
	EXPECT_EQ(kern::node_shutdown(peer), 0);
	ng_unref_node(peer);
	EXPECT_EQ(ng_node_numhooks(a), 0);
}

TEST_F(KernTest, TypeLoaderIsAskedForUnknownTypes)
{
	std::vector<std::string> asked;
	kern::set_type_loader([&](const char *t) {
		asked.emplace_back(t);
		return ENXIO;
	});
	node_p n = nullptr;
	EXPECT_EQ(kern::node_make("lazy", &n), ENXIO);
	EXPECT_EQ(asked, std::vector<std::string>{"lazy"});
	kern::set_type_loader(nullptr);
	// The name begins like the registered type kbare, so this also shows that type names are
	// compared whole.
	EXPECT_EQ(kern::node_make("kbareX", &n), ENXIO);
}

TEST_F(KernTest, ControlWorkStartedInsideAMethodRunsAfterIt)
{
	node_p a = make("a"), b = make("b");
	ASSERT_EQ(kern::node_connect(a, "ab", b, "ba"), 0);
	// b's message handler removes the hook and sends a message on: both
	// wait until the handler has returned, and both are done by the time
	// send_msg returns.
	bool hook_there_in_handler = false;
	// Replaces the test node's usual message handling. The handler owns the item and must free it.
	state(b)->on_msg = [&](node_p node, item_p item) {
		ng_free_item(item);
		EXPECT_EQ(kern::node_rmhook(node, "ba"), 0);
		EXPECT_EQ(kern::send_msg(node, "a:", make_msg(CMD_PING)), 0);
		// Read after node_rmhook has returned 0: the removal is accepted but still waiting for
		// this handler to end.
		hook_there_in_handler = ng_findhook(node, "ba") != nullptr;
		return 0;
	};
	int msgs_a = state(a)->msgs;
	ASSERT_EQ(kern::send_msg(nullptr, "b:", make_msg(CMD_PING)), 0);
	EXPECT_TRUE(hook_there_in_handler);
	EXPECT_EQ(ng_node_numhooks(b), 0);
	// The message was addressed to a by name, so losing the hook between the two nodes does not
	// stop it.
	EXPECT_EQ(state(a)->msgs, msgs_a + 1);
}

}  // namespace

namespace {

// A small life: a node, a peer made by mkpeer, a packet, a message with a
// reply, a hook removed, both nodes shut down. The first error, or 0.
int small_life()
{
	node_p a = nullptr;
	// With no node there is nothing to tear down, so this is the one early return.
	int r = kern::node_make("ktest", &a);
	if (r != 0)
		return r;
	int first = kern::node_name(a, "life");
	// Keeps the first error and lets the run go on, so that later steps still tear down what was
	// made. The caller then sees the ENOMEM itself and not an error that followed from it, such as
	// a missing hook.
	auto note = [&](int e) {
		if (first == 0)
			first = e;
	};
	note(kern::node_mkpeer(a, "x", "ktest", "y"));
	note(kern::node_connect(a, "x2", a, "y2"));
	const uint8_t bytes[60] = {};
	// The packet is split after 14 bytes into a chain of two buffers. It goes out through x if
	// mkpeer made that hook, and otherwise through x2, which leads back to a.
	if (struct mbuf *m = kern::m_from_bytes(bytes, sizeof bytes, {14}))
		note(kern::send_data(kern::hook_find(a, "x") ? kern::hook_find(a, "x") : kern::hook_find(a, "x2"), m));
	else
		note(ENOMEM);
	// The 4 bytes are abc and its terminating zero.
	if (ng_mesg *msg = make_msg(CMD_ECHO, "abc", 4))
		note(kern::send_msg(a, "life:x", msg));
	else
		note(ENOMEM);
	// y2 is the far end of the loop from a to itself, so removing it takes x2 away too.
	note(kern::node_rmhook(a, "y2"));
	node_p peer = nullptr;
	if (kern::path_resolve(a, "x", &peer) == 0) {
		note(kern::node_shutdown(peer));
		ng_unref_node(peer);
	}
	note(kern::node_shutdown(a));
	ng_unref_node(a);
	return first;
}

// Fails the first allocation of a kind, then the second, and so on until a run finishes with the
// fault unused. If a life made 5 such allocations, passes 1 to 5 would have to return ENOMEM and
// pass 6 would have to return 0.
TEST_F(KernTest, EveryInjectedAllocationFailureIsReportedAndLeavesNothing)
{
	// A run without faults comes first: if the life failed by itself, the error checks below would
	// prove nothing.
	ASSERT_EQ(small_life(), 0);
	for (kern::fault kind : {kern::fault::framework_alloc, kern::fault::mbuf_alloc,
	         kern::fault::malloc_netgraph_msg}) {
		for (long n = 1;; n++) {
			SCOPED_TRACE(testing::Message() << "kind " << int(kind) << ", allocation " << n);
			long hits = kern::fault_hits(kind);
			kern::fail_nth(kind, n);
			int r = small_life();
			// The hit count rises when an injected failure strikes; unchanged, it means the run
			// made fewer than n allocations of this kind.
			bool hit = kern::fault_hits(kind) != hits;
			// Disarmed before anything else can meet the fault, then settled, so that the counts
			// compared below are final.
			kern::fail_clear();
			kern::quiesce();
			EXPECT_TRUE(kern::node_list().empty());
			EXPECT_EQ(kern::node_inuse(), base_nodes_);
			EXPECT_EQ(kern::hook_inuse(), base_hooks_);
			EXPECT_EQ(kern::item_inuse(), base_items_);
			EXPECT_EQ(kern::mbuf_inuse(), base_mbufs_);
			EXPECT_EQ(kern::malloc_inuse(M_NETGRAPH_MSG), base_msg_);
			if (!hit) {
				EXPECT_EQ(r, 0);
				// At least one pass must have been hit, or a kind that the life never allocates
				// would pass untested.
				EXPECT_GT(n, 1);
				break;
			}
			EXPECT_EQ(r, ENOMEM);
			// A bound, so that a fault which strikes in every pass cannot keep the loop going
			// forever.
			ASSERT_LT(n, 100);
		}
	}
}

}  // namespace
