// ctl_state.cc -- the state of one tallixctl run, and the tool's version.
#include "ctl_state.h"

#ifndef TALLIX_GIT_REVISION
#define TALLIX_GIT_REVISION "unknown"
#endif

const char tallixctl_version[] = "tallixctl " TALLIX_GIT_REVISION;

int ctl_sock = -1;
char node_path[NG_PATHSIZ];
const char *hook_prefix = "";
bool use_in = true;
bool use_out = true;
int32_t reply_timeout = 1;
version_info version_reply;
bool numeric_addrs;
FILE *record_out;
const char *record_out_path;
int node_family = 4;
uint32_t node_cookie = NGM_TALLIX_COOKIE;
