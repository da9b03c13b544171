// The persistent-memory write cache.
//
// Writers copy pages into the ring under the write lock and then store the
// run's entry; the write-out coroutine copies each entry's pages to the
// backing disk straight from the ring (without the lock: the tail moves only
// after the writes complete), finishes the zone and clears the entry.
// Persistence order: data pages, sfence, entry, sfence. An entry is stored
// as two 8-byte non-temporal stores: a new entry's disk page first, then its
// {ring page, pages} word; growing a run rewrites only the second word, and
// clearing zeroes the second word before the first, so a torn store never
// shows pages without their disk page.
#include <immintrin.h>

#include <algorithm>
#include <cassert>

#include <ruk/co.h>
#include <ruk/cpu.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/random.h>

#include "pmem_cache.h"
#include "stor_int.h"

namespace {

constexpr u32 batch_pages = 1024; // write-out batch while a run is open

struct header {
	u64 magic;
	u64 version;
	u64 pmem_id;
	u64 sid;
	u64 ring_pages;
};

pmem_cache *self(stor_disk *d)
{
	return reinterpret_cast<pmem_cache *>(d);
}

// ---- locks ----

class WrLock {
public:
	explicit WrLock(pmem_cache *c) : l_(&c->lock) { ruk_co_rwlock_wrlock(l_); }
	~WrLock() { ruk_co_rwlock_wrunlock(l_); }
	WrLock(const WrLock &) = delete;
	WrLock &operator=(const WrLock &) = delete;

private:
	ruk_co_rwlock *l_;
};

class RdLock {
public:
	explicit RdLock(pmem_cache *c) : l_(&c->lock) { ruk_co_rwlock_rdlock(l_); }
	~RdLock() { ruk_co_rwlock_rdunlock(l_); }
	RdLock(const RdLock &) = delete;
	RdLock &operator=(const RdLock &) = delete;
	void unlock() { ruk_co_rwlock_rdunlock(l_); }
	void lock() { ruk_co_rwlock_rdlock(l_); }

private:
	ruk_co_rwlock *l_;
};

// ---- area ----

pmem_entry *entries(pmem_cache *c)
{
	return reinterpret_cast<pmem_entry *>(c->area + STOR_PAGE_SIZE);
}

u8 *ring_ptr(pmem_cache *c, u32 k)
{
	return c->area + ((u64(PMEM_RING_START) + k) << STOR_PAGE_SHIFT);
}

u32 ring_add(pmem_cache *c, u32 k, u64 n)
{
	return u32((k + n) % c->ring_pages);
}

u32 free_ring_pages(const pmem_cache *c)
{
	return (c->ring_pages + c->tail - c->head - 1) % c->ring_pages;
}

bool table_full(const pmem_cache *c)
{
	return (c->newest + 1) % PMEM_ENTRIES == c->oldest;
}

// The ring range [k, k + n) as one or two iovecs (it may wrap).
int ring_vecs(pmem_cache *c, u32 k, u64 n, iovec out[2])
{
	const u64 first = std::min<u64>(n, c->ring_pages - k);
	out[0] = {ring_ptr(c, k), size_t(first) << STOR_PAGE_SHIFT};
	if (first == n)
		return 1;
	out[1] = {ring_ptr(c, 0), size_t(n - first) << STOR_PAGE_SHIFT};
	return 2;
}

void nt_store(u64 *word, u64 v)
{
	_mm_stream_si64(reinterpret_cast<long long *>(word), (long long)v);
}

u64 *entry_words(pmem_entry *e)
{
	return reinterpret_cast<u64 *>(e);
}

u64 run_word(u32 ring_page, u32 pages)
{
	return u64(ring_page) | u64(pages) << 32;
}

void store_entry(pmem_entry *e, u64 page, u32 ring_page, u32 pages, bool fresh)
{
	if (fresh) {
		nt_store(&entry_words(e)[0], page);
		_mm_sfence();
	}
	nt_store(&entry_words(e)[1], run_word(ring_page, pages));
	_mm_sfence();
}

void clear_entry(pmem_entry *e)
{
	nt_store(&entry_words(e)[1], 0);
	_mm_sfence();
	nt_store(&entry_words(e)[0], 0);
	_mm_sfence();
}

// ---- zones and extents ----

u64 zone_start(const pmem_cache *c, u64 page)
{
	return page - page % c->info.zone_size;
}

pmem_extent *extent_of(rb_node *n)
{
	return n ? rb_entry(n, pmem_extent, node) : nullptr;
}

// The node with the largest disk page at or below `page`.
pmem_extent *find_le(pmem_cache *c, u64 page)
{
	rb_node *n = c->extents.rb_node;
	pmem_extent *best = nullptr;
	while (n) {
		pmem_extent *x = extent_of(n);
		if (x->page <= page) {
			best = x;
			n = n->rb_right;
		} else {
			n = n->rb_left;
		}
	}
	return best;
}

// The first node with a disk page at or above `page`.
pmem_extent *find_ge(pmem_cache *c, u64 page)
{
	pmem_extent *x = find_le(c, page);
	if (x && x->page == page)
		return x;
	return x ? extent_of(rb_next(&x->node)) : extent_of(rb_first(&c->extents));
}

// The node starting within [lo, hi).
pmem_extent *find_in(pmem_cache *c, u64 lo, u64 hi)
{
	pmem_extent *x = find_ge(c, lo);
	return x && x->page < hi ? x : nullptr;
}

pmem_extent *find_zone(pmem_cache *c, u64 page)
{
	const u64 zs = zone_start(c, page);
	return find_in(c, zs, zs + c->info.zone_size);
}

pmem_extent *new_extent(pmem_cache *c, u64 page, pmem_entry *e)
{
	auto *x = static_cast<pmem_extent *>(ruk_malloc_nofail(sizeof(pmem_extent)));
	*x = {};
	x->cache = c;
	x->entry = e;
	x->page = page;
	rb_node **link = &c->extents.rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = page < extent_of(parent)->page ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&x->node, parent, link);
	rb_insert_fixup(&c->extents, &x->node);
	return x;
}

