// host_harness.h -- runs the real ngd and ngctl for the host's tests: a
// private socket in a temporary folder, ngd's standard error captured in a
// file, and commands run with their output and exit status.
#ifndef TALLIX_TESTS_E2E_HOST_HOST_HARNESS_H
#define TALLIX_TESTS_E2E_HOST_HOST_HARNESS_H

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace host_test {

inline std::string read_file(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

inline bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// True when something accepts connections at a socket path.
inline bool listening(const std::string &path)
{
	int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	struct sockaddr_un sa = {};
	sa.sun_family = AF_UNIX;
	std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
	bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
	close(fd);
	return ok;
}

// Polls `ok` every 10 ms for up to `ms`; true once it held.
template <class F>
bool eventually(F ok, int ms = 10000)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (!ok()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return true;
}

// A temporary folder, removed with everything in it.
struct temp_dir {
	std::string path;
	temp_dir()
	{
		char tmpl[] = "/tmp/ngd-test.XXXXXX";
		path = mkdtemp(tmpl);
	}
	~temp_dir()
	{
		std::string cmd = "rm -rf '" + path + "'";
		if (std::system(cmd.c_str()) != 0) {
			// Left behind in /tmp; nothing else to do.
		}
	}
};

// Starts `argv` with standard error (and output) going to `log`.
inline pid_t spawn(const std::vector<std::string> &argv, const std::string &log,
    const std::vector<std::string> &env = {})
{
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
		int null = open("/dev/null", O_RDONLY);
		dup2(null, 0);
		dup2(fd, 1);
		dup2(fd, 2);
		for (const std::string &e : env)
			putenv(strdup(e.c_str()));
		std::vector<char *> a;
		for (const std::string &s : argv)
			a.push_back(const_cast<char *>(s.c_str()));
		a.push_back(nullptr);
		execv(a[0], a.data());
		_exit(127);
	}
	return pid;
}

// Waits for a child for up to `ms`; its wait status, or -1 after killing it.
inline int wait_for(pid_t pid, int ms = 20000)
{
	int status = 0;
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	for (;;) {
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			return status;
		if (std::chrono::steady_clock::now() > end) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			return -1;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

struct run_result {
	int status = -1;    // exit status, or -1
	std::string out;    // standard output and error together
};

// Runs a program to its end.
inline run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {})
{
	temp_dir d;
	std::string log = d.path + "/out";
	pid_t pid = spawn(argv, log, env);
	int st = wait_for(pid);
	run_result r;
	r.status = st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	r.out = read_file(log);
	return r;
}

// An ngd of our own on a socket in a temporary folder.
struct ngd_process {
	temp_dir dir;
	std::string sock = dir.path + "/ngd.sock";
	std::string log = dir.path + "/ngd.log";
	pid_t pid = -1;

	// Starts ngd with the extra arguments; true once it accepts clients.
	bool start(const std::vector<std::string> &args = {}, const std::string &moddir = TEST_MODULE_DIR)
	{
		std::vector<std::string> argv = {NGD_PATH, "-s", sock, "-m", moddir};
		argv.insert(argv.end(), args.begin(), args.end());
		pid = spawn(argv, log);
		bool ok = false;
		eventually([&] {
			ok = listening(sock);
			return ok || waitpid(pid, nullptr, WNOHANG) == pid;
		});
		return ok;
	}
	// Sends a signal and waits; the exit status, or -1.
	int stop(int sig = SIGTERM)
	{
		if (pid < 0)
			return -1;
		kill(pid, sig);
		int st = wait_for(pid);
		pid = -1;
		return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	}
	run_result ngctl(const std::vector<std::string> &args) const
	{
		std::vector<std::string> argv = {NGCTL_PATH, "-s", sock};
		argv.insert(argv.end(), args.begin(), args.end());
		return run(argv);
	}
	std::string stderr_text() const { return read_file(log); }
	~ngd_process()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
};

}  // namespace host_test

#endif
