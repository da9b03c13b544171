// Run reader: the items of one run in key order, with the data pages of the
// next extent stretch prefetched by a background coroutine.
#include <algorithm>

#include "lsm_ondisk.h"
#include "lsm_worker.h"
#include "ruk/co.h"

using namespace lsm;

namespace {

// Reads the next stretch of up to min(read_ahead, left) data pages into prefetched, saves the
// status, then signals prefetch_done. The start ordinal rp is taken before lsm_ext_map_next moves
// the cursor past the stretch.
void read_co(void *arg)
{
	auto *r = static_cast<lsm_reader *>(arg);
	u32 rp = r->cursor.next;
	u64 page = 0;
	u32 n = lsm_ext_map_next(&r->cursor, std::min(r->read_ahead, r->left), &page);
	RUK_ASSERT(n > 0);
	r->left -= n;
	r->prefetched = nullptr;
	r->prefetch_status = lsm_page_vec_read(r->cache, r->map, page, rp, n, &r->prefetched);
	ruk_co_event_signal(&r->prefetch_done);
}

void start_prefetch(lsm_reader *r)
{
	// The event is reset before the coroutine starts, so a wait blocks until this read has set
	// prefetched and prefetch_status.
	ruk_co_event_reset(&r->prefetch_done);
	ruk_co_create(nullptr, read_co, r);
}

// val_end must still hold where the previous item's value began, so items have to be loaded in
// order within a page.
void load_item(lsm_reader *r)
{
	r->item.key = page_key(r->page, r->item_idx);
	r->item.len = page_next_val(r->page, r->ps, r->item_idx, &r->val_end, &r->item.val);
}

void drop_pages(lsm_reader *r)
{
	// The wait comes before the frees because a running read_co still writes prefetched.
	ruk_co_event_wait(&r->prefetch_done);
	lsm_page_vec_free(r->cache, r->prefetched);
	lsm_page_vec_free(r->cache, r->vec);
	r->prefetched = r->vec = nullptr;
	r->page = nullptr;
}

} // namespace

void lsm_reader_init(lsm_reader *r, lsm_cache *c, lsm_run *run, u32 read_ahead)
{
	memset(r, 0, sizeof *r);
	r->cache = c;
	r->map = &run->pages;
	r->cursor = {run->ext, 0, 0};
	r->ps = c->ps;
	// A read_ahead of 0 becomes 1, so each prefetch asks for at least one page.
	r->read_ahead = std::max(read_ahead, 1u);
	r->left = run->nd;
	r->seq_min = run->seq_min;
	r->seq_max = run->seq_max;
	ruk_co_event_init(&r->prefetch_done);
	// The first stretch is requested at once, so it can arrive before the first lsm_reader_next.
	start_prefetch(r);
}

// Returns 1 with item set, 0 at the end of the run, or a negative read status. It moves to the
// next item in the page, else the next page of the vector, else the prefetched vector.
int lsm_reader_next(lsm_reader *r, ruk_file_job_pool *pool)
{
	if (r->page && r->item_idx + 1 < r->page_items) {
		r->item_idx++;
		load_item(r);
		return 1;
	}
	if (r->vec && r->vec_idx + 1 < r->vec->count) {
		r->vec_idx++;
	} else {
		on_loop_scope loop(pool);
		lsm_page_vec_free(r->cache, r->vec);
		r->vec = nullptr;
		r->page = nullptr;
		ruk_co_event_wait(&r->prefetch_done);
		if (r->prefetch_status < 0)
			return r->prefetch_status;
		// Once left is 0, no new read starts and the event stays signalled from the last one. The
		// wait then returns at once with prefetched null, which marks the end.
		if (!r->prefetched)
			return 0;
		r->vec = r->prefetched;
		r->prefetched = nullptr;
		r->vec_idx = 0;
		// The next read starts before this vector is consumed, so the two overlap.
		if (r->left > 0)
			start_prefetch(r);
	}
	r->page = r->vec->pages[r->vec_idx]->buf;
	lsm_page_validate(r->page, r->ps);
	r->page_items = page_count(r->page);
	r->item_idx = 0;
	// Item 0's value ends just before the 4-byte trailer.
	r->val_end = r->ps - TRAILER;
	load_item(r);
	return 1;
}

void lsm_reader_reset(lsm_reader *r, lsm_run *run)
{
	// Only the cache and read_ahead carry over to the new run; the wait inside drop_pages keeps a
	// pending read from landing in the reinitialised reader.
	lsm_cache *c = r->cache;
	u32 ra = r->read_ahead;
	drop_pages(r);
	lsm_reader_init(r, c, run, ra);
}

void lsm_reader_fini(lsm_reader *r)
{
	drop_pages(r);
}
