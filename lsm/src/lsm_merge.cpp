// Merge of up to nine sorted inputs into runs of the next level: the newest
// version of a key wins, or all versions fold through the merge operations;
// deletion markers are dropped when no deeper run can hold the key.
#include <algorithm>
#include <vector>

#include "lsm/lsm_db.h"
#include "lsm_ondisk.h"
#include "lsm_worker.h"
#include "ruk/mem.h"

using namespace lsm;

namespace {

ruk_file_job_pool *cpu_pool()
{
	ruk_process *p = ruk_process_current();
	return p && ruk_process_nr_evloops(p) == 1 ? ruk_process_file_job_pool(p) : nullptr;
}

struct merge_target {
	lsm_merge_desc *d;
	lsm_writer w;
	ruk_file_job_pool *pool;
	u32 cap = 0;
	u64 seq_min = ~0ull;
	u64 seq_max = 0;
	u64 items = 0;		// in the current output
};

struct merge_state {
	lsm_merge_desc *d;
	ruk_file_job_pool *pool;
	std::vector<lsm_reader> readers;	// descriptor order: newest first, bottom last
	std::vector<void *> heap;
	u32 n = 0;
	u32 next_bottom = 1;
	bool has_bottom = false;
};

bool keys_equal(const lsm_key &a, const lsm_key &b) { return a.lo == b.lo && a.hi == b.hi; }

lsm_reader *top(merge_state &m) { return static_cast<lsm_reader *>(m.heap[0]); }

// Whether another input's current key equals the top's: in a min-heap any
// equal key has an equal key among the root's children.
bool merge_source_same_key(merge_state &m)
{
	const lsm_key &k = top(m)->item.key;
	for (u32 c = 1; c <= 2 && c < m.n; c++)
		if (keys_equal(static_cast<lsm_reader *>(m.heap[c])->item.key, k))
			return true;
	return false;
}

// Moves the top input on; 0 ok (possibly the last input left), or an error.
int merge_source_next(merge_state &m)
{
	lsm_reader *r = top(m);
	int rc = lsm_reader_next(r, m.pool);
	if (rc == 0 && m.has_bottom && r == &m.readers.back() && m.next_bottom < m.d->nbottom) {
		{
			on_loop_scope loop(m.pool);
			lsm_reader_reset(r, m.d->bottom[m.next_bottom++]);
		}
		rc = lsm_reader_next(r, m.pool);
		RUK_ASSERT(rc != 0);
	}
	if (rc < 0)
		return rc;
	if (rc == 0) {
		m.heap[0] = m.heap[--m.n];
		if (m.n == 0)
			return 0;
	}
	lsm_bin_heap_update(m.heap.data(), m.n, 1);
	return 0;
}

int merge_target_finalize(merge_target &t)
{
	lsm_run *run = nullptr;
	int rc = lsm_writer_finalize(&t.w, int(t.d->cache_mode), t.d->bloom_bits, &run);
	if (rc)
		return rc;
	run->seq_min = t.seq_min;
	run->seq_max = t.seq_max;
	lsm_merge_desc *d = t.d;
	if (d->noutputs == t.cap) {
		t.cap = t.cap ? 2 * t.cap : 4;
		d->outputs = static_cast<lsm_run **>(ruk_realloc_nofail(d->outputs, t.cap * sizeof(lsm_run *)));
	}
	d->outputs[d->noutputs++] = run;
	t.seq_min = ~0ull;
	t.seq_max = 0;
	t.items = 0;
	return 0;
}

int merge_target_append(merge_target &t, const lsm_item *it, u64 smin, u64 smax)
{
	int rc = lsm_writer_append(&t.w, it);
	if (rc == 0) {
		// Run full: finish this output on the loop and start the next.
		bool was = leave_worker();
		rc = merge_target_finalize(t);
		if (rc == 0)
			lsm_writer_reset(&t.w);
		if (was)
			enter_worker(t.pool);
		if (rc)
			return rc;
		rc = lsm_writer_append(&t.w, it);
		RUK_ASSERT(rc != 0);
	}
	if (rc < 0)
		return rc;
	t.seq_min = std::min(t.seq_min, smin);
	t.seq_max = std::max(t.seq_max, smax);
	t.items++;
	return 0;
}

bool drop_del_marker(lsm_merge_desc *d, const lsm_key &k, ruk_file_job_pool *pool)
{
	switch (d->del_state) {
	case LSM_DEL_DROP:
		return true;
	case LSM_DEL_DROP_BELOW:
		if (lsm_key_cmp(k, d->bound) < 0)
			return true;
		break;
	case LSM_DEL_KEEP_UPTO:
		if (lsm_key_cmp(k, d->bound) <= 0)
			return false;
		break;
	}
	{
		on_loop_scope loop(pool);
		d->del_marker_cb(d, k.lo, k.hi);
	}
	return d->del_state != LSM_DEL_KEEP_UPTO;
}

// Folds every version of the top's key into buf; appends the result.
int fold(merge_state &m, merge_target &t, u8 *buf)
{
	lsm_merge_desc *d = m.d;
	lsm_reader *r = top(m);
	const lsm_key k = r->item.key;
	const u64 smin = r->seq_min, smax = r->seq_max;
	int acc = int(r->item.len);
	memcpy(buf, r->item.val, r->item.len);
	int rc = merge_source_next(m);
	while (rc == 0 && m.n > 0 && keys_equal(top(m)->item.key, k)) {
		const lsm_item &o = top(m)->item;
		if (acc == -1) {
			memcpy(buf, o.val, o.len);
			acc = int(o.len);
		} else {
			acc = d->ops.merge(k.lo, k.hi, buf, acc, o.val, o.len);
		}
		rc = merge_source_next(m);
	}
	if (rc < 0 || acc < 0)
		return rc;
	if (acc == 0 && drop_del_marker(d, k, m.pool))
		return 0;
	lsm_item out{k, buf, u32(acc)};
	return merge_target_append(t, &out, smin, smax);
}

// Appends the top unless it is a droppable marker; skips its older versions.
int take_newest(merge_state &m, merge_target &t)
{
	lsm_reader *r = top(m);
	const lsm_key k = r->item.key;
	int rc = 0;
	if (r->item.len != 0 || !drop_del_marker(m.d, k, m.pool))
		rc = merge_target_append(t, &r->item, r->seq_min, r->seq_max);
	if (rc)
		return rc;
	do
		rc = merge_source_next(m);
	while (rc == 0 && m.n > 0 && keys_equal(top(m)->item.key, k));
	return rc;
}

int merge_loop(merge_state &m, merge_target &t)
{
	lsm_merge_desc *d = m.d;
	std::vector<u8> buf(d->ops.merge ? d->cache->ps : 0);
	enter_worker(m.pool);
	int rc = 0;
	while (rc == 0 && m.n > 0) {
		const lsm_key &k = top(m)->item.key;
		if (d->ops.merge && merge_source_same_key(m) && d->ops.max_val_sz(k.lo, k.hi) != 0)
			rc = fold(m, t, buf.data());
		else
			rc = take_newest(m, t);
	}
	leave_worker();
	return rc;
}

void free_outputs(lsm_merge_desc *d)
{
	for (u32 i = 0; i < d->noutputs; i++)
		lsm_run_free(d->cache, d->outputs[i]);
	ruk_free(d->outputs);
	d->outputs = nullptr;
	d->noutputs = 0;
}

} // namespace

