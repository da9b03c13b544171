/* Argument rules shared by the runtime test programs.
 *
 * heap_seed: the seed of the min-heap check and benchmark, the optional first
 * argument (a decimal number below 2^32), or else the microseconds XOR the
 * seconds of gettimeofday. Prints "Using seed=%u\n".
 *
 * no_arguments: a program that takes none refuses any, so that an unknown
 * option or a stray argument never ends in a silent success.
 *
 * Any other command line prints a one-line usage on standard error and exits 1.
 */
#ifndef CHECK_ARGS_H
#define CHECK_ARGS_H

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#include <ruk/types.h>

static inline u32 heap_seed(int argc, char **argv)
{
	u32 seed;
	if (argc == 1) {
		struct timeval tv;
		gettimeofday(&tv, NULL);
		seed = (u32)(tv.tv_usec ^ tv.tv_sec);
	} else {
		char *end;
		errno = 0;
		const unsigned long long v = strtoull(argv[1], &end, 10);
		if (argc > 2 || argv[1][0] < '0' || argv[1][0] > '9' || *end || errno || v > UINT32_MAX) {
			fprintf(stderr, "usage: %s [seed]\n", argv[0]);
			exit(1);
		}
		seed = (u32)v;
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

#endif
