// The frames a client sends to the host's control socket, read by the
// host's own connection code: a socket pair stands in for the listening
// socket, and the host serves its end on a connection thread as it serves
// any client. The input chooses the hello (or none), then frames: sends of
// tallix and generic messages to a tallix node, with paths, lengths and
// arguments that may be wrong, or raw bytes.
//
// The host must answer every frame with exactly one result or rejection,
// send only well-formed frames, deliver as many replies as the result
// announces, end the connection when the client does, and give back every
// allocation and node of the connection.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ng_generic.h"
#include "ng_wire.h"
#include "../../platform/ngd/socket_node.h"
#include "fuzz_host.h"

namespace {

using fuzz_host::reader;
using bytes = std::vector<uint8_t>;

bool started;
bool may_end;  // a shutdown was sent: it may have been the client's own node

void
setup()
{
	fuzz_host::start();
	socket_policy p;
	p.own_uid = getuid();
	FUZZ_CHECK(socket_type_init(p) == 0, "socket type");
	started = true;
}

// The module again, if an earlier input unloaded it.
void
ensure_module()
{
	if (kern::type_find("tallix") != nullptr)
		return;
	module_t m;
	FUZZ_CHECK(kern::module_load(&ng_module_declaration, &m) == 0, "module reload");
}

// Reads every frame the host has written so far (waiting up to `ms` for
// the first), and checks each.
struct client {
	int fd;
	long answers = 0;        // results and rejections
	long pending_replies = 0;
	bool eof = false;
	ngw_welcome welcome = {};  // of a control hello the host took
	bool welcomed = false;

	void read_frames(int ms)
	{
		static std::vector<uint8_t> buf(NGW_FRAME_MAX + 16);
		for (;;) {
			struct pollfd pfd = {fd, POLLIN, 0};
			int r = poll(&pfd, 1, ms);
			FUZZ_CHECK(r >= 0, "poll: %s", strerror(errno));
			if (r == 0)
				return;
			ssize_t n = recv(fd, buf.data(), buf.size(), MSG_TRUNC);
			if (n <= 0) {
				eof = true;
				return;
			}
			FUZZ_CHECK(size_t(n) <= NGW_FRAME_MAX, "a frame of %zd bytes from the host", n);
			FUZZ_CHECK(size_t(n) >= sizeof(ngw_hdr), "a frame of %zd bytes from the host", n);
			ngw_hdr h;
			memcpy(&h, buf.data(), sizeof h);
			switch (h.kind) {
			case NGW_WELCOME:
				if (h.status == 0) {
					FUZZ_CHECK(size_t(n) == sizeof h + sizeof welcome, "welcome of %zd bytes", n);
					memcpy(&welcome, buf.data() + sizeof h, sizeof welcome);
					welcomed = true;
				}
				break;
			case NGW_RESULT:
			case NGW_REJECT:
				FUZZ_CHECK(pending_replies == 0, "%ld announced replies missing", pending_replies);
				FUZZ_CHECK(size_t(n) == sizeof h, "result of %zd bytes", n);
				answers++;
				pending_replies = h.kind == NGW_RESULT ? h.count : 0;
				break;
			case NGW_DELIVER: {
				ngw_msg_view v;
				FUZZ_CHECK(ngw_check_msg_frame(buf.data(), size_t(n), &v) == 0, "malformed delivery");
				FUZZ_CHECK(pending_replies > 0, "a delivery nobody announced");
				pending_replies--;
				break;
			}
			default:
				FUZZ_CHECK(false, "frame kind %u from the host", h.kind);
			}
			ms = 0;
		}
	}

