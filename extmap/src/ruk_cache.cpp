// Block cache: the hash of blocks, the tree of buffers with readahead, the
// reads and their completions, building blocks from buffers, the limits with
// their LRU and cold lists, detaching a file, and raw buffers.
#include "ruk_cache.h"

#include <string.h>
#include <sys/types.h>

#include <initializer_list>

#include "extmap_check.h"
#include "ruk/co.h"
#include "ruk/crc.h"
#include "ruk/filejob.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk_cache_int.h"
#include "ruk_sync_io_file.h"

#define CACHE_CHECK(cond) EXTMAP_CHECK("ruk_cache", cond)

namespace {

constexpr u64 marker_of(const char (&s)[9])
{
	u64 v = 0;
	for (int i = 7; i >= 0; i--)
		v = v << 8 | u8(s[i]);
	return v;
}

constexpr u64 kAttached = marker_of("cachbuff"); // in a cache
constexpr u64 kRaw = marker_of("cachbuf_");	 // raw or detached
constexpr u64 kFreed = ~u64(0);

// A buffer's header, at data + alloc_size.
struct ruk_cache_buff {
	u64 marker;
	ruk_cache *cache;
	struct rb_node node;
	u64 file_id;
	u64 offset;
	u32 size;	/* valid bytes (requested bytes while being read) */
	u32 alloc_size; /* bytes of data before the header */
	u8 detached;
	u8 cold;
	struct ruk_list_head lru_link;
	struct ruk_list_head cold_link;
	gio_io_op *io; /* the read in flight, or NULL */
	struct ruk_list_head waiters;
};

static_assert(sizeof(ruk_cache_buff) <= RUK_CACHE_BUFF_HDR_SIZE, "the buffer header fits its reserve");
static_assert(offsetof(ruk_cache_buff, marker) == 0, "the marker comes first");

// Detaching frees more than this many allocations on a worker thread.
constexpr u32 kDetachOnWorker = 999;
// Fewer are freed on the loop, yielding after each batch of this many.
constexpr u32 kDetachYieldEvery = 256;

// The data area of a raw buffer: the size rounded up so the header that
// follows it is aligned.
u32 data_area(u32 size)
{
	return (size + 7) & ~7u;
}

ruk_cache_buff *hdr_at(void *data, u32 area)
{
	return reinterpret_cast<ruk_cache_buff *>(static_cast<u8 *>(data) + area);
}

// The header of a raw buffer, found from its allocation's size.
ruk_cache_buff *raw_hdr(void *data)
{
	const size_t n = ruk_malloc_usable_size(data);
	CACHE_CHECK(n >= RUK_CACHE_BUFF_HDR_SIZE);
	return hdr_at(data, u32(n - RUK_CACHE_BUFF_HDR_SIZE));
}

u8 *buff_data(ruk_cache_buff *b)
{
	return reinterpret_cast<u8 *>(b) - b->alloc_size;
}

u64 buff_end(const ruk_cache_buff *b)
{
	return b->offset + b->size;
}

ruk_cache_buff *buff_of(rb_node *n)
{
	return n ? rb_entry(n, ruk_cache_buff, node) : nullptr;
}

bool key_less(u64 id_a, u64 off_a, u64 id_b, u64 off_b)
{
	return id_a < id_b || (id_a == id_b && off_a < off_b);
}

// The last buffer of the file starting at or below `off`, or NULL.
ruk_cache_buff *buff_floor(const ruk_cache *c, u64 id, u64 off)
{
	rb_node *n = c->buffs.rb_node;
	ruk_cache_buff *best = nullptr;
	while (n) {
		ruk_cache_buff *b = buff_of(n);
		if (key_less(id, off, b->file_id, b->offset)) {
			n = n->rb_left;
		} else {
			best = b;
			n = n->rb_right;
		}
	}
	return best && best->file_id == id ? best : nullptr;
}

// The first buffer of the file starting at or above `off`, or NULL.
ruk_cache_buff *buff_ceil(const ruk_cache *c, u64 id, u64 off)
{
	rb_node *n = c->buffs.rb_node;
	ruk_cache_buff *best = nullptr;
	while (n) {
		ruk_cache_buff *b = buff_of(n);
		if (key_less(b->file_id, b->offset, id, off)) {
			n = n->rb_right;
		} else {
			best = b;
			n = n->rb_left;
		}
	}
	return best && best->file_id == id ? best : nullptr;
}

// The file's next buffer after b, or NULL.
ruk_cache_buff *buff_next(const ruk_cache_buff *b)
{
	ruk_cache_buff *n = buff_of(rb_next(&b->node));
	return n && n->file_id == b->file_id ? n : nullptr;
}

bool reading(const ruk_cache_buff *b)
{
	return b->io != nullptr;
}

// To the tail of the buffer LRU (and of the cold list when cold).
void buff_touch(ruk_cache *c, ruk_cache_buff *b)
{
	ruk_list_del(&b->lru_link);
	ruk_list_add_tail(&b->lru_link, &c->buff_lru);
	if (b->cold) {
		ruk_list_del(&b->cold_link);
		ruk_list_add_tail(&b->cold_link, &c->cold_buffs);
	}
}

void buff_set_cold(ruk_cache *c, ruk_cache_buff *b)
{
	b->cold = 1;
	c->cold_buff_bytes += b->alloc_size;
}

void buff_make_hot(ruk_cache *c, ruk_cache_buff *b)
{
	if (!b->cold)
		return;
	b->cold = 0;
	c->cold_buff_bytes -= b->alloc_size;
	ruk_list_del(&b->cold_link);
}

// Takes the buffer out of the cache: tree, lists and totals. Its memory
// stays (a read in flight, a block taking it over, or the caller frees it).
void cache_detach_buff(ruk_cache *c, ruk_cache_buff *b)
{
	CACHE_CHECK(b->marker == kAttached);
	rb_delete(&c->buffs, &b->node);
	ruk_list_del(&b->lru_link);
	ruk_list_del(&b->cold_link);
	c->buffers--;
	c->buff_bytes -= b->alloc_size;
	if (b->cold)
		c->cold_buff_bytes -= b->alloc_size;
	b->marker = kRaw;
	b->detached = 1;
}

void cache_free_buff(ruk_cache_buff *b)
{
	CACHE_CHECK(b->marker == kRaw);
	b->marker = kFreed;
	__ruk_free(buff_data(b));
}

// A buffer that holds data and that nobody waits for leaves and is freed.
void cache_release_buff(ruk_cache *c, ruk_cache_buff *b)
{
	CACHE_CHECK(!reading(b) && ruk_list_empty(&b->waiters));
	cache_detach_buff(c, b);
	cache_free_buff(b);
}

// Links a buffer into the tree; it must not overlap the file's others.
void cache_attach_buff(ruk_cache *c, ruk_cache_buff *b)
{
	rb_node **link = &c->buffs.rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		const ruk_cache_buff *p = buff_of(parent);
		link = key_less(b->file_id, b->offset, p->file_id, p->offset) ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&b->node, parent, link);
	rb_insert_fixup(&c->buffs, &b->node);
	const ruk_cache_buff *prev = buff_of(rb_prev(&b->node));
	const ruk_cache_buff *next = buff_next(b);
	CACHE_CHECK(!prev || prev->file_id != b->file_id || buff_end(prev) <= b->offset);
	CACHE_CHECK(!next || buff_end(b) <= next->offset);
	b->marker = kAttached;
	c->buffers++;
	c->buff_bytes += b->alloc_size;
}

