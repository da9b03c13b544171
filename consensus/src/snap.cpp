// Snapshot pool: copy on write of serialised objects, stepwise release.
#include "snap.h"

#include <cstring>

#include "ruk/log.h"
#include "ruk/mem.h"
#include "snap_int.h"

static_assert(sizeof(snap_rec_hdr) == 4);
static_assert(sizeof(snap_copy) % 16 == 0, "the record after a copy stays aligned");
static_assert(offsetof(snap_tombstone, base) == 0);

namespace {

// The pool's allocation sites, under fixed tags so that tests can count them.
struct alloc_site {
	ruk_alloc_site site;
	const char *tag;
};
alloc_site g_sites[] = {{{}, "snap:pool"}, {{}, "snap:snapshot"}, {{}, "snap:copy"},
			{{}, "snap:tombstone"}};
alloc_site &g_pool_site = g_sites[0];
alloc_site &g_snapshot_site = g_sites[1];
alloc_site &g_copy_site = g_sites[2];
alloc_site &g_tomb_site = g_sites[3];

// Copies, tombstones and iteration buffers have no error path: never NULL.
void *alloc_nofail(alloc_site &s, size_t n)
{
	return __ruk_malloc(&s.site, s.tag, 1, n);
}

snap_link *link_of(ruk_list_head *pos)
{
	return ruk_list_entry(pos, snap_link, link);
}

snap_copy *copy_of_chain(ruk_list_head *pos)
{
	return ruk_list_entry(pos, snap_copy, chain_link);
}

snap_snapshot *snapshot_of(ruk_list_head *pos)
{
	return ruk_list_entry(pos, snap_snapshot, link);
}

snap_objtype *find_type_slow(snap_pool *pool, s16 id)
{
	ruk_list_head *pos;
	ruk_list_for_each(pos, &pool->types[snap_objtype_bucket(id)]) {
		snap_objtype *t = ruk_list_entry(pos, snap_objtype, hash_link);
		if (t->id == id)
			return pool->last_type = t;
	}
	return nullptr;
}

// Walks and modifies usually meet one object of a type after another, so
// the type found last is looked at first.
inline snap_objtype *find_type(snap_pool *pool, s16 id)
{
	snap_objtype *t = pool->last_type;
	return t && t->id == id ? t : find_type_slow(pool, id);
}

// Serialises `l` of type `t` into `buf`, or into a new allocation when the
// copy does not fit there.
[[gnu::always_inline]] inline snap_copy *serialize(snap_pool *pool, snap_objtype *t, snap_link *l,
						   void *buf, u32 buf_size)
{
	const int state = t->size(t, l);
	RUK_ASSERT(state >= 0);
	const u32 rec_size = sizeof(snap_rec_hdr) + u32(state);
	const size_t need = sizeof(snap_copy) + rec_size;
	auto *c = static_cast<snap_copy *>(buf && need <= buf_size ? buf
					   : alloc_nofail(g_copy_site, need));
	c->first = l->gen;
	c->last = pool->next_gen - 1;
	ruk_list_init(&c->pool_link);
	ruk_list_init(&c->chain_link);
	c->hold = 0;
	c->rec_size = rec_size;
	snap_rec_hdr *rec = snap_copy_record(c);
	rec->type = l->type;
	rec->marker = l->type < 0 ? SNAP_MARKER_NEGATIVE : 0;
	t->serialize(t, l, rec);
	return c;
}

// The restriction applies to the owner's own (non-negative) types only.
void check_permission(const snap_objtype *t, u32 allowed)
{
	RUK_ASSERT(!t->pool->restricted || t->id < 0 || allowed);
}

// Highest generation among snapshots whose release has not started. The
// list is newest first, so this is usually its head.
u32 highest_protecting_gen(snap_pool *pool)
{
	ruk_list_head *pos;
	ruk_list_for_each(pos, &pool->snapshots) {
		u32 g = snapshot_of(pos)->gen;
		if (g)
			return g;
	}
	return 0;
}

// Next copy in saving order, or NULL at the end.
snap_copy *next_copy(snap_pool *pool, snap_copy *c)
{
	ruk_list_head *n = c->pool_link.next;
	return n == &pool->copies ? nullptr : ruk_list_entry(n, snap_copy, pool_link);
}

// Frees a copy nobody needs; release cursors resting on it (and their holds)
// pass to the next copy.
void free_copy(snap_pool *pool, snap_copy *c)
{
	snap_copy *next = next_copy(pool, c);
	if (c->hold) {
		ruk_list_head *pos;
		ruk_list_for_each(pos, &pool->snapshots) {
			snap_snapshot *s = snapshot_of(pos);
			if (s->rel == c)
				s->rel = next;
		}
		if (next)
			next->hold += c->hold;
	}
	ruk_list_del(&c->pool_link);
	ruk_list_del(&c->chain_link);
	pool->nr_copies--;
	ruk_free(c);
}

// The record of `l` that snapshot generation `gen` sees: from the newest
// copy whose range holds gen, else the live state when it is old enough;
// NULL when the object did not exist for gen.
snap_copy *copy_for(const snap_link *l, u32 gen)
{
	ruk_list_head *pos;
	ruk_list_for_each(pos, &l->copies) {
		snap_copy *c = copy_of_chain(pos);
		if (c->last < gen)
			break; // older copies end earlier still
		if (c->first <= gen)
			return c;
	}
	return nullptr;
}

void put_tombstone(snap_pool *pool, snap_link *l)
{
	auto *t = static_cast<snap_tombstone *>(alloc_nofail(g_tomb_site, sizeof(snap_tombstone)));
	t->base.gen = SNAP_GEN_TOMBSTONE;
	t->base.type = l->type;
	ruk_list_add(&t->base.link, &l->link);
	// The chain moves over whole: the new head takes the old one's place.
	ruk_list_add(&t->base.copies, &l->copies);
	ruk_list_del(&l->copies);
	ruk_list_add_tail(&t->tomb_link, &pool->tombstones);
	pool->nr_tombstones++;
	ruk_list_head *pos;
	ruk_list_for_each(pos, &pool->snapshots) {
		snap_snapshot *s = snapshot_of(pos);
		if (s->iter == &l->link)
			s->iter = &t->base.link;
	}
}

void free_empty_tombstones(snap_pool *pool)
{
	ruk_list_head *pos, *tmp;
	ruk_list_for_each_safe(pos, tmp, &pool->tombstones) {
		snap_tombstone *t = ruk_list_entry(pos, snap_tombstone, tomb_link);
		if (!ruk_list_empty(&t->base.copies))
			continue;
		ruk_list_head *sp;
		ruk_list_for_each(sp, &pool->snapshots)
			RUK_ASSERT(snapshot_of(sp)->iter != &t->base.link);
		ruk_list_del(&t->base.link);
		ruk_list_del(&t->tomb_link);
		pool->nr_tombstones--;
		ruk_free(t);
	}
}

} // namespace