int lsm_merge(lsm_merge_desc *d)
{
	merge_state m;
	m.d = d;
	m.pool = cpu_pool();
	m.has_bottom = d->nbottom > 0;
	const u32 inputs = d->nsources + (m.has_bottom ? 1 : 0);
	RUK_ASSERT(inputs >= 2 && inputs <= 9); // two runs at least, nine at most
	d->outputs = nullptr;
	d->noutputs = 0;

	m.readers.resize(inputs);
	for (u32 i = 0; i < inputs; i++)
		lsm_reader_init(&m.readers[i], d->cache, i < d->nsources ? d->sources[i] : d->bottom[0],
				d->batch_pages);
	int rc = 0;
	for (u32 i = 0; i < inputs && rc >= 0; i++) {
		rc = lsm_reader_next(&m.readers[i], nullptr);
		RUK_ASSERT(rc != 0);
	}
	if (rc < 0) {
		for (auto &r : m.readers)
			lsm_reader_fini(&r);
		return rc;
	}
	rc = 0;
	for (auto &r : m.readers)
		m.heap.push_back(&r);
	m.n = inputs;
	lsm_bin_heap_init(m.heap.data(), m.n, 1);

	merge_target t;
	t.d = d;
	t.pool = m.pool;
	lsm_writer_init(&t.w, d->cache, d->src_level + 1, d->batch_pages, d->max_pages, m.pool);
	rc = merge_loop(m, t);
	if (rc == 0 && t.items > 0)
		rc = merge_target_finalize(t);
	for (auto &r : m.readers)
		lsm_reader_fini(&r);
	lsm_writer_fini(&t.w);
	if (rc < 0)
		free_outputs(d);
	return rc;
}
