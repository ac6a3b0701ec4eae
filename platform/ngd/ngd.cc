// ngd.cc -- the Netgraph host: runs the kernel's framework in this
// process, loads node modules, and serves clients on a control socket.
//
//   ngd [-d] [-s socket] [-g group] [-a group] [-m moddir] [-t threads]
//       [-e command] ... [-f file] ... [-p program]
//
// Start-up commands (-e, -f; ngctl's syntax) run in order before the
// socket appears. With -p, the program runs once the socket is served
// (the hook settings, say) and interface nodes capture only after it
// succeeded. SIGTERM and SIGINT shut every node down and end ngd;
// SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM are noted on the console and
// ignored, and SIGPIPE is ignored, so that none of them ends ngd.
#include <err.h>
#include <grp.h>
#include <limits.h>
#include <getopt.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../kern/kern.h"
#include "control_socket.h"
#include "modules.h"
#include "ngcmd.h"
#include "socket_node.h"
#include "sources.h"

#ifndef TALLIX_MODULE_BUILD_DIR
#define TALLIX_MODULE_BUILD_DIR ""
#endif
#ifndef TALLIX_MODULE_INSTALL_DIR
#define TALLIX_MODULE_INSTALL_DIR "/usr/local/lib/tallix/modules"
#endif
#ifndef TALLIX_BUILD_TREE
#define TALLIX_BUILD_TREE ""
#endif