void free_extent(pmem_cache *c, pmem_extent *x)
{
	rb_delete(&c->extents, &x->node);
	ruk_free(x);
}

void free_extents(pmem_cache *c)
{
	while (pmem_extent *x = extent_of(rb_first(&c->extents)))
		free_extent(c, x);
	c->run.node = nullptr;
}

// ---- background coroutines ----

void write_out_co(void *arg);

void start_write_out(pmem_cache *c)
{
	ruk_co_waitgroup_add(&c->wg, 1);
	ruk_co_create(nullptr, write_out_co, c);
}

// Stops the background coroutines and waits for them.
void stop_background(pmem_cache *c)
{
	c->stop = 1;
	ruk_co_cond_broadcast(&c->data);
	ruk_co_cond_broadcast(&c->space);
	ruk_co_waitgroup_wait(&c->wg);
}

void set_error(pmem_cache *c, int err)
{
	if (!c->error)
		c->error = err;
}

int finish_zone(pmem_cache *c, u64 page)
{
	return c->disk->finish(c->disk, zone_start(c, page), c->info.zone_size);
}

// Writes the entry's pages [from, to) from the ring to the backing disk.
int write_pages(pmem_cache *c, const pmem_entry &e, u32 from, u32 to)
{
	iovec v[2];
	const int n = ring_vecs(c, ring_add(c, e.ring_page, from), to - from, v);
	return c->disk->write(c->disk, e.page + from, n, v);
}

// Write-out of the oldest entry: batches while its run is open, the rest
// once it is closed, then the zone's finish. Under the read lock; false when
// the coroutine must leave.
bool write_oldest(pmem_cache *c, RdLock &lk, pmem_extent *x)
{
	pmem_entry *e = x->entry;
	u32 written = 0;
	for (;;) {
		while (!c->stop && c->run.node == x && e->pages - written < batch_pages)
			ruk_co_cond_wait(&c->data);
		if (c->stop)
			return false;
		const pmem_entry snap = *e;
		if (written < snap.pages) {
			lk.unlock();
			const int r = write_pages(c, snap, written, snap.pages);
			lk.lock();
			if (r) {
				set_error(c, r);
				ruk_co_cond_broadcast(&c->space);
				return false;
			}
			written = snap.pages;
			continue;
		}
		if (c->run.node != x)
			break;
	}
	if (c->stop)
		return false;
	lk.unlock();
	const int r = finish_zone(c, x->page);
	lk.lock();
	if (r) {
		set_error(c, r);
		ruk_co_cond_broadcast(&c->space);
		return false;
	}
	return true;
}

