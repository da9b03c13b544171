// Open-addressing hash core shared by the set, map, table and simple map.
//
// Slots hold entries of `stride` words (the key first); a bit array beside
// them says which slots are used. Linear probing from the mixed key's home
// slot; a probe sequence ends at the first unused slot. Deletion moves later
// entries of the run back into the hole whenever their home allows it, so the
// table never holds tombstones and every run stays as short as insertion made
// it.
#include "ruk/hash.h"

#include <cstring>

#include "ruk/log.h"
#include "ruk/mem.h"

namespace {

constexpr u64 kMinSlots = 16;
constexpr u64 kMaxSlots = u64(1) << 58; // far beyond memory; keeps the sizes exact

// Capacity of a slot array: kept at most 3/4 full.
constexpr u64 capacity(u64 slots)
{
	return slots / 4 * 3;
}

// The smallest power-of-two slot count whose capacity holds `entries`.
u64 slots_for(u64 entries)
{
	u64 s = kMinSlots;
	while (capacity(s) < entries && s < kMaxSlots)
		s <<= 1;
	return s;
}

// Multiply-xorshift finaliser: every input bit reaches every output bit, so
// strided keys (3 i, i << 32) spread over the table.
inline u64 mix(u64 k)
{
	k ^= k >> 32;
	k *= 0xd6e8feb86659fd93ULL;
	k ^= k >> 32;
	k *= 0xd6e8feb86659fd93ULL;
	k ^= k >> 32;
	return k;
}

// The core over a container record R. W is the entry size in words, or 0 when
// the record's stride gives it (maps of any value size).
template <class R, u32 W>
class core {
public:
	explicit core(const R &t) : t_(const_cast<R &>(t)) {}

	void init(u32 stride, u64 initial_size, u32 flags)
	{
		memset(&t_, 0, sizeof(t_));
		t_.stride = stride;
		t_.flags = flags;
		t_.min_slots = slots_for(initial_size);
		allocate(t_.min_slots);
	}

	void fini()
	{
		ruk_free(t_.slots);
		ruk_free(t_.used);
		memset(&t_, 0, sizeof(t_));
	}

	// The entry of `key`, or NULL.
	u64 *find(u64 key) const
	{
		bool found;
		const u64 i = probe(key, found);
		return found ? entry(i) : nullptr;
	}

	// The entry of `key`, added (key set, value words undefined) when absent.
	u64 *insert(u64 key, bool *added)
	{
		bool found;
		u64 i = probe(key, found);
		*added = !found;
		if (found)
			return entry(i);
		if (t_.count == t_.table_size) {
			resize((t_.mask + 1) * 2);
			i = empty_slot(key);
		}
		set_used(i, true);
		t_.count++;
		u64 *e = entry(i);
		e[0] = key;
		return e;
	}

	bool erase(u64 key)
	{
		bool found;
		const u64 i = probe(key, found);
		if (!found)
			return false;
		close_hole(i);
		t_.count--;
		const u64 slots = t_.mask + 1;
		if ((t_.flags & RUK_HASH_SHRINK) && slots > t_.min_slots && t_.count < t_.table_size / 4)
			resize(slots / 2);
		return true;
	}

	// The entry after `prev` (NULL: the first), or NULL at the end.
	u64 *next(const u64 *prev) const
	{
		u64 i = prev ? u64(prev - t_.slots) / stride() + 1 : 0;
		while (i <= t_.mask) {
			const u64 w = t_.used[i >> 6] >> (i & 63);
			if (w)
				return entry(i + __builtin_ctzll(w));
			i = (i | 63) + 1;
		}
		return nullptr;
	}

private:
	u32 stride() const
	{
		if constexpr (W != 0)
			return W;
		else
			return t_.stride;
	}
	u64 *entry(u64 i) const { return t_.slots + i * stride(); }
	bool used(u64 i) const { return (t_.used[i >> 6] >> (i & 63)) & 1; }
	void set_used(u64 i, bool on)
	{
		const u64 bit = u64(1) << (i & 63);
		t_.used[i >> 6] = on ? t_.used[i >> 6] | bit : t_.used[i >> 6] & ~bit;
	}
	u64 home(u64 key) const { return mix(key) & t_.mask; }

	// The slot holding `key` (found), else the unused slot ending its run.
	u64 probe(u64 key, bool &found) const
	{
		for (u64 i = home(key);; i = (i + 1) & t_.mask) {
			if (!used(i)) {
				found = false;
				return i;
			}
			if (entry(i)[0] == key) {
				found = true;
				return i;
			}
		}
	}

	u64 empty_slot(u64 key) const
	{
		u64 i = home(key);
		while (used(i))
			i = (i + 1) & t_.mask;
		return i;
	}

	void allocate(u64 slots)
	{
		RUK_ASSERT(slots >= kMinSlots && slots <= kMaxSlots);
		t_.slots = static_cast<u64 *>(ruk_malloc_nofail(slots * stride() * sizeof(u64)));
		t_.used = static_cast<u64 *>(ruk_zmalloc_nofail(slots / 64 * sizeof(u64) + sizeof(u64)));
		t_.mask = slots - 1;
		t_.table_size = capacity(slots);
	}

	void resize(u64 slots)
	{
		u64 *old_slots = t_.slots, *old_used = t_.used;
		const u64 old_n = t_.mask + 1, words = stride();
		allocate(slots);
		for (u64 i = 0; i < old_n; i++) {
			if (!((old_used[i >> 6] >> (i & 63)) & 1))
				continue;
			const u64 *e = old_slots + i * words;
			const u64 j = empty_slot(e[0]);
			set_used(j, true);
			memcpy(entry(j), e, words * sizeof(u64));
		}
		ruk_free(old_slots);
		ruk_free(old_used);
	}