s64 snap_alloc_live_blocks(void)
{
	s64 n = 0;
	for (const alloc_site &s : g_sites)
		n += ruk_alloc_site_live_blocks(&s.site);
	return n;
}

u32 snap_objtype_bucket(s16 id)
{
	// Unsigned: the product overflows a signed int for large ids.
	const u32 v = u32(s32(id));
	return (v * 113117u ^ (v + 0x9E3779B9u)) % SNAP_HASH_BUCKETS;
}

// ---- pool and types ----

snap_pool *snap_pool_create(void)
{
	auto *pool = static_cast<snap_pool *>(
		__ruk_zmalloc(&g_pool_site.site, g_pool_site.tag, 0, sizeof(snap_pool)));
	if (!pool)
		return nullptr;
	pool->next_gen = 1;
	for (ruk_list_head &b : pool->types)
		ruk_list_init(&b);
	ruk_list_init(&pool->objects);
	ruk_list_init(&pool->tombstones);
	ruk_list_init(&pool->copies);
	ruk_list_init(&pool->snapshots);
	pool->allow_add = 1;
	pool->allow_change = 1;
	return pool;
}

void snap_pool_free(snap_pool *pool)
{
	for (const ruk_list_head &b : pool->types)
		RUK_ASSERT(ruk_list_empty(&b));
	RUK_ASSERT(ruk_list_empty(&pool->objects));
	RUK_ASSERT(ruk_list_empty(&pool->tombstones));
	RUK_ASSERT(ruk_list_empty(&pool->copies));
	RUK_ASSERT(ruk_list_empty(&pool->snapshots));
	ruk_free(pool);
}

