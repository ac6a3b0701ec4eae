// tallixctl.h -- the pieces of tallixctl, shared by its files and its tests.
//
// The state of a run is in ctl_state.h, the texts of numbers and
// data-link types in ctl_text.h. Handlers return 0, or -1 for a failure
// they have reported.
#ifndef TALLIX_TOOL_TALLIXCTL_H
#define TALLIX_TOOL_TALLIXCTL_H

#include <stdint.h>
#include <stdio.h>

#include "ctl_state.h"
#include "ctl_text.h"
#include "ng_tallix.h"
#include "netgraph.h"

// -- command table -------------------------------------------------------------
typedef int command_handler(uint32_t number, int argc, char **argv);

struct command {
	const char *name;       // nullptr ends the table
	uint32_t number;        // message number or flag bit
	command_handler *handler;
};
extern const command command_table[];

// The command word's entry by unique prefix; nullptr (warned) when the
// word is ambiguous or matches nothing.
const command *command_find(const char *word);

// Whole program; main() is only this.
int tallixctl_main(int argc, char **argv);

// -- handlers ------------------------------------------------------------------
int ip_ctl_set(uint32_t number, int argc, char **argv);
int ip_ctl_set_flag(uint32_t number, int argc, char **argv);
int ip_ctl_dlt(uint32_t number, int argc, char **argv);
int ip_ctl_stat(uint32_t number, int argc, char **argv);
int ip_ctl_show(uint32_t number, int argc, char **argv);

// -- node messaging ------------------------------------------------------------
// The hook name field for "_in" (which == 0) or "_out" (any other value).
void hook_name_field(int which, char name[TALLIX_HOOK_NAME_SIZE]);

int ip_account_ctl(uint32_t number, int argc, char **argv);
void ip_account_set(uint32_t number, int32_t value);
int ip_account_info(uint32_t number, void *dst, uint32_t len, int which);
// The same for a hook named in full: `hook_name` is the zero-padded
// 32-byte name field of the request.
int ctl_query(uint32_t number, const char hook_name[TALLIX_HOOK_NAME_SIZE], void *dst,
    uint32_t len);
int ip_account_wait();
// One request (message `number`, its argument) and the message that
// answers it, into reply (replen bytes): its length, or -1 with *stage
// telling what failed (NG_SENDRECV_*). A wait for an unannounced reply
// longer than reply_timeout is warned about here; other failures are
// left to the caller, with errno set. *token gets the request's token.
int ctl_exchange(uint32_t number, const void *arg, size_t arglen, ng_mesg *reply, size_t replen,
    int *token, int *stage);
// The same in two halves: the request goes out (its token, or -1 with
// errno), and later its result and reply are read.
int ctl_start(uint32_t number, const void *arg, size_t arglen);
int ctl_finish(int token, ng_mesg *reply, size_t replen, int *stage);
// The version query of a hook, which also sets node_family and
// node_cookie: 0, or -1 after its warnings.
int ctl_handshake(const char hook_name[TALLIX_HOOK_NAME_SIZE], version_info *v);
version_info ip_account_version();

// -- reports and record files ----------------------------------------------------
void ip_show_hook(int which);
void ip_print_stat(uint32_t kind, const void *block, int which);
void ip_print_chunk(const flow_chunk *chunk, uint32_t flags);
void ip_print_chunk6(const flow6_chunk *chunk, uint32_t flags);
void ip_read_records(const char *file, const char *flags_text);
struct record_reader;
int record_print(record_reader *in, uint32_t flags);

// A time as a local date ("%Y/%m/%d %H:%M:%S"), or "Never" for 0.
const char *format_date(int64_t t, char *buf, size_t size);

#endif
