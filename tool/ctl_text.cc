// ctl_text.cc -- numbers of the command line and names of data-link types.
#include <ctype.h>
#include <errno.h>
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

// The word's sign and magnitude, the whole word read in `base` (0: by its
// prefix). The word is digits alone, after a minus sign at most: no blank
// and no plus sign, which strtoull would take silently (" 5", "+5"), and
// strtoull alone would wrap "-5".
static number_fault read_magnitude(const char *text, int base, bool *negative, uint64_t *magnitude)
{
	const char *p = text;
	*negative = *p == '-';
	if (*negative)
		p++;
	// strtoull would skip blanks and take a sign here.
	if (!isxdigit((unsigned char)*p))
		return NUMBER_NOT_A_NUMBER;
	char *end;
	errno = 0;
	unsigned long long v = strtoull(p, &end, base);
	if (end == p || *end != '\0')
		return NUMBER_NOT_A_NUMBER;
	if (errno == ERANGE || v > UINT32_MAX) {
		*magnitude = UINT64_MAX;
		return NUMBER_TOO_LARGE;
	}
	*magnitude = v;
	return NUMBER_OK;
}

number_fault read_number(const char *text, uint32_t *value)
{
	bool negative;
	uint64_t v;
	number_fault fault = read_magnitude(text, 0, &negative, &v);
	if (fault == NUMBER_NOT_A_NUMBER)
		return fault;
	// No sign at all, so "-0" too is refused as negative.
	if (negative)
		return NUMBER_NEGATIVE;
	if (fault != NUMBER_OK)
		return fault;
	*value = (uint32_t)v;
	return NUMBER_OK;
}

number_fault read_decimal(const char *text, int32_t *value)
{
	bool negative;
	uint64_t v;
	number_fault fault = read_magnitude(text, 10, &negative, &v);
	if (fault != NUMBER_OK)
		return fault;
	if (v > (negative ? (uint64_t)INT32_MAX + 1 : (uint64_t)INT32_MAX))
		return NUMBER_TOO_LARGE;
	*value = (int32_t)(negative ? -(int64_t)v : (int64_t)v);
	return NUMBER_OK;
}

const char *number_fault_text(number_fault fault)
{
	switch (fault) {
	case NUMBER_OK:
		break;
	case NUMBER_NOT_A_NUMBER:
		return "not a number";
	case NUMBER_NEGATIVE:
		return "negative";
	case NUMBER_TOO_LARGE:
		return "too large for 32 bits";
	}
	return "a number";
}