void snap_pool_register_objtype(snap_pool *pool, snap_objtype *t)
{
	RUK_ASSERT(t->id != 0);
	RUK_ASSERT(!find_type_slow(pool, t->id));
	ruk_list_add_tail(&t->hash_link, &pool->types[snap_objtype_bucket(t->id)]);
	t->pool = pool;
}

void snap_pool_unregister_objtype(snap_objtype *t)
{
	RUK_ASSERT(t->pool && find_type(t->pool, t->id) == t);
	t->pool->last_type = nullptr;
	ruk_list_del(&t->hash_link);
	t->pool = nullptr;
}

// ---- records ----

snap_copy *snap_serialize(snap_pool *pool, snap_link *l, void *buf, u32 buf_size)
{
	snap_objtype *t = find_type(pool, l->type);
	RUK_ASSERT(t);
	return serialize(pool, t, l, buf, buf_size);
}

int snap_pool_deserialize_one(snap_pool *pool, const void *rec, u32 size)
{
	RUK_ASSERT(size >= sizeof(snap_rec_hdr));
	snap_rec_hdr hdr;
	memcpy(&hdr, rec, sizeof(hdr));
	snap_objtype *t = find_type(pool, hdr.type);
	if (!t)
		ruk_fatal("snap: no objtype %u found", unsigned(u16(hdr.type)));
	return t->deserialize(t, static_cast<const snap_rec_hdr *>(rec), size - sizeof(snap_rec_hdr));
}

void snap_pool_fixup(snap_pool *pool)
{
	for (ruk_list_head &b : pool->types) {
		ruk_list_head *pos;
		ruk_list_for_each(pos, &b) {
			snap_objtype *t = ruk_list_entry(pos, snap_objtype, hash_link);
			if (t->fixup)
				t->fixup(t);
		}
	}
}

// ---- objects ----

void snap_pool_add(snap_objtype *t, snap_link *l)
{
	RUK_ASSERT(t->id != 0);
	snap_pool *pool = t->pool;
	RUK_ASSERT(pool);
	check_permission(t, pool->allow_add);
	l->gen = pool->next_gen;
	l->type = t->id;
	ruk_list_init(&l->copies);
	ruk_list_add_tail(&l->link, &pool->objects);
	pool->nr_objects++;
}

void snap_pool_modify(snap_objtype *t, snap_link *l)
{
	snap_pool *pool = t->pool;
	RUK_ASSERT(l->type == t->id);
	RUK_ASSERT(l->gen <= pool->next_gen);
	check_permission(t, pool->allow_change);
	if (pool->protect_gen < l->gen)
		return; // no snapshot needs the current state
	snap_copy *c = serialize(pool, t, l, nullptr, 0);
	ruk_list_add(&c->chain_link, &l->copies);
	ruk_list_add_tail(&c->pool_link, &pool->copies);
	pool->nr_copies++;
	l->gen = pool->next_gen;
}

void snap_pool_del(snap_objtype *t, snap_link *l)
{
	snap_pool *pool = t->pool;
	snap_pool_modify(t, l);
	if (!ruk_list_empty(&l->copies)) {
		put_tombstone(pool, l);
	} else {
		// Only a snapshot that saw this object rests its cursor on it, and
		// then the change above kept a copy for it.
		ruk_list_head *pos;
		ruk_list_for_each(pos, &pool->snapshots)
			RUK_ASSERT(snapshot_of(pos)->iter != &l->link);
	}
	ruk_list_del(&l->link);
	pool->nr_objects--;
}

// ---- snapshots ----

snap_snapshot *snap_pool_snapshot_create(snap_pool *pool)
{
	// The counter must never reach the tombstones' generation.
	RUK_ASSERT(pool->next_gen + 1 != SNAP_GEN_TOMBSTONE);
	auto *s = static_cast<snap_snapshot *>(
		__ruk_zmalloc(&g_snapshot_site.site, g_snapshot_site.tag, 0, sizeof(snap_snapshot)));
	if (!s)
		return nullptr;
	s->gen = pool->next_gen++;
	s->pool = pool;
	ruk_list_add(&s->link, &pool->snapshots);
	pool->nr_snapshots++;
	pool->protect_gen = s->gen;
	snap_pool_snapshot_iterate_init(s);
	return s;
}

