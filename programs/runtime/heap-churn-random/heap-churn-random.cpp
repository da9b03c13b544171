// heap-churn-random: churns the C library's heap with randomly sized small
// blocks (257 to 513 bytes) and page-aligned large ones (124 to 132 KiB),
// then shows how much memory the allocator kept ("system bytes") against
// what is still in use.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <ruk/args.h>
#include "heap_churn.h"

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	heap_churn::run([](size_t *small_bytes, size_t *large_bytes) {
		long a = random(), b = random();
		*small_bytes = a % 257 + 257;
		*large_bytes = b % 8192 + 126976;
	});
	puts("Compare 'system bytes' and 'in use bytes':");
	fflush(stdout); // before malloc_stats and ps write to the same terminal
	malloc_stats();
	return system("ps axv|fgrep heap-churn-random");
}