// A fresh header for raw data of `area` bytes holding `size` valid ones.
ruk_cache_buff *init_buff(ruk_cache *c, void *data, u32 area, u64 id, u64 offset, u32 size)
{
	ruk_cache_buff *b = hdr_at(data, area);
	memset(b, 0, sizeof *b);
	b->marker = kRaw;
	b->cache = c;
	b->file_id = id;
	b->offset = offset;
	b->size = size;
	b->alloc_size = area;
	ruk_list_init(&b->lru_link);
	ruk_list_init(&b->cold_link);
	ruk_list_init(&b->waiters);
	return b;
}

// Moves every record of `from` onto the empty head `to`.
void list_move_all(ruk_list_head *from, ruk_list_head *to)
{
	ruk_list_init(to);
	if (ruk_list_empty(from))
		return;
	to->next = from->next;
	to->prev = from->prev;
	to->next->prev = to;
	to->prev->next = to;
	ruk_list_init(from);
}

// Blocks.

void blk_account(ruk_cache *c, const ruk_cache_blk *blk, s64 bytes)
{
	c->blk_bytes += bytes;
	if (blk->cold)
		c->cold_blk_bytes += bytes;
}

void blk_unlist(ruk_cache_blk *blk)
{
	ruk_list_del(&blk->lru_link);
	ruk_list_del(&blk->cold_link);
}

// To the tail of the LRU (and of the cold list when cold).
void blk_touch(ruk_cache *c, ruk_cache_blk *blk)
{
	blk_unlist(blk);
	ruk_list_add_tail(&blk->lru_link, &c->blk_lru);
	if (blk->cold)
		ruk_list_add_tail(&blk->cold_link, &c->cold_blks);
}

void blk_set_cold(ruk_cache *c, ruk_cache_blk *blk, bool cold)
{
	if (blk->cold == cold)
		return;
	if (cold) {
		blk->cold = 1;
		c->cold_blk_bytes += blk->alloc_size;
	} else {
		blk->cold = 0;
		c->cold_blk_bytes -= blk->alloc_size;
		ruk_list_del(&blk->cold_link);
	}
}

// Out of the hash and per-file chains; holders see a new generation.
void blk_invalidate(ruk_cache_blk *blk)
{
	if (blk->hashed) {
		ruk_list_del(&blk->hash_link);
		ruk_list_del(&blk->file_link);
		blk->hashed = 0;
	}
	blk->generation++;
}