void snap_pool_snapshot_iterate_init(snap_snapshot *s)
{
	RUK_ASSERT(s->gen != 0);
	s->iter = &s->pool->objects;
	s->finished = 0;
}

int snap_pool_snapshot_iterate_next(snap_snapshot *s, snap_iter_fn fn, void *arg)
{
	snap_pool *pool = s->pool;
	RUK_ASSERT(s->gen != 0);
	if (s->finished)
		return 0;
	for (ruk_list_head *pos = s->iter->next; pos != &pool->objects; pos = pos->next) {
		snap_link *l = link_of(pos);
		RUK_ASSERT(l->type != 0);
		snap_copy *c = copy_for(l, s->gen);
		if (!c && l->gen > s->gen)
			continue; // added after the snapshot (a tombstone always is)
		s->iter = pos;
		if (c) {
			fn(snap_copy_record(c), c->rec_size, arg);
		} else {
			snap_objtype *t = find_type(pool, l->type);
			RUK_ASSERT(t);
			c = serialize(pool, t, l, s->buf, sizeof(s->buf));
			fn(snap_copy_record(c), c->rec_size, arg);
			if (c != reinterpret_cast<snap_copy *>(s->buf))
				ruk_free(c);
		}
		return 1;
	}
	s->iter = &pool->objects;
	s->finished = 1;
	return 0;
}

int snap_pool_snapshot_iterate_finished(const snap_snapshot *s)
{
	return s->finished;
}

void snap_pool_snapshot_walk(snap_snapshot *s, snap_iter_fn fn, void *arg)
{
	snap_pool_snapshot_iterate_init(s);
	while (snap_pool_snapshot_iterate_next(s, fn, arg))
		;
}

// ---- release ----

void snap_pool_snapshot_release_start(snap_snapshot *s)
{
	snap_pool *pool = s->pool;
	RUK_ASSERT(s->gen != 0 && s->gen < pool->next_gen);
	// The window between the neighbouring snapshots that still protect.
	u32 lower = 0, upper = pool->next_gen;
	ruk_list_head *pos;
	ruk_list_for_each(pos, &pool->snapshots) {
		const u32 g = snapshot_of(pos)->gen;
		if (pos == &s->link || g == 0)
			continue;
		RUK_ASSERT(g != s->gen);
		if (g < s->gen && g > lower)
			lower = g;
		if (g > s->gen && g < upper)
			upper = g;
	}
	RUK_ASSERT(lower < upper);
	s->lower = lower;
	s->upper = upper;
	s->rel = ruk_list_first_entry(&pool->copies, snap_copy, pool_link);
	if (s->rel)
		s->rel->hold++;
	s->gen = 0;
	// A released snapshot is read no more; its cursor must not pin a
	// tombstone that another release frees.
	s->iter = &pool->objects;
	s->finished = 1;
	pool->protect_gen = highest_protecting_gen(pool);
}

int snap_pool_snapshot_release_some(snap_snapshot *s)
{
	snap_pool *pool = s->pool;
	RUK_ASSERT(s->gen == 0);
	snap_copy *c = s->rel;
	if (!c)
		return 0;
	c->hold--;
	s->rel = nullptr;
	u32 freed = 0;
	for (u32 looked = 0; c && looked < SNAP_RELEASE_MAX_LOOK && freed < SNAP_RELEASE_MAX_FREE;
	     looked++) {
		snap_copy *next = next_copy(pool, c);
		if (c->first > s->lower && c->last < s->upper) {
			free_copy(pool, c);
			freed++;
		}
		c = next;
	}
	if (!c)
		return 0;
	s->rel = c;
	c->hold++;
	return 1;
}

void snap_pool_snapshot_release_complete(snap_snapshot *s)
{
	snap_pool *pool = s->pool;
	RUK_ASSERT(s->gen == 0);
	RUK_ASSERT(!s->rel);
	ruk_list_del(&s->link);
	pool->nr_snapshots--;
	ruk_free(s);
	free_empty_tombstones(pool);
}

void snap_pool_snapshot_release(snap_snapshot *s)
{
	if (s->gen)
		snap_pool_snapshot_release_start(s);
	while (snap_pool_snapshot_release_some(s))
		;
	snap_pool_snapshot_release_complete(s);
}