// The write-out loop; returns when stopped or after an error.
void write_out_loop(pmem_cache *c)
{
	RdLock lk(c);
	for (;;) {
		while (!c->stop && c->oldest == c->newest)
			ruk_co_cond_wait(&c->data);
		if (c->stop)
			return;
		pmem_entry *e = &entries(c)[c->oldest];
		RUK_BUG_ON(e->ring_page != c->tail);
		pmem_extent *x = find_le(c, e->page);
		RUK_BUG_ON(!x || x->entry != e);
		if (!write_oldest(c, lk, x))
			return;
		lk.unlock();
		{
			WrLock wl(c);
			const u32 pages = e->pages;
			clear_entry(e);
			x->entry = nullptr;
			x->finished = 1;
			c->oldest = (c->oldest + 1) % PMEM_ENTRIES;
			c->tail = ring_add(c, c->tail, pages);
		}
		ruk_co_cond_broadcast(&c->space);
		lk.lock();
	}
}

void write_out_co(void *arg)
{
	auto *c = static_cast<pmem_cache *>(arg);
	ruk_co_set_name_fixed("pmem_write_out");
	write_out_loop(c);
	ruk_co_waitgroup_done(&c->wg);
}

void finish_co(void *arg)
{
	auto *x = static_cast<pmem_extent *>(arg);
	pmem_cache *c = x->cache;
	ruk_co_set_name_fixed("pmem_finish");
	const int r = finish_zone(c, x->page);
	{
		WrLock wl(c);
		if (r)
			set_error(c, r);
		else
			x->finished = 1;
	}
	ruk_co_cond_broadcast(&c->space);
	ruk_co_waitgroup_done(&c->wg);
}

// ---- operations ----

// Page count of the iovecs; each must be whole pages.
u64 count_pages(int nvec, iovec *vec)
{
	u64 n = 0;
	for (const iovec &v : stor::iovecs(nvec, vec)) {
		RUK_BUG_ON(v.iov_len == 0 || !stor::page_multiple(v.iov_len));
		n += v.iov_len >> STOR_PAGE_SHIFT;
	}
	return n;
}

// Copies `pages` pages from `from` into the ring at k with the copy routine;
// a source not aligned for its vector loads goes through a bounce page.
void copy_in(pmem_cache *c, u32 k, const u8 *from, u64 pages)
{
	if ((reinterpret_cast<uintptr_t>(from) & 63) == 0) {
		iovec v[2];
		const int n = ring_vecs(c, k, pages, v);
		for (int i = 0; i < n; i++, from += v[i - 1].iov_len)
			c->copy(v[i].iov_base, from, v[i].iov_len);
		return;
	}
	alignas(64) u8 bounce[STOR_PAGE_SIZE];
	for (u64 i = 0; i < pages; i++, from += STOR_PAGE_SIZE) {
		memcpy(bounce, from, STOR_PAGE_SIZE);
		c->copy(ring_ptr(c, ring_add(c, k, i)), bounce, STOR_PAGE_SIZE);
	}
}

void close_run(pmem_cache *c)
{
	c->run.node = nullptr;
	ruk_co_cond_broadcast(&c->data);
}

// Before a write: waits until the write can go in. 0 or the error that
// ended the wait.
int wait_for_room(pmem_cache *c, u64 page, u64 n)
{
	for (;;) {
		if (c->error)
			return c->error;
		if (c->stop)
			return -RUK_ERR_STOPPING;
		if (c->run.node && page != c->run.start + c->run.pages)
			close_run(c);
		if ((!c->run.node && table_full(c)) || free_ring_pages(c) < n) {
			ruk_co_cond_wait(&c->space);
			continue;
		}
		return 0;
	}
}

void open_run(pmem_cache *c, u64 page, u64 n)
{
	RUK_BUG_ON(find_zone(c, page) != nullptr);
	pmem_entry *e = &entries(c)[c->newest];
	c->run.node = new_extent(c, page, e);
	c->run.start = page;
	c->run.ring_page = c->head;
	c->run.pages = 0;
	c->run.capacity = u32(c->info.zone_size - page % c->info.zone_size);
	RUK_BUG_ON(n > c->run.capacity);
	c->newest = (c->newest + 1) % PMEM_ENTRIES;
}

