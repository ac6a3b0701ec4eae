// capture.h -- runs a piece of the tool with its standard output and
// standard error sent to files, and hands back what it wrote.
#ifndef TALLIX_TESTS_TOOL_CAPTURE_H
#define TALLIX_TESTS_TOOL_CAPTURE_H

#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>

struct captured {
	std::string out;
	std::string err;
};

inline std::string read_all(FILE *f)
{
	std::string s;
	rewind(f);
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		s.append(buf, n);
	return s;
}

inline captured capture(const std::function<void()> &fn)
{
	fflush(stdout);
	fflush(stderr);
	FILE *out = tmpfile(), *err = tmpfile();
	int saved_out = dup(1), saved_err = dup(2);
	dup2(fileno(out), 1);
	dup2(fileno(err), 2);
	fn();
	fflush(stdout);
	fflush(stderr);
	dup2(saved_out, 1);
	dup2(saved_err, 2);
	close(saved_out);
	close(saved_err);
	captured c{read_all(out), read_all(err)};
	fclose(out);
	fclose(err);
	return c;
}

#endif
