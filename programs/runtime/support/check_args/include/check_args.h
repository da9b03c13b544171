/* Argument rules shared by the runtime test programs. Header-only and on the
 * C library alone, so that the programs that link nothing else can use it.
 *
 * heap_seed: the seed of the min-heap check and benchmark, the optional first
 * argument (a decimal number below 2^32), or else the microseconds XOR the
 * seconds of gettimeofday. Prints "Using seed=%u\n".
 *
 * no_arguments: a program that takes none refuses any, so that an unknown
 * option or a stray argument never ends in a silent success.
 *
 * Both refuse any other command line with a one-line usage on standard error
 * and exit status 1.
 *
 * operands_only: the test of a program whose command line is a few operands
 * and no options; the program prints its own usage (its text and status are
 * the program's) when the test fails.
 */
#ifndef CHECK_ARGS_H
#define CHECK_ARGS_H

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

static inline uint32_t heap_seed(int argc, char **argv)
{
	uint32_t seed;
	if (argc == 1) {
		struct timeval tv;
		gettimeofday(&tv, NULL);
		seed = (uint32_t)(tv.tv_usec ^ tv.tv_sec);
	} else {
		char *end;
		errno = 0;
		const unsigned long long v = strtoull(argv[1], &end, 10);
		if (argc > 2 || argv[1][0] < '0' || argv[1][0] > '9' || *end || errno || v > UINT32_MAX) {
			fprintf(stderr, "usage: %s [seed]\n", argv[0]);
			exit(1);
		}
		seed = (uint32_t)v;
	}
	printf("Using seed=%u\n", seed);
	return seed;
}

static inline void no_arguments(int argc, char **argv)
{
	if (argc > 1) {
		fprintf(stderr, "usage: %s (takes no arguments)\n", argv[0]);
		exit(1);
	}
}

/* True when the command line holds from min to max arguments and none of them
 * looks like an option (begins with '-'): a misspelt option is refused rather
 * than taken for a file name. A file whose name begins with '-' is named as
 * "./-name". */
static inline bool operands_only(int argc, char **argv, int min, int max)
{
	if (argc - 1 < min || argc - 1 > max)
		return false;
	for (int i = 1; i < argc; i++)
		if (argv[i][0] == '-')
			return false;
	return true;
}

#endif
