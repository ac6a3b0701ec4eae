// The loadable module as the host loads it: dlopen, its declaration, a
// node of its type accounting a packet and answering VERSION, then unload.
// The module takes every symbol from this executable, as from the host.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "../../include/ng_tallix.h"
#include "../../platform/kern/kern.h"
#include "support/feeder.h"

namespace {

// The reply handler fills these two globals and the test reads them right after the VERSION
// request, so the reply has to arrive before send_msg returns.
int got_version;
char got_text[TALLIX_MODULE_VERSION_SIZE];

void
peer_msg(node_p, const ng_mesg *m)
{
	// A reply too short for a version_info is ignored, which leaves got_version at 0 and got_text
	// empty.
	if (m->header.arglen >= sizeof(version_info)) {
		const version_info *vi = reinterpret_cast<const version_info *>(m->data);
		got_version = vi->api_version;
		memcpy(got_text, vi->module_version, sizeof(got_text));
	}
}

TEST(LoadableModule, LoadsAccountsAnswersAndUnloads)
{
	kern::init();
	// RTLD_NOW binds every symbol at load, so one the executable does not export fails here and
	// not at a later call.
	void *so = dlopen(TALLIX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(so, nullptr) << dlerror();
	auto *decl = static_cast<const module_declaration *>(dlsym(so, MODULE_DECLARATION_SYMBOL));
	ASSERT_NE(decl, nullptr) << dlerror();
	EXPECT_STREQ(decl->name, "ng_tallix");

	module_t mod = nullptr;
	ASSERT_EQ(kern::module_load(decl, &mod), 0);
	ASSERT_NE(kern::type_find("tallix"), nullptr);
	ASSERT_EQ(kern::type_register(support::feeder_type()), 0);
	support::feeder_on_reply(peer_msg);

	node_p peer = nullptr, node = nullptr;
	ASSERT_EQ(support::feeder_make(&peer), 0);
	ASSERT_EQ(kern::node_make("tallix", &node), 0);
	ASSERT_EQ(kern::node_connect(peer, "up", node, "up_in"), 0);
	// A live node of the type keeps the module loaded; the same unload succeeds below once both
	// nodes are gone.
	EXPECT_EQ(kern::module_unload(mod), EBUSY);

	// A raw 20-byte IPv4 header; threshold 0 refuses its flow, which shows
	// the packet reached accounting.
	auto request = [&](uint32_t cmd, int32_t value) {
		// Room for a 32-byte hook name and a 4-byte value, whichever command is sent; arglen says
		// how much of it counts.
		ng_mesg *m = static_cast<ng_mesg *>(malloc(sizeof(ng_mesg) + 36, M_NETGRAPH_MSG, M_NOWAIT));
		memset(m, 0, sizeof(ng_mesg) + 36);
		m->header.version = NG_VERSION;
		m->header.arglen = cmd >= 7 && cmd <= 11 ? 36 : 32;
		m->header.cmd = cmd;
		m->header.typecookie = NGM_TALLIX_COOKIE;
		strcpy(m->data, "up_in");
		memcpy(m->data + 32, &value, 4);
		char path[32];
		snprintf(path, sizeof(path), "[%x]:", ng_node_id(node));
		return kern::send_msg(peer, path, m);
	};
	ASSERT_EQ(request(NGM_TALLIX_SETDLT, DLT_RAW), 0);
	// 0x45 is version 4 with five 32-bit words of header; the total length of 20 leaves no
	// payload.
	uint8_t ip[20] = {0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
	EXPECT_EQ(kern::send_data(kern::hook_find(peer, "up"), kern::m_from_bytes(ip, sizeof(ip))), ENOMEM);
	ASSERT_EQ(request(NGM_TALLIX_STHRS, 5), 0);
	EXPECT_EQ(kern::send_data(kern::hook_find(peer, "up"), kern::m_from_bytes(ip, sizeof(ip))), 0);
	ASSERT_EQ(request(NGM_TALLIX_VERSION, 0), 0);
	EXPECT_EQ(got_version, TALLIX_API_VERSION);
	EXPECT_NE(strstr(got_text, "ng_tallix"), nullptr) << got_text;

	EXPECT_EQ(kern::node_shutdown(node), 0);
	// Shutdown does not drop the reference held here since node_make, so it is released
	// separately.
	ng_unref_node(node);
	EXPECT_EQ(kern::node_shutdown(peer), 0);
	ng_unref_node(peer);
	EXPECT_EQ(kern::zone_inuse_total(), 0);
	EXPECT_EQ(kern::module_unload(mod), 0);
	EXPECT_EQ(kern::type_find("tallix"), nullptr);
	EXPECT_EQ(kern::type_unregister(support::feeder_type()), 0);
	// Last, because decl points into the shared object.
	dlclose(so);
}

}  // namespace
