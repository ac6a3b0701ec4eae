// pcb_events.cc -- loading the socket-owner program and reading its ring.
#include "pcb_events.h"

#include <atomic>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "kern_private.h"

#if TALLIX_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "owner_events.skel.h"
#endif

namespace kern::events {

namespace detail {
ring the_ring{};
}

namespace {
// Set once the ring is mapped; readers look only then. Cleared, and a
// grace period waited for, before it is unmapped.
std::atomic<bool> readable{false};
constexpr int NET_EPOCH = 1;
}  // namespace

namespace {

#if TALLIX_HAVE_BPF

// The effective capabilities that loading and attaching the program
// needs: CAP_BPF, CAP_PERFMON (reading kernel memory: the socket's owner)
// and CAP_NET_ADMIN (cgroup socket programs), or CAP_SYS_ADMIN for all.
bool have_capabilities()
{
	__user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[2]{};
	if (syscall(SYS_capget, &hdr, data) != 0)
		return false;
	auto has = [&](int cap) { return (data[cap / 32].effective >> (cap % 32)) & 1u; };
	constexpr int SYS_ADMIN = 21, NET_ADMIN = 12, PERFMON = 38, BPF = 39;
	return has(SYS_ADMIN) || (has(BPF) && has(PERFMON) && has(NET_ADMIN));
}

// The root of the cgroup v2 hierarchy, opened. Where no cgroup2 file
// system is mounted (`ip netns exec` remounts /sys without it), one is
// mounted on a private folder just long enough to open its root.
int cgroup_root_open(std::string *why)
{
	std::ifstream mi("/proc/self/mountinfo");
	std::string line;
	while (std::getline(mi, line)) {
		// id parent major:minor root mountpoint options ... - fstype source ...
		std::istringstream ls(line);
		std::string id, parent, dev, root, point, word;
		ls >> id >> parent >> dev >> root >> point;
		while (ls >> word && word != "-") {
		}
		std::string fstype;
		ls >> fstype;
		if (fstype == "cgroup2" && root == "/") {
			int fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
			if (fd >= 0)
				return fd;
		}
	}
	char dir[] = "/tmp/ngd-cgroup2.XXXXXX";
	if (mkdtemp(dir) == nullptr) {
		*why = std::string("no cgroup2 mount, and no folder to mount one: ") + std::strerror(errno);
		return -1;
	}
	int fd = -1;
	if (::mount("cgroup2", dir, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
		*why = std::string("no cgroup2 mount, and mounting one failed: ") + std::strerror(errno);
	} else {
		fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			*why = std::string("cgroup2 root: ") + std::strerror(errno);
		(void)::umount2(dir, MNT_DETACH);
	}
	(void)::rmdir(dir);
	return fd;
}

struct loaded {
	owner_events *skel = nullptr;
	std::vector<bpf_link *> links;
	void *cons_map = nullptr, *prod_map = nullptr;
	size_t page = 0, size = 0;
};
loaded L;

// libbpf's last complaint, for the console line that says why not.
char last_libbpf_line[256];
int libbpf_print(enum libbpf_print_level level, const char *fmt, va_list ap)
{
	if (level == LIBBPF_WARN) {
		char buf[sizeof(last_libbpf_line)];
		std::vsnprintf(buf, sizeof(buf), fmt, ap);
		size_t n = std::strlen(buf);
		while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' '))
			buf[--n] = '\0';
		if (n > 0)
			std::memcpy(last_libbpf_line, buf, n + 1);
	}
	return 0;
}

void unload()
{
	detail::the_ring = detail::ring{};
	for (bpf_link *l : L.links)
		bpf_link__destroy(l);
	L.links.clear();
	if (L.cons_map != nullptr)
		munmap(L.cons_map, L.page);
	if (L.prod_map != nullptr)
		munmap(L.prod_map, L.page + 2 * L.size);
	if (L.skel != nullptr)
		owner_events__destroy(L.skel);
	L = loaded{};
}

#endif

}  // namespace

bool built()
{
	return TALLIX_HAVE_BPF != 0;
}

bool readers_may_look()
{
	return readable.load(std::memory_order_relaxed);
}

bool is_open()
{
#if TALLIX_HAVE_BPF
	return L.skel != nullptr;
#else
	return false;
#endif
}

