// Whole numbers and argument rules of the programs' command lines.
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include "ruk/args.h"
#include "ruk/parse.h"

bool arg_u64(const char *text, u64 min, u64 max, u64 *out)
{
	u64 v;
	// parse_decimal takes max as its upper bound, so only min is checked here. Null text, a failed
	// parse or a value below min return false and leave *out untouched.
	if (!text || parse_decimal(text, max, &v) != 0 || v < min)
		return false;
	*out = v;
	return true;
}

bool arg_s64(const char *text, s64 min, s64 max, s64 *out)
{
	if (!text)
		return false;
	const bool negative = text[0] == '-';
	// The magnitude of INT64_MIN is one past INT64_MAX.
	const u64 limit = negative ? u64(INT64_MAX) + 1 : u64(INT64_MAX);
	u64 magnitude;
	// Adding the bool skips a leading '-'. For example, "-9223372036854775808" gives magnitude
	// 2^63, and 0 - 2^63 wraps to the bit pattern of INT64_MIN.
	if (parse_decimal(text + negative, limit, &magnitude) != 0)
		return false;
	const s64 v = negative ? s64(0 - magnitude) : s64(magnitude);
	if (v < min || v > max)
		return false;
	*out = v;
	return true;
}

bool arg_log_level(const char *text, int *level)
{
	return arg_number(text, 0, 255, level);
}

const char *arg_refusal(char *buf, size_t len, const char *name, const char *text)
{
	snprintf(buf, len, "invalid value '%s' for %s", text ? text : "", name);
	return buf;
}

u32 heap_seed(int argc, char **argv)
{
	u32 seed;
	// With no argument the seed comes from the wall clock, microseconds XOR seconds, cut to 32
	// bits. Two or more arguments, or one that does not parse, end the program with status 1.
	if (argc == 1) {
		struct timeval tv;
		gettimeofday(&tv, nullptr);
		seed = u32(tv.tv_usec ^ tv.tv_sec);
	} else if (argc > 2 || !arg_number(argv[1], &seed)) {
		fprintf(stderr, "usage: %s [seed]\n", argv[0]);
		exit(1);
	}
	printf("Using seed=%u\n", seed);
	return seed;
}

void no_arguments(int argc, char **argv)
{
	if (argc > 1) {
		fprintf(stderr, "usage: %s (takes no arguments)\n", argv[0]);
		exit(1);
	}
}

bool operands_only(int argc, char **argv, int min, int max)
{
	// The counts leave out argv[0]. Any operand starting with '-' is refused, so a negative number
	// or a lone "-" fails too.
	if (argc - 1 < min || argc - 1 > max)
		return false;
	for (int i = 1; i < argc; i++)
		if (argv[i][0] == '-')
			return false;
	return true;
}