	void send_frame(const bytes &f)
	{
		for (;;) {
			ssize_t n = send(fd, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
			if (n >= 0 || errno == EPIPE || errno == ECONNRESET)
				return;
			FUZZ_CHECK(errno == EAGAIN || errno == EINTR, "send: %s", strerror(errno));
			read_frames(100);
		}
	}
};

bytes
hello_frame(uint32_t role, const char *name, uint32_t node_id, uint64_t key)
{
	ngw_hdr h = {};
	h.kind = NGW_HELLO;
	ngw_hello hl = {};
	hl.magic = NGW_MAGIC;
	hl.role = role;
	hl.node_id = node_id;
	hl.data_key = key;
	snprintf(hl.name, sizeof hl.name, "%s", name);
	bytes f(sizeof h + sizeof hl);
	memcpy(f.data(), &h, sizeof h);
	memcpy(f.data() + sizeof h, &hl, sizeof hl);
	return f;
}

// A send frame built from the input, mostly well formed.
bytes
send_frame(reader &in, ng_ID_t acct)
{
	char idpath[32];
	snprintf(idpath, sizeof idpath, "[%x]:", acct);
	const char *paths[] = {"acct:", idpath, ".", "acct:acct_in", "nothere:"};
	uint8_t ps = in.u8();
	std::string path;
	if (ps < 200) {
		path = paths[ps % 5];
	} else {
		bytes raw = in.take(in.u8() % 24);
		path.assign(raw.begin(), raw.end());
	}
	uint8_t cs = in.u8();
	uint32_t cookie = cs < 160 ? NGM_TALLIX_COOKIE : cs < 240 ? NGM_GENERIC_COOKIE : in.u32();
	uint32_t cmd = in.u8() % 16;
	uint32_t arglen = in.u8();
	if (arglen >= 250)
		arglen = in.u16();
	bytes arg(arglen % 2048, 0);
	uint8_t form = in.u8();
	if (form & 0x80) {
		bytes raw = in.take(arg.size());
		std::copy(raw.begin(), raw.end(), arg.begin());
	} else {
		const char *names[] = {"acct_in", "acct_out", "tallix", "x"};
		const char *nm = names[form % 4];
		// The generic messages put their names in 32-byte fields.
		for (size_t off = 0; off + 32 <= arg.size() && off < 96; off += 32)
			memcpy(&arg[off], nm, strlen(nm));
		if (arg.size() >= 36) {
			uint32_t v = in.u32();
			memcpy(&arg[32], &v, 4);
		}
	}
	ng_mesg m = {};
	m.header.version = NG_VERSION;
	m.header.arglen = uint32_t(arg.size());
	m.header.cmd = cmd;
	m.header.token = in.u32();
	m.header.typecookie = cookie;
	may_end = may_end || (cookie == NGM_GENERIC_COOKIE && cmd == NGM_SHUTDOWN);
	ngw_hdr h = {};
	h.kind = NGW_SEND;
	h.token = m.header.token;
	h.pathlen = uint16_t(path.size() + 1);
	// Now and then a length that lies.
	uint8_t lie = in.u8();
	if (lie >= 248)
		h.pathlen = uint16_t(h.pathlen + int8_t(in.u8()));
	if (lie == 247)
		m.header.arglen += in.u8();
	bytes f(sizeof h + path.size() + 1 + sizeof m + arg.size());
	memcpy(f.data(), &h, sizeof h);
	memcpy(f.data() + sizeof h, path.c_str(), path.size() + 1);
	memcpy(f.data() + sizeof h + path.size() + 1, &m, sizeof m);
	if (!arg.empty())
		memcpy(f.data() + sizeof h + path.size() + 1 + sizeof m, arg.data(), arg.size());
	return f;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!started)
		setup();
	ensure_module();
	reader in{data, size};
	fuzz_host::counters base = fuzz_host::take_counters();
	may_end = false;

	node_p feeder = fuzz_host::make_feeder();
	node_p acct = nullptr;
	FUZZ_CHECK(kern::node_make("tallix", &acct) == 0, "tallix node");
	FUZZ_CHECK(kern::node_name(acct, "acct") == 0, "name");
	FUZZ_CHECK(kern::node_connect(feeder, "acct_in", acct, "acct_in") == 0, "acct_in");
	FUZZ_CHECK(kern::node_connect(feeder, "acct_out", acct, "acct_out") == 0, "acct_out");
	ng_ID_t acct_id = ng_node_id(acct);
	ng_unref_node(acct);
	ng_unref_node(feeder);

	int sv[2];
	FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
	session_start(sv[1], true);
	client c{sv[0]};