int pmem_write(stor_disk *d, u64 page, int nvec, struct iovec *vec)
{
	pmem_cache *c = self(d);
	const u64 n = count_pages(nvec, vec);
	// Checked before any wait: a write past its zone's end would otherwise
	// wait for more ring space than there is.
	RUK_BUG_ON(n > c->info.zone_size - page % c->info.zone_size);
	{
		WrLock wl(c);
		int r = wait_for_room(c, page, n);
		if (r)
			return r;
		if (n == 0)
			return 0;
		const bool fresh = !c->run.node;
		if (fresh) {
			open_run(c, page, n);
		} else {
			RUK_BUG_ON(page != c->run.start + c->run.pages);
			RUK_BUG_ON(n > c->run.capacity - c->run.pages);
		}
		RUK_BUG_ON(ring_add(c, c->run.ring_page, c->run.pages) != c->head);
		u32 k = c->head;
		for (const iovec &v : stor::iovecs(nvec, vec)) {
			const u64 pages = v.iov_len >> STOR_PAGE_SHIFT;
			copy_in(c, k, static_cast<const u8 *>(v.iov_base), pages);
			k = ring_add(c, k, pages);
		}
		c->head = k;
		c->run.pages += u32(n);
		_mm_sfence();
		store_entry(c->run.node->entry, c->run.start, c->run.ring_page, c->run.pages, fresh);
		if (c->run.pages == c->run.capacity)
			c->run.node = nullptr;
	}
	ruk_co_cond_broadcast(&c->data);
	return 0;
}

// The caller's iovecs as a cursor: the next `pages` pages as iovecs.
struct Cursor {
	std::span<iovec> vecs;
	size_t i = 0, off = 0;

	u8 *at() const { return static_cast<u8 *>(vecs[i].iov_base) + off; }

	void advance(size_t bytes)
	{
		off += bytes;
		while (i < vecs.size() && off == vecs[i].iov_len) {
			i++;
			off = 0;
		}
	}

	// Cuts the next `pages` pages into `out`; returns the count.
	int take(u64 pages, iovec *out)
	{
		int n = 0;
		size_t left = size_t(pages) << STOR_PAGE_SHIFT;
		while (left) {
			const size_t len = std::min(left, vecs[i].iov_len - off);
			out[n++] = {at(), len};
			advance(len);
			left -= len;
		}
		return n;
	}
};

// The live cached extent covering `pos`, or NULL.
pmem_extent *cached_at(pmem_cache *c, u64 pos)
{
	pmem_extent *x = find_le(c, pos);
	return x && x->entry && pos < x->page + x->entry->pages ? x : nullptr;
}

// Where the next live cached extent after `pos` begins, at most `end`.
u64 next_cached(pmem_cache *c, u64 pos, u64 end)
{
	for (pmem_extent *x = find_ge(c, pos); x && x->page < end;
	     x = extent_of(rb_next(&x->node)))
		if (x->entry)
			return x->page;
	return end;
}

int pmem_read(stor_disk *d, u64 page, int nvec, struct iovec *vec)
{
	pmem_cache *c = self(d);
	const u64 end = page + count_pages(nvec, vec);
	iovec local[16];
	iovec *parts = nvec > 16 ? static_cast<iovec *>(ruk_malloc_nofail(nvec * sizeof(iovec))) : local;
	Cursor cur{stor::iovecs(nvec, vec)};
	int r = 0;
	RdLock lk(c);
	for (u64 pos = page; pos < end && !r;) {
		if (pmem_extent *x = cached_at(c, pos)) {
			const u64 stop = std::min(end, x->page + x->entry->pages);
			u32 k = ring_add(c, x->entry->ring_page, pos - x->page);
			for (; pos < stop; pos++, k = ring_add(c, k, 1)) {
				memcpy(cur.at(), ring_ptr(c, k), STOR_PAGE_SIZE);
				cur.advance(STOR_PAGE_SIZE);
			}
			continue;
		}
		const u64 n = next_cached(c, pos, end) - pos;
		const int cnt = cur.take(n, parts);
		lk.unlock();
		r = c->disk->read(c->disk, pos, cnt, parts);
		lk.lock();
		pos += n;
	}
	if (parts != local)
		ruk_free(parts);
	return r;
}

bool pmem_is_append_only(stor_disk *d, u64 page)
{
	pmem_cache *c = self(d);
	return c->disk->is_append_only(c->disk, page);
}

