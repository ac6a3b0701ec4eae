// ngctl.h -- the command table of ngctl, shared by its command files.
#ifndef TALLIX_NGCTL_NGCTL_H
#define TALLIX_NGCTL_NGCTL_H

struct ngctl_cmd {
	const char *name;       // nullptr ends a table
	int (*run)(int cs, int argc, char **argv);  // argv[0] is the name; 0 ok
	const char *usage;      // "name args"
	const char *desc;       // one line
};

// Commands of the traffic sources (replay, capture statistics).
extern const ngctl_cmd ngctl_source_cmds[];

#endif
