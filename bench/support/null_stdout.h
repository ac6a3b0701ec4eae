// null_stdout.h -- standard output to /dev/null for the scope's life, for
// benchmarks of code that writes there.
#ifndef TALLIX_BENCH_SUPPORT_NULL_STDOUT_H
#define TALLIX_BENCH_SUPPORT_NULL_STDOUT_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace bench {

struct null_stdout {
	null_stdout()
	{
		fflush(stdout);
		saved = dup(1);
		int fd = open("/dev/null", O_WRONLY);
		dup2(fd, 1);
		close(fd);
	}
	~null_stdout()
	{
		fflush(stdout);
		dup2(saved, 1);
		close(saved);
	}
	null_stdout(const null_stdout &) = delete;
	null_stdout &operator=(const null_stdout &) = delete;
	int saved;
};

}  // namespace bench

#endif