int pmem_get_write_ptr(stor_disk *d, u64 page, u32 *pages)
{
	pmem_cache *c = self(d);
	const int r = c->disk->get_write_ptr(c->disk, page, pages);
	if (r)
		return r;
	RdLock lk(c);
	const pmem_extent *x = find_zone(c, page);
	if (x && x->entry) {
		const u64 cached_end = x->page + x->entry->pages - zone_start(c, page);
		*pages = std::max<u32>(*pages, u32(cached_end));
	}
	return 0;
}

int pmem_flush(stor_disk *, u64, u32)
{
	return 0;
}

int pmem_finish(stor_disk *d, u64 page, u32 pages)
{
	pmem_cache *c = self(d);
	WrLock wl(c);
	if (pmem_extent *x = find_in(c, page, page + pages)) {
		// Cached or finished already: the write-out finishes the zone.
		if (c->run.node == x)
			close_run(c);
		return 0;
	}
	pmem_extent *x = new_extent(c, page, nullptr);
	ruk_co_waitgroup_add(&c->wg, 1);
	ruk_co_create(nullptr, finish_co, x);
	return 0;
}

int pmem_erase(stor_disk *d, u64 page, u32 pages)
{
	pmem_cache *c = self(d);
	return c->disk->erase(c->disk, page, pages);
}

// ---- set-up and reconciliation ----

int set_mapping(pmem_cache *c, void *area, u64 len)
{
	RUK_BUG_ON(c->area != nullptr);
	RUK_BUG_ON(!stor::page_aligned(area));
	const u32 zs = c->info.zone_size;
	if (len < (u64(zs) + 3) << STOR_PAGE_SHIFT) {
		ruk_log(0, "pmem area is too small, at least %uMb is required", ((zs + 2) >> 8) + 1);
		return -RUK_ERR_NOSPACE;
	}
	c->area = static_cast<u8 *>(area);
	c->ring_pages = u32((len >> STOR_PAGE_SHIFT) - PMEM_RING_START);
	return 0;
}

u64 sid_word(const pmem_cache *c)
{
	return ruk_load_le64(c->info.sid);
}

int refuse(const char *msg)
{
	ruk_log(0, "%s", msg);
	return -STOR_ERR_CORRUPT;
}

int check_header(pmem_cache *c, u64 pmem_id)
{
	const auto *h = reinterpret_cast<const header *>(c->area);
	if (h->magic != PMEM_MAGIC)
		return refuse("invalid pmem magic");
	if (h->version != PMEM_VERSION) {
		ruk_log(0, "unknown pmem version %#llx", (unsigned long long)h->version);
		return -STOR_ERR_CORRUPT;
	}
	if (h->ring_pages != c->ring_pages)
		return refuse("stored pmem size does not match with actual one");
	if (h->pmem_id != pmem_id || h->sid != sid_word(c))
		return refuse("stored storage ID does not match with actual one");
	return 0;
}

// Analysis: finds the used entries, oldest and newest, tail and head.
int find_used_entries(pmem_cache *c)
{
	const pmem_entry *t = entries(c);
	u32 f = 0;
	while (f < PMEM_ENTRIES && t[f].pages)
		f++;
	if (f == PMEM_ENTRIES)
		return refuse("pmem entry list corrupted: no free entries found");
	u32 s = (f + 1) % PMEM_ENTRIES;
	while (s != f && !t[s].pages)
		s = (s + 1) % PMEM_ENTRIES;
	if (s == f) {
		c->oldest = c->newest = f;
		c->head = c->tail = t[f].ring_page % c->ring_pages;
		return 0;
	}
	u32 e = s;
	u64 total = 0;
	u32 ring = t[s].ring_page;
	if (ring >= c->ring_pages)
		return refuse("pmem entry list corrupted: buffers are not continuous");
	for (; t[e].pages; e = (e + 1) % PMEM_ENTRIES) {
		if (t[e].ring_page != ring)
			return refuse("pmem entry list corrupted: buffers are not continuous");
		total += t[e].pages;
		if (total >= c->ring_pages)
			return refuse("pmem entry list corrupted: buffers are not continuous");
		ring = ring_add(c, ring, t[e].pages);
	}
	for (u32 i = e; i != f; i = (i + 1) % PMEM_ENTRIES)
		if (t[i].pages)
			return refuse("pmem entry list corrupted: used entries are not continuous");
	c->oldest = s;
	c->newest = e;
	c->tail = t[s].ring_page;
	c->head = ring;
	return 0;
}

