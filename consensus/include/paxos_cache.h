/* Paxos value cache: the values of recently decided rounds, by round.
 *
 * Bounded by bytes (the sum of the value lengths) and by count (the byte
 * limit / 128). Pushing evicts the lowest rounds first to make room; a value
 * larger than the whole limit is still kept when the cache is empty. Entries
 * are objects of the snapshot pool (type PAXOS_CACHE_OBJTYPE, state {u64
 * round, u32 len, value}, 12 + len bytes); restoring one from a snapshot
 * inserts it without eviction.
 *
 * Single thread: the cache belongs to its pool's event loop.
 */
#ifndef CONSENSUS_PAXOS_CACHE_H
#define CONSENSUS_PAXOS_CACHE_H

#include "ruk/rbtree.h"
#include "snap.h"

RUK_EXTERN_C_BEGIN

enum { PAXOS_CACHE_OBJTYPE = -5 };

struct paxos_cache_entry {
	struct rb_node node;	/* by round */
	struct snap_link snap;
	u64 round;
	u32 len;
	u8 value[];		/* len bytes, in the same allocation */
};

struct paxos_cache {
	int max_entries;
	u64 max_size;
	u64 default_size;	/* chosen at creation */
	struct rb_root tree;
	int count;
	u64 size;		/* bytes of values held */
	struct snap_pool *pool;
	struct snap_objtype type;
};

/* The default byte size for `mem_bytes` of physical memory: G = whole GiB;
 * below 5 GiB 32 MiB, up to 12 GiB 4·G + 16 MiB, above 2·G + 40 MiB. */
u64 paxos_cache_default_size_for(u64 mem_bytes);
/* Tests: when non-zero, replaces the memory-based default everywhere. */
void paxos_cache_set_default_override(u64 bytes);

/* size 0 chooses the default. Registers the object type on the pool; NULL
 * when the allocation fails. */
struct paxos_cache *paxos_cache_alloc(struct snap_pool *pool, u64 size);
/* Frees every entry (leaving the pool) and unregisters the type. */
void paxos_cache_free(struct paxos_cache *c);
/* The limit becomes max(size, default); evicts down to it. */
void paxos_cache_set_max_size(struct paxos_cache *c, u64 size);
/* Stores a copy of the value for `round` after making room; a round already
 * held keeps its entry, which is returned. NULL when the allocation fails. */
struct paxos_cache_entry *paxos_cache_push(struct paxos_cache *c, u64 round, u32 len,
					   const void *value);
struct paxos_cache_entry *paxos_cache_find(const struct paxos_cache *c, u64 round);
bool paxos_cache_empty(const struct paxos_cache *c);
/* Evicts the entry of the lowest round (the cache must not be empty). */
void paxos_cache_free_one(struct paxos_cache *c);

RUK_EXTERN_C_END

#endif
