// tallixctl.cc -- the command line of tallixctl: options, the command
// table, the simple setting commands and the main sequence of a run.
#include <err.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "tallixctl.h"

// Our own node name: "tallix" and the process id.
static char own_name[16];
// The node name when the node argument is split at its colon.
static char node_name[NG_PATHSIZ];

const command command_table[] = {
	{"checkpoint", NGM_TALLIX_CHECK, ip_account_ctl},
	{"clear", NGM_TALLIX_CLEAR, ip_account_ctl},
	{"debug", NGM_TALLIX_DLEVEL, ip_ctl_set},
	{"show", NGM_TALLIX_SHOW, ip_ctl_show},
	{"stat", NGM_TALLIX_HINFO, ip_ctl_stat},
	{"threshold", NGM_TALLIX_STHRS, ip_ctl_set},
	{"saveuid", FLAG_SAVEUID, ip_ctl_set_flag},
	{"verbose", FLAG_VERBOSE, ip_ctl_set_flag},
	{"savetime", FLAG_SAVETIME, ip_ctl_set_flag},
	{"dlt", NGM_TALLIX_SETDLT, ip_ctl_dlt},
	{nullptr, 0, nullptr},
};

static void usage()
{
	fprintf(stderr,
	    "usage: %s [-n][-io] [-w file] [-r file] [-f flags] [-d level] [-T seconds] "
	    "nodename[:hookprefix] command [args]\n",
	    program_invocation_short_name);
}

const command *command_find(const char *word)
{
	size_t len = strlen(word);
	const command *found = nullptr;
	for (const command *c = command_table; c->name != nullptr; c++) {
		if (strncmp(c->name, word, len) != 0)
			continue;
		if (found != nullptr) {
			warnx("ambiguous command: %s", word);
			return nullptr;
		}
		found = c;
	}
	if (found == nullptr)
		warnx("bad command: %s", word);
	return found;
}

// The full name of the entry a handler runs for, for its warnings: the
// command word may be any unique prefix of it.
static const char *command_name(command_handler *handler, uint32_t number)
{
	for (const command *c = command_table; c->name != nullptr; c++)
		if (c->handler == handler && c->number == number)
			return c->name;
	return "?";
}

static void warn_number(command_handler *handler, uint32_t number, const char *word,
    number_fault fault)
{
	warnx("%s: %s: %s", command_name(handler, number), word, number_fault_text(fault));
}

// debug and threshold: one number, with base detection.
int ip_ctl_set(uint32_t number, int argc, char **argv)
{
	if (argc < 1) {
		warnx("ip_ctl_set: missing argument");
		return -1;
	}
	uint32_t value;
	number_fault fault = read_number(argv[0], &value);
	if (fault != NUMBER_OK) {
		warn_number(ip_ctl_set, number, argv[0], fault);
		return -1;
	}
	ip_account_set(number, (int32_t)value);
	return 0;
}

// verbose, saveuid and savetime: a non-zero decimal (negative ones too)
// sets the flag, zero clears it.
int ip_ctl_set_flag(uint32_t number, int argc, char **argv)
{
	if (argc < 1) {
		warnx("ip_ctl_set_flag: missing argument");
		return -1;
	}
	int32_t on;
	number_fault fault = read_decimal(argv[0], &on);
	if (fault != NUMBER_OK) {
		warn_number(ip_ctl_set_flag, number, argv[0], fault);
		return -1;
	}
	ip_account_set(on != 0 ? NGM_TALLIX_SFLAGS : NGM_TALLIX_CFLAGS, (int32_t)number);
	return 0;
}

// dlt: a name of dlt_names, in any letter case.
int ip_ctl_dlt(uint32_t number, int argc, char **argv)
{
	if (argc < 1) {
		warnx("ip_ctl_dlt: missing argument");
		return -1;
	}
	for (const dlt_name *d = dlt_names; d->name != nullptr; d++) {
		if (strcasecmp(d->name, argv[0]) == 0) {
			ip_account_set(number, d->dlt);
			return 0;
		}
	}
	warnx("ip_ctl_dlt: unknow DLT type: %s", argv[0]);
	return -1;
}

