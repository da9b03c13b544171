// segmented-byte-fifo-check: the byte queue's contents, totals and buffer
// counts through copy-in, peek, drain, copy-out and the coalescing limit,
// under the debug allocator. No runtime process; a failed check is a bug stop.
#include <stdio.h>
#include <string.h>

#include <ruk/bufqueue.h>
#include <ruk/log.h>
#include <ruk/mem.h>

#include <ruk/args.h>

// Every copy-in names its own allocation site, never failing.
#define PUT(q, data, len) __ruk_site_call(__bufqueue_put_copy, 1, (q), (data), (len))
#define PRINTF(q, ...) __ruk_site_call(__bufqueue_printf, 1, (q), __VA_ARGS__)

namespace {

const char *const kStrings[] = {"000000", "", "1", "12", "123", "1234", "12345"};

size_t count_bufs(const bufqueue *q)
{
	size_t n = 0;
	const ruk_list_head *pos;
	ruk_list_for_each(pos, &q->bufs)
		n++;
	return n;
}

void check_state(const bufqueue *q, size_t bufs, u64 total)
{
	RUK_CHECK(count_bufs(q) == bufs);
	RUK_CHECK(q->total == total);
}

// Copies out `len` bytes, which must be `want`.
void check_get(bufqueue *q, u32 len, const char *want)
{
	char out[128];
	RUK_CHECK(len <= sizeof(out));
	const u32 got = bufqueue_get_copy(q, out, len);
	RUK_CHECK(got == strlen(want));
	RUK_CHECK(memcmp(out, want, got) == 0);
}

void dump()
{
	fflush(stdout);
	ruk_malloc_dump(0);
}

// Each string with its terminator gets a buffer of its own; each comes back
// whole from the front.
void put_copy_test(bufqueue *q)
{
	u64 sum = 0;
	size_t n = 0;
	for (const char *s : kStrings) {
		printf("PUT \"%s\"\n", s);
		const u32 len = strlen(s) + 1;
		RUK_CHECK(PUT(q, s, len) == 0);
		sum += len;
		check_state(q, ++n, sum);
	}
	for (const char *s : kStrings) {
		RUK_CHECK(!ruk_list_empty(&q->bufs));
		void *data;
		const u32 len = bufqueue_peek(q, &data);
		RUK_CHECK(len == strlen(s) + 1);
		printf("GET \"%s\"\n", static_cast<const char *>(data));
		RUK_CHECK(memcmp(data, s, len) == 0);
		bufqueue_drain(q, len);
	}
	RUK_CHECK(q->total == 0);
	RUK_CHECK(PUT(q, "1234", 5) == 0);
	bufqueue_clear(q);
	for (const char *s : kStrings)
		RUK_CHECK(PUT(q, s, strlen(s)) == 0);
	dump();
	RUK_CHECK(q->total == 21);
	check_get(q, 21, "000000112123123412345");
	bufqueue_clear(q);
}

// A copy-in joins the last buffer only while that buffer stays within the
// limit; a copy-out crosses buffers and frees the ones it empties.
void coalescing_test(bufqueue *q)
{
	q->limit = 5;
	RUK_CHECK(PUT(q, "12345", 5) == 0);
	check_state(q, 1, 5);
	RUK_CHECK(PUT(q, "6789A", 5) == 0);
	check_state(q, 2, 10);
	void *data;
	RUK_CHECK(bufqueue_peek(q, &data) >= 5);
	RUK_CHECK(memcmp(data, "12345", 5) == 0);
	bufqueue_clear(q);

	q->limit = 10;
	RUK_CHECK(PUT(q, "ABCDE", 5) == 0);
	check_state(q, 1, 5);
	RUK_CHECK(PUT(q, "FGH", 3) == 0);
	check_state(q, 1, 8);
	RUK_CHECK(PUT(q, "IJKLMN", 6) == 0);
	check_state(q, 2, 14);
	RUK_CHECK(PUT(q, "abcdefghijklmnopqrstuvwxyz", 26) == 0);
	check_state(q, 3, 40);
	check_get(q, 30, "ABCDEFGHIJKLMNabcdefghijklmnop");
	check_state(q, 1, 10);
	check_get(q, 10, "qrstuvwxyz");
	check_state(q, 0, 0);
	bufqueue_clear(q);
}

void printf_test(bufqueue *q)
{
	q->limit = 13;
	RUK_CHECK(PRINTF(q, "%s", "012345") == 0);
	RUK_CHECK(PRINTF(q, "%s", "01234567") == 0);
	RUK_CHECK(PRINTF(q, "%s", "012") == 0);
	dump();
	check_get(q, 127, "01234501234567012");
	bufqueue_clear(q);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ruk_malloc_debug_enable();
	bufqueue q;
	bufqueue_init(&q, 1024);
	put_copy_test(&q);
	coalescing_test(&q);
	printf_test(&q);
	return 0;
}
