// run.cc -- running programs from tests and benchmarks.
#include "run.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace support {

namespace {

// Runs programs as child processes: spawn forks and executes, wait_for polls for the end under a
// deadline, and run joins the two and collects the output. Output goes to temporary files, not
// pipes, so a child that writes a lot never blocks on a full pipe while nobody reads. sh and
// remove_tree are built on run, and temp_dir cleans up through remove_tree.
std::string read_fd(int fd)
{
	std::string s;
	char buf[4096];
	// The child wrote through a duplicate of this descriptor, which shares the file offset, so the
	// offset now stands after the output.
	lseek(fd, 0, SEEK_SET);
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		s.append(buf, static_cast<size_t>(n));
	return s;
}

}  // namespace

std::vector<std::string> with_env(const std::vector<std::string> &added)
{
	std::vector<std::string> env;
	for (char **p = environ; *p != nullptr; p++) {
		std::string s = *p;
		std::string name = s.substr(0, s.find('='));
		bool replaced = false;
		// The '=' is part of the comparison, so adding PATH=x replaces PATH but leaves PATHEXT
		// alone.
		for (const std::string &a : added)
			replaced = replaced || a.compare(0, name.size() + 1, name + "=") == 0;
		if (!replaced)
			env.push_back(s);
	}
	env.insert(env.end(), added.begin(), added.end());
	return env;
}

int exit_code(int st)
{
	// Tested before the macros, since -1 from wait_for is no wait status to decode.
	if (st == -1)
		return -1;
	if (WIFEXITED(st))
		return WEXITSTATUS(st);
	if (WIFSIGNALED(st))
		return 128 + WTERMSIG(st);
	return -1;
}

int wait_for(pid_t pid, int ms)
{
	int st = 0;
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	for (;;) {
		pid_t r = waitpid(pid, &st, WNOHANG);
		if (r == pid)
			return st;
		if (r < 0)
			return -1;
		if (std::chrono::steady_clock::now() > end) {
			kill(pid, SIGKILL);
			// The killed child is reaped here and its status dropped; -1 lets callers tell a
			// timeout from a program that died by SIGKILL itself, which exit_code turns into 137.
			waitpid(pid, &st, 0);
			return -1;
		}
		sleep_ms(2);
	}
}

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, int out_fd,
    int err_fd)
{
	if (argv.empty())
		return -1;
	// Everything the child needs is made before the fork: the test may
	// have other threads, one of them in the allocator.
	std::vector<char *> a;
	for (const std::string &s : argv)
		a.push_back(const_cast<char *>(s.c_str()));
	a.push_back(nullptr);
	// Must live until the fork, as e points into its strings.
	std::vector<std::string> all = with_env(env);
	std::vector<char *> e;
	for (const std::string &s : all)
		e.push_back(const_cast<char *>(s.c_str()));
	e.push_back(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		int null = open("/dev/null", O_RDONLY);
		dup2(null, 0);
		if (out_fd >= 0)
			dup2(out_fd, 1);
		if (err_fd >= 0)
			dup2(err_fd, 2);
		execvpe(a[0], a.data(), e.data());
		// Reached only when the exec failed, so a missing program shows up as status 127, not -1.
		// _exit leaves the stdio buffers copied from the parent unflushed.
		_exit(127);
	}
	return pid;
}

run_result run(const std::vector<std::string> &argv, const run_options &opts)
{
	run_result r;
	if (argv.empty())
		return r;
	FILE *out = tmpfile(), *err = opts.merge ? nullptr : tmpfile();
	if (out == nullptr || (!opts.merge && err == nullptr)) {
		if (out != nullptr)
			fclose(out);
		if (err != nullptr)
			fclose(err);
		return r;
	}
	// When merged, both descriptors share one offset, so the two streams keep the order of their
	// writes.
	pid_t pid = spawn(argv, opts.env, fileno(out), err != nullptr ? fileno(err) : fileno(out));
	if (pid > 0)
		r.status = exit_code(wait_for(pid, opts.timeout_ms));
	r.out = read_fd(fileno(out));
	fclose(out);
	if (err != nullptr) {
		r.err = read_fd(fileno(err));
		fclose(err);
	}
	return r;
}

run_result sh(const std::string &cmd, int timeout_ms)
{
	run_options o;
	o.merge = true;
	o.timeout_ms = timeout_ms;
	return run({"/bin/sh", "-c", cmd}, o);
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (f == nullptr)
		return false;
	bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
	// fclose comes first so that it runs after a short write too; buffered bytes may fail only
	// here.
	return fclose(f) == 0 && ok;
}

bool write_file(const std::string &path, const std::string &text)
{
	return write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string &path)
{
	// An empty path is what temp_dir holds when mkdtemp failed.
	if (path.empty() || path == "/")
		return;
	run({"rm", "-rf", "--", path});
}

temp_dir::temp_dir(const char *prefix)
{
	std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
	std::vector<char> buf(tmpl.begin(), tmpl.end());
	buf.push_back('\0');
	if (mkdtemp(buf.data()) != nullptr)
		path = buf.data();
}

temp_dir::~temp_dir()
{
	if (!keep)
		remove_tree(path);
}

}  // namespace support
