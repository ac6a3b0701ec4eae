// Placeholder until the traffic sources land.
#include "ngctl.h"

const ngctl_cmd ngctl_source_cmds[] = {{nullptr, nullptr, nullptr, nullptr}};
