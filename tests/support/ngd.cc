// ngd.cc -- an ngd of the test's own.
#include "ngd.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace support {

const char *const ngd_program = NGD_PATH;
const char *const ngctl_program = NGCTL_PATH;
const char *const tallixctl_program = TALLIXCTL_PATH;
const char *const tallix_module_dir = TALLIX_MODULE_DIR;

// A socket file alone is not enough: connect succeeds only while something listens on it. The
// probe connection is closed at once, so the host sees a brief client.
bool accepts(const std::string &sock)
{
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
	bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
	close(fd);
	return ok;
}

ngd_process::ngd_process()
{
	char tmpl[] = "/tmp/tallix-ngd.XXXXXX";
	if (mkdtemp(tmpl) != nullptr)
		dir = tmpl;
	sock = dir + "/ngd.sock";
	log = dir + "/ngd.log";
}

ngd_process::~ngd_process()
{
	// A live process is stopped first; one already reaped is judged by its saved status, and -1,
	// as when nothing was started, counts as 0. The directory with the log survives only a nonzero
	// result with keep_failed set.
	int status = pid > 0 ? stop() : wait_status == -1 ? 0 : exit_code(wait_status);
	if (!(keep_failed && status != 0))
		remove_tree(dir);
}

bool ngd_process::start(const std::string &module_dir, const std::vector<std::string> &args,
    const std::vector<std::string> &wrapper)
{
	ngd_options o;
	o.module_dir = module_dir;
	o.args = args;
	o.wrapper = wrapper;
	return start(o);
}

bool ngd_process::start(const ngd_options &opts)
{
	if (dir.empty() || pid > 0)
		return false;
	// The wrapper comes first, so pid is that of the wrapper's process; signals reach ngd when the
	// wrapper execs it, as "ip netns exec" does.
	std::vector<std::string> argv = opts.wrapper;
	argv.insert(argv.end(), {ngd_program, "-s", sock});
	if (!opts.module_dir.empty())
		argv.insert(argv.end(), {"-m", opts.module_dir});
	argv.insert(argv.end(), opts.args.begin(), opts.args.end());
	wait_status = -1;
	int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	pid = spawn(argv, opts.env, fd, fd);
	if (fd >= 0)
		close(fd);
	if (pid < 0)
		return false;
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.ready_ms);
	// running() reaps an early exit, so a failed start returns without using up ready_ms. On a
	// timeout the process is left running with pid set, for stop or the destructor to end.
	while (std::chrono::steady_clock::now() < end) {
		if (accepts(sock))
			return true;
		if (!running())
			return false;
		sleep_ms(5);
	}
	return accepts(sock);
}

bool ngd_process::running()
{
	if (pid <= 0)
		return false;
	int st;
	if (waitpid(pid, &st, WNOHANG) == pid) {
		wait_status = st;
		// Forgetting the reaped pid keeps stop from signalling a reused number; stop then reports
		// the saved status.
		pid = -1;
		return false;
	}
	return true;
}

int ngd_process::stop(int sig, int ms)
{
	if (pid > 0) {
		kill(pid, sig);
		wait_status = wait_for(pid, ms);
		pid = -1;
	}
	// Exit code 3 gives 3, while death by a signal gives -1.
	return wait_status != -1 && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

std::string ngd_process::log_text() const
{
	return read_file(log);
}

run_result ngd_process::ngctl(const std::vector<std::string> &args) const
{
	std::vector<std::string> argv = {ngctl_program, "-s", sock};
	argv.insert(argv.end(), args.begin(), args.end());
	run_options o;
	o.merge = true;
	return run(argv, o);
}

run_result ngd_process::ngctl(const std::string &line) const
{
	// Here the shell parses line, so quotes and pipes in it work; the vector form passes its
	// arguments without building a shell line.
	return sh(std::string(ngctl_program) + " -s '" + sock + "' " + line);
}

run_result ngd_process::tallixctl(const std::vector<std::string> &args) const
{
	run_options o;
	o.env = {env()};
	return support::tallixctl(args, o);
}

long rss_kb(pid_t pid)
{
	std::ifstream f("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	// For "VmRSS:  5120 kB", stol skips the blanks after the six-byte label and stops at the unit,
	// giving 5120.
	while (std::getline(f, line))
		if (line.rfind("VmRSS:", 0) == 0)
			return std::stol(line.substr(6));
	return -1;
}

std::string asan_small_quarantine()
{
	const char *now = getenv("ASAN_OPTIONS");
	// Later options override earlier ones, so these are appended to the caller's.
	return std::string("ASAN_OPTIONS=") + (now != nullptr ? now : "") +
	    ":quarantine_size_mb=4:malloc_context_size=5";
}

run_result tallixctl(const std::vector<std::string> &args, const run_options &opts)
{
	std::vector<std::string> argv = {tallixctl_program};
	argv.insert(argv.end(), args.begin(), args.end());
	return run(argv, opts);
}

}  // namespace support
