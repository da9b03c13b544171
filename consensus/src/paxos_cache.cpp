// Paxos value cache: entries by round in a red-black tree, evicted lowest
// round first, each entry one allocation and one snapshot-pool object.
#include "paxos_cache.h"

#include <algorithm>
#include <cstring>

#include "ruk/cpu.h"
#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/mem.h"

namespace {

constexpr u64 MiB = 1ull << 20;
// Snapshot record of one entry: an 8-byte round, then a 4-byte length, then the value bytes, all
// copied in host byte order with memcpy.
constexpr u32 entry_state_hdr = 12; // u64 round, u32 len

// When nonzero, a paxos_cache_alloc call with size 0 uses this instead of the size derived from
// physical memory.
u64 g_default_override = 0;

paxos_cache *cache_of(snap_objtype *t)
{
	return static_cast<paxos_cache *>(t->owner);
}

paxos_cache_entry *entry_of(rb_node *n)
{
	return rb_entry(n, paxos_cache_entry, node);
}

paxos_cache_entry *entry_new(u64 round, u32 len, const void *value)
{
	// The entry and its value share one allocation, with the value bytes placed after the struct;
	// only the struct part is zeroed, and the value is copied only when len is nonzero.
	auto *e = static_cast<paxos_cache_entry *>(ruk_malloc(sizeof(paxos_cache_entry) + len));
	if (!e)
		return nullptr;
	memset(static_cast<void *>(e), 0, sizeof(*e));
	e->round = round;
	e->len = len;
	if (len)
		memcpy(e->value, value, len);
	return e;
}

// Links e by its round; false (nothing linked) when the round is held.
bool tree_insert(paxos_cache *c, paxos_cache_entry *e)
{
	// Count and size change only when the entry is linked; on a duplicate round the tree is
	// untouched and the caller still owns e.
	rb_node **link = &c->tree.rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		u64 r = entry_of(parent)->round;
		if (e->round == r)
			return false;
		link = e->round < r ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&e->node, parent, link);
	rb_insert_fixup(&c->tree, &e->node);
	c->count++;
	c->size += e->len;
	return true;
}

void evict_to(paxos_cache *c, u64 incoming)
{
	// The count check frees at most one entry, since a push adds only one. The size loop then
	// frees lowest rounds until the new value fits, e.g. with a 32 MiB limit, 31 MiB held and 2
	// MiB incoming, it frees until at most 30 MiB is held. If the cache empties first, an
	// oversized value still goes in.
	if (c->count && c->count >= c->max_entries)
		paxos_cache_free_one(c);
	while (!paxos_cache_empty(c) && c->size + incoming > c->max_size)
		paxos_cache_free_one(c);
}

int obj_size(snap_objtype *, snap_link *l)
{
	return (int)(entry_state_hdr + ruk_container_of(l, paxos_cache_entry, snap)->len);
}

void obj_serialize(snap_objtype *, snap_link *l, snap_rec_hdr *rec)
{
	auto *e = ruk_container_of(l, paxos_cache_entry, snap);
	u8 *p = reinterpret_cast<u8 *>(rec) + sizeof(*rec);
	memcpy(p, &e->round, 8);
	memcpy(p + 8, &e->len, 4);
	if (e->len)
		memcpy(p + entry_state_hdr, e->value, e->len);
}

int obj_deserialize(snap_objtype *t, const snap_rec_hdr *rec, u32 size)
{
	paxos_cache *c = cache_of(t);
	RUK_ASSERT(size >= entry_state_hdr);
	const u8 *p = reinterpret_cast<const u8 *>(rec) + sizeof(*rec);
	u64 round;
	u32 len;
	memcpy(&round, p, 8);
	memcpy(&len, p + 8, 4);
	RUK_ASSERT((u64)len + entry_state_hdr == size);
	paxos_cache_entry *e = entry_new(round, len, p + entry_state_hdr);
	if (!e)
		return -RUK_ERR_NOMEM;
	RUK_ASSERT(tree_insert(c, e)); // a snapshot holds each round once
	snap_pool_add(&c->type, &e->snap);
	return 0;
}

} // namespace

u64 paxos_cache_default_size_for(u64 mem_bytes)
{
	// Worked values: 4 GiB gives 32 MiB, 8 GiB gives 48 MiB, 12 GiB gives 64 MiB and 16 GiB gives
	// 72 MiB, so the two upper formulas nearly meet (64 vs 66 MiB at 12 and 13 GiB).
	u64 g = mem_bytes >> 30;
	if (g < 5)
		return 32 * MiB;
	if (g <= 12)
		return (4 * g + 16) * MiB;
	return (2 * g + 40) * MiB;
}