// Resizes the block's data allocation to `size` bytes.
void blk_resize(ruk_cache *c, ruk_cache_blk *blk, u32 size)
{
	static ruk_alloc_site site;
	blk->data = __ruk_realloc(&site, RUK_CACHE_BLK_DATA_TAG, 1, blk->data, size);
	blk_account(c, blk, s64(size) - s64(blk->alloc_size));
	blk->alloc_size = size;
	blk->generation++;
}

struct ruk_list_head *hash_chain(const ruk_cache *c, u64 id, u64 offset)
{
	return &c->hash[ruk_crc64(id, &offset, sizeof offset) % c->hash_size];
}

struct ruk_list_head *file_chain(const ruk_cache *c, u64 id)
{
	return &c->file_table[id % c->file_table_size];
}

ruk_cache_blk *hash_find(const ruk_cache *c, u64 id, u64 offset)
{
	struct ruk_list_head *head = hash_chain(c, id, offset), *pos;
	ruk_list_for_each(pos, head)
	{
		ruk_cache_blk *blk = ruk_list_entry(pos, ruk_cache_blk, hash_link);
		if (blk->file_id == id && blk->offset == offset)
			return blk;
	}
	return nullptr;
}

// Memory that leaves the cache and is freed later, in one go.
class free_queue {
public:
	~free_queue() { __ruk_free(v_); }
	void push(void *p)
	{
		if (n_ == cap_) {
			cap_ = cap_ ? 2 * cap_ : 64;
			v_ = static_cast<void **>(ruk_realloc_nofail(v_, sizeof(void *) * cap_));
		}
		v_[n_++] = p;
	}
	u32 size() const { return n_; }
	void *operator[](u32 i) const { return v_[i]; }

private:
	void **v_ = nullptr;
	u32 n_ = 0, cap_ = 0;
};

// Gives the descriptor back: invalidated, data freed (or queued on `later`),
// off the lists, at the head of the free list.
void cache_blk_release_co(ruk_cache *c, ruk_cache_blk *blk, free_queue *later)
{
	CACHE_CHECK(!blk->locked);
	blk_invalidate(blk);
	if (blk->data) {
		if (later)
			later->push(blk->data);
		else
			__ruk_free(blk->data);
	}
	blk_account(c, blk, -s64(blk->alloc_size));
	blk->data = nullptr;
	blk->size = blk->alloc_size = 0;
	blk->cold = 0;
	blk_unlist(blk);
	ruk_list_add(&blk->lru_link, &c->free_blks);
	c->taken--;
}

ruk_cache_blk *take_free(ruk_cache *c)
{
	ruk_cache_blk *blk = ruk_list_first_entry(&c->free_blks, ruk_cache_blk, lru_link);
	ruk_list_del(&blk->lru_link);
	c->taken++;
	return blk;
}

// Releases blocks from the head of `list` while what stays is at least
// `limit` bytes of `*bytes`.
void evict_down_to(ruk_cache *c, struct ruk_list_head *list, bool cold_list, const u64 *bytes, u64 limit,
		   u64 *evicted)
{
	while (!ruk_list_empty(list)) {
		ruk_cache_blk *h = cold_list ? ruk_list_entry(list->next, ruk_cache_blk, cold_link)
					     : ruk_list_entry(list->next, ruk_cache_blk, lru_link);
		if (*bytes < limit + h->alloc_size)
			break;
		*evicted += h->alloc_size;
		cache_blk_release_co(c, h, nullptr);
	}
}

// A descriptor for a new block. Over the block limit, cold blocks and then
// LRU blocks are released while the rest stays at or above the limit. Below
// the limit a free descriptor is taken; otherwise the oldest cold block (for
// a cold request past the cold limit) or the oldest block is reused. When
// every resident block is locked, a free descriptor is taken over the limit;
// with none left, NULL.
ruk_cache_blk *cache_get_free_block(ruk_cache *c, bool cold, u64 id, u64 offset)
{
	const ruk_cache_params &p = c->params;
	if (c->blk_bytes > p.block_limit) {
		if (c->cold_blk_bytes > p.cold_block_limit)
			evict_down_to(c, &c->cold_blks, true, &c->cold_blk_bytes, p.cold_block_limit,
				      &c->evicted_cold_bytes);
		evict_down_to(c, &c->blk_lru, false, &c->blk_bytes, p.block_limit, &c->evicted_bytes);
	}
	if (c->blk_bytes < p.block_limit && !ruk_list_empty(&c->free_blks))
		return take_free(c);
	ruk_cache_blk *reuse = nullptr;
	if (cold && c->cold_blk_bytes >= p.cold_block_limit)
		reuse = ruk_list_first_entry(&c->cold_blks, ruk_cache_blk, cold_link);
	if (!reuse)
		reuse = ruk_list_first_entry(&c->blk_lru, ruk_cache_blk, lru_link);
	if (reuse) {
		(reuse->cold ? c->evicted_cold_bytes : c->evicted_bytes) += reuse->alloc_size;
		blk_invalidate(reuse);
		blk_unlist(reuse);
		return reuse;
	}
	if (!ruk_list_empty(&c->free_blks))
		return take_free(c);
	RUK_TRACE(1, "[%08llx] %llu: every block descriptor is locked", (unsigned long long)id,
		  (unsigned long long)offset);
	return nullptr;
}

