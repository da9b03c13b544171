// LSM page cache: page buffers carved from 2 MiB anonymous pools, owned per
// run through page maps, evicted in LRU order, read through the caller's
// operations with shared read requests, and checked by their checksum.
//
// One coroutine mutex guards the lists, the maps and the page states; it is
// never held across I/O or a wait. Reference counts are atomic so that a put
// that is not the last one needs no lock. Pinned slots are published with
// release stores and read without the lock.
#include <sys/mman.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "lsm_ondisk.h"
#include "ruk/co.h"
#include "ruk/mem.h"
#include "ruk/process.h"

using namespace lsm;

// A read of consecutive storage pages, shared by every coroutine that needs
// one of them. Referenced by its executor and by each waiter (under the
// cache lock); the last one frees it.
struct lsm_ioreq {
	s32 refs;
	u32 n;
	u64 first;
	lsm_cache *cache;
	ruk_co_event done;
	struct iovec *iov;
	s32 *verdict;
	lsm_page *pages[];
};

namespace {

constexpr size_t POOL_BYTES = 0x200000;
constexpr u32 MAX_READ_AHEAD_REQ = 64;

enum : u8 { OWNER_NONE, OWNER_SLOT, OWNER_TREE };

struct pool {
	ruk_list_head link;
	u8 *mem;
	lsm_page *descs;
};

ruk_alloc_site pool_site;
const char pool_tag[] = "lsm_cache.cpp:pool";

// Holds the cache mutex for a scope.
class locked {
public:
	explicit locked(lsm_cache *c) : c_(c) { ruk_co_mutex_lock(&c_->lock); }
	~locked() { ruk_co_mutex_unlock(&c_->lock); }
	locked(const locked &) = delete;
	locked &operator=(const locked &) = delete;

private:
	lsm_cache *c_;
};

s32 state_of(const lsm_page *pg) { return __atomic_load_n(&pg->state, __ATOMIC_ACQUIRE); }
void set_state(lsm_page *pg, s32 s) { __atomic_store_n(&pg->state, s, __ATOMIC_RELEASE); }
s32 refs_of(const lsm_page *pg) { return __atomic_load_n(&pg->refs, __ATOMIC_ACQUIRE); }

bool is_array(const lsm_page_map *m) { return m->word & 1; }
lsm_page_vec *array_of(const lsm_page_map *m) { return reinterpret_cast<lsm_page_vec *>(m->word & ~uintptr_t(1)); }
lsm_page *load_slot(lsm_page *const *s) { return __atomic_load_n(s, __ATOMIC_ACQUIRE); }
void store_slot(lsm_page **s, lsm_page *pg) { __atomic_store_n(s, pg, __ATOMIC_RELEASE); }

lsm_page *page_of(rb_node *n) { return rb_entry(n, lsm_page, node); }

lsm_page_vec *vec_new(u32 n)
{
	auto *v = static_cast<lsm_page_vec *>(ruk_zmalloc_nofail(sizeof(lsm_page_vec) + n * sizeof(lsm_page *)));
	v->count = n;
	return v;
}

void expand_pool(lsm_cache *c)
{
	void *mem = mmap(nullptr, POOL_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (mem == MAP_FAILED) {
		ruk_log_syserror(0, errno, "mmap failed");
		RUK_ASSERT(!"expand_pool");
	}
	__ruk_alloc_account(&pool_site, pool_tag, POOL_BYTES);
	const u32 n = u32(POOL_BYTES / c->ps);
	auto *pl = static_cast<pool *>(ruk_malloc_nofail(sizeof(pool)));
	pl->mem = static_cast<u8 *>(mem);
	pl->descs = static_cast<lsm_page *>(ruk_zmalloc_nofail(n * sizeof(lsm_page)));
	for (u32 i = 0; i < n; i++) {
		lsm_page *pg = &pl->descs[i];
		pg->buf = pl->mem + size_t(i) * c->ps;
		ruk_list_add_tail(&pg->link, &c->free_list);
	}
	ruk_list_add_tail(&pl->link, &c->pools);
	c->nr_pages += n;
}

// Takes a page out of its map.
void unregister_locked(lsm_page *pg)
{
	if (pg->owner_kind == OWNER_SLOT)
		store_slot(static_cast<lsm_page **>(pg->owner), nullptr);
	else if (pg->owner_kind == OWNER_TREE)
		rb_delete(static_cast<rb_root *>(pg->owner), &pg->node);
	pg->owner = nullptr;
	pg->owner_kind = OWNER_NONE;
}

// A private, valid page with one reference: a free buffer, else the oldest
// unreferenced page once the LRU list exceeds the capacity, else a new pool.
lsm_page *alloc_page_locked(lsm_cache *c)
{
	lsm_page *pg;
	if (!ruk_list_empty(&c->free_list)) {
		pg = ruk_list_first_entry(&c->free_list, lsm_page, link);
	} else if (c->lru_count > c->capacity) {
		pg = ruk_list_first_entry(&c->lru, lsm_page, link);
		c->lru_count--;
		unregister_locked(pg);
	} else {
		expand_pool(c);
		pg = ruk_list_first_entry(&c->free_list, lsm_page, link);
	}
	ruk_list_del(&pg->link);
	pg->owner = nullptr;
	pg->owner_kind = OWNER_NONE;
	pg->req = nullptr;
	pg->run_page = ~0u;
	set_state(pg, LSM_PAGE_VALID);
	__atomic_store_n(&pg->refs, 1, __ATOMIC_RELAXED);
	return pg;
}

// The reference count reached 0: cached pages join the LRU list, private
// ones go back to the free list.
void unref_page_locked(lsm_cache *c, lsm_page *pg)
{
	RUK_ASSERT(state_of(pg) != LSM_PAGE_READING);
	if (pg->owner_kind != OWNER_NONE) {
		ruk_list_add_tail(&pg->link, &c->lru);
		c->lru_count++;
	} else {
		ruk_list_add(&pg->link, &c->free_list);
	}
}

void release_locked(lsm_cache *c, lsm_page *pg)
{
	s32 r = __atomic_sub_fetch(&pg->refs, 1, __ATOMIC_ACQ_REL);
	RUK_ASSERT(r >= 0);
	if (r == 0)
		unref_page_locked(c, pg);
}

// Takes a reference on a cached page; an unreferenced one leaves the LRU.
void lookup_page_locked(lsm_cache *c, lsm_page *pg)
{
	if (__atomic_fetch_add(&pg->refs, 1, __ATOMIC_ACQ_REL) == 0) {
		ruk_list_del(&pg->link);
		c->lru_count--;
	}
}

lsm_page *tree_find(const rb_root *root, u32 rp)
{
	rb_node *n = root->rb_node;
	while (n) {
		lsm_page *pg = page_of(n);
		if (rp == pg->run_page)
			return pg;
		n = rp < pg->run_page ? n->rb_left : n->rb_right;
	}
	return nullptr;
}

lsm_page *find_locked(const lsm_page_map *map, u32 rp)
{
	if (is_array(map)) {
		const lsm_page_vec *a = array_of(map);
		return rp < a->count ? load_slot(&a->pages[rp]) : nullptr;
	}
	return tree_find(&map->root, rp);
}

void tree_insert(lsm_page_map *map, lsm_page *pg)
{
	rb_node **link = &map->root.rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		u32 other = page_of(parent)->run_page;
		RUK_ASSERT(pg->run_page != other);
		link = pg->run_page < other ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&pg->node, parent, link);
	rb_insert_fixup(&map->root, &pg->node);
	pg->owner = &map->root;
	pg->owner_kind = OWNER_TREE;
}

// Registers a page as run page rp of the map. A pinned slot at or above the
// first pinned page holds a permanent reference.
void index_page_locked(lsm_page_map *map, lsm_page *pg, u32 rp)
{
	pg->run_page = rp;
	if (!is_array(map)) {
		tree_insert(map, pg);
		return;
	}
	lsm_page_vec *a = array_of(map);
	RUK_ASSERT(rp < a->count);
	RUK_ASSERT(load_slot(&a->pages[rp]) == nullptr);
	pg->owner = &a->pages[rp];
	pg->owner_kind = OWNER_SLOT;
	if (rp >= a->skip)
		__atomic_fetch_add(&pg->refs, 1, __ATOMIC_RELAXED);
	store_slot(&a->pages[rp], pg);
}

// A fresh page registered at rp and marked as being read.
lsm_page *new_reading_page_locked(lsm_cache *c, lsm_page_map *map, u32 rp)
{
	lsm_page *pg = alloc_page_locked(c);
	set_state(pg, LSM_PAGE_READING);
	index_page_locked(map, pg, rp);
	return pg;
}

lsm_ioreq *req_new_locked(lsm_cache *c, lsm_page *const *pages, u32 n, u64 first)
{
	size_t bytes = sizeof(lsm_ioreq) + n * (sizeof(lsm_page *) + sizeof(iovec) + sizeof(s32));
	auto *req = static_cast<lsm_ioreq *>(ruk_malloc_nofail(bytes));
	req->refs = 1; // the executor
	req->n = n;
	req->first = first;
	req->cache = c;
	ruk_co_event_init(&req->done);
	req->iov = reinterpret_cast<iovec *>(&req->pages[n]);
	req->verdict = reinterpret_cast<s32 *>(&req->iov[n]);
	for (u32 i = 0; i < n; i++) {
		req->pages[i] = pages[i];
		pages[i]->req = req;
		req->iov[i] = {pages[i]->buf, c->ps};
	}
	return req;
}

void req_unref_locked(lsm_ioreq *req)
{
	if (--req->refs == 0)
		ruk_free(req);
}

// Runs one read request: every page of a successful read is checked on its
// own, so a corrupt neighbour never fails a good page; a failed read fails
// them all. Then the states are published and the waiters woken.
void exec_ioreq(lsm_cache *c, lsm_ioreq *req)
{
	int rc = c->ops.read(req->n, req->iov, req->first, c->ops.user);
	for (u32 i = 0; i < req->n; i++) {
		s32 v = rc < 0 ? rc : LSM_PAGE_VALID;
		if (rc >= 0 && !page_crc_ok(req->pages[i]->buf, c->ps)) {
			ruk_log(0, "LSM page checksum mismatch at %#llx",
				static_cast<unsigned long long>(req->first + i));
			v = -STOR_ERR_LSM_CHECKSUM;
		}
		req->verdict[i] = v;
	}
	locked g(c);
	for (u32 i = 0; i < req->n; i++) {
		req->pages[i]->req = nullptr;
		set_state(req->pages[i], req->verdict[i]);
	}
	ruk_co_event_signal(&req->done);
	req_unref_locked(req);
}

void exec_ioreq_co(void *arg)
{
	auto *req = static_cast<lsm_ioreq *>(arg);
	exec_ioreq(req->cache, req);
}

} // namespace

