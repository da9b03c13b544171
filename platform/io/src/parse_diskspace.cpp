// Byte counts with binary suffixes.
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

} // namespace

int parse_diskspace(const char *text, u64 *out)
{
	if (!text || !out)
		return -RUK_ERR_INVAL;
	const char *p = text;
	u64 v = 0;
	for (; *p >= '0' && *p <= '9'; p++) {
		u64 d = u64(*p - '0');
		if (v > (UINT64_MAX - d) / 10)
			return -RUK_ERR_INVAL;
		v = v * 10 + d;
	}
	if (p == text)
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