// Reports that never reached the standard output (a full disk, a closed
// pipe) are not lost silently: scripts judge a run by its diagnostics.
static void check_stdout()
{
	if (fflush(stdout) == EOF)
		warn("stdout");
	else if (ferror(stdout))
		warnx("stdout: write error");
}

static void check_records()
{
	if (record_out != nullptr && fclose(record_out) == EOF)
		warn("fclose");
	record_out = nullptr;
}

// -T and -d: a decimal word, or a fatal error before anything is done.
static int32_t decimal_option(int ch, const char *word)
{
	int32_t v;
	number_fault fault = read_decimal(word, &v);
	if (fault != NUMBER_OK)
		errx(1, "-%c: %s: %s", ch, word, number_fault_text(fault));
	return v;
}

int tallixctl_main(int argc, char **argv)
{
	const char *flags_text = "0";
	const char *read_file = nullptr;
	const char *write_file = nullptr;
	int ch;

	use_in = use_out = true;
	reply_timeout = 1;
	numeric_addrs = false;
	record_out = nullptr;
	// "+": stop at the first word that is not an option, whatever the
	// environment says; words after the node argument belong to the command.
	optind = 0;
	while ((ch = getopt(argc, argv, "+T:d:f:inor:w:")) != -1) {
		switch (ch) {
		case 'T':
			reply_timeout = decimal_option(ch, optarg);
			break;
		case 'd':
			NgSetDebug(decimal_option(ch, optarg));
			break;
		case 'f':
			flags_text = optarg;
			break;
		case 'i':
			use_in = true;
			use_out = false;
			break;
		case 'o':
			use_out = true;
			use_in = false;
			break;
		case 'n':
			numeric_addrs = true;
			break;
		case 'r':
			read_file = optarg;
			break;
		case 'w':
			write_file = optarg;
			break;
		default:
			// getopt has printed its diagnostic; go on.
			break;
		}
	}
	argc -= optind;
	argv += optind;

	if (read_file != nullptr) {
		ip_read_records(read_file, flags_text);
		check_stdout();
		return 0;
	}
	if (write_file != nullptr) {
		record_out = fopen(write_file, "a");
		record_out_path = write_file;
		if (record_out == nullptr)
			err(1, "fopen");
		// Unbuffered: each chunk is one write, and its failure shows at once.
		setvbuf(record_out, nullptr, _IONBF, 0);
	}
	if (argc < 1) {
		usage();
		check_records();
		return 0;
	}

	// "node:prefix". Without a colon the node's name is the prefix too.
	const char *arg = argv[0];
	const char *colon = strchr(arg, ':');
	if (colon != nullptr) {
		snprintf(node_name, sizeof node_name, "%.*s", (int)(colon - arg), arg);
		hook_prefix = colon + 1;
	} else {
		snprintf(node_name, sizeof node_name, "%s", arg);
		hook_prefix = arg;
	}
	// "%s:" into the path field; a name that fills it loses the colon.
	size_t name_len = strnlen(node_name, sizeof node_path - 1);
	memcpy(node_path, node_name, name_len);
	if (name_len < sizeof node_path - 1)
		node_path[name_len++] = ':';
	node_path[name_len] = '\0';

	// The socket library's own waits (the handshake, a send's result) end
	// within the same time-out as a reply's; 0 and less keep its default.
	if (reply_timeout > 0)
		NgSetTimeout(reply_timeout > INT32_MAX / 1000 ? INT32_MAX : reply_timeout * 1000);

	snprintf(own_name, sizeof own_name, "tallix%i", (int)getpid());
	if (NgMkSockNode(own_name, &ctl_sock, nullptr) < 0)
		err(1, "NgMkSockNode");

	version_reply = ip_account_version();

	if (argc < 2) {
		usage();
	} else {
		const command *c = command_find(argv[1]);
		if (c != nullptr)
			c->handler(c->number, argc - 2, argv + 2);
	}
	close(ctl_sock);
	ctl_sock = -1;
	check_records();
	check_stdout();
	return 0;
}
