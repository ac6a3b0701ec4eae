// ngd.h -- an ngd of the test's own: a socket in a temporary folder, a
// module folder of the test's choice, its output in a log in that folder,
// ready once its socket accepts a connection, stopped by a signal with a
// bounded wait; ngctl and tallixctl run against it.
#ifndef TALLIX_TESTS_SUPPORT_NGD_H
#define TALLIX_TESTS_SUPPORT_NGD_H

#include <signal.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "run.h"

namespace support {

// Where the programs of the build tree are.
extern const char *const ngd_program;
extern const char *const ngctl_program;
extern const char *const tallixctl_program;
// The folder of the tallix module.
extern const char *const tallix_module_dir;

struct ngd_options {
	std::string module_dir;            // -m; empty: ngd's own default
	std::vector<std::string> args;     // after -s and -m
	std::vector<std::string> wrapper;  // run ngd under it, e.g. {"ip", "netns", "exec", NS}
	std::vector<std::string> env;      // NAME=VALUE for ngd
	int ready_ms = 20000;              // how long the socket may take to come up
};

// True when something accepts connections on the control socket at path.
bool accepts(const std::string &sock);

class ngd_process {
public:
	std::string dir;   // the temporary folder, made with the object
	std::string sock;  // dir/ngd.sock
	std::string log;   // dir/ngd.log: ngd's standard output and error (of its latest start)
	pid_t pid = -1;
	// The folder (and its log) stays behind when ngd did not exit with 0.
	bool keep_failed = false;
	// The wait status of the last stop, or -1.
	int wait_status = -1;

	ngd_process();
	~ngd_process();
	ngd_process(const ngd_process &) = delete;
	ngd_process &operator=(const ngd_process &) = delete;

	// Starts ngd; true once its socket accepts a connection, false when
	// ngd ended first or the socket did not come up in time.
	bool start(const ngd_options &opts);
	bool start(const std::string &module_dir, const std::vector<std::string> &args = {},
	    const std::vector<std::string> &wrapper = {});

	// True while ngd runs (a child that ended is reaped and forgotten).
	bool running();
	// Sends `sig` and waits up to `ms`, then SIGKILL; the exit status, or
	// -1 when ngd ended by a signal or had to be killed.
	int stop(int sig = SIGTERM, int ms = 20000);

	std::string log_text() const;
	// NGD_SOCKET=sock, for clients started by the test.
	std::string env() const { return "NGD_SOCKET=" + sock; }

	// ngctl -s sock args...; its output and errors together in out (as an
	// operator reads them).
	run_result ngctl(const std::vector<std::string> &args) const;
	run_result ngctl(std::initializer_list<std::string> args) const
	{
		return ngctl(std::vector<std::string>(args));
	}
	// ngctl with a command line split by the shell.
	run_result ngctl(const std::string &line) const;
	// tallixctl args... with NGD_SOCKET=sock; its output and errors apart.
	run_result tallixctl(const std::vector<std::string> &args) const;
};

// The resident size of a process in KiB, or -1.
long rss_kb(pid_t pid);

// ASAN_OPTIONS=... for a process whose resident size is measured: freed
// memory kept aside by a sanitizer build stays small, so that the size is
// the process's own. (The test's own setting, extended.)
std::string asan_small_quarantine();

// tallixctl args... without a host of the test's own.
run_result tallixctl(const std::vector<std::string> &args, const run_options &opts = {});

}  // namespace support

#endif
