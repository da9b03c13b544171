// Byte counts with binary suffixes, plain decimal numbers, and numbers in
// the forms of base 0 (decimal, hexadecimal, octal).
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

// The value of digit c in `base` (8, 10 or 16), or -1.
int digit_value(char c, unsigned base)
{
	int d;
	if (c >= '0' && c <= '9')
		d = c - '0';
	else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') // lower case
		d = (c | 0x20) - 'a' + 10;
	else
		return -1;
	return d < int(base) ? d : -1;
}

// Takes the digits of `base` at p; false when there are none or the value
// passes 2^64 - 1.
bool take_digits(const char *&p, unsigned base, u64 *out)
{
	const char *start = p;
	u64 v = 0;
	for (int d; (d = digit_value(*p, base)) >= 0; p++) {
		if (v > (UINT64_MAX - u64(d)) / base)
			return false;
		v = v * base + u64(d);
	}
	*out = v;
	return p != start;
}

bool take_decimal(const char *&p, u64 *out)
{
	return take_digits(p, 10, out);
}

// The whole of p as digits of `base`, at most max.
int parse_whole(const char *p, unsigned base, u64 max, u64 *out)
{
	u64 v;
	if (!take_digits(p, base, &v) || *p || v > max)
		return -RUK_ERR_INVAL;
	*out = v;
	return 0;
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
	return parse_whole(text, 10, max, out);
}

int parse_number(const char *text, u64 max, u64 *out)
{
	if (!text || !out)
		return -RUK_ERR_INVAL;
	const char *p = text;
	unsigned base = 10;
	if (p[0] == '0' && (p[1] | 0x20) == 'x') {
		base = 16;
		p += 2;
	} else if (p[0] == '0' && p[1]) {
		base = 8;
		p++;
	}
	return parse_whole(p, base, max, out);
}
