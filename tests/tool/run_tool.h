// run_tool.h -- runs the built tallixctl (or another program) as a child
// process and collects its exit status and both output streams.
#ifndef TALLIX_TESTS_TOOL_RUN_TOOL_H
#define TALLIX_TESTS_TOOL_RUN_TOOL_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

struct run_result {
	int status;  // exit status, or 128 + signal
	std::string out;
	std::string err;
};

inline std::string slurp_fd(int fd)
{
	std::string s;
	char buf[4096];
	lseek(fd, 0, SEEK_SET);
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		s.append(buf, (size_t)n);
	return s;
}

// Runs `program` with `args`; `env` holds NAME=VALUE settings added to the
// test's own environment.
inline run_result run_program(const std::string &program, const std::vector<std::string> &args,
    const std::vector<std::pair<std::string, std::string>> &env = {})
{
	FILE *out = tmpfile(), *err = tmpfile();
	pid_t pid = fork();
	if (pid == 0) {
		dup2(fileno(out), 1);
		dup2(fileno(err), 2);
		int devnull = open("/dev/null", O_RDONLY);
		dup2(devnull, 0);
		for (const auto &e : env)
			setenv(e.first.c_str(), e.second.c_str(), 1);
		std::vector<char *> argv;
		argv.push_back(const_cast<char *>(program.c_str()));
		for (const auto &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(program.c_str(), argv.data());
		_exit(127);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	run_result r{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), slurp_fd(fileno(out)),
	    slurp_fd(fileno(err))};
	fclose(out);
	fclose(err);
	return r;
}

inline run_result run_tool(const std::vector<std::string> &args,
    const std::vector<std::pair<std::string, std::string>> &env = {})
{
	return run_program(TALLIXCTL_PATH, args, env);
}

constexpr char USAGE[] =
    "usage: tallixctl [-n][-io] [-w file] [-r file] [-f flags] [-d level] "
    "nodename[:hookprefix] command [args]\n";

#endif
