// Run writer: page builders, batches written in the background, finalising
// a run with its index and bloom pages.
#include <algorithm>

#include <sys/uio.h>

#include "lsm_ondisk.h"
#include "lsm_worker.h"
#include "ruk/co.h"
#include "ruk/mem.h"

namespace lsm {

// ---- Page builder -----------------------------------------------------------

void page_builder_start(page_builder *b, u8 *page, u32 free_end)
{
	b->page = page;
	b->count = 0;
	b->free_end = free_end;
}

static u32 mode_for(u32 len) { return len == 0 ? 0 : len < 256 ? 1 : 2; }

static void put_value(page_builder *b, const lsm_item *it)
{
	b->free_end -= it->len;
	// A deletion marker may come without a value pointer.
	if (it->len)
		memcpy(b->page + b->free_end, it->val, it->len);
}

bool page_builder_append(page_builder *b, const lsm_item *it)
{
	u8 *p = b->page;
	const u32 len = it->len;
	if (b->count == 0) {
		// An item must fit an empty page: header, a 2-byte table entry, the trailer.
		RUK_ASSERT(len + 22 <= b->free_end);
		ruk_store_le64(p + HDR_BASE_LO, it->key.lo);
		ruk_store_le64(p + HDR_BASE_HI, it->key.hi);
		p[HDR_WIDTH] = 0;
		p[HDR_MODE] = u8(mode_for(len));
		if (len) {
			b->lens[0] = u16(len);
			put_value(b, it);
		}
		b->count = 1;
		return true;
	}

	const u32 c = b->count;
	if (c >= MAX_ITEMS)
		return false;
	const u128 delta = to_u128(it->key) - to_u128(page_base(p)) - c;
	const u32 w = page_width(p), m = page_mode(p);
	const u32 w2 = std::max(w, delta_width(delta));
	u32 m2 = m;
	if ((m == 0 && len > 0) || (m == 1 && len >= 256))
		m2 = mode_for(len);
	if (HDR_SIZE + u64(c) * w2 + u64(m2) * (c + 1) + len > b->free_end)
		return false;

	if (w2 > w) {
		// Widen the stored deltas in place, last first so none is overwritten.
		for (u32 j = c - 1; j >= 1; j--)
			store_delta(p + HDR_SIZE + (j - 1) * w2, w2,
				    load_delta(p + HDR_SIZE + (j - 1) * w, w));
		p[HDR_WIDTH] = u8(w2);
	}
	if (m == 0 && m2 != 0)
		memset(b->lens, 0, c * sizeof(u16));
	store_delta(p + HDR_SIZE + (c - 1) * w2, w2, delta);
	if (m2 != 0) {
		b->lens[c] = u16(len);
		put_value(b, it);
	}
	p[HDR_MODE] = u8(m2);
	b->count = c + 1;
	return true;
}

void page_builder_finalize(page_builder *b)
{
	RUK_ASSERT(b->count > 0);
	u8 *p = b->page;
	const u32 n = b->count, ps = b->ps;
	ruk_store_le16(p + HDR_COUNT, u16(n));
	const u32 tab = HDR_SIZE + (n - 1) * page_width(p);
	u32 tab_end = tab;
	switch (page_mode(p)) {
	case 0:
		break;
	case 1:
		for (u32 i = 0; i < n; i++)
			p[tab + i] = u8(b->lens[i]);
		tab_end = tab + n;
		break;
	case 2: {
		u32 off = ps - TRAILER;
		for (u32 i = 0; i < n; i++) {
			off -= b->lens[i];
			ruk_store_le16(p + tab + 2 * i, u16(off));
		}
		tab_end = tab + 2 * n;
		break;
	}
	default:
		RUK_ASSERT(!"page_builder_finalize mode");
	}
	memset(p + tab_end, 0, b->free_end - tab_end);
	page_seal(p, ps);
}

lsm_key page_builder_get_last_key(const page_builder *b)
{
	return page_key(b->page, b->count - 1);
}

} // namespace lsm

// ---- Runs -------------------------------------------------------------------

using namespace lsm;

int lsm_run_cmp_min_key(const lsm_run *r, lsm_key key) { return lsm_key_cmp(key, r->min_key); }

int lsm_run_cmp_max_key(const lsm_run *r, lsm_key key) { return lsm_key_cmp(key, r->index_keys[r->ni - 1]); }

void lsm_run_free(lsm_cache *c, lsm_run *r)
{
	if (!r)
		return;
	lsm_cache_discard(c, &r->pages);
	lsm_ext_map_free(r->ext);
	ruk_free(r);
}

// ---- Run writer -------------------------------------------------------------

