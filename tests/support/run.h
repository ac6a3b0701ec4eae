// run.h -- running programs from tests and benchmarks: a program to its
// end with its exit status and output, a shell command, temporary folders,
// files, and bounded waits.
#ifndef TALLIX_TESTS_SUPPORT_RUN_H
#define TALLIX_TESTS_SUPPORT_RUN_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace support {

// How a program ended and what it wrote.
struct run_result {
	int status = -1;  // exit status; 128 + signal; -1 when it could not run or was killed for taking too long
	std::string out;  // standard output (and standard error, when merged)
	std::string err;  // standard error, when not merged
	std::string text() const { return out + err; }
};

struct run_options {
	std::vector<std::string> env;  // NAME=VALUE, added to the test's environment
	bool merge = false;            // standard error into out
	int timeout_ms = 120000;       // then the program is killed
};

// Options with standard error into out.
inline run_options merged()
{
	run_options o;
	o.merge = true;
	return o;
}

// Runs argv[0] (looked up in PATH when it holds no slash) with standard
// input from /dev/null, to its end or the timeout.
run_result run(const std::vector<std::string> &argv, const run_options &opts = {});

// Starts argv[0] (looked up in PATH when it holds no slash) with the
// settings added to the environment, standard input from /dev/null and
// output and errors to the descriptors (-1: the test's own); its pid, or
// -1.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, int out_fd,
    int err_fd);

// Runs a shell command line; its output and errors together in out.
run_result sh(const std::string &cmd, int timeout_ms = 120000);

// The test's environment with NAME=VALUE settings added (replacing the
// same names).
std::vector<std::string> with_env(const std::vector<std::string> &added);

// Waits up to `ms` for a child; its wait status, or -1 after killing it
// with SIGKILL.
int wait_for(pid_t pid, int ms = 20000);

// The exit status in a wait status; 128 + signal; -1 for -1.
int exit_code(int wait_status);

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls `ok` every 10 ms for up to `ms`; true once it held.
template <class F>
bool eventually(F ok, int ms = 10000)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
	while (!ok()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		sleep_ms(10);
	}
	return true;
}

std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::vector<uint8_t> &bytes);
bool write_file(const std::string &path, const std::string &text);
// True when something (a link too) is at the path.
bool exists(const std::string &path);

// A new folder under /tmp, removed with everything in it at the end
// (unless keep is set).
struct temp_dir {
	std::string path;
	bool keep = false;
	explicit temp_dir(const char *prefix = "tallix-test");
	~temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
};

// Removes a folder and everything in it.
void remove_tree(const std::string &path);

}  // namespace support

#endif