// Over the buffer limit, releases cold buffers down to the cold limit, then
// the oldest buffers down to the limit.
void cache_purge_buffers(ruk_cache *c)
{
	const ruk_cache_params &p = c->params;
	if (c->buff_bytes <= p.buffer_limit)
		return;
	while (c->cold_buff_bytes > p.cold_buffer_limit && !ruk_list_empty(&c->cold_buffs)) {
		ruk_cache_buff *b = ruk_list_entry(c->cold_buffs.next, ruk_cache_buff, cold_link);
		RUK_TRACE(7, "[%08llx] cold %llu[%u]", (unsigned long long)b->file_id, (unsigned long long)b->offset,
			  b->size);
		cache_release_buff(c, b);
	}
	while (c->buff_bytes > p.buffer_limit && !ruk_list_empty(&c->buff_lru)) {
		ruk_cache_buff *b = ruk_list_entry(c->buff_lru.next, ruk_cache_buff, lru_link);
		RUK_TRACE(7, "[%08llx] %llu[%u]", (unsigned long long)b->file_id, (unsigned long long)b->offset, b->size);
		cache_release_buff(c, b);
	}
}

enum range_state {
	RANGE_MISS,    // *b: the buffer before the gap, or NULL
	RANGE_PENDING, // *b: the buffer being read
	RANGE_COVERED, // *b: the first covering buffer
};

// Walks the contiguous buffers covering [offset, offset + size) from the
// last one at or below the offset. Buffers that hold data are moved to the
// LRU tail; a buffer being read ends the walk and stays out of the LRU until
// its read completes.
range_state cache_lookup_range(ruk_cache *c, u64 id, u64 offset, u32 size, ruk_cache_buff **out)
{
	ruk_cache_buff *b = buff_floor(c, id, offset);
	if (!b || buff_end(b) <= offset) {
		*out = b;
		return RANGE_MISS;
	}
	ruk_cache_buff *first = b;
	const u64 end = offset + size;
	for (;;) {
		if (reading(b)) {
			*out = b;
			return RANGE_PENDING;
		}
		buff_touch(c, b);
		if (buff_end(b) >= end) {
			*out = first;
			return RANGE_COVERED;
		}
		ruk_cache_buff *n = buff_next(b);
		if (!n || n->offset != buff_end(b)) {
			*out = b;
			return RANGE_MISS;
		}
		b = n;
	}
}

// A new attached buffer of `length` bytes at `start`, about to be read.
ruk_cache_buff *cache_create_buffer(ruk_cache *c, u64 id, u64 start, u32 length, bool cold)
{
	RUK_TRACE(7, "[%08llx] %llu[%u]", (unsigned long long)id, (unsigned long long)start, length);
	void *data = ruk_cache_raw_buff_alloc(length);
	ruk_cache_buff *b = init_buff(c, data, data_area(length), id, start, length);
	cache_attach_buff(c, b);
	if (cold)
		buff_set_cold(c, b);
	return b;
}

// The buffer a miss reads: from max(offset, P), P being the end of the
// preceding buffer (0 without one), to at least the readahead further,
// bounded by the file's next buffer, and filling a gap back to P that is
// shorter than the readahead.
ruk_cache_buff *cache_new_buffer(ruk_cache *c, u64 id, u64 offset, u32 size, u32 flags, ruk_cache_buff *prev)
{
	const ruk_cache_params &p = c->params;
	u64 r = p.readahead;
	if (flags & RUK_CACHE_LARGE_READAHEAD)
		r = p.large_readahead;
	else if ((flags & RUK_CACHE_NO_READAHEAD) && !prev)
		r = 0;
	const u64 P = prev ? buff_end(prev) : 0;
	u64 start = offset > P ? offset : P;
	u64 end = offset + size > start + r ? offset + size : start + r;
	const ruk_cache_buff *next = prev ? buff_next(prev) : buff_ceil(c, id, offset);
	if (next && next->offset < end) {
		end = next->offset;
		if (start + r > next->offset)
			start = P + r >= next->offset ? P : next->offset - r;
	}
	if (start < P + r)
		start = P;
	CACHE_CHECK(start < end && end - start <= 0xFFFFFFFFu);
	return cache_create_buffer(c, id, start, u32(end - start), flags & RUK_CACHE_COLD);
}

// What a read that completed inside the read call left, for its starter.
struct inline_read {
	const ruk_cache_buff *buff = nullptr;
	bool done = false;
	bool ok = false;
};

thread_local inline_read t_inline;