// Analysis: a node per used entry, each in a zone of its own.
int make_nodes(pmem_cache *c)
{
	const u64 zs = c->info.zone_size;
	for (u32 i = c->oldest; i != c->newest; i = (i + 1) % PMEM_ENTRIES) {
		pmem_entry *e = &entries(c)[i];
		if (e->page / zs >= c->info.zones)
			return refuse("pmem entry list corrupted: invalid disk offset");
		if (e->page % zs + e->pages > zs)
			return refuse("pmem entry list corrupted: zone boundary is crossed");
		if (find_zone(c, e->page))
			return refuse("pmem entry list corrupted: zone is present more than once");
		new_extent(c, e->page, e);
	}
	return 0;
}

// Compares the entry's first `pages` pages with the backing disk.
int compare_on_disk(pmem_cache *c, const pmem_entry &e, u32 pages)
{
	const u32 chunk = std::min(pages, batch_pages);
	u8 *buf = static_cast<u8 *>(stor_page_alloc_nofail(size_t(chunk) << STOR_PAGE_SHIFT));
	int r = 0;
	for (u32 done = 0; done < pages && !r;) {
		const u32 n = std::min(chunk, pages - done);
		iovec v = {buf, size_t(n) << STOR_PAGE_SHIFT};
		r = c->disk->read(c->disk, e.page + done, 1, &v);
		for (u32 i = 0; i < n && !r; i++)
			if (memcmp(buf + (size_t(i) << STOR_PAGE_SHIFT),
				   ring_ptr(c, ring_add(c, e.ring_page, done + i)), STOR_PAGE_SIZE)) {
				ruk_log(0, "zone %#x content does not match pmem",
					unsigned(e.page / c->info.zone_size));
				r = -STOR_ERR_CORRUPT;
			}
		done += n;
	}
	stor_page_free(buf);
	return r;
}

// The pages of entry `e` that an append-only zone already holds: the write
// pointer must lie within the oldest entry (a finished zone counts as all of
// it) and at the start of any other. Sets *done; 0 or an error.
int pages_on_disk(pmem_cache *c, const pmem_entry &e, bool oldest, u32 *done)
{
	const u64 zs = zone_start(c, e.page);
	u32 w;
	const int r = c->disk->get_write_ptr(c->disk, zs, &w);
	if (r)
		return r;
	const u32 o = u32(e.page - zs);
	const bool ok = oldest ? (w >= o && w <= o + e.pages) || w == c->info.zone_size : w == o;
	if (!ok) {
		ruk_log(0, "zone %#x write pointer does not match pmem",
			unsigned(e.page / c->info.zone_size));
		return -STOR_ERR_CORRUPT;
	}
	*done = std::min(w - o, e.pages);
	return 0;
}

// Analysis, without storing anything: pages already on the disk are compared.
int check_disk(pmem_cache *c)
{
	for (pmem_extent *x = extent_of(rb_first(&c->extents)); x;
	     x = extent_of(rb_next(&x->node))) {
		const pmem_entry e = *x->entry;
		if (!c->disk->is_append_only(c->disk, zone_start(c, e.page)))
			continue;
		u32 done;
		int r = pages_on_disk(c, e, x->entry == &entries(c)[c->oldest], &done);
		if (!r && done)
			r = compare_on_disk(c, e, done);
		if (r)
			return r;
	}
	return 0;
}

// Write-out of one entry: only the pages an append-only zone lacks; the
// zone is finished, or flushed and left open when this is the newest entry
// and it ends inside its zone (the writer resumes there).
int write_entry_out(pmem_cache *c, const pmem_entry &e, bool newest)
{
	const u64 zs = zone_start(c, e.page);
	u32 done = 0;
	if (c->disk->is_append_only(c->disk, zs)) {
		const int r = pages_on_disk(c, e, true, &done);
		if (r)
			return r;
	}
	if (done < e.pages) {
		const int r = write_pages(c, e, done, e.pages);
		if (r)
			return r;
	}
	if (newest && e.page + e.pages < zs + c->info.zone_size)
		return c->disk->flush(c->disk, zs, c->info.zone_size);
	return c->disk->finish(c->disk, zs, c->info.zone_size);
}

void choose_copy(pmem_cache *c)
{
	if (ruk_is_avx512f_supported())
		c->copy = pmem_memcpy_avx512f;
	else if (ruk_is_avx_supported())
		c->copy = pmem_memcpy_avx;
	else
		c->copy = pmem_memcpy_sse2;
}

} // namespace

