// ngd_host.h -- an ngd of the test's own, on a socket in a temporary
// folder, with a module folder of the test's choice.
#ifndef TALLIX_TESTS_TOOL_NGD_HOST_H
#define TALLIX_TESTS_TOOL_NGD_HOST_H

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_tool.h"

struct ngd_host {
	std::string dir;
	std::string sock;
	std::string log;
	pid_t pid = -1;

	// Starts ngd; prefix the command with `wrapper` (e.g. "ip netns exec
	// NS") when given. False when the socket did not come up in 10 s.
	bool start(const std::string &module_dir, const std::vector<std::string> &wrapper = {})
	{
		char tmpl[] = "/tmp/tallixctl-ngd-XXXXXX";
		if (mkdtemp(tmpl) == nullptr)
			return false;
		dir = tmpl;
		sock = dir + "/ngd.sock";
		log = dir + "/ngd.log";
		pid = fork();
		if (pid == 0) {
			FILE *f = fopen(log.c_str(), "w");
			if (f != nullptr) {
				dup2(fileno(f), 1);
				dup2(fileno(f), 2);
			}
			std::vector<std::string> args = wrapper;
			for (const char *a : {NGD_PATH, "-s", sock.c_str(), "-m", module_dir.c_str()})
				args.push_back(a);
			std::vector<char *> argv;
			for (auto &a : args)
				argv.push_back(const_cast<char *>(a.c_str()));
			argv.push_back(nullptr);
			execvp(argv[0], argv.data());
			_exit(127);
		}
		for (int i = 0; i < 1000; i++) {
			if (connectable())
				return true;
			int st;
			if (waitpid(pid, &st, WNOHANG) == pid) {
				pid = -1;
				return false;
			}
			struct timespec ts = {0, 10 * 1000 * 1000};
			nanosleep(&ts, nullptr);
		}
		return false;
	}

	bool connectable() const
	{
		int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
		sockaddr_un sa{};
		sa.sun_family = AF_UNIX;
		snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
		bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
		close(fd);
		return ok;
	}

	std::vector<std::pair<std::string, std::string>> env() const { return {{"NGD_SOCKET", sock}}; }

	run_result ngctl(const std::vector<std::string> &args) const
	{
		std::vector<std::string> a = {"-s", sock};
		a.insert(a.end(), args.begin(), args.end());
		return run_program(NGCTL_PATH, a);
	}

	run_result tool(const std::vector<std::string> &args) const { return run_tool(args, env()); }

	std::string log_text() const
	{
		FILE *f = fopen(log.c_str(), "r");
		if (f == nullptr)
			return "";
		std::string s;
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof buf, f)) > 0)
			s.append(buf, n);
		fclose(f);
		return s;
	}

	// Stops ngd; its exit status, or -1.
	int stop()
	{
		int status = -1;
		if (pid > 0) {
			kill(pid, SIGTERM);
			int st;
			if (waitpid(pid, &st, 0) == pid && WIFEXITED(st))
				status = WEXITSTATUS(st);
			pid = -1;
		}
		if (!dir.empty())
			std::system(("rm -rf " + dir).c_str());
		dir.clear();
		return status;
	}

	~ngd_host() { stop(); }
};

#endif