// Completion of a buffer's read: the buffer takes what was read and joins
// the LRU (or leaves the cache when the read failed or came back empty, or
// is freed when its file was detached meanwhile); then every waiter is
// completed, with 0 or RUK_FILE_ERR_OTHER.
void cache_buff_reading_cb(gio_io_op *io)
{
	ruk_cache_buff *b = static_cast<ruk_cache_buff *>(io->ctx);
	ruk_cache *c = b->cache;
	const s64 res = io->result;
	CACHE_CHECK(b->marker == (b->detached ? kRaw : kAttached));
	CACHE_CHECK(b->io == io);
	if (b->detached)
		RUK_TRACE(7, "file detached");
	io->file->op_free(io);
	b->io = nullptr;
	struct ruk_list_head waiters;
	list_move_all(&b->waiters, &waiters);
	const bool ok = res > 0;
	if (!ok) {
		RUK_TRACE(7, "res=%zd, expected %u", ssize_t(res), b->size);
		if (!b->detached)
			cache_detach_buff(c, b);
		cache_free_buff(b);
	} else {
		CACHE_CHECK(u64(res) <= b->alloc_size);
		b->size = u32(res);
		c->reads++;
		c->read_bytes += u64(res);
		if (b->detached)
			cache_free_buff(b);
		else
			buff_touch(c, b);
	}
	if (t_inline.buff == b) {
		t_inline.done = true;
		t_inline.ok = ok;
	}
	ruk_async_wake_up(&waiters, ok ? 0 : RUK_FILE_ERR_OTHER);
}

enum read_start {
	READ_QUEUED,	// the waiter waits for the completion (or there is none)
	READ_FAILED,	// completed inside the call and failed: the waiter says so
	READ_COMPLETED, // completed inside the call: look up again
};

// Reads the whole buffer. A file may complete the read inside the call;
// then nothing is queued and the request goes on at once.
read_start cache_buff_start_reading(gio_file *file, ruk_cache_buff *b, ruk_async *waiter)
{
	gio_io_op *io = file->op_alloc(file);
	if (!io)
		ruk_err("allocation failed", "ruk_cache", __LINE__, __func__);
	io->done = cache_buff_reading_cb;
	io->ctx = b;
	b->io = io;
	const inline_read saved = t_inline;
	t_inline = {b, false, false};
	file->read(io, buff_data(b), b->size, b->offset);
	const inline_read got = t_inline;
	t_inline = saved;
	if (got.done) {
		if (got.ok)
			return READ_COMPLETED;
		if (waiter)
			ruk_async_fail_now(waiter, RUK_FILE_ERR_OTHER);
		return READ_FAILED;
	}
	if (waiter)
		ruk_async_enqueue(waiter, &b->waiters);
	return READ_QUEUED;
}

// Gives back every buffer over [offset, end) of the file.
void release_covering(ruk_cache *c, u64 id, u64 offset, u64 end)
{
	ruk_cache_buff *b = buff_floor(c, id, offset);
	if (b && buff_end(b) <= offset)
		b = buff_next(b);
	if (!b)
		b = buff_ceil(c, id, offset);
	while (b && b->offset < end) {
		ruk_cache_buff *n = buff_next(b);
		cache_release_buff(c, b);
		b = n;
	}
}

// Fills the block's data from the contiguous buffers from `first` on: the
// buffer's own memory when one matches exactly, else a copy.
void fill_block(ruk_cache *c, ruk_cache_blk *blk, ruk_cache_buff *first, u32 size, u64 offset, bool cold)
{
	if (first->offset == offset && first->size == size && ruk_list_empty(&first->waiters)) {
		void *data = buff_data(first);
		cache_detach_buff(c, first);
		first->marker = kFreed; // the memory is the block's now
		ruk_cache_blk_set_buff(blk, data, size);
		return;
	}
	if (blk->alloc_size < size)
		blk_resize(c, blk, size);
	u8 *dst = static_cast<u8 *>(blk->data);
	const u64 end = offset + size;
	u64 pos = offset;
	for (ruk_cache_buff *b = first; pos < end; b = buff_next(b)) {
		CACHE_CHECK(b && b->offset <= pos && buff_end(b) > pos);
		const u64 n = (buff_end(b) < end ? buff_end(b) : end) - pos;
		memcpy(dst + (pos - offset), buff_data(b) + (pos - b->offset), n);
		pos += n;
		if (!cold)
			buff_make_hot(c, b);
	}
	blk->size = size;
}

// The hashed block enters the LRU, or stays out of it locked.
void attach_block(ruk_cache *c, ruk_cache_blk *blk, u64 id, u64 offset, bool lock)
{
	CACHE_CHECK(blk->size <= blk->alloc_size);
	if (blk->alloc_size > blk->size)
		blk_resize(c, blk, blk->size);
	blk->file_id = id;
	blk->offset = offset;
	ruk_list_add_tail(&blk->file_link, file_chain(c, id));
	ruk_list_add_tail(&blk->hash_link, hash_chain(c, id, offset));
	blk->hashed = 1;
	if (lock) {
		blk->locked = 1;
		c->locked++;
	} else {
		blk_touch(c, blk);
	}
}

enum build_result {
	BUILD_DONE,    // *out is the block, or NULL after a failure
	BUILD_RESTART, // look up again
};

