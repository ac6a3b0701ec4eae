// ctl_text.h -- the texts tallixctl reads and prints besides its records:
// numbers given on the command line, and the names of data-link types.
#ifndef TALLIX_TOOL_CTL_TEXT_H
#define TALLIX_TOOL_CTL_TEXT_H

#include <stdint.h>

struct dlt_name {
	const char *name;       // nullptr ends the table
	int32_t dlt;
};
extern const dlt_name dlt_names[];

// Printed for a data-link type that dlt_names lacks.
constexpr char DLT_UNKNOWN_NAME[] = "unknown";

// Name of the data-link type, or DLT_UNKNOWN_NAME.
const char *dlt_to_name(int32_t dlt);

// Number texts: decimal (leading blanks, sign, digits; none gives 0), and
// with base detection (0x hex, leading 0 octal, else decimal; low 32 bits).
int32_t read_decimal(const char *text);
uint32_t read_number(const char *text);

#endif