	// Empties slot `i`, moving back every later entry of its run whose home
	// is not between the hole and the entry (cyclically).
	void close_hole(u64 i)
	{
		const u64 words = stride();
		for (u64 j = (i + 1) & t_.mask; used(j); j = (j + 1) & t_.mask) {
			const u64 *e = entry(j);
			if (((j - home(e[0])) & t_.mask) >= ((j - i) & t_.mask)) {
				memcpy(entry(i), e, words * sizeof(u64));
				i = j;
			}
		}
		set_used(i, false);
	}

	R &t_;
};

using set_core = core<ruk_hash_set, 1>;
using map_core = core<ruk_hash_map, 0>;
using table_core = core<ruk_hash_table, 2>;
using simple_core = core<ruk_hash_map_simple, 2>;

} // namespace

// --- set ---

void ruk_hash_set_init(ruk_hash_set *s, u64 initial_size, u32 flags)
{
	set_core(*s).init(1, initial_size, flags);
}

void ruk_hash_set_fini(ruk_hash_set *s)
{
	set_core(*s).fini();
}

bool ruk_hash_set_add(ruk_hash_set *s, u64 key)
{
	bool added;
	set_core(*s).insert(key, &added);
	return added;
}

bool ruk_hash_set_has(const ruk_hash_set *s, u64 key)
{
	return set_core(*s).find(key) != nullptr;
}

bool ruk_hash_set_del(ruk_hash_set *s, u64 key)
{
	return set_core(*s).erase(key);
}

const u64 *ruk_hash_set_next(const ruk_hash_set *s, const u64 *prev)
{
	return set_core(*s).next(prev);
}

// --- map ---

void ruk_hash_map_init(ruk_hash_map *m, u32 value_words, u64 initial_size, u32 flags)
{
	RUK_ASSERT(value_words < (1u << 20));
	map_core(*m).init(1 + value_words, initial_size, flags);
}

void ruk_hash_map_fini(ruk_hash_map *m)
{
	map_core(*m).fini();
}

void ruk_hash_map_set(ruk_hash_map *m, u64 key, const u64 *value)
{
	bool added;
	u64 *e = map_core(*m).insert(key, &added);
	memcpy(e + 1, value, (m->stride - 1) * sizeof(u64));
}

u64 *ruk_hash_map_get(const ruk_hash_map *m, u64 key)
{
	u64 *e = map_core(*m).find(key);
	return e ? e + 1 : nullptr;
}

bool ruk_hash_map_del(ruk_hash_map *m, u64 key)
{
	return map_core(*m).erase(key);
}

const ruk_hash_map_entry *ruk_hash_map_next(const ruk_hash_map *m, const ruk_hash_map_entry *prev)
{
	return reinterpret_cast<const ruk_hash_map_entry *>(
		map_core(*m).next(prev ? &prev->key : nullptr));
}

// --- table ---

void ruk_hash_table_init(ruk_hash_table *t, u64 initial_size, u32 flags)
{
	table_core(*t).init(2, initial_size, flags);
}

void ruk_hash_table_fini(ruk_hash_table *t)
{
	table_core(*t).fini();
}

bool ruk_hash_table_set(ruk_hash_table *t, u64 key, u64 value)
{
	bool added;
	table_core(*t).insert(key, &added)[1] = value;
	return added;
}

bool ruk_hash_table_has(const ruk_hash_table *t, u64 key)
{
	return table_core(*t).find(key) != nullptr;
}

u64 ruk_hash_table_get_def(const ruk_hash_table *t, u64 key, u64 def)
{
	const u64 *e = table_core(*t).find(key);
	return e ? e[1] : def;
}

bool ruk_hash_table_del(ruk_hash_table *t, u64 key)
{
	return table_core(*t).erase(key);
}

bool ruk_hash_table_first(const ruk_hash_table *t, ruk_hash_table_iter *it)
{
	it->cur = reinterpret_cast<const ruk_hash_table_entry *>(table_core(*t).next(nullptr));
	return it->cur != nullptr;
}

bool ruk_hash_table_next(const ruk_hash_table *t, ruk_hash_table_iter *it)
{
	if (it->cur)
		it->cur = reinterpret_cast<const ruk_hash_table_entry *>(table_core(*t).next(&it->cur->key));
	return it->cur != nullptr;
}

// --- simple map ---

void ruk_hash_map_simple_init(ruk_hash_map_simple *m)
{
	simple_core(*m).init(2, 0, 0);
}

void ruk_hash_map_simple_fini(ruk_hash_map_simple *m)
{
	simple_core(*m).fini();
}

void ruk_hash_map_simple_set(ruk_hash_map_simple *m, u64 key, const void *value8)
{
	u64 v; // read first: value8 may point into the map, which insert can move
	memcpy(&v, value8, sizeof v);
	bool added;
	simple_core(*m).insert(key, &added)[1] = v;
}

void *ruk_hash_map_simple_get(const ruk_hash_map_simple *m, u64 key)
{
	u64 *e = simple_core(*m).find(key);
	return e ? e + 1 : nullptr;
}

bool ruk_hash_map_simple_del(ruk_hash_map_simple *m, u64 key)
{
	return simple_core(*m).erase(key);
}

const ruk_hash_map_simple_entry *ruk_hash_map_simple_next(const ruk_hash_map_simple *m,
							   const ruk_hash_map_simple_entry *prev)
{
	return reinterpret_cast<const ruk_hash_map_simple_entry *>(
		simple_core(*m).next(prev ? &prev->key : nullptr));
}
