// heap-churn-random: churns the C library's heap with randomly sized small
// blocks and page-aligned large blocks, then shows how much memory the
// allocator kept ("system bytes") against what is still in use. The blocks
// held at the end are not freed: they are what "in use" counts.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr unsigned kLargeSlots = 500, kSmallSlots = 70000, kIterations = 0x40000;
void *large_slot[kLargeSlots], *small_slot[kSmallSlots];

// An allocation failure ends the run: there is nothing left to compare.
void *checked(void *p, const char *what)
{
	if (!p) {
		fprintf(stderr, "%s failed\n", what);
		exit(1);
	}
	return p;
}

} // namespace

int main()
{
	for (unsigned i = 0; i < kIterations; i++) {
		long a = random(), b = random();
		void *&large = large_slot[i % kLargeSlots], *&small = small_slot[i % kSmallSlots];
		free(large);
		free(small);
		small = checked(calloc(a % 257 + 257, 1), "calloc");
		size_t size = b % 8192 + 126976;
		if (posix_memalign(&large, 4096, size) != 0)
			large = nullptr;
		memset(checked(large, "posix_memalign"), 0, size);
	}
	puts("Compare 'system bytes' and 'in use bytes':");
	fflush(stdout); // before malloc_stats and ps write to the same terminal
	malloc_stats();
	return system("ps axv|fgrep heap-churn-random");
}