// Builds the block from the buffers that cover it, runs the init callback,
// hashes the block and trims the buffers to their limit.
build_result cache_build(ruk_cache *c, gio_file *file, u64 id, u32 size, u64 offset, ruk_cache_buff *first,
			 ruk_async *waiter, ruk_cache_init_cb init, bool lock, bool cold, ruk_cache_blk **out)
{
	*out = nullptr;
	ruk_cache_blk *blk = cache_get_free_block(c, cold, id, offset);
	if (!blk) {
		if (waiter)
			ruk_async_fail_now(waiter, RUK_FILE_ERR_NOMEM);
		return BUILD_DONE;
	}
	blk_set_cold(c, blk, cold);
	fill_block(c, blk, first, size, offset, cold);
	if (init) {
		const int rc = init(blk, size, offset, file);
		if (rc) {
			cache_blk_release_co(c, blk, nullptr);
			release_covering(c, id, offset, offset + size);
			if (rc == RUK_CACHE_INIT_RESTART) {
				RUK_TRACE(7, "restarted");
				return BUILD_RESTART;
			}
			if (waiter)
				ruk_async_fail_now(waiter, u32(rc));
			return BUILD_DONE;
		}
	}
	c->built++;
	c->built_req_bytes += size;
	c->built_data_bytes += blk->size;
	attach_block(c, blk, id, offset, lock);
	cache_purge_buffers(c);
	*out = blk;
	return BUILD_DONE;
}

ruk_cache_blk *cache_hit(ruk_cache *c, ruk_cache_blk *blk, u32 size, bool cold, bool lock)
{
	c->hits++;
	c->hit_bytes += size;
	if (!cold)
		blk_set_cold(c, blk, false);
	if (lock) {
		CACHE_CHECK(!blk->locked);
		blk_unlist(blk);
		blk->locked = 1;
		c->locked++;
	} else if (!blk->locked) {
		blk_touch(c, blk);
	}
	return blk;
}

u64 file_identity(gio_file *file)
{
	CACHE_CHECK(file->persistent_id != nullptr);
	return file->persistent_id(file);
}

// Primes for the table sizes.

u64 pow_mod(u64 b, u64 e, u64 m)
{
	u64 r = 1;
	for (b %= m; e; e >>= 1, b = b * b % m)
		if (e & 1)
			r = r * b % m;
	return r;
}

// Miller-Rabin with the bases 2, 7 and 61, exact below 2^32.
bool is_prime(u32 n)
{
	if (n < 2)
		return false;
	for (u32 p : {2u, 3u, 5u, 7u, 11u, 13u, 61u})
		if (n % p == 0)
			return n == p;
	u64 d = n - 1;
	u32 s = 0;
	for (; !(d & 1); d >>= 1)
		s++;
	for (u64 a : {2u, 7u, 61u}) {
		u64 x = pow_mod(a, d, n);
		if (x == 1 || x == n - 1)
			continue;
		bool composite = true;
		for (u32 i = 1; i < s && composite; i++) {
			x = x * x % n;
			composite = x != n - 1;
		}
		if (composite)
			return false;
	}
	return true;
}

// Little-endian base-2^32 numbers just large enough for 10^96 and x^10.
struct bignum {
	u32 limb[12] = {};
	void mul(u32 f)
	{
		u64 carry = 0;
		for (u32 &l : limb) {
			const u64 v = u64(l) * f + carry;
			l = u32(v);
			carry = v >> 32;
		}
		CACHE_CHECK(carry == 0);
	}
	bool le(const bignum &o) const
	{
		for (int i = 11; i >= 0; i--)
			if (limb[i] != o.limb[i])
				return limb[i] < o.limb[i];
		return true;
	}
};

// floor(10^(n / 10)) for n up to 96, exactly: the largest x with
// x^10 <= 10^n.
u32 floor_pow10_tenths(u32 n)
{
	bignum bound;
	bound.limb[0] = 1;
	for (u32 i = 0; i < n; i++)
		bound.mul(10);
	u64 lo = 1, hi = 0xFFFFFFFFu;
	while (lo < hi) {
		const u64 x = (lo + hi + 1) / 2;
		bignum p;
		p.limb[0] = 1;
		for (int i = 0; i < 10; i++)
			p.mul(u32(x));
		if (p.le(bound))
			lo = x;
		else
			hi = x - 1;
	}
	return u32(lo);
}

struct prime_table {
	u32 v[RUK_CACHE_PRIMES];
	prime_table()
	{
		for (u32 k = 0; k + 1 < RUK_CACHE_PRIMES; k++) {
			u32 p = floor_pow10_tenths(10 + k);
			while (!is_prime(p))
				p++;
			v[k] = p;
		}
		v[RUK_CACHE_PRIMES - 1] = 4294967291u;
	}
};

} // namespace

u32 ruk_cache_prime(u32 k)
{
	static const prime_table table;
	CACHE_CHECK(k < RUK_CACHE_PRIMES);
	return table.v[k];
}

void ruk_cache_table_sizes(u32 blocks, u32 *hash_size, u32 *file_table_size)
{
	u32 k = 0;
	while (k + 1 < RUK_CACHE_PRIMES && ruk_cache_prime(k) <= blocks)
		k++;
	*hash_size = ruk_cache_prime(k);
	*file_table_size = ruk_cache_prime(k >= 10 ? k - 10 : 0);
}

