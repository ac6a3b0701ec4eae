// ngd.cc -- the Netgraph host: runs the kernel's framework in this
// process, loads node modules, and serves clients on a control socket.
//
//   ngd [-d] [-s socket] [-g group] [-m moddir] [-t threads]
//       [-e command] ... [-f file] ...
//
// Start-up commands (-e, -f; ngctl's syntax) run in order before the
// socket appears. SIGTERM and SIGINT shut every node down and end ngd.
#include "host_socket.h"  // first: see there

#include <err.h>
#include <grp.h>
#include <signal.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../kern/kern.h"
#include "../ngctl/ngctl.h"
#include "control_socket.h"
#include "modules.h"
#include "socket_node.h"
#include "sources.h"

#ifndef TALLIX_MODULE_BUILD_DIR
#define TALLIX_MODULE_BUILD_DIR ""
#endif
#ifndef TALLIX_MODULE_INSTALL_DIR
#define TALLIX_MODULE_INSTALL_DIR "/usr/local/lib/tallix/modules"
#endif

namespace {

struct startup_step {
	bool is_file;
	std::string text;   // a command, or a file of commands
};

[[noreturn]] void usage()
{
	std::fprintf(stderr,
	    "usage: ngd [-d] [-s socket] [-g group] [-m moddir] [-t threads]\n"
	    "           [-e command] ... [-f file] ...\n");
	std::exit(2);
}

std::string default_module_dir()
{
	struct stat st;
	if (*TALLIX_MODULE_BUILD_DIR && stat(TALLIX_MODULE_BUILD_DIR, &st) == 0 && S_ISDIR(st.st_mode))
		return TALLIX_MODULE_BUILD_DIR;
	return TALLIX_MODULE_INSTALL_DIR;
}

bool parse_group(const char *s, gid_t *out)
{
	if (struct group *g = getgrnam(s)) {
		*out = g->gr_gid;
		return true;
	}
	char *end;
	errno = 0;
	unsigned long v = std::strtoul(s, &end, 10);
	if (errno || end == s || *end)
		return false;
	*out = static_cast<gid_t>(v);
	return true;
}

// Runs the start-up commands through a socket node of our own, over a
// socket pair, exactly as a client's would run. 0 when all succeeded.
int run_startup(const std::vector<startup_step> &steps)
{
	if (steps.empty())
		return 0;
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
		warn("socketpair");
		return -1;
	}
	session_start(sv[0], true);
	if (ngctl_attach(sv[1], "") != 0) {
		warn("start-up socket node");
		close(sv[1]);
		return -1;
	}
	int rc = 0;
	for (const startup_step &st : steps) {
		if (!st.is_file) {
			if (ngctl_exec_line(sv[1], st.text.c_str()) != 0) {
				warnx("start-up command failed: %s", st.text.c_str());
				rc = -1;
				break;
			}
			continue;
		}
		std::ifstream f(st.text);
		if (!f) {
			warn("%s", st.text.c_str());
			rc = -1;
			break;
		}
		std::string line;
		int lineno = 0;
		while (rc == 0 && std::getline(f, line)) {
			lineno++;
			if (ngctl_exec_line(sv[1], line.c_str()) != 0) {
				warnx("%s:%d: start-up command failed", st.text.c_str(), lineno);
				rc = -1;
			}
		}
		if (rc)
			break;
	}
	std::fflush(stdout);
	close(sv[1]);
	sessions_wait_idle();
	return rc;
}

}  // namespace