int lsm_cache_init(lsm_cache *c, const lsm_ops *ops, u32 ps, u64 capacity_bytes)
{
	RUK_ASSERT(ps >= 8 && POOL_BYTES % ps == 0);
	c->ps = ps;
	c->capacity = u32(std::min<u64>(capacity_bytes / ps, 0xFFFFFFFFu));
	c->lru_count = 0;
	c->nr_pages = 0;
	c->reads = 0;
	ruk_list_init(&c->lru);
	ruk_list_init(&c->free_list);
	ruk_list_init(&c->pools);
	ruk_co_mutex_init(&c->lock);
	c->ops = *ops;
	return 0;
}

void lsm_cache_fini(lsm_cache *c)
{
	RUK_ASSERT(ruk_list_empty(&c->lru));
	u32 free_pages = 0;
	ruk_list_head *pos;
	ruk_list_for_each(pos, &c->free_list)
		free_pages++;
	RUK_ASSERT(free_pages == c->nr_pages);
	while (ruk_list_head *l = ruk_list_first(&c->pools)) {
		pool *pl = ruk_list_entry(l, pool, link);
		ruk_list_del(l);
		munmap(pl->mem, POOL_BYTES);
		__ruk_alloc_account(&pool_site, pool_tag, -s64(POOL_BYTES));
		ruk_free(pl->descs);
		ruk_free(pl);
	}
	ruk_list_init(&c->free_list);
	c->nr_pages = 0;
}

