// Byte counts with binary suffixes, and plain decimal numbers.
#include "ruk/errors.h"
#include "ruk/parse.h"

namespace {

// log2 of the suffix's multiple, or -1 for a character that is not one.
int suffix_shift(char c)
{
	switch (c | 0x20) { // lower case
	case 'k':
		return 10;
	case 'm':
		return 20;
	case 'g':
		return 30;
	case 't':
		return 40;
	default:
		return -1;
	}
}

// Takes the decimal digits at p; false when there are none or the value
// passes 2^64 - 1.
bool take_decimal(const char *&p, u64 *out)
{
	const char *start = p;
	u64 v = 0;
	for (; *p >= '0' && *p <= '9'; p++) {
		u64 d = u64(*p - '0');
		if (v > (UINT64_MAX - d) / 10)
			return false;
		v = v * 10 + d;
	}
	*out = v;
	return p != start;
}

} // namespace

int parse_diskspace(const char *text, u64 *out)
{
	if (!text || !out)
		return -RUK_ERR_INVAL;
	const char *p = text;
	u64 v;
	if (!take_decimal(p, &v))
		return -RUK_ERR_INVAL;
	if (*p) {
		int shift = suffix_shift(*p);
		if (shift < 0 || p[1] || v > (UINT64_MAX >> shift))
			return -RUK_ERR_INVAL;
		v <<= shift;
	}
	*out = v;
	return 0;
}

int parse_decimal(const char *text, u64 max, u64 *out)
{
	if (!text || !out)
		return -RUK_ERR_INVAL;
	const char *p = text;
	u64 v;
	if (!take_decimal(p, &v) || *p || v > max)
		return -RUK_ERR_INVAL;
	*out = v;
	return 0;
}
