// ngcmd.h -- the graph-command interpreter: the command table, shared by
// its command files, and the entry points that run commands. ngctl and
// ngd's start-up commands both run them, so both speak one syntax.
#ifndef TALLIX_NGCMD_NGCMD_H
#define TALLIX_NGCMD_NGCMD_H

#include <stddef.h>
#include <stdint.h>

struct ngcmd {
	const char *name;       // nullptr ends a table
	int (*run)(int cs, int argc, char **argv);  // argv[0] is the name; 0 ok
	const char *usage;      // "name args"
	const char *desc;       // one line
};

// Commands of the traffic sources (replay, capture statistics).
extern const ngcmd ngcmd_source_cmds[];
// Commands that build and inspect graphs (mkpeer, connect, list, ...).
extern const ngcmd ngcmd_graph_cmds[];

// Runs one command given as words; 0 on success, else non-zero after a
// one-line diagnostic on standard error.
int ngcmd_exec(int cs, int argc, char **argv);
// Splits a line into words (blanks separate them, double quotes group
// them, '#' starts a comment) and runs it; an empty line succeeds.
int ngcmd_exec_line(int cs, const char *line);
// Makes a socket node named `name` on a connected socket (see
// NgMkSockNodeOn); 0 or -1 with errno.
int ngcmd_attach(int fd, const char *name);

// The longest wait for a reply, in milliseconds (5000; ngctl's -T).
extern int ngcmd_wait_ms;

struct ng_mesg;
// Sends a message and waits (up to ngcmd_wait_ms) for the reply that
// carries its token; *reply is allocated (free it). 0, or -1 with errno (ETIMEDOUT
// when no reply came).
int ngcmd_query(int cs, const char *path, uint32_t cookie, uint32_t cmd, const void *arg,
    size_t arglen, struct ng_mesg **reply);

#endif