void lsm_cache_set_size(lsm_cache *c, u64 bytes)
{
	ruk_process *p = ruk_process_current();
	bool shared = p && ruk_process_nr_evloops(p) > 1;
	if (shared)
		ruk_co_mutex_lock(&c->lock);
	c->capacity = u32(std::min<u64>(bytes / c->ps, 0xFFFFFFFFu));
	if (shared)
		ruk_co_mutex_unlock(&c->lock);
}

lsm_page *lsm_page_lookup(lsm_cache *c, lsm_page_map *map, u32 rp, bool *pinned)
{
	*pinned = false;
	if (is_array(map)) {
		const lsm_page_vec *a = array_of(map);
		if (rp >= a->skip && rp < a->count) {
			lsm_page *pg = load_slot(&a->pages[rp]);
			if (!pg || state_of(pg) != LSM_PAGE_VALID)
				return nullptr;
			*pinned = true;
			return pg;
		}
	}
	locked g(c);
	lsm_page *pg = find_locked(map, rp);
	if (!pg || state_of(pg) != LSM_PAGE_VALID)
		return nullptr;
	lookup_page_locked(c, pg);
	return pg;
}

void lsm_page_get(lsm_page *pg)
{
	__atomic_add_fetch(&pg->refs, 1, __ATOMIC_ACQ_REL);
}

