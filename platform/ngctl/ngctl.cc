// ngctl.cc -- builds and inspects the graph of a running ngd.
//
//   ngctl [-d level] [-s socket] [-T seconds] [-f file] [command [args]]
//
// With a command, runs it; with -f, runs the file's commands one a line
// (stopping at the first failure); with neither, reads commands from the
// standard input. Every wait on ngd (connecting, each result and reply)
// ends after the -T time-out.
#include <err.h>
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ngcmd.h"
#include "netgraph.h"

namespace {

const char usage_text[] =
    "usage: ngctl [-d level] [-s socket] [-T seconds] [-f file] [command [args ...]]\n"
    "       ngctl -h | --help | --version\n";

void usage()
{
	fputs(usage_text, stderr);
	exit(2);
}

void help()
{
	fputs(usage_text, stdout);
	fputs("Builds and inspects ngd's graphs; without a command, reads commands from the\n"
	      "standard input.\n"
	      "  -d level    libnetgraph's debug level\n"
	      "  -s socket   ngd's control socket (default $NGD_SOCKET, else /run/ngd.sock)\n"
	      "  -T seconds  the longest wait for ngd's answer, 1 to 86400 (default 5)\n"
	      "  -f file     run the commands of file (\"-\": the standard input) first\n"
	      "  -h, --help  this help;  --version  the revision\n"
	      "\"ngctl help\" lists the commands; see ngctl(8).\n",
	    stdout);
	exit(0);
}

int run_stream(int cs, FILE *f, const char *name)
{
	char line[4096];
	int lineno = 0;
	while (fgets(line, sizeof line, f)) {
		lineno++;
		if (ngcmd_exec_line(cs, line) != 0) {
			warnx("%s: line %d failed", name, lineno);
			return 1;
		}
		fflush(stdout);
	}
	if (ferror(f)) {
		warn("%s", name);
		return 1;
	}
	return 0;
}

}  // namespace

int main(int argc, char **argv)
{
	const char *file = nullptr;
	int ch;
	int timeout_s = ngcmd_wait_ms / 1000;
	static const option long_options[] = {
		{"help", no_argument, nullptr, 'h'},
		{"version", no_argument, nullptr, 'V'},
		{nullptr, 0, nullptr, 0},
	};
	while ((ch = getopt_long(argc, argv, "+d:f:s:T:h", long_options, nullptr)) != -1) {
		switch (ch) {
		case 'h':
			help();
			break;
		case 'V':
			printf("ngctl %s\n", TALLIX_GIT_REVISION);
			return 0;
		case 'd':
			NgSetDebug(atoi(optarg));
			break;
		case 'f':
			file = optarg;
			break;
		case 's':
			if (setenv("NGD_SOCKET", optarg, 1) != 0)
				err(1, "setenv");
			break;
		case 'T': {
			char *end;
			errno = 0;
			long v = strtol(optarg, &end, 10);
			if (errno != 0 || end == optarg || *end != '\0' || v < 1 || v > 86400)
				errx(2, "-T: seconds must be 1 to 86400: %s", optarg);
			timeout_s = static_cast<int>(v);
			break;
		}
		default:
			usage();
		}
	}
	argc -= optind;
	argv += optind;

	// Help needs no host.
	if (file == nullptr && argc > 0 && strcmp(argv[0], "help") == 0)
		return ngcmd_exec(-1, argc, argv);

	ngcmd_wait_ms = timeout_s * 1000;
	NgSetTimeout(ngcmd_wait_ms);

	char name[32];
	snprintf(name, sizeof name, "ngctl%d", static_cast<int>(getpid()));
	int cs;
	if (NgMkSockNode(name, &cs, nullptr) < 0) {
		if (errno == ETIMEDOUT)
			errx(1, "ngd at %s does not answer (waited %d s): stopped or hung?", NgSocketPath(),
			    timeout_s);
		err(1, "cannot reach ngd at %s", NgSocketPath());
	}

	int rc = 0;
	if (file) {
		FILE *f = strcmp(file, "-") == 0 ? stdin : fopen(file, "r");
		if (f == nullptr)
			err(1, "%s", file);
		rc = run_stream(cs, f, file);
		if (f != stdin)
			fclose(f);
	}
	if (rc == 0 && argc > 0)
		rc = ngcmd_exec(cs, argc, argv);
	else if (rc == 0 && file == nullptr)
		rc = run_stream(cs, stdin, "stdin");
	close(cs);
	return rc;
}
