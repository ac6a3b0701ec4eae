// ctl_text.cc -- numbers of the command line and names of data-link types.
#include <stdint.h>
#include <stdlib.h>

#include "ctl_text.h"
#include "ng_tallix.h"

// Scans a table ended by a null name for data-link names, and reads command-line numbers, clamped
// in read_decimal but wrapped in read_number.
const dlt_name dlt_names[] = {
	{"RAW", DLT_RAW},
	{"EN10MB", DLT_EN10MB},
	{"NGGIF", DLT_NGGIF},
	{nullptr, 0},
};

const char *dlt_to_name(int32_t dlt)
{
	for (const dlt_name *d = dlt_names; d->name != nullptr; d++)
		if (d->dlt == dlt)
			return d->name;
	return DLT_UNKNOWN_NAME;
}

int32_t read_decimal(const char *text)
{
	long v = strtol(text, nullptr, 10);
	// Where long has 64 bits, a bare cast would turn 4294967296 into 0.
	if (v > INT32_MAX)
		return INT32_MAX;
	if (v < INT32_MIN)
		return INT32_MIN;
	return (int32_t)v;
}

uint32_t read_number(const char *text)
{
	// Text -1 gives 4294967295, and 0x100000001 gives 1.
	return (uint32_t)(unsigned long long)strtoll(text, nullptr, 0);
}
