// Runtime messages: initialisation, inline data, clones and the I/O count.
#include <algorithm>
#include <cstring>
#include <sys/uio.h>

#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/msg.h"
#include "spin.h"

// Data returned by ruk_msg_chunk_inline starts at m + 1, so the record size decides where that
// data begins.
static_assert(sizeof(ruk_msg) % 16 == 0, "data after the record must stay 16-byte aligned");
static_assert(offsetof(ruk_msg, flags) == 0 && offsetof(ruk_msg, io_count) == 4 &&
	      offsetof(ruk_msg, size) == 8 && offsetof(ruk_msg, rx_off) == 12 &&
	      offsetof(ruk_msg, err) == 16);

namespace ruk {

namespace {

// Clone records are recycled through a small shared free list: a clone is
// made per established peer for every broadcast, so this path is hot.
constexpr unsigned clone_cache_max = 256;

// A LIFO stack of spare clone records, linked through each record's orig field; n stops growing at
// clone_cache_max.
struct clone_cache {
	spinlock lock; // guards head and n
	ruk_msg *head = nullptr;
	unsigned n = 0;
};

clone_cache g_clones;
// Cached clone records stay allocated; their own site names them in dumps.
ruk_alloc_site g_clone_site;

// Pops the head under the lock and allocates only after the lock is released. A cached record
// keeps its old contents, so ruk_clone_msg resets flags and user and calls ruk_msg_init. The
// result can be NULL when allocation fails.
ruk_msg *clone_record_get()
{
	{
		spin_guard g(g_clones.lock);
		if (ruk_msg *m = g_clones.head) {
			g_clones.head = m->orig;
			g_clones.n--;
			return m;
		}
	}
	return static_cast<ruk_msg *>(__ruk_malloc(&g_clone_site, "ruk_clone_msg", 0, sizeof(ruk_msg)));
}

// Pushes the record with orig reused as the next link. Once 256 records are cached, further
// records are freed instead.
void clone_record_put(ruk_msg *m)
{
	{
		spin_guard g(g_clones.lock);
		if (g_clones.n < clone_cache_max) {
			m->orig = g_clones.head;
			g_clones.head = m;
			g_clones.n++;
			return;
		}
	}
	ruk_free(m);
}

// A clone has no bytes of its own; every chunk request goes to the original's get_chunk.
void *clone_chunk(ruk_msg *m, u32 off, u32 *len)
{
	ruk_msg *o = m->orig;
	return o->get_chunk(o, off, len);
}

void free_inline(ruk_msg *m)
{
	ruk_free(m);
}

} // namespace

} // namespace ruk

using namespace ruk;

extern "C" {

void ruk_msg_init(ruk_msg *m, u32 size, ruk_msg_chunk_fn get_chunk, void (*destructor)(ruk_msg *))
{
	// Only the owner bit survives, so an INLINE or CLONE bit left over from earlier use is
	// cleared. Allocators set flags to 0 before calling.
	m->flags &= RUK_MSG_F_OWNER;
	if (get_chunk == ruk_msg_chunk_inline)
		m->flags |= RUK_MSG_F_INLINE;
	__atomic_store_n(&m->io_count, 0, __ATOMIC_RELAXED);
	m->size = size;
	m->rx_off = 0;
	m->err = 0;
	// ruk_msg_io_end calls complete when the I/O count reaches zero.
	m->complete = ruk_free_msg;
	m->destructor = destructor;
	m->get_chunk = get_chunk;
	m->sock = nullptr;
	m->orig = nullptr;
	ruk_list_init(&m->link);
}

void *ruk_msg_chunk_inline(ruk_msg *m, u32 off, u32 *len)
{
	RUK_ASSERT(off < m->size);
	*len = m->size - off;
	// The payload follows the record: with size 100 and off 40, len is 60 and the pointer is (char
	// *)(m + 1) + 40.
	return reinterpret_cast<char *>(m + 1) + off;
}

ruk_msg *ruk_alloc_input_msg(u32 len)
{
	auto *m = static_cast<ruk_msg *>(ruk_malloc(sizeof(ruk_msg) + len));
	if (!m)
		return nullptr;
	m->flags = 0;
	m->user[0] = m->user[1] = nullptr;
	ruk_msg_init(m, len, ruk_msg_chunk_inline, free_inline);
	return m;
}

void *ruk_msg_data(ruk_msg *m)
{
	if (!m->size)
		return nullptr;
	if (m->flags & RUK_MSG_F_INLINE)
		return m + 1;
	u32 len;
	return m->get_chunk(m, 0, &len);
}

void ruk_free_msg(ruk_msg *m)
{
	if (m->flags & RUK_MSG_F_CLONE) {
		// orig is read first because clone_record_put overwrites it as the free-list link. Ending
		// the original's I/O afterwards may complete the original.
		ruk_msg *o = m->orig;
		clone_record_put(m);
		ruk_msg_io_end(o);
		return;
	}
	if (m->destructor)
		m->destructor(m);
}

ruk_msg *ruk_clone_msg(ruk_msg *m)
{
	// Cloning a clone points at its original, so clones are never chained.
	ruk_msg *o = (m->flags & RUK_MSG_F_CLONE) ? m->orig : m;
	ruk_msg *c = clone_record_get();
	if (!c)
		return nullptr;
	c->flags = 0;
	c->user[0] = c->user[1] = nullptr;
	// No destructor is needed: ruk_free_msg sends clones down the RUK_MSG_F_CLONE branch.
	ruk_msg_init(c, o->size, clone_chunk, nullptr);
	c->flags |= RUK_MSG_F_CLONE;
	c->orig = o;
	return c;
}

int ruk_msg_gather(const ruk_list_head *q, u32 head_off, struct iovec *iov, int max_iov, u64 *total)
{
	int n = 0;
	*total = 0;
	// head_off applies only to the first queued message; later messages start at 0. For example,
	// head_off 10 on an inline 30-byte message yields one 20-byte iovec.
	u32 off = head_off;
	for (ruk_list_head *pos = q->next; pos != q && n < max_iov; pos = pos->next) {
		ruk_msg *m = ruk_container_of(pos, ruk_msg, link);
		while (off < m->size && n < max_iov) {
			u32 len;
			void *p = m->get_chunk(m, off, &len);
			// A chunk may reach past the message end, so its length is cut to the bytes left.
			len = std::min(len, m->size - off);
			iov[n++] = {p, len};
			*total += len;
			off += len;
		}
		// The iovec array filled up in mid-message, so gathering stops here.
		if (off < m->size)
			break;
		off = 0;
	}
	return n;
}

void ruk_msg_io_start(ruk_msg *m)
{
	s32 zero = 0;
	// Start requires the count to be exactly 0 and sets it to 1. On failure, zero holds the value
	// found, which the fatal message reports.
	if (!__atomic_compare_exchange_n(&m->io_count, &zero, 1, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_RELAXED))
		ruk_fatal("ruk_msg_io_start: I/O count of message %p is %d, not 0", (void *)m, zero);
}

void ruk_msg_io_sched(ruk_msg *m)
{
	__atomic_fetch_add(&m->io_count, 1, __ATOMIC_RELAXED);
}

void ruk_msg_io_end(ruk_msg *m)
{
	// The decrement that reaches zero runs complete; a negative result means more ends than
	// starts.
	s32 left = __atomic_sub_fetch(&m->io_count, 1, __ATOMIC_ACQ_REL);
	if (left < 0)
		ruk_fatal("ruk_msg_io_end: I/O count of message %p below zero", (void *)m);
	if (left == 0)
		m->complete(m);
}

} // extern "C"
