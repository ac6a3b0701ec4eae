// Placeholder until the traffic sources land.
#include "sources.h"

int sources_start(const sources_options &) { return 0; }
void sources_stop() {}