int open(uint32_t netns, size_t ring_bytes, std::string *why, std::string *attached)
{
#if !TALLIX_HAVE_BPF
	(void)netns;
	(void)ring_bytes;
	(void)attached;
	*why = "ngd was built without its BPF program (no clang, bpftool or BTF at build time)";
	return ENOTSUP;
#else
	if (L.skel != nullptr)
		return EBUSY;
	if (access("/sys/kernel/btf/vmlinux", R_OK) != 0) {
		*why = "the kernel has no BTF (/sys/kernel/btf/vmlinux)";
		return ENOTSUP;
	}
	if (!have_capabilities()) {
		*why = "needs CAP_BPF, CAP_PERFMON and CAP_NET_ADMIN, or CAP_SYS_ADMIN";
		return EPERM;
	}
	libbpf_set_print(libbpf_print);
	last_libbpf_line[0] = '\0';
	auto fail = [&](const char *what, int error) {
		*why = std::string(what) + ": " + std::strerror(error);
		if (last_libbpf_line[0] != '\0')
			*why += std::string(" (") + last_libbpf_line + ")";
		unload();
		return error;
	};

	L.skel = owner_events__open();
	if (L.skel == nullptr)
		return fail("opening the BPF program", errno ? errno : EINVAL);
	L.skel->rodata->target_netns = netns;
	const size_t page = size_t(sysconf(_SC_PAGESIZE));
	if (ring_bytes != 0) {
		size_t n = page;
		while (n < ring_bytes)
			n *= 2;
		if (int e = bpf_map__set_max_entries(L.skel->maps.events, uint32_t(n)); e != 0)
			return fail("sizing the ring buffer", -e);
	}
	if (int e = owner_events__load(L.skel); e != 0)
		return fail("loading the BPF program", -e);

	std::vector<std::string> parts;
	auto attach = [&](bpf_program *p) {
		bpf_link *l = bpf_program__attach(p);
		if (l == nullptr)
			return errno ? errno : EINVAL;
		L.links.push_back(l);
		return 0;
	};
	if (int e = attach(L.skel->progs.owner_tcp_state); e != 0)
		return fail("attaching to inet_sock_set_state", e);
	parts.push_back("TCP states");
	if (int e = attach(L.skel->progs.owner_udp_sent); e == 0)
		parts.push_back("UDP sends");

	std::string cg_why;
	int cg = cgroup_root_open(&cg_why);
	if (cg >= 0) {
		struct {
			bpf_program *prog;
			const char *what;
		} on_cgroup[] = {
		    {L.skel->progs.owner_sockops, "TCP connects"},
		    {L.skel->progs.owner_udp_bind4, "UDP binds"},
		    {L.skel->progs.owner_udp_bind6, nullptr},
		    {L.skel->progs.owner_udp_sendmsg4, "UDP first sends"},
		    {L.skel->progs.owner_udp_sendmsg6, nullptr},
		    {L.skel->progs.owner_udp_release, "UDP closes"},
		    {L.skel->progs.owner_udp_source, "UDP source addresses"},
		};
		for (const auto &c : on_cgroup) {
			bpf_link *l = bpf_program__attach_cgroup(c.prog, cg);
			if (l == nullptr)
				continue;
			L.links.push_back(l);
			if (c.what != nullptr)
				parts.push_back(c.what);
		}
		::close(cg);
	} else {
		parts.push_back("no cgroup programs: " + cg_why);
	}
	attached->clear();
	for (const std::string &p : parts)
		*attached += (attached->empty() ? "" : ", ") + p;

	// The ring, mapped as its reader: the consumer's page, then the
	// producer's page and the data, which the kernel maps twice in a row
	// so that a record that wraps reads straight on.
	const int fd = bpf_map__fd(L.skel->maps.events);
	L.page = page;
	L.size = bpf_map__max_entries(L.skel->maps.events);
	L.cons_map = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (L.cons_map == MAP_FAILED) {
		L.cons_map = nullptr;
		return fail("mapping the ring buffer", errno);
	}
	L.prod_map = mmap(nullptr, page + 2 * L.size, PROT_READ, MAP_SHARED, fd, off_t(page));
	if (L.prod_map == MAP_FAILED) {
		L.prod_map = nullptr;
		return fail("mapping the ring buffer", errno);
	}
	detail::the_ring.consumer_pos = static_cast<volatile unsigned long *>(L.cons_map);
	detail::the_ring.producer_pos = static_cast<const volatile unsigned long *>(L.prod_map);
	detail::the_ring.data = static_cast<const uint8_t *>(L.prod_map) + page;
	detail::the_ring.mask = L.size - 1;
	readable.store(true, std::memory_order_release);
	return 0;
#endif
}

void close()
{
#if TALLIX_HAVE_BPF
	if (readable.exchange(false))
		kern::detail::epoch_synchronize(NET_EPOCH);
	unload();
#endif
}

int ring_fd()
{
#if TALLIX_HAVE_BPF
	return L.skel != nullptr ? bpf_map__fd(L.skel->maps.events) : -1;
#else
	return -1;
#endif
}

uint64_t dropped()
{
#if TALLIX_HAVE_BPF
	return L.skel != nullptr ? __atomic_load_n(&L.skel->bss->dropped, __ATOMIC_RELAXED) : 0;
#else
	return 0;
#endif
}

void commit(uint64_t position)
{
	__atomic_store_n(detail::the_ring.consumer_pos, position, __ATOMIC_RELEASE);
}

// The TAI time of the first record lost since the last take, or 0; the
// take clears it only if no newer loss came in between.
uint64_t first_drop_take()
{
#if TALLIX_HAVE_BPF
	if (L.skel == nullptr)
		return 0;
	__u64 *p = &L.skel->bss->first_drop_ns;
	__u64 v = __atomic_load_n(p, __ATOMIC_ACQUIRE);
	if (v != 0)
		__atomic_compare_exchange_n(p, &v, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
	return v;
#else
	return 0;
#endif
}

}  // namespace kern::events
