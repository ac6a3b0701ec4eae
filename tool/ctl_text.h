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

// Number words. The whole word must be digits, after a minus sign where
// negatives are taken: a word that stops early ("10O000", "100k", "abc")
// or starts with a blank or a plus sign (" 5", "+5") is no number, since
// a typo must not quietly set another value.
enum number_fault {
	NUMBER_OK,
	NUMBER_NOT_A_NUMBER,
	NUMBER_NEGATIVE,
	NUMBER_TOO_LARGE,
};

// An unsigned 32-bit word with base detection: "0x" hexadecimal, a
// leading "0" octal, else decimal. A word with a minus sign is refused
// as negative.
number_fault read_number(const char *text, uint32_t *value);

// A signed 32-bit decimal word, a minus sign allowed.
number_fault read_decimal(const char *text, int32_t *value);

// What is wrong with a refused word: "not a number", ...
const char *number_fault_text(number_fault fault);

#endif
