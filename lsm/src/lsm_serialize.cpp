// State records: the packed little-endian run record, and the flush record
// that the database hands to its completion hook.
#include <vector>

#include "lsm_db_int.h"

using namespace lsm;

namespace {

struct out {
	std::vector<u8> b;
	void u8_(u8 v) { b.push_back(v); }
	void u32_(u32 v)
	{
		u8 t[4];
		st32(t, v);
		b.insert(b.end(), t, t + 4);
	}
	void u64_(u64 v)
	{
		u8 t[8];
		st64(t, v);
		b.insert(b.end(), t, t + 8);
	}
	void key(lsm_key k)
	{
		u64_(k.lo);
		u64_(k.hi);
	}
};

// Run record: seq min, seq max, ni, nb, probes, smallest key, the index
// keys, the extent count and the extents {storage page, pages}.
void put_run(out &o, const lsm_run *r)
{
	o.u64_(r->seq_min);
	o.u64_(r->seq_max);
	o.u32_(r->ni);
	o.u32_(r->nb);
	o.u8_(r->probes);
	o.key(r->min_key);
	for (u32 i = 0; i < r->ni; i++)
		o.key(r->index_keys[i]);
	const lsm_ext_map *m = r->ext;
	o.u32_(m->n);
	for (u32 i = 0; i < m->n; i++) {
		u32 end = i + 1 < m->n ? m->ext[i + 1].first : m->total;
		o.u64_(m->ext[i].page);
		o.u32_(end - m->ext[i].first);
	}
}

void emit(bufqueue *q, const out &o)
{
	int rc = __ruk_site_call(__bufqueue_put_copy, 1, q, o.b.data(), u32(o.b.size()));
	LSM_ASSERT(rc == 0);
}

} // namespace

void lsm_serialize_run(bufqueue *q, const lsm_run *run)
{
	out o;
	put_run(o, run);
	emit(q, o);
}

void lsm_serialize_flush(bufqueue *q, const lsm_run *run)
{
	out o;
	o.u8_(3);
	put_run(o, run);
	emit(q, o);
}

void lsm_serialize_merge(bufqueue *q, const lsm_merge_desc *d)
{
	const u32 t = d->src_level + 1;
	out o;
	o.u8_(2);
	o.u8_(u8(t));
	o.u32_(d->nsources);
	o.u32_(d->nbottom);
	o.u32_(d->noutputs);
	if (t > 1 && d->nsources)
		o.key(d->sources[0]->min_key);
	if (d->nbottom)
		o.key(d->bottom[0]->min_key);
	for (u32 i = 0; i < d->noutputs; i++)
		put_run(o, d->outputs[i]);
	emit(q, o);
}
