// heap-churn-fixed: churns the C library's heap with fixed-size small blocks
// and page-aligned 132 KiB blocks, then shows what the allocator kept. The
// blocks held at the end are not freed.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

constexpr unsigned kLargeSlots = 500, kSmallSlots = 70000, kIterations = 0x40000;
constexpr size_t kSmallBytes = 556, kLargeBytes = 0x21000;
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
		void *&large = large_slot[i % kLargeSlots], *&small = small_slot[i % kSmallSlots];
		free(large);
		free(small);
		small = checked(calloc(kSmallBytes, 1), "calloc");
		if (posix_memalign(&large, 4096, kLargeBytes) != 0)
			large = nullptr;
		memset(checked(large, "posix_memalign"), 0, kLargeBytes);
	}
	malloc_stats();
	// The pattern matches both heap programs.
	return system("ps axv|fgrep heap-churn");
}