void pmem_cache_init(pmem_cache *c, stor_disk *backing, const stor_info *info)
{
	memset(static_cast<void *>(c), 0, sizeof(*c));
	c->read = pmem_read;
	c->write = pmem_write;
	c->is_append_only = pmem_is_append_only;
	c->get_write_ptr = pmem_get_write_ptr;
	c->flush = pmem_flush;
	c->finish = pmem_finish;
	c->erase = pmem_erase;
	c->close = nullptr;
	c->disk = backing;
	c->info = *info;
	ruk_co_rwlock_init(&c->lock);
	ruk_co_cond_init_rwlock_rd(&c->data, &c->lock);
	ruk_co_cond_init_rwlock_wr(&c->space, &c->lock);
	ruk_co_waitgroup_init(&c->wg, 0);
	c->extents = RB_ROOT_INIT;
	choose_copy(c);
}

int pmem_cache_format(pmem_cache *c, void *area, u64 len, u64 *pmem_id)
{
	if (set_mapping(c, area, len))
		return -RUK_ERR_NOSPACE;
	u64 id = 0;
	while (!id) {
		const int r = ruk_get_urandom(&id, sizeof(id));
		if (r)
			return r;
	}
	u8 *buf = static_cast<u8 *>(stor_page_alloc_nofail(2 * STOR_PAGE_SIZE));
	memset(buf, 0, 2 * STOR_PAGE_SIZE);
	const header h = {htole64(PMEM_MAGIC), htole64(PMEM_VERSION), htole64(id),
			  htole64(sid_word(c)), htole64(c->ring_pages)};
	memcpy(buf, &h, sizeof(h));
	c->copy(c->area, buf, 2 * STOR_PAGE_SIZE);
	_mm_sfence();
	stor_page_free(buf);
	c->oldest = c->newest = c->head = c->tail = 0;
	*pmem_id = id;
	start_write_out(c);
	return 0;
}

int pmem_cache_analyze(pmem_cache *c, void *area, u64 len, u64 pmem_id)
{
	if (!area) {
		if (!pmem_id)
			return 0;
		return refuse("storage was formatted with pmem cache, but pmem is absent");
	}
	if (!pmem_id)
		return refuse("storage was formatted without pmem cache, but pmem is present");
	if (set_mapping(c, area, len))
		return -STOR_ERR_CORRUPT;
	int r = check_header(c, pmem_id);
	if (!r)
		r = find_used_entries(c);
	if (!r)
		r = make_nodes(c);
	if (!r)
		r = check_disk(c);
	return r;
}

int pmem_cache_write_out(pmem_cache *c)
{
	if (!c->area)
		return 0;
	stop_background(c);
	c->stop = 0;
	if (c->error)
		return c->error;
	{
		WrLock wl(c);
		c->run.node = nullptr;
		while (c->oldest != c->newest) {
			pmem_entry *e = &entries(c)[c->oldest];
			RUK_BUG_ON(e->ring_page != c->tail);
			const bool newest = (c->oldest + 1) % PMEM_ENTRIES == c->newest;
			const u32 pages = e->pages;
			const int r = write_entry_out(c, *e, newest);
			if (r)
				return r;
			clear_entry(e);
			c->oldest = (c->oldest + 1) % PMEM_ENTRIES;
			c->tail = ring_add(c, c->tail, pages);
		}
		RUK_BUG_ON(c->tail != c->head);
		free_extents(c);
	}
	start_write_out(c);
	return 0;
}

int pmem_cache_wait_zone_finish(pmem_cache *c, u64 page, u32 pages)
{
	(void)pages;
	if (!c->area)
		return 0;
	WrLock wl(c);
	pmem_extent *x = find_zone(c, page);
	if (!x)
		return c->error;
	RUK_BUG_ON(c->run.node == x);
	while (!x->finished && !c->error && !c->stop)
		ruk_co_cond_wait(&c->space);
	if (!x->finished)
		return c->error ? c->error : -RUK_ERR_STOPPING;
	free_extent(c, x);
	return c->error;
}

void pmem_cache_fini(pmem_cache *c)
{
	stop_background(c);
	{
		WrLock wl(c);
		free_extents(c);
		set_error(c, -RUK_ERR_STOPPING);
	}
}