int main(int argc, char **argv)
{
	control_socket cs;
	socket_policy policy;
	sources_options src;
	std::string moddir = default_module_dir();
	std::vector<startup_step> steps;
	const char *sock = std::getenv("NGD_SOCKET");
	cs.path = sock && *sock ? sock : "/run/ngd.sock";

	int ch;
	while ((ch = getopt(argc, argv, "de:f:g:hm:s:t:")) != -1) {
		switch (ch) {
		case 'd':
			policy.debug = true;
			break;
		case 'e':
			steps.push_back({false, optarg});
			break;
		case 'f':
			steps.push_back({true, optarg});
			break;
		case 'g':
			if (!parse_group(optarg, &cs.group))
				errx(2, "unknown group: %s", optarg);
			cs.has_group = true;
			break;
		case 'm':
			moddir = optarg;
			break;
		case 's':
			cs.path = optarg;
			break;
		case 't': {
			char *end;
			long n = std::strtol(optarg, &end, 10);
			if (*end || n < 1 || n > 64)
				errx(2, "-t: capture threads must be 1 to 64: %s", optarg);
			src.capture_threads = static_cast<int>(n);
			break;
		}
		default:
			usage();
		}
	}
	if (optind != argc)
		usage();
	policy.own_uid = geteuid();
	policy.has_group = cs.has_group;
	policy.group = cs.group;

	// Signals are taken from a descriptor by the main loop; no thread
	// started below ever runs a handler.
	sigset_t sigs;
	sigemptyset(&sigs);
	sigaddset(&sigs, SIGTERM);
	sigaddset(&sigs, SIGINT);
	pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
	signal(SIGPIPE, SIG_IGN);
	int sigfd = signalfd(-1, &sigs, SFD_CLOEXEC);
	if (sigfd < 0)
		err(1, "signalfd");

	kern::console_set_sink([](const std::string &line) {
		if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
			// Nowhere left to say it.
		}
	});
	kern::init();
	// Nodes that save uids look up the owners of this namespace's sockets:
	// from the kernel's socket events where it can, unless NGD_OWNER_EVENTS
	// is "off", and its socket lists while some hook asks.
	kern::pcb_provider_options owners;
	owners.on_demand = true;
	if (const char *ev = std::getenv("NGD_OWNER_EVENTS"); ev != nullptr && std::strcmp(ev, "off") == 0)
		owners.events = false;
	if (const char *rb = std::getenv("NGD_OWNER_RING_BYTES"); rb != nullptr && *rb != '\0')
		owners.ring_bytes = std::strtoul(rb, nullptr, 10);
	if (int e = kern::pcb_provider_start(owners); e != 0)
		kern::printf("ngd: socket owners unknown: %s\n", std::strerror(e));
	modules_set_dir(moddir);
	kern::set_type_loader(modules_autoload);
	int error = socket_type_init(policy);
	if (error)
		errx(1, "socket node type: %s", std::strerror(error));
	if ((error = sources_start(src)) != 0)
		errx(1, "traffic sources: %s", std::strerror(error));

	std::string why;
	int rc = 0;
	if (control_listen(&cs, &why) != 0) {
		warnx("%s", why.c_str());
		rc = 1;
	} else if (run_startup(steps) != 0) {
		rc = 1;
	} else if (control_publish(&cs, &why) != 0) {
		warnx("%s", why.c_str());
		rc = 1;
	} else {
		kern::printf("ngd: serving on %s, modules from %s\n", cs.path.c_str(), moddir.c_str());
	}

	while (rc == 0) {
		struct pollfd pfd[2] = {{cs.fd, POLLIN, 0}, {sigfd, POLLIN, 0}};
		if (poll(pfd, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			warn("poll");
			rc = 1;
			break;
		}
		if (pfd[1].revents & POLLIN) {
			struct signalfd_siginfo si;
			if (read(sigfd, &si, sizeof si) == sizeof si)
				kern::printf("ngd: %s, shutting down\n", strsignal(static_cast<int>(si.ssi_signo)));
			break;
		}
		if (pfd[0].revents & POLLIN) {
			int fd = accept4(cs.fd, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd >= 0) {
				session_start(fd, false);
			} else if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
				// Out of descriptors or memory: say so, and give clients
				// time to go before trying again.
				kern::printf("ngd: accept: %s\n", std::strerror(errno));
				poll(nullptr, 0, 100);
			}
		}
	}

	sources_stop();
	kern::pcb_provider_stop();
	control_close(&cs);
	sessions_stop();
	kern::shutdown_all();
	modules_close_all();
	close(sigfd);
	return rc;
}
