// heap-churn-fixed: churns the C library's heap with 556-byte blocks and
// page-aligned 132 KiB blocks, then shows what the allocator kept.
#include <malloc.h>
#include <stdlib.h>

#include <ruk/args.h>
#include "heap_churn.h"

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	heap_churn::run([](size_t *small_bytes, size_t *large_bytes) {
		*small_bytes = 556;
		*large_bytes = 0x21000;
	});
	malloc_stats();
	// The pattern matches both heap programs.
	return system("ps axv|fgrep heap-churn");
}
