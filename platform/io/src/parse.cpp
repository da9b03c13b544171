// Durations in exact decimal arithmetic.
#include "ruk/parse.h"

#include <cstring>

#include "ruk/errors.h"

namespace {

struct time_unit {
	const char *name;
	u64 ms;
};

// "ms" comes before "m" so that the longer unit wins.
constexpr time_unit kTimeUnits[] = {
	{"ms", 1},	   {"w", 7 * 86400000ULL}, {"d", 86400000ULL},
	{"h", 3600000ULL}, {"m", 60000ULL},	   {"s", 1000ULL},
};

bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

const time_unit *match_unit(const char *p)
{
	for (const time_unit &u : kTimeUnits)
		if (strncmp(p, u.name, strlen(u.name)) == 0)
			return &u;
	return nullptr;
}

// floor(unit_ms * 0.d1 d2 ... dn) for the fraction digits [from, to), exact
// for any number of digits: working from the last digit, floor((d u + r) / 10)
// with r the floor of the digits after d equals the floor of the exact value.
u64 fraction_ms(const char *from, const char *to, u64 unit_ms)
{
	u64 r = 0;
	while (to > from)
		r = (u64(*--to - '0') * unit_ms + r) / 10;
	return r;
}

} // namespace

int parse_time_duration(const char *text, u64 *ms)
{
	if (!text || !*text)
		return -RUK_ERR_INVAL;
	u64 total = 0;
	for (const char *p = text; *p;) {
		u64 whole = 0;
		const char *start = p;
		for (; is_digit(*p); p++)
			if (__builtin_mul_overflow(whole, 10, &whole) ||
			    __builtin_add_overflow(whole, u64(*p - '0'), &whole))
				return -RUK_ERR_INVAL;
		bool digits = p != start;
		const char *frac = p, *frac_end = p;
		if (*p == '.') {
			frac = ++p;
			while (is_digit(*p))
				p++;
			frac_end = p;
			digits = digits || frac_end != frac;
		}
		const time_unit *u = match_unit(p);
		if (!digits || !u)
			return -RUK_ERR_INVAL;
		p += strlen(u->name);
		u64 group;
		if (__builtin_mul_overflow(whole, u->ms, &group) ||
		    __builtin_add_overflow(group, fraction_ms(frac, frac_end, u->ms), &group) ||
		    __builtin_add_overflow(total, group, &total))
			return -RUK_ERR_INVAL;
	}
	*ms = total;
	return 0;
}