void ruk_cache_for_each_buff(const ruk_cache *c, void (*fn)(void *arg, const ruk_cache_buff_info *info), void *arg)
{
	for (rb_node *n = rb_first(&c->buffs); n; n = rb_next(n)) {
		ruk_cache_buff *b = buff_of(n);
		u32 waiters = 0;
		struct ruk_list_head *pos;
		ruk_list_for_each(pos, &b->waiters) waiters++;
		const ruk_cache_buff_info info = {b->file_id, b->offset,	 b->size, b->alloc_size,
						  buff_data(b), reading(b), b->cold != 0, waiters};
		fn(arg, &info);
	}
}

void ruk_cache_init(ruk_cache *c, const ruk_cache_params *params)
{
	static ruk_alloc_site desc_site, hash_site, file_site;
	CACHE_CHECK(params->readahead != 0);
	CACHE_CHECK(params->large_readahead != 0);
	memset(c, 0, sizeof *c);
	c->params = *params;
	ruk_list_init(&c->free_blks);
	ruk_list_init(&c->blk_lru);
	ruk_list_init(&c->buff_lru);
	ruk_list_init(&c->cold_blks);
	ruk_list_init(&c->cold_buffs);
	ruk_cache_table_sizes(params->blocks, &c->hash_size, &c->file_table_size);
	c->blks = static_cast<ruk_cache_blk *>(
		__ruk_zmalloc(&desc_site, RUK_CACHE_DESC_TAG, 1, sizeof(ruk_cache_blk) * params->blocks));
	c->hash = static_cast<ruk_list_head *>(
		__ruk_malloc(&hash_site, RUK_CACHE_HASH_TAG, 1, sizeof(ruk_list_head) * c->hash_size));
	c->file_table = static_cast<ruk_list_head *>(
		__ruk_malloc(&file_site, RUK_CACHE_FILE_TAG, 1, sizeof(ruk_list_head) * c->file_table_size));
	for (u32 i = 0; i < c->hash_size; i++)
		ruk_list_init(&c->hash[i]);
	for (u32 i = 0; i < c->file_table_size; i++)
		ruk_list_init(&c->file_table[i]);
	for (u32 i = 0; i < params->blocks; i++) {
		ruk_cache_blk *blk = &c->blks[i];
		blk->cache = c;
		ruk_list_init(&blk->hash_link);
		ruk_list_init(&blk->file_link);
		ruk_list_init(&blk->cold_link);
		ruk_list_add_tail(&blk->lru_link, &c->free_blks);
	}
}

void ruk_cache_fini(ruk_cache *c)
{
	while (!ruk_list_empty(&c->blk_lru))
		cache_blk_release_co(c, ruk_list_entry(c->blk_lru.next, ruk_cache_blk, lru_link), nullptr);
	while (!ruk_list_empty(&c->buff_lru))
		cache_release_buff(c, ruk_list_entry(c->buff_lru.next, ruk_cache_buff, lru_link));
	CACHE_CHECK(rb_empty_root(&c->buffs));
	CACHE_CHECK(c->taken == 0 && c->locked == 0 && c->buffers == 0);
	CACHE_CHECK(c->blk_bytes == 0 && c->buff_bytes == 0);
	CACHE_CHECK(c->cold_blk_bytes == 0 && c->cold_buff_bytes == 0);
	__ruk_free(c->blks);
	__ruk_free(c->hash);
	__ruk_free(c->file_table);
	c->blks = nullptr;
	c->hash = c->file_table = nullptr;
}

ruk_cache_blk *ruk_cache_get_blk(ruk_cache *c, gio_file *file, u32 size, u64 offset, ruk_async *waiter,
				 ruk_cache_init_cb init, u8 lock)
{
	CACHE_CHECK(size != 0);
	const u64 id = file_identity(file);
	const u32 flags = waiter ? waiter->flags : 0;
	const bool cold = flags & RUK_CACHE_COLD;
	for (;;) {
		if (ruk_cache_blk *blk = hash_find(c, id, offset))
			return cache_hit(c, blk, size, cold, lock);
		ruk_cache_buff *b;
		switch (cache_lookup_range(c, id, offset, size, &b)) {
		case RANGE_PENDING:
			if (waiter)
				ruk_async_enqueue(waiter, &b->waiters);
			return nullptr;
		case RANGE_MISS:
			c->missed_bytes += size;
			if (cold)
				c->cold_missed_bytes += size;
			b = cache_new_buffer(c, id, offset, size, flags, b);
			if (cache_buff_start_reading(file, b, waiter) != READ_COMPLETED)
				return nullptr;
			break;
		case RANGE_COVERED: {
			ruk_cache_blk *blk;
			if (cache_build(c, file, id, size, offset, b, waiter, init, lock, cold, &blk) == BUILD_DONE)
				return blk;
			break;
		}
		}
	}
}

