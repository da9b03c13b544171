// Byte queue: a FIFO of buffers, appended at the back and consumed from the
// front. Emptied buffers are freed at once, so every listed buffer holds at
// least one unread byte.
//
// Coalescing rule: a copy-in goes whole into the last buffer when the
// buffer's unread bytes plus the copy-in stay within the limit and the buffer
// has room; otherwise the whole copy-in starts a new buffer of capacity
// max(chunk, len). A copy-in is never split, so each one stays contiguous in
// one buffer. With limit 10: "ABCDE" and "FGH" share a buffer (8 bytes),
// "IJKLMN" would make 14 and starts a second one, the 26 letters a third.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ruk/bufqueue.h"
#include "ruk/errors.h"
#include "ruk/log.h"

namespace {

inline bufqueue_buf *buf_of(ruk_list_head *l) { return ruk_list_entry(l, bufqueue_buf, link); }

inline bufqueue_buf *first_buf(bufqueue *q)
{
	return ruk_list_empty(&q->bufs) ? nullptr : buf_of(q->bufs.next);
}

inline bufqueue_buf *last_buf(bufqueue *q)
{
	return ruk_list_empty(&q->bufs) ? nullptr : buf_of(q->bufs.prev);
}

inline bool fits_last(const bufqueue *q, const bufqueue_buf *b, u32 len)
{
	return b && (u64)(b->end - b->start) + len <= q->limit && b->cap - b->end >= len;
}

// Consumes `len` bytes (at most the queue's size) from the front, copying
// them to `dst` when it is not NULL.
u32 consume(bufqueue *q, u8 *dst, u32 len)
{
	u32 done = 0;
	while (done < len) {
		bufqueue_buf *b = first_buf(q);
		if (!b)
			break;
		const u32 n = std::min(len - done, b->end - b->start);
		if (dst)
			memcpy(dst + done, b->data + b->start, n);
		b->start += n;
		done += n;
		if (b->start == b->end) {
			ruk_list_del(&b->link);
			__ruk_free(b);
		}
	}
	q->total -= done;
	return done;
}

} // namespace

void bufqueue_init(bufqueue *q, u32 chunk)
{
	ruk_list_init(&q->bufs);
	q->total = 0;
	q->limit = 0;
	q->chunk = chunk;
}

int __bufqueue_put_copy(ruk_alloc_site *site, const char *tag, int nofail, bufqueue *q,
			const void *data, u32 len)
{
	if (len == 0)
		return 0;
	bufqueue_buf *b = last_buf(q);
	if (!fits_last(q, b, len)) {
		const u32 cap = std::max(q->chunk, len);
		b = static_cast<bufqueue_buf *>(
			__ruk_malloc(site, tag, nofail, sizeof(bufqueue_buf) + (size_t)cap));
		if (!b)
			return -RUK_ERR_NOMEM;
		b->start = b->end = 0;
		b->cap = cap;
		b->pad = 0;
		ruk_list_add_tail(&b->link, &q->bufs);
	}
	memcpy(b->data + b->end, data, len);
	b->end += len;
	q->total += len;
	return 0;
}

int __bufqueue_printf(ruk_alloc_site *site, const char *tag, int nofail, bufqueue *q,
		      const char *fmt, ...)
{
	char small[512];
	va_list ap;
	va_start(ap, fmt);
	const int n = vsnprintf(small, sizeof(small), fmt, ap);
	va_end(ap);
	if (n < 0)
		return -RUK_ERR_INVAL;
	if ((size_t)n < sizeof(small))
		return __bufqueue_put_copy(site, tag, nofail, q, small, (u32)n);
	char *big = static_cast<char *>(malloc((size_t)n + 1));
	if (!big) {
		if (nofail)
			ruk_err("allocation failed", tag, 0, __func__);
		return -RUK_ERR_NOMEM;
	}
	va_start(ap, fmt);
	vsnprintf(big, (size_t)n + 1, fmt, ap);
	va_end(ap);
	const int rc = __bufqueue_put_copy(site, tag, nofail, q, big, (u32)n);
	free(big);
	return rc;
}

u32 bufqueue_peek(bufqueue *q, void **data)
{
	bufqueue_buf *b = first_buf(q);
	if (!b) {
		*data = nullptr;
		return 0;
	}
	*data = b->data + b->start;
	return b->end - b->start;
}

void bufqueue_drain(bufqueue *q, u32 len)
{
	consume(q, nullptr, len);
}

u32 bufqueue_get_copy(bufqueue *q, void *dst, u32 len)
{
	return consume(q, static_cast<u8 *>(dst), len);
}

void bufqueue_clear(bufqueue *q)
{
	ruk_list_head *pos, *tmp;
	ruk_list_for_each_safe(pos, tmp, &q->bufs)
	{
		ruk_list_del(pos);
		__ruk_free(buf_of(pos));
	}
	q->total = 0;
}