void lsm_page_put(lsm_cache *c, lsm_page *pg)
{
	if (!pg)
		return;
	s32 r = __atomic_load_n(&pg->refs, __ATOMIC_RELAXED);
	while (r > 1)
		if (__atomic_compare_exchange_n(&pg->refs, &r, r - 1, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
			return;
	// Possibly the last one: a lookup may have taken another in between,
	// which the decrement under the lock accounts for.
	locked g(c);
	release_locked(c, pg);
}

int lsm_page_read(lsm_cache *c, lsm_page_map *map, u64 page, u32 rp, int read_ahead, lsm_page **out)
{
	const u32 extra = u32(std::abs(read_ahead));
	RUK_ASSERT(1 + extra <= MAX_READ_AHEAD_REQ);
	lsm_page *pages[MAX_READ_AHEAD_REQ];
	u32 n = 0;
	lsm_ioreq *req;
	{
		locked g(c);
		if (lsm_page *pg = find_locked(map, rp)) {
			s32 s = state_of(pg);
			if (s < 0)
				return s;
			lookup_page_locked(c, pg);
			if (s == LSM_PAGE_READING) {
				lsm_ioreq *other = pg->req;
				other->refs++;
				ruk_co_mutex_unlock(&c->lock);
				ruk_co_event_wait(&other->done);
				ruk_co_mutex_lock(&c->lock);
				req_unref_locked(other);
				s = state_of(pg);
				if (s != LSM_PAGE_VALID) {
					release_locked(c, pg);
					return s;
				}
			}
			*out = pg;
			return 0;
		}
		// Missing: read it with the neighbours up to the first one cached.
		const u32 limit = is_array(map) ? array_of(map)->count : ~0u;
		pages[n++] = new_reading_page_locked(c, map, rp);
		for (u32 k = 1; k <= extra; k++) {
			if (read_ahead < 0 ? k > rp : u64(rp) + k >= limit)
				break;
			u32 next = read_ahead < 0 ? rp - k : rp + k;
			if (find_locked(map, next))
				break;
			pages[n++] = new_reading_page_locked(c, map, next);
		}
		u64 first = page;
		if (read_ahead < 0) {
			std::reverse(pages, pages + n); // storage order
			first = page - (n - 1);
		}
		req = req_new_locked(c, pages, n, first);
		c->reads++;
	}
	exec_ioreq(c, req);

	lsm_page *want = read_ahead < 0 ? pages[n - 1] : pages[0];
	s32 s = state_of(want);
	locked g(c);
	for (u32 i = 0; i < n; i++)
		if (pages[i] != want || s != LSM_PAGE_VALID)
			release_locked(c, pages[i]);
	if (s != LSM_PAGE_VALID)
		return s;
	*out = want;
	return 0;
}

lsm_page_vec *lsm_page_vec_alloc(lsm_cache *c, u32 n)
{
	lsm_page_vec *v = vec_new(n);
	locked g(c);
	for (u32 i = 0; i < n; i++)
		v->pages[i] = alloc_page_locked(c);
	return v;
}

void lsm_page_vec_resize(lsm_cache *c, lsm_page_vec **vec, u32 n)
{
	lsm_page_vec *v = *vec;
	if (!v) {
		*vec = lsm_page_vec_alloc(c, n);
		return;
	}
	if (n == v->count)
		return;
	if (n < v->count) {
		locked g(c);
		for (u32 i = n; i < v->count; i++)
			release_locked(c, v->pages[i]);
		v->count = n;
		return;
	}
	v = static_cast<lsm_page_vec *>(ruk_realloc_nofail(v, sizeof(lsm_page_vec) + n * sizeof(lsm_page *)));
	{
		locked g(c);
		for (u32 i = v->count; i < n; i++)
			v->pages[i] = alloc_page_locked(c);
	}
	v->count = n;
	*vec = v;
}

void lsm_page_vec_free(lsm_cache *c, lsm_page_vec *v)
{
	if (!v)
		return;
	{
		locked g(c);
		for (u32 i = 0; i < v->count; i++)
			if (v->pages[i])
				release_locked(c, v->pages[i]);
	}
	ruk_free(v);
}

void lsm_page_vec_merge(lsm_page_vec **dst, lsm_page_vec *src)
{
	if (!src)
		return;
	lsm_page_vec *d = *dst;
	if (!d) {
		*dst = src;
		return;
	}
	u32 n = d->count + src->count;
	d = static_cast<lsm_page_vec *>(ruk_realloc_nofail(d, sizeof(lsm_page_vec) + n * sizeof(lsm_page *)));
	memcpy(&d->pages[d->count], src->pages, src->count * sizeof(lsm_page *));
	d->count = n;
	ruk_free(src);
	*dst = d;
}

namespace {

// Foreign and own requests that a vector read waits for, in walk order.
class wait_list {
public:
	~wait_list() { ruk_free(reqs_); }
	u32 size() const { return n_; }
	lsm_ioreq *operator[](u32 i) const { return reqs_[i]; }
	bool contains(const lsm_ioreq *r) const { return std::find(reqs_, reqs_ + n_, r) != reqs_ + n_; }
	void push(lsm_ioreq *r)
	{
		if (n_ == cap_) {
			cap_ = cap_ ? 2 * cap_ : 8;
			reqs_ = static_cast<lsm_ioreq **>(ruk_realloc_nofail(reqs_, cap_ * sizeof(*reqs_)));
		}
		reqs_[n_++] = r;
	}
	void pop() { n_--; }

private:
	lsm_ioreq **reqs_ = nullptr;
	u32 n_ = 0, cap_ = 0;
};

// First failed page of a request among the vector's pages, or 0.
s32 req_error_locked(const lsm_ioreq *req, const lsm_page_vec *v, u32 rp, u32 taken)
{
	for (u32 i = 0; i < req->n; i++) {
		const lsm_page *pg = req->pages[i];
		s32 s = state_of(pg);
		if (s < 0 && pg->run_page - rp < taken && v->pages[pg->run_page - rp] == pg)
			return s;
	}
	return 0;
}

} // namespace

int lsm_page_vec_read(lsm_cache *c, lsm_page_map *map, u64 page, u32 rp, u32 n, lsm_page_vec **out)
{
	lsm_page_vec *v = vec_new(n);
	wait_list waits, own;
	lsm_ioreq *last_own = nullptr;
	s32 err = 0;
	u32 taken = 0;
	{
		locked g(c);
		u32 group = ~0u; // first page of the open group of missing pages
		auto close_group = [&](u32 end) {
			if (group == ~0u)
				return;
			if (last_own) {
				// An earlier own request runs in its own coroutine.
				last_own->refs++;
				waits.push(last_own);
				own.push(last_own);
			}
			last_own = req_new_locked(c, &v->pages[group], end - group, page + group);
			group = ~0u;
		};
		for (; taken < n; taken++) {
			lsm_page *pg = find_locked(map, rp + taken);
			if (!pg) {
				v->pages[taken] = new_reading_page_locked(c, map, rp + taken);
				if (group == ~0u)
					group = taken;
				continue;
			}
			close_group(taken);
			s32 s = state_of(pg);
			if (s < 0) {
				err = s;
				break;
			}
			lookup_page_locked(c, pg);
			v->pages[taken] = pg;
			if (s == LSM_PAGE_READING && !waits.contains(pg->req)) {
				pg->req->refs++;
				waits.push(pg->req);
			}
		}
		close_group(taken);
		if (last_own)
			last_own->refs++; // kept to read its verdicts afterwards
	}
	// Own requests before the last run in coroutines of their own.
	for (u32 i = 0; i < own.size(); i++)
		ruk_co_create(nullptr, exec_ioreq_co, own[i]);
	if (last_own)
		exec_ioreq(c, last_own);
	for (u32 i = 0; i < waits.size(); i++)
		ruk_co_event_wait(&waits[i]->done);

	locked g(c);
	if (last_own) {
		if (!err)
			err = req_error_locked(last_own, v, rp, taken);
		req_unref_locked(last_own);
	}
	for (u32 i = 0; i < waits.size(); i++) {
		if (!err)
			err = req_error_locked(waits[i], v, rp, taken);
		req_unref_locked(waits[i]);
	}
	if (err) {
		for (u32 i = 0; i < taken; i++)
			release_locked(c, v->pages[i]);
		ruk_free(v);
		return err;
	}
	*out = v;
	return 0;
}

void lsm_page_vec_cache_and_free(lsm_cache *c, lsm_page_map *map, lsm_page_vec *v, bool pin)
{
	RUK_ASSERT(map->word == 0);
	locked g(c);
	if (pin) {
		for (u32 i = 0; i < v->count; i++) {
			lsm_page *pg = v->pages[i];
			RUK_ASSERT(pg->owner_kind == OWNER_NONE);
			pg->run_page = i;
			pg->owner = &v->pages[i];
			pg->owner_kind = OWNER_SLOT;
			if (i < v->skip)
				release_locked(c, pg); // evictable: into the LRU list
		}
		__atomic_store_n(&map->word, reinterpret_cast<uintptr_t>(v) | 1, __ATOMIC_RELEASE);
		return;
	}
	for (u32 i = 0; i < v->count; i++) {
		lsm_page *pg = v->pages[i];
		RUK_ASSERT(pg->owner_kind == OWNER_NONE);
		pg->run_page = i;
		tree_insert(map, pg);
		release_locked(c, pg);
	}
	ruk_free(v);
}

void lsm_cache_pin_index(lsm_page_map *map, u32 n, u32 m)
{
	RUK_ASSERT(map->word == 0);
	lsm_page_vec *a = vec_new(n);
	a->skip = m;
	map->word = reinterpret_cast<uintptr_t>(a) | 1;
}

namespace {

// A page leaves its map; unreferenced it goes straight to the free list.
void forget_locked(lsm_cache *c, lsm_page *pg, bool permanent_ref)
{
	pg->owner = nullptr;
	pg->owner_kind = OWNER_NONE;
	if (permanent_ref) {
		if (__atomic_sub_fetch(&pg->refs, 1, __ATOMIC_ACQ_REL) != 0)
			return;
	} else if (refs_of(pg) != 0) {
		return;
	} else {
		ruk_list_del(&pg->link);
		c->lru_count--;
	}
	RUK_ASSERT(state_of(pg) != LSM_PAGE_READING);
	ruk_list_add(&pg->link, &c->free_list);
}

} // namespace

void lsm_cache_discard(lsm_cache *c, lsm_page_map *map)
{
	if (map->word == 0)
		return;
	locked g(c);
	if (is_array(map)) {
		lsm_page_vec *a = array_of(map);
		for (u32 i = 0; i < a->count; i++) {
			lsm_page *pg = load_slot(&a->pages[i]);
			if (!pg)
				continue;
			store_slot(&a->pages[i], nullptr);
			forget_locked(c, pg, i >= a->skip);
		}
		ruk_free(a);
	} else {
		rb_node *n = rb_first(&map->root);
		while (n) {
			rb_node *next = rb_next(n);
			forget_locked(c, page_of(n), false);
			n = next;
		}
	}
	map->word = 0;
}

void lsm_cache_move(lsm_cache *c, lsm_page_map *dst, lsm_page_map *src)
{
	locked g(c);
	RUK_ASSERT(dst->word == 0);
	dst->word = src->word;
	src->word = 0;
	if (dst->word && !is_array(dst))
		for (rb_node *n = rb_first(&dst->root); n; n = rb_next(n))
			page_of(n)->owner = &dst->root;
}

void lsm_cache_dump_stats(int level, lsm_cache *c)
{
	ruk_log(level, "------ LSM CACHE STATISTICS -------");
	ruk_log(level, "Pages read: %llu", static_cast<unsigned long long>(c->reads));
	ruk_log(level, "-----------------------------------");
}
