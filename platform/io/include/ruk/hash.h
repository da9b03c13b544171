/* Hash containers keyed by u64: a set, a map of fixed-size values, a u64 to
 * u64 table and a map of 8-byte values. All four share one open-addressing
 * core (linear probing, a 64-bit multiply-xorshift mixer on the key).
 *
 * - Every u64 is a valid key, 0 and 2^64 - 1 included: occupancy is kept in a
 *   bit array beside the slots, never in a sentinel key.
 * - `table_size` is the capacity in entries: the slot array behind it is kept
 *   at most 3/4 full. An insertion that would exceed table_size doubles the
 *   table first. With RUK_HASH_SHRINK the table also halves when count falls
 *   below table_size / 4, never below the size it was initialised for.
 * - `initial_size` is the number of entries to size the table for (any value;
 *   0 means a small default).
 * - Deletion shifts later entries back (no tombstones), so long runs of
 *   inserts and deletes never slow lookups down.
 * - Lookups never allocate. Growth uses never-fail tracked allocation, so an
 *   insertion never fails for room.
 * - Pointers into a container (values, entries, iteration positions) stay
 *   valid until its next change. Iteration order is unspecified; changing a
 *   container during an iteration invalidates the iteration.
 * - Not thread-safe: the owner serialises every call.
 *
 * Read table_size and count; the other fields are private.
 */
#ifndef RUK_HASH_H
#define RUK_HASH_H

#include "types.h"

RUK_EXTERN_C_BEGIN

#define RUK_HASH_SHRINK 1u /* flag: halve the table when it falls below 1/4 */

#define RUK_HASH_FIELDS \
	u64 table_size; /* capacity in entries */ \
	u64 count;	/* entries held */ \
	u64 *slots;	/* entries of `stride` words: key, then the value words */ \
	u64 *used;	/* occupancy, one bit per slot */ \
	u64 mask;	/* slot count - 1 (a power of two) */ \
	u64 min_slots;	/* the table never shrinks below this */ \
	u32 stride;	/* words per entry */ \
	u32 flags;

/* Set of keys. */
typedef struct ruk_hash_set {
	RUK_HASH_FIELDS
} ruk_hash_set;

void ruk_hash_set_init(ruk_hash_set *s, u64 initial_size, u32 flags);
void ruk_hash_set_fini(ruk_hash_set *s);
/* True when the key was new. */
bool ruk_hash_set_add(ruk_hash_set *s, u64 key);
bool ruk_hash_set_has(const ruk_hash_set *s, u64 key);
/* True when the key was present and is now removed. */
bool ruk_hash_set_del(ruk_hash_set *s, u64 key);
/* Iteration: NULL starts, NULL ends. */
const u64 *ruk_hash_set_next(const ruk_hash_set *s, const u64 *prev);

/* Map from a key to `value_words` 64-bit words. */
typedef struct ruk_hash_map {
	RUK_HASH_FIELDS
} ruk_hash_map;

typedef struct ruk_hash_map_entry {
	u64 key;
	u64 value[];
} ruk_hash_map_entry;

void ruk_hash_map_init(ruk_hash_map *m, u32 value_words, u64 initial_size, u32 flags);
void ruk_hash_map_fini(ruk_hash_map *m);
/* Adds or overwrites; copies value_words words from `value`, which must not
 * point into the map itself (growth may move it). */
void ruk_hash_map_set(ruk_hash_map *m, u64 key, const u64 *value);
/* The stored words, or NULL. */
u64 *ruk_hash_map_get(const ruk_hash_map *m, u64 key);
bool ruk_hash_map_del(ruk_hash_map *m, u64 key);
const ruk_hash_map_entry *ruk_hash_map_next(const ruk_hash_map *m, const ruk_hash_map_entry *prev);

/* Table from u64 to u64. */
typedef struct ruk_hash_table {
	RUK_HASH_FIELDS
} ruk_hash_table;

typedef struct ruk_hash_table_entry {
	u64 key;
	u64 value;
} ruk_hash_table_entry;

typedef struct ruk_hash_table_iter {
	const ruk_hash_table_entry *cur; /* the current entry */
} ruk_hash_table_iter;

void ruk_hash_table_init(ruk_hash_table *t, u64 initial_size, u32 flags);
void ruk_hash_table_fini(ruk_hash_table *t);
/* True when the key was new, false when its value was updated. */
bool ruk_hash_table_set(ruk_hash_table *t, u64 key, u64 value);
bool ruk_hash_table_has(const ruk_hash_table *t, u64 key);
/* The value of `key`, or `def` when it is absent. */
u64 ruk_hash_table_get_def(const ruk_hash_table *t, u64 key, u64 def);
bool ruk_hash_table_del(ruk_hash_table *t, u64 key);
/* Iteration: false when there is no (further) entry. */
bool ruk_hash_table_first(const ruk_hash_table *t, ruk_hash_table_iter *it);
bool ruk_hash_table_next(const ruk_hash_table *t, ruk_hash_table_iter *it);

/* Map from a key to an 8-byte value, with default sizing and no shrinking. */
typedef struct ruk_hash_map_simple {
	RUK_HASH_FIELDS
} ruk_hash_map_simple;

typedef struct ruk_hash_map_simple_entry {
	u64 key;
	u64 value;
} ruk_hash_map_simple_entry;

void ruk_hash_map_simple_init(ruk_hash_map_simple *m);
void ruk_hash_map_simple_fini(ruk_hash_map_simple *m);
/* Adds or overwrites; copies 8 bytes from `value8`. */
void ruk_hash_map_simple_set(ruk_hash_map_simple *m, u64 key, const void *value8);
/* The stored 8 bytes, or NULL. */
void *ruk_hash_map_simple_get(const ruk_hash_map_simple *m, u64 key);
bool ruk_hash_map_simple_del(ruk_hash_map_simple *m, u64 key);
const ruk_hash_map_simple_entry *ruk_hash_map_simple_next(const ruk_hash_map_simple *m,
							   const ruk_hash_map_simple_entry *prev);

#undef RUK_HASH_FIELDS

RUK_EXTERN_C_END

#endif
