/* Byte queue: a list of buffers read from the front and appended at the back.
 * The struct is readable: tests walk `bufs`, read `total` and set `limit`. */
#ifndef RUK_BUFQUEUE_H
#define RUK_BUFQUEUE_H

#include "list.h"
#include "mem.h"

RUK_EXTERN_C_BEGIN

typedef struct bufqueue {
	struct ruk_list_head bufs; /* struct bufqueue_buf, oldest first */
	u64 total;		   /* bytes queued */
	u32 limit;		   /* coalescing limit; 0: every copy-in gets its own buffer */
	u32 chunk;		   /* minimum capacity of a new buffer */
} bufqueue;

struct bufqueue_buf {
	struct ruk_list_head link;
	u32 start; /* first unread byte */
	u32 end;   /* one past the last written byte */
	u32 cap;
	u32 pad;
	u8 data[];
};

void bufqueue_init(bufqueue *q, u32 chunk);

/* Appends `len` bytes. They go into the last buffer while that buffer's
 * contents stay within `limit`; otherwise into a new buffer. A 0-byte
 * copy-in adds nothing. 0 or a negative code (no memory). */
int __bufqueue_put_copy(ruk_alloc_site *site, const char *tag, int nofail, bufqueue *q,
			const void *data, u32 len);
int __bufqueue_printf(ruk_alloc_site *site, const char *tag, int nofail, bufqueue *q,
		      const char *fmt, ...) __attribute__((format(printf, 5, 6)));

#define bufqueue_put_copy(q, data, len) __ruk_site_call(__bufqueue_put_copy, 0, (q), (data), (len))
#define bufqueue_printf(q, ...) __ruk_site_call(__bufqueue_printf, 0, (q), __VA_ARGS__)

/* Contiguous length of the first buffer and its start in *data (0 if empty). */
u32 bufqueue_peek(bufqueue *q, void **data);
/* Drops `len` bytes from the front. */
void bufqueue_drain(bufqueue *q, u32 len);
/* Copies and consumes up to `len` bytes across buffers; returns the count. */
u32 bufqueue_get_copy(bufqueue *q, void *dst, u32 len);
/* Frees every buffer. */
void bufqueue_clear(bufqueue *q);

static inline u64 bufqueue_size(const bufqueue *q)
{
	return q->total;
}

RUK_EXTERN_C_END

#endif