void ruk_cache_unlock_blk(ruk_cache_blk *blk)
{
	ruk_cache *c = blk->cache;
	CACHE_CHECK(blk->locked);
	blk->locked = 0;
	c->locked--;
	blk_touch(c, blk);
}

void *ruk_cache_blk_get_buff(ruk_cache_blk *blk)
{
	CACHE_CHECK(blk->data != nullptr);
	return blk->data;
}

void ruk_cache_blk_set_buff(ruk_cache_blk *blk, void *data, u32 size)
{
	ruk_cache *c = blk->cache;
	__ruk_free(blk->data);
	blk_account(c, blk, s64(size) - s64(blk->alloc_size));
	blk->data = data;
	blk->size = blk->alloc_size = size;
	blk->generation++;
}

u32 ruk_cache_file_detach_co(ruk_cache *c, gio_file *file)
{
	const u64 id = file_identity(file);
	free_queue later;
	struct ruk_list_head *chain = file_chain(c, id), *pos, *tmp;
	ruk_list_for_each_safe(pos, tmp, chain)
	{
		ruk_cache_blk *blk = ruk_list_entry(pos, ruk_cache_blk, file_link);
		if (blk->file_id == id)
			cache_blk_release_co(c, blk, &later);
	}
	u32 still_reading = 0;
	for (ruk_cache_buff *b = buff_ceil(c, id, 0), *n; b; b = n) {
		n = buff_next(b);
		cache_detach_buff(c, b);
		if (reading(b)) {
			still_reading++; // freed by its completion
		} else {
			b->marker = kFreed;
			later.push(buff_data(b));
		}
	}
	// The memory is no longer reachable from the cache: free it off the
	// loop when there is much of it.
	if (later.size() > kDetachOnWorker) {
		ruk_co_migrate_to_thread(nullptr);
		for (u32 i = 0; i < later.size(); i++)
			__ruk_free(later[i]);
		ruk_co_migrate_from_thread();
	} else {
		for (u32 i = 0; i < later.size(); i++) {
			__ruk_free(later[i]);
			if ((i + 1) % kDetachYieldEvery == 0)
				ruk_co_schedule();
		}
	}
	return still_reading;
}

void *ruk_cache_raw_buff_alloc(u32 size)
{
	static ruk_alloc_site site;
	const u32 area = data_area(size);
	void *data = __ruk_malloc(&site, RUK_CACHE_RAW_ALLOC_TAG, 1, size_t(area) + RUK_CACHE_BUFF_HDR_SIZE);
	hdr_at(data, area)->marker = kRaw;
	return data;
}

namespace {

void *raw_resize(ruk_alloc_site *site, const char *tag, void *data, u32 size)
{
	CACHE_CHECK(raw_hdr(data)->marker == kRaw);
	const u32 area = data_area(size);
	data = __ruk_realloc(site, tag, 1, data, size_t(area) + RUK_CACHE_BUFF_HDR_SIZE);
	hdr_at(data, area)->marker = kRaw;
	return data;
}

} // namespace

void *ruk_cache_raw_buff_realloc(void *data, u32 size)
{
	static ruk_alloc_site site;
	return raw_resize(&site, RUK_CACHE_RAW_REALLOC_TAG, data, size);
}

void ruk_cache_raw_buff_free(void *data)
{
	ruk_cache_buff *b = raw_hdr(data);
	CACHE_CHECK(b->marker == kRaw);
	b->marker = kFreed;
	__ruk_free(data);
}

void ruk_cache_raw_buff_put(void *data, ruk_cache *c, gio_file *file, u32 size, u64 offset)
{
	static ruk_alloc_site site;
	const u64 id = file_identity(file);
	data = raw_resize(&site, RUK_CACHE_RAW_PUT_TAG, data, size);
	ruk_cache_buff *b = init_buff(c, data, data_area(size), id, offset, size);
	cache_attach_buff(c, b);
	buff_set_cold(c, b);
	buff_touch(c, b);
}

void ruk_cache_dump_stats(const ruk_cache *c, int level)
{
	ruk_log(level,
		"cache: taken %u locked %u buffers %u hits %llu (%llu bytes) built %llu (%llu requested, %llu "
		"data bytes) missed %llu bytes (%llu cold) reads %llu (%llu bytes) evicted %llu bytes (%llu "
		"cold) blocks %llu bytes (%llu cold) buffers %llu bytes (%llu cold)",
		c->taken, c->locked, c->buffers, (unsigned long long)c->hits, (unsigned long long)c->hit_bytes,
		(unsigned long long)c->built, (unsigned long long)c->built_req_bytes,
		(unsigned long long)c->built_data_bytes, (unsigned long long)c->missed_bytes,
		(unsigned long long)c->cold_missed_bytes, (unsigned long long)c->reads,
		(unsigned long long)c->read_bytes, (unsigned long long)c->evicted_bytes,
		(unsigned long long)c->evicted_cold_bytes, (unsigned long long)c->blk_bytes,
		(unsigned long long)c->cold_blk_bytes, (unsigned long long)c->buff_bytes,
		(unsigned long long)c->cold_buff_bytes);
}