namespace {

// Entries of an index page at the widest delta.
u32 index_entries(u32 ps) { return (ps - 28) / 16 + 1; }

void start_index_page(lsm_writer *w)
{
	const u32 ps = w->cache->ps;
	u8 *p = w->index_pages->pages[w->ni]->buf;
	page_builder_start(&w->index, p, ps - 8);
	ruk_store_le32(p + ps - 8, w->nd);
}

// Takes the next batch from the cache, and index pages enough for every
// data page of it.
void start_batch(lsm_writer *w)
{
	u32 n = std::min(w->batch_pages, w->max_pages - w->nd - w->ni - 1);
	RUK_ASSERT(n >= 1);
	w->batch = lsm_page_vec_alloc(w->cache, n);
	w->batch_used = 0;
	u32 want = w->ni + (n - 1) / index_entries(w->cache->ps) + 2;
	if (w->index_pages->count < want)
		lsm_page_vec_resize(w->cache, &w->index_pages, want);
}

void open_data_page(lsm_writer *w)
{
	page_builder_start(&w->data, w->batch->pages[w->batch_used++]->buf, w->cache->ps - TRAILER);
}

// Whether the open index page, after one more key, still takes another at
// the widest delta.
bool index_room_after_one(const lsm_writer *w)
{
	return HDR_SIZE + (w->index.count + 1) * 16 <= w->cache->ps - 8;
}

// Closes the open data page: its last key goes to the index page, opening a
// new one when full. With `a` == 2 only one more page fits the run; then the
// page stays open (false) unless the index page keeps room for the key of
// the data page that would follow, so that finalising never needs a page
// beyond the limit.
bool complete_data_page(lsm_writer *w, u32 a, bool limited)
{
	if (limited && a == 2 && !index_room_after_one(w))
		return false;
	lsm_item key{page_builder_get_last_key(&w->data), nullptr, 0};
	if (!page_builder_append(&w->index, &key)) {
		page_builder_finalize(&w->index);
		w->ni++;
		start_index_page(w);
		bool ok = page_builder_append(&w->index, &key);
		RUK_ASSERT(ok);
	}
	page_builder_finalize(&w->data);
	w->nd++;
	return true;
}

// Background write of one batch; the placements go to the extent map in
// run order. A page store that reports no progress, a partial page or more
// than it was offered would make this loop endless or corrupt the map.
void write_co(void *arg)
{
	auto *w = static_cast<lsm_writer *>(arg);
	lsm_cache *c = w->cache;
	lsm_page_vec *v = w->writing;
	const u32 ps = c->ps;
	if (w->iov_len < v->count) {
		w->iov = static_cast<iovec *>(ruk_realloc_nofail(w->iov, v->count * sizeof(iovec)));
		w->iov_len = v->count;
	}
	for (u32 i = 0; i < v->count; i++)
		w->iov[i] = {v->pages[i]->buf, ps};
	int status = 0;
	for (u32 off = 0; off < v->count;) {
		u64 first = 0;
		s64 r = c->ops.write(v->count - off, w->iov + off, &first, w->level, c->ops.user);
		if (r < 0) {
			status = int(r);
			break;
		}
		RUK_ASSERT(r > 0 && r % ps == 0 && u64(r) / ps <= v->count - off);
		u32 pages = u32(r / ps);
		lsm_ext_map_add(&w->ext, first, pages);
		off += pages;
	}
	w->writing = nullptr;
	if (status < 0)
		lsm_page_vec_free(c, v);
	else
		lsm_page_vec_merge(&w->written, v);
	w->write_status = status;
	ruk_co_event_signal(&w->write_done);
}

void launch_write(lsm_writer *w)
{
	w->writing = w->batch;
	w->batch = nullptr;
	ruk_co_event_reset(&w->write_done);
	ruk_co_create(nullptr, write_co, w);
}

// Waits for the background write; its error stays with the writer.
int wait_write(lsm_writer *w)
{
	ruk_co_event_wait(&w->write_done);
	return w->write_status;
}

// Fills the bloom pages from every key of every data page.
void fill_bloom(lsm_writer *w, lsm_page_vec *bloom, u32 probes)
{
	const u32 ps = w->cache->ps;
	const u32 nb = bloom->count;
	const u32 done = w->written ? w->written->count : 0;
	for (u32 d = 0; d < w->nd; d++) {
		const u8 *p = d < done ? w->written->pages[d]->buf : w->batch->pages[d - done]->buf;
		for (u32 i = 0, n = page_count(p); i < n; i++) {
			u64 h = lsm_key_hash(page_key(p, i));
			bloom_pos pos = bloom_locate(h, ps, nb);
			lsm_bloom_add_hash(bloom->pages[pos.page]->buf + pos.offset, u32(h >> 32), probes);
		}
	}
	for (u32 b = 0; b < nb; b++)
		page_seal(bloom->pages[b]->buf, ps);
}

} // namespace

