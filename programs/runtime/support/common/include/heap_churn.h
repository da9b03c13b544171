/* The allocation pattern of the heap-churn programs: 500 slots of large
 * page-aligned blocks and 70,000 slots of small zeroed blocks, all empty at
 * start; iteration i frees large slot i mod 500 and small slot i mod 70,000,
 * then refills both (the large block zeroed through). The blocks held at the
 * end stay allocated: they are what the allocator's "in use" counts. An
 * allocation failure ends the program with status 1. Header-only: the
 * programs link only the C library. */
#ifndef PROG_HEAP_CHURN_H
#define PROG_HEAP_CHURN_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace heap_churn {

constexpr unsigned kLargeSlots = 500, kSmallSlots = 70000, kIterations = 0x40000;

inline void *checked(void *p, const char *what)
{
	if (!p) {
		fprintf(stderr, "%s failed\n", what);
		exit(1);
	}
	return p;
}

/* sizes(&small_bytes, &large_bytes) picks the two sizes of each iteration. */
template <typename Sizes> void run(Sizes sizes)
{
	static void *large_slot[kLargeSlots], *small_slot[kSmallSlots];
	for (unsigned i = 0; i < kIterations; i++) {
		size_t small_bytes, large_bytes;
		sizes(&small_bytes, &large_bytes);
		void *&large = large_slot[i % kLargeSlots], *&small = small_slot[i % kSmallSlots];
		free(large);
		free(small);
		small = checked(calloc(small_bytes, 1), "calloc");
		if (posix_memalign(&large, 4096, large_bytes) != 0)
			large = nullptr;
		memset(checked(large, "posix_memalign"), 0, large_bytes);
	}
}

} // namespace heap_churn

#endif