void paxos_cache_set_default_override(u64 bytes)
{
	g_default_override = bytes;
}

namespace {

// The default size for this machine's memory.
u64 paxos_cache_default_size()
{
	const u64 mem = ruk_phys_memory_size();
	const u64 size = paxos_cache_default_size_for(mem);
	RUK_TRACE(5, "%uMb (%uGb memory)", (unsigned)(size / MiB), (unsigned)(mem >> 30));
	return size;
}

} // namespace

paxos_cache *paxos_cache_alloc(snap_pool *pool, u64 size)
{
	if (!size)
		size = g_default_override ? g_default_override : paxos_cache_default_size();
	auto *c = static_cast<paxos_cache *>(ruk_zmalloc(sizeof(paxos_cache)));
	if (!c)
		return nullptr;
	RUK_TRACE(5, "%llu", (unsigned long long)size);
	c->max_size = c->default_size = size;
	// This allows one entry per 128 bytes of limit, capped to fit an int; 32 MiB allows 262144
	// entries.
	c->max_entries = (int)std::min<u64>(size / 128, 0x7fffffff);
	c->tree = RB_ROOT_INIT;
	c->pool = pool;
	c->type.id = PAXOS_CACHE_OBJTYPE;
	c->type.owner = c;
	c->type.size = obj_size;
	c->type.serialize = obj_serialize;
	c->type.deserialize = obj_deserialize;
	snap_pool_register_objtype(pool, &c->type);
	return c;
}

void paxos_cache_free(paxos_cache *c)
{
	if (!c)
		return;
	while (!paxos_cache_empty(c))
		paxos_cache_free_one(c);
	snap_pool_unregister_objtype(&c->type);
	ruk_free(c);
}

void paxos_cache_set_max_size(paxos_cache *c, u64 size)
{
	// The limit never drops below the size chosen at allocation, so asking for less restores that
	// default.
	u64 limit = std::max(size, c->default_size);
	RUK_TRACE(5, "%llu, current limit %llu (default %llu), allocated %llu (%u items)",
		  (unsigned long long)size, (unsigned long long)c->max_size,
		  (unsigned long long)c->default_size, (unsigned long long)c->size,
		  (unsigned)c->count);
	if (limit == c->max_size)
		return;
	c->max_size = limit;
	c->max_entries = (int)std::min<u64>(limit / 128, 0x7fffffff);
	// Unlike evict_to, these loops free entries until the new count and size limits both hold.
	while (c->count && c->count >= c->max_entries)
		paxos_cache_free_one(c);
	while (c->size > c->max_size)
		paxos_cache_free_one(c);
}

paxos_cache_entry *paxos_cache_push(paxos_cache *c, u64 round, u32 len, const void *value)
{
	// A held round returns its existing entry as is, and the given len and value are not used.
	if (paxos_cache_entry *held = paxos_cache_find(c, round))
		return held;
	// Eviction runs before allocation, so a failed allocation still leaves the evicted rounds
	// gone.
	evict_to(c, len);
	paxos_cache_entry *e = entry_new(round, len, value);
	if (!e)
		return nullptr;
	tree_insert(c, e);
	snap_pool_add(&c->type, &e->snap);
	return e;
}

paxos_cache_entry *paxos_cache_find(const paxos_cache *c, u64 round)
{
	for (rb_node *n = c->tree.rb_node; n;) {
		paxos_cache_entry *e = entry_of(n);
		if (round == e->round)
			return e;
		n = round < e->round ? n->rb_left : n->rb_right;
	}
	return nullptr;
}

bool paxos_cache_empty(const paxos_cache *c)
{
	return rb_empty_root(&c->tree);
}

void paxos_cache_free_one(paxos_cache *c)
{
	// rb_first yields the lowest round, so eviction always drops the oldest round; the caller must
	// ensure the cache is not empty.
	rb_node *n = rb_first(&c->tree);
	RUK_ASSERT(n);
	paxos_cache_entry *e = entry_of(n);
	rb_delete(&c->tree, n);
	c->count--;
	c->size -= e->len;
	snap_pool_del(&c->type, &e->snap);
	ruk_free(e);
}