int lsm_writer_init(lsm_writer *w, lsm_cache *c, u32 level, u32 batch_pages, u32 max_pages,
		    ruk_file_job_pool *pool)
{
	on_loop_scope loop(pool);
	const u32 ps = c->ps;
	RUK_ASSERT(ps >= 64);
	RUK_ASSERT(max_pages >= 2 && batch_pages >= 1);
	memset(w, 0, sizeof *w);
	w->cache = c;
	w->level = level;
	w->batch_pages = batch_pages;
	w->max_pages = max_pages;
	w->pool = pool;
	w->data.ps = w->index.ps = ps;
	w->data.lens = static_cast<u16 *>(ruk_malloc_nofail(ps * sizeof(u16)));
	w->index.lens = static_cast<u16 *>(ruk_malloc_nofail(ps * sizeof(u16)));
	ruk_co_event_init(&w->write_done);
	ruk_co_event_signal(&w->write_done);
	w->index_pages = lsm_page_vec_alloc(c, 1);
	start_index_page(w);
	start_batch(w);
	open_data_page(w);
	return 0;
}

int lsm_writer_append(lsm_writer *w, const lsm_item *it)
{
	if (page_builder_append(&w->data, it)) {
		if (w->items++ == 0)
			w->min_key = it->key;
		return 1;
	}
	u32 a = w->max_pages - w->nd - w->ni - 1;
	if (a < 2 || !complete_data_page(w, a, true))
		return 0;
	if (w->batch_used == w->batch->count) {
		on_loop_scope loop(w->pool);
		int err = wait_write(w);
		if (err)
			return err;
		launch_write(w);
		start_batch(w);
	}
	open_data_page(w);
	bool ok = page_builder_append(&w->data, it);
	RUK_ASSERT(ok);
	w->items++;
	return 1;
}

int lsm_writer_finalize(lsm_writer *w, int cache_mode, u32 bloom_bits, lsm_run **out)
{
	lsm_cache *c = w->cache;
	complete_data_page(w, 0, false);
	page_builder_finalize(&w->index);
	w->ni++;

	on_loop_scope loop(w->pool);
	lsm_page_vec_resize(c, &w->batch, w->batch_used);
	lsm_page_vec_resize(c, &w->index_pages, w->ni);

	auto *run = static_cast<lsm_run *>(ruk_zmalloc_nofail(sizeof(lsm_run) + w->ni * sizeof(lsm_key)));
	run->level = w->level;
	run->ni = w->ni;
	run->min_key = w->min_key;
	for (u32 i = 0; i < w->ni; i++) {
		const u8 *p = w->index_pages->pages[i]->buf;
		run->index_keys[i] = page_key(p, page_count(p) - 1);
	}
	lsm_page_vec_merge(&w->batch, w->index_pages);
	w->index_pages = nullptr;
	int err = wait_write(w);
	if (err) {
		ruk_free(run);
		return err;
	}

	bloom_size bs = lsm_bloom_sizing(c->ps, bloom_bits, w->items, w->nd);
	if (bs.nb) {
		lsm_page_vec *bloom = lsm_page_vec_alloc(c, bs.nb);
		for (u32 i = 0; i < bs.nb; i++)
			memset(bloom->pages[i]->buf, 0, c->ps);
		enter_worker(w->pool);
		fill_bloom(w, bloom, bs.probes);
		leave_worker();
		lsm_page_vec_merge(&w->batch, bloom);
		run->nb = bs.nb;
		run->probes = u8(bs.probes);
	}

	launch_write(w);
	err = wait_write(w);
	if (err) {
		ruk_free(run);
		return err;
	}
	RUK_ASSERT(w->written->count == w->nd + w->ni + run->nb);
	run->ext = w->ext;
	w->ext = nullptr;
	run->nd = w->nd;
	lsm_page_vec *pages = w->written;
	w->written = nullptr;
	// The pages become the run's array of slots in every mode, so that a
	// lookup finds a page without a search; those from skip on are pinned.
	pages->skip = cache_mode == LSM_CACHE_PIN_ALL ? 0 : cache_mode == LSM_CACHE_PIN_INDEX ? w->nd : pages->count;
	lsm_page_vec_cache_and_free(c, &run->pages, pages, true);
	*out = run;
	return 0;
}

void lsm_writer_fini(lsm_writer *w)
{
	on_loop_scope loop(w->pool);
	wait_write(w);
	lsm_page_vec_free(w->cache, w->batch);
	lsm_page_vec_free(w->cache, w->written);
	lsm_page_vec_free(w->cache, w->index_pages);
	w->batch = w->written = w->index_pages = nullptr;
	ruk_free(w->data.lens);
	ruk_free(w->index.lens);
	w->data.lens = w->index.lens = nullptr;
	lsm_ext_map_free(w->ext);
	w->ext = nullptr;
	ruk_free(w->iov);
	w->iov = nullptr;
	w->iov_len = 0;
}

void lsm_writer_reset(lsm_writer *w)
{
	lsm_cache *c = w->cache;
	u32 level = w->level, batch = w->batch_pages, max = w->max_pages;
	ruk_file_job_pool *pool = w->pool;
	lsm_writer_fini(w);
	lsm_writer_init(w, c, level, batch, max, pool);
}
