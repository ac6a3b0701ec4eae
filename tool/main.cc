// main.cc -- tallixctl, the operator's front end of tallix accounting nodes.
#include <stdio.h>
#include <unistd.h>

#include "tallixctl.h"

int main(int argc, char **argv)
{
	// A listing into a file or a pipe goes out in large writes, not one
	// for every few kilobytes; a terminal keeps its lines as they come.
	static char out_buffer[256 * 1024];
	if (!isatty(STDOUT_FILENO))
		setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
	return tallixctl_main(argc, argv);
}