namespace {

struct startup_step {
	bool is_file;
	std::string text;   // a command, or a file of commands
};

const char usage_text[] =
    "usage: ngd [-d] [-s socket] [-g group] [-a group] [-m moddir] [-t threads]\n"
    "           [-e command] ... [-f file] ... [-p program]\n"
    "       ngd -h | --help | --version\n";

[[noreturn]] void usage()
{
	std::fputs(usage_text, stderr);
	std::exit(2);
}

[[noreturn]] void help()
{
	std::fputs(usage_text, stdout);
	std::fputs("The tallix accounting host: runs the Netgraph framework, loads node types,\n"
	           "serves control sockets and feeds interfaces' traffic and capture files into\n"
	           "nodes.\n"
	           "  -d          log every connection and control message\n"
	           "  -s socket   the control socket (default $NGD_SOCKET, else /run/ngd.sock)\n"
	           "  -g group    members get full control (root for the graph)\n"
	           "  -a group    members may bill: stat, checkpoint, show, clear; read-only questions\n"
	           "  -m moddir   load node-type modules from moddir\n"
	           "  -t threads  capture threads per interface, 1 to 64 (default 1)\n"
	           "  -e command  run an ngctl command at start (repeatable, in order with -f)\n"
	           "  -f file     run a file of ngctl commands at start\n"
	           "  -p program  run program once the socket is served; capture starts after it\n"
	           "  -h, --help  this help;  --version  the revision\n"
	           "See ngd(8).\n",
	    stdout);
	std::exit(0);
}

// True when this program is the one its build tree made (not an
// installed copy).
bool run_from_build_tree()
{
	char exe[PATH_MAX], tree[PATH_MAX];
	if (!*TALLIX_BUILD_TREE || realpath("/proc/self/exe", exe) == nullptr ||
	    realpath(TALLIX_BUILD_TREE, tree) == nullptr)
		return false;
	size_t n = std::strlen(tree);
	return std::strncmp(exe, tree, n) == 0 && exe[n] == '/';
}

// An installed ngd loads from its installed folder only; the build tree's
// own ngd from the build tree's folder, while there is one.
std::string default_module_dir()
{
	struct stat st;
	if (*TALLIX_MODULE_BUILD_DIR && run_from_build_tree() && stat(TALLIX_MODULE_BUILD_DIR, &st) == 0 &&
	    S_ISDIR(st.st_mode))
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
	if (ngcmd_attach(sv[1], "") != 0) {
		warn("start-up socket node");
		close(sv[1]);
		return -1;
	}
	int rc = 0;
	for (const startup_step &st : steps) {
		if (!st.is_file) {
			if (ngcmd_exec_line(sv[1], st.text.c_str()) != 0) {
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
			if (ngcmd_exec_line(sv[1], line.c_str()) != 0) {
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

// The program that -p names, run once the socket is served: interfaces
// capture only once it succeeded, and a failure (or no end within
// SETTINGS_SECONDS) ends ngd, as a failed start-up command does.
constexpr int SETTINGS_SECONDS = 120;

struct settings_run {
	pid_t pid = -1;
	int pidfd = -1;
	struct timespec deadline = {};
};

extern "C" char **environ;

int settings_start(const char *program, const std::string &sock, settings_run *run)
{
	setenv("NGD_SOCKET", sock.c_str(), 1);
	// The child gets ngd's signal mask unblocked, as any program expects.
	posix_spawnattr_t attr;
	posix_spawnattr_init(&attr);
	sigset_t none;
	sigemptyset(&none);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
	char *argv[] = {const_cast<char *>(program), nullptr};
	int error = posix_spawn(&run->pid, program, nullptr, &attr, argv, environ);
	posix_spawnattr_destroy(&attr);
	if (error != 0) {
		warnx("%s: %s", program, std::strerror(error));
		return -1;
	}
	run->pidfd = static_cast<int>(syscall(SYS_pidfd_open, run->pid, 0));
	if (run->pidfd < 0) {
		warn("pidfd_open");
		kill(run->pid, SIGKILL);
		waitpid(run->pid, nullptr, 0);
		return -1;
	}
	clock_gettime(CLOCK_MONOTONIC, &run->deadline);
	run->deadline.tv_sec += SETTINGS_SECONDS;
	return 0;
}

// Milliseconds until the program's deadline, for poll; -1 when none runs.
int settings_wait_ms(const settings_run &run)
{
	if (run.pidfd < 0)
		return -1;
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	long long ms = (run.deadline.tv_sec - now.tv_sec) * 1000LL +
	    (run.deadline.tv_nsec - now.tv_nsec) / 1000000;
	return ms < 0 ? 0 : static_cast<int>(ms);
}

// Reaps the program (killed first unless it has ended); its wait status.
int settings_end(settings_run *run, bool kill_it)
{
	if (kill_it)
		kill(run->pid, SIGKILL);
	int status = 0;
	while (waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {
	}
	close(run->pidfd);
	run->pidfd = -1;
	return status;
}

// Signals are taken from a descriptor by the main loop; no thread
// started after this ever runs a handler. Of the signals whose default
// ends a process, those a daemon is commonly sent besides TERM and INT
// are taken too, and ignored: a closed terminal's SIGHUP must not lose
// what the nodes hold.
int signals_open()
{
	sigset_t sigs;
	sigemptyset(&sigs);
	for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM})
		sigaddset(&sigs, sig);
	pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
	signal(SIGPIPE, SIG_IGN);
	int sigfd = signalfd(-1, &sigs, SFD_CLOEXEC);
	if (sigfd < 0)
		err(1, "signalfd");
	return sigfd;
}

// Nodes that save uids look up the owners of this namespace's sockets:
// from the kernel's socket events where it can, unless NGD_OWNER_EVENTS
// is "off", and its socket lists while some hook asks.
void owners_start()
{
	kern::pcb_provider_options owners;
	owners.on_demand = true;
	if (const char *ev = std::getenv("NGD_OWNER_EVENTS"); ev != nullptr && std::strcmp(ev, "off") == 0)
		owners.events = false;
	if (const char *rb = std::getenv("NGD_OWNER_RING_BYTES"); rb != nullptr && *rb != '\0')
		owners.ring_bytes = std::strtoul(rb, nullptr, 10);
	if (int e = kern::pcb_provider_start(owners); e != 0)
		kern::printf("ngd: socket owners unknown: %s\n", std::strerror(e));
}

// Listens, runs the start-up commands, then shows the socket to clients
// and starts the settings program. 0, or 1 once the failure is told.
int start(control_socket *cs, const std::vector<startup_step> &steps, const std::string &moddir,
    const char *settings_program, settings_run *settings)
{
	std::string why;
	if (control_listen(cs, &why) != 0) {
		warnx("%s", why.c_str());
		return 1;
	}
	if (run_startup(steps) != 0)
		return 1;
	if (control_publish(cs, &why) != 0) {
		warnx("%s", why.c_str());
		return 1;
	}
	kern::printf("ngd: serving on %s, modules from %s\n", cs->path.c_str(), moddir.c_str());
	if (settings_program != nullptr) {
		if (settings_start(settings_program, cs->path, settings) != 0)
			return 1;
		kern::printf("ngd: capture waits for %s\n", settings_program);
	}
	return 0;
}

// Accepts clients and takes signals until SIGTERM or SIGINT (0), or until
// poll fails or the settings program fails or outlives its time (1, once
// told). The program's success lets the interfaces capture.
int serve(const control_socket &cs, int sigfd, settings_run *settings, const char *settings_program)
{
	for (;;) {
		struct pollfd pfd[3] = {{cs.fd, POLLIN, 0}, {sigfd, POLLIN, 0}, {settings->pidfd, POLLIN, 0}};
		int n = poll(pfd, settings->pidfd >= 0 ? 3 : 2, settings_wait_ms(*settings));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			warn("poll");
			return 1;
		}
		if (n == 0 && settings->pidfd >= 0) {
			settings_end(settings, true);
			warnx("%s did not end within %d s; stopping", settings_program, SETTINGS_SECONDS);
			return 1;
		}
		if (settings->pidfd >= 0 && (pfd[2].revents & POLLIN)) {
			int status = settings_end(settings, false);
			if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
				warnx("%s failed (%s %d); stopping", settings_program,
				    WIFEXITED(status) ? "status" : "signal",
				    WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
				return 1;
			}
			sources_release_capture();
			kern::printf("ngd: %s done; interfaces capture\n", settings_program);
		}
		if (pfd[1].revents & POLLIN) {
			struct signalfd_siginfo si;
			if (read(sigfd, &si, sizeof si) != sizeof si)
				continue;
			int sig = static_cast<int>(si.ssi_signo);
			if (sig != SIGTERM && sig != SIGINT) {
				kern::printf("ngd: %s from pid %u, ignored\n", strsignal(sig), si.ssi_pid);
				continue;
			}
			kern::printf("ngd: %s, shutting down\n", strsignal(sig));
			return 0;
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
}

}  // namespace

int main(int argc, char **argv)
{
	control_socket cs;
	socket_policy policy;
	sources_options src;
	std::string moddir = default_module_dir();
	std::vector<startup_step> steps;
	const char *settings_program = nullptr;
	settings_run settings;
	const char *sock = std::getenv("NGD_SOCKET");
	cs.path = sock && *sock ? sock : "/run/ngd.sock";

	int ch;
	static const option long_options[] = {
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{nullptr, 0, nullptr, 0},
	};
	while ((ch = getopt_long(argc, argv, "a:de:f:g:hm:p:s:t:", long_options, nullptr)) != -1) {
		switch (ch) {
		case 'h':
			help();
		case 'V':
			std::printf("ngd %s\n", TALLIX_GIT_REVISION);
			return 0;
		case 'a':
			if (!parse_group(optarg, &cs.acct_group))
				errx(2, "unknown group: %s", optarg);
			cs.has_acct_group = true;
			break;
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
		case 'p':
			settings_program = optarg;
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
	if (cs.has_group && cs.has_acct_group && cs.group == cs.acct_group)
		errx(2, "-a and -g name the same group: its members would have full control");
	policy.own_uid = geteuid();
	policy.has_group = cs.has_group;
	policy.group = cs.group;
	policy.has_acct_group = cs.has_acct_group;
	policy.acct_group = cs.acct_group;

	int sigfd = signals_open();

	kern::console_set_sink([](const std::string &line) {
		if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
			// Nowhere left to say it.
		}
	});
	kern::init();
	owners_start();
	modules_set_dir(moddir);
	kern::set_type_loader(modules_autoload);
	int error = socket_type_init(policy);
	if (error)
		errx(1, "socket node type: %s", std::strerror(error));
	if ((error = sources_start(src)) != 0)
		errx(1, "traffic sources: %s", std::strerror(error));
	if (settings_program != nullptr)
		sources_hold_capture();

	int rc = start(&cs, steps, moddir, settings_program, &settings);
	if (rc == 0)
		rc = serve(cs, sigfd, &settings, settings_program);

	if (settings.pidfd >= 0)
		settings_end(&settings, true);
	sources_stop();
	kern::pcb_provider_stop();
	control_close(&cs);
	sessions_stop();
	kern::shutdown_all();
	modules_close_all();
	close(sigfd);
	return rc;
}
