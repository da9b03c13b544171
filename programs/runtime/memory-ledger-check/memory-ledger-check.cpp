// memory-ledger-check: a scripted sequence of tracked allocations, each call
// on a site of its own, under the debug allocator. The first dump shows what
// is live per site (the printed "Right values" line says what to look for);
// after everything is freed the second dump shows none of this program's
// sites. Checks nothing itself: the test reads the dumps.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include <ruk/args.h>
#include <ruk/mem.h>

// A call of fn on its own site, tagged "memory-ledger-check.cpp:<line>", that
// may fail (never-fail 0): a failure is a plain error exit.
#define LEDGER(fn, ...) __ruk_site_call(fn, 0, __VA_ARGS__)

namespace {

constexpr int kSmallBlocks = 69;
const char kRight[] = "Right values: 0:12:345:6 and 0:0:0:0\n";

template <class T>
T *need(T *p)
{
	if (!p) {
		fprintf(stderr, "memory-ledger-check: out of memory\n");
		exit(1);
	}
	return p;
}

void dump()
{
	fflush(stdout);
	ruk_malloc_dump(0);
	fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ruk_malloc_debug_enable();

	char *copy = need(static_cast<char *>(LEDGER(__ruk_malloc, sizeof kRight)));
	memcpy(copy, kRight, sizeof kRight);
	puts(copy);

	char *z = need(static_cast<char *>(LEDGER(__ruk_malloc, 10)));
	memset(z, 0, 10);
	printf("%s", z);
	__ruk_free(z);

	char *g = need(static_cast<char *>(LEDGER(__ruk_malloc, 10)));
	g = need(static_cast<char *>(LEDGER(__ruk_realloc, g, 20)));
	memset(g, 0, 20);
	g = need(static_cast<char *>(LEDGER(__ruk_realloc, g, 12)));

	void *small[kSmallBlocks];
	for (void *&p : small)
		p = need(LEDGER(__ruk_zmalloc, 5));

	char *space = need(LEDGER(__ruk_asprintf, " "));
	char *text = need(LEDGER(__ruk_asprintf, "%s", kRight));

	dump();
	for (void *p : small)
		__ruk_free(p);
	for (void *p : {(void *)copy, (void *)g, (void *)space, (void *)text})
		__ruk_free(p);
	dump();
	return 0;
}