	uint8_t start = in.u8();
	long frames = 0;
	bool served = true;
	if (start < 200) {
		c.send_frame(hello_frame(NGW_ROLE_CONTROL, start & 1 ? "fuzzclient" : "", 0, 0));
	} else if (start < 220) {
		// A data connection for a node that has none, or with a wrong key.
		uint32_t id = in.u32();
		uint64_t key = in.u32();
		key |= uint64_t(in.u32()) << 32;
		c.send_frame(hello_frame(NGW_ROLE_DATA, "", id, key));
		served = false;
	} else {
		// Raw bytes in place of a hello (none: the client says nothing).
		// Byte by byte: the range copy of reader::take here makes gcc
		// warn of a free at an offset that cannot happen.
		bytes raw;
		for (size_t len = in.u8(); raw.size() < len && !in.empty();)
			raw.push_back(in.u8());
		if (!raw.empty())
			c.send_frame(raw);
		served = false;
	}
	// Now and then a data connection joins the node, with a hook of the
	// node into the tallix node for its packets.
	int data_fd = -1;
	if (served && (start & 2)) {
		// A loaded machine may take its time; the host is only late.
		for (int waited = 0; !c.welcomed && !c.eof && waited < 100; waited++)
			c.read_frames(100);
		FUZZ_CHECK(c.welcomed, "no welcome for a control hello");
		int dv[2];
		FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, dv) == 0, "socketpair");
		session_start(dv[1], true);
		data_fd = dv[0];
		bytes h = hello_frame(NGW_ROLE_DATA, "", c.welcome.node_id, c.welcome.data_key);
		FUZZ_CHECK(send(data_fd, h.data(), h.size(), MSG_NOSIGNAL) == ssize_t(h.size()), "data hello");
		uint8_t w[sizeof(ngw_hdr) + sizeof(ngw_welcome)];
		struct pollfd pfd = {data_fd, POLLIN, 0};
		FUZZ_CHECK(poll(&pfd, 1, 5000) == 1, "no answer to a data hello");
		ngw_hdr wh;
		FUZZ_CHECK(recv(data_fd, w, sizeof w, 0) >= ssize_t(sizeof wh), "data welcome");
		memcpy(&wh, w, sizeof wh);
		FUZZ_CHECK(wh.kind == NGW_WELCOME && wh.status == 0, "data hello refused: %u", wh.status);
		char path[16] = ".";
		ng_mesg m = {};
		struct {
			char type[32], ourhook[32], peerhook[32];
		} mp = {"tallix", "d", "d_in"};
		m.header.version = NG_VERSION;
		m.header.arglen = sizeof mp;
		m.header.cmd = NGM_MKPEER;
		m.header.typecookie = NGM_GENERIC_COOKIE;
		ngw_hdr sh = {};
		sh.kind = NGW_SEND;
		sh.pathlen = 2;
		bytes f(sizeof sh + 2 + sizeof m + sizeof mp);
		memcpy(f.data(), &sh, sizeof sh);
		memcpy(f.data() + sizeof sh, path, 2);
		memcpy(f.data() + sizeof sh + 2, &m, sizeof m);
		memcpy(f.data() + sizeof sh + 2 + sizeof m, &mp, sizeof mp);
		c.send_frame(f);
		frames++;
	}
	while (served && !in.empty()) {
		uint8_t kind = in.u8();
		bytes f;
		if (data_fd >= 0 && kind >= 208 && kind < 224) {
			// A packet out of one of the node's hooks, or a frame that
			// only looks like one; none is answered.
			const char *hooks[] = {"d", "nothere", "d_in"};
			uint8_t hs = in.u8();
			bytes pkt = in.take(in.u16() % 256);
			ngw_hdr dh = {};
			dh.kind = hs & 0x80 ? in.u32() : NGW_DATA;
			std::string hook = hooks[hs % 3];
			dh.pathlen = uint16_t(hook.size() + 1);
			if (hs & 0x40)
				dh.pathlen = uint16_t(dh.pathlen + int8_t(in.u8()));
			f.resize(sizeof dh + hook.size() + 1 + pkt.size());
			memcpy(f.data(), &dh, sizeof dh);
			memcpy(f.data() + sizeof dh, hook.c_str(), hook.size() + 1);
			std::copy(pkt.begin(), pkt.end(), f.begin() + long(sizeof dh + hook.size() + 1));
			// Never blocked on the data connection while the host waits
			// for this client to read its answers.
			for (int tries = 0;; tries++) {
				FUZZ_CHECK(tries < 1000, "the host does not read the data connection");
				if (send(data_fd, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
					break;
				FUZZ_CHECK(errno == EPIPE || errno == ECONNRESET || errno == EAGAIN || errno == EINTR,
				    "data send: %s", strerror(errno));
				if (errno == EPIPE || errno == ECONNRESET)
					break;
				c.read_frames(10);
			}
			continue;
		}
		if (kind < 208) {
			f = send_frame(in, acct_id);
		} else {
			f = in.take(in.u16() % 1024);
			if (f.empty())
				continue;  // an empty datagram reads as the end of the connection
		}
		c.send_frame(f);
		frames++;
		c.read_frames(0);
	}
	shutdown(c.fd, SHUT_WR);
	for (int waited = 0; !c.eof; waited++) {
		FUZZ_CHECK(waited < 100, "the host did not end the connection");
		c.read_frames(100);
	}
	close(c.fd);
	if (data_fd >= 0)
		close(data_fd);
	sessions_wait_idle();
	if (served) {
		FUZZ_CHECK(c.answers == frames || (may_end && c.answers < frames), "%ld frames, %ld answers", frames, c.answers);
		FUZZ_CHECK(c.pending_replies == 0 || may_end, "%ld announced replies missing",
		    c.pending_replies);
	}

	fuzz_host::remove_nodes_except({});
	ensure_module();
	fuzz_host::expect_counters(base, "after the connection");
	return 0;
}
