/* Snapshot pool: cheap, consistent snapshots of a changing set of objects.
 *
 * Objects are never copied when a snapshot is taken. Instead the owner calls
 * snap_pool_modify() before every change and snap_pool_del() before freeing
 * an object; the pool then saves the object's serialised state when a live
 * snapshot still needs it (copy on write). Iterating a snapshot yields, for
 * each object, the record that was current when the snapshot was taken.
 *
 * Generations. The pool counts generations from 1. A snapshot takes the
 * current generation and the counter moves on; an object carries the
 * generation from which its current state is valid. A snapshot g sees an
 * object's live state when the object's generation is <= g, else the saved
 * copy whose [first, last] range holds g. Invariants:
 *   - copies on an object's chain are newest first with disjoint ranges;
 *   - every copy's range holds the generation of a snapshot that is live or
 *     whose release is still running (nothing is kept that none needs);
 *   - a tombstone (generation SNAP_GEN_TOMBSTONE) stands in the object list
 *     for a deleted object for as long as it has copies.
 *
 * Records (the unit handed to iteration callbacks, stored in copies and
 * fed to snap_pool_deserialize_one): {s16 type id, u16 marker, state}; the
 * marker is 0, or 0xFFFF for a negative type id unless serialize overwrites
 * it. Record size = state size + 4.
 *
 * Releases run in bounded steps so that a large one does not stall the
 * event loop: start, then release_some until it returns 0, then complete.
 *
 * Single thread: the pool and its objects belong to one event loop.
 * Misuse (wrong type, unknown id, counter exhausted, restricted change,
 * freeing a pool that is not empty) is a fatal stop.
 */
#ifndef CONSENSUS_SNAP_H
#define CONSENSUS_SNAP_H

#include "ruk/list.h"
#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

enum {
	SNAP_HASH_BUCKETS = 63,
	SNAP_SNAPSHOT_BUF = 16384,		/* per-snapshot serialisation buffer */
	SNAP_RELEASE_MAX_FREE = 1000,		/* copies freed per release step */
	SNAP_RELEASE_MAX_LOOK = 10000,		/* copies looked at per release step */
};

#define SNAP_GEN_TOMBSTONE 0xFFFFFFFFu
#define SNAP_MARKER_NEGATIVE 0xFFFF

struct snap_pool;
struct snap_objtype;

/* Embedded in every pooled object. */
struct snap_link {
	u32 gen;			/* generation of the current state */
	s16 type;			/* object type id */
	struct ruk_list_head link;	/* in the pool's object list */
	struct ruk_list_head copies;	/* saved copies, newest first */
};

/* Header of a serialised record; the state follows at byte 4. */
struct snap_rec_hdr {
	s16 type;
	u16 marker;
};

/* A kind of pooled object, owned by whoever registers it. */
struct snap_objtype {
	s16 id;				/* non-zero; negative ids are the consensus stack's own */
	struct snap_pool *pool;		/* set by registration */
	struct ruk_list_head hash_link;
	void *owner;
	/* Size in bytes of the object's state (>= 0). */
	int (*size)(struct snap_objtype *t, struct snap_link *l);
	/* Writes exactly size() bytes of state from byte 4 of `rec`. */
	void (*serialize)(struct snap_objtype *t, struct snap_link *l, struct snap_rec_hdr *rec);
	/* Rebuilds an object from a record of `size` state bytes; 0 or a
	 * negative error. */
	int (*deserialize)(struct snap_objtype *t, const struct snap_rec_hdr *rec, u32 size);
	/* Runs after all records are loaded; may be NULL. */
	void (*fixup)(struct snap_objtype *t);
};

/* A saved copy: these fields followed by the record, in one allocation. */
struct snap_copy {
	u32 first;			/* the object's generation when saved */
	u32 last;			/* next generation - 1 when saved */
	struct ruk_list_head pool_link;	/* in the pool's copy list, saving order */
	struct ruk_list_head chain_link;/* in its object's chain */
	u32 hold;			/* release cursors resting here */
	u32 rec_size;			/* record size, header included */
};

/* Stands for a deleted object that still has copies. Its leading fields are
 * a snap_link, so the object list holds both and the generation tells them
 * apart. */
struct snap_tombstone {
	struct snap_link base;		/* gen SNAP_GEN_TOMBSTONE */
	struct ruk_list_head tomb_link;	/* in the pool's tombstone list */
};

struct snap_snapshot {
	u32 gen;			/* 0 once its release has started */
	u32 lower, upper;		/* release window, exclusive */
	struct snap_pool *pool;
	struct ruk_list_head link;	/* in the pool's snapshot list */
	struct ruk_list_head *iter;	/* iteration cursor in the object list */
	struct snap_copy *rel;		/* release cursor in the copy list */
	u32 finished;			/* iteration has reached the end */
	u64 user;			/* the owner's word; the pool never reads it */
	u8 buf[SNAP_SNAPSHOT_BUF];	/* for serialising live objects */
};

struct snap_pool {
	u32 next_gen;			/* starts at 1 */
	int nr_objects, nr_tombstones, nr_copies, nr_snapshots;
	struct ruk_list_head types[SNAP_HASH_BUCKETS];
	struct ruk_list_head objects;	/* objects and tombstones, insertion order */
	struct ruk_list_head tombstones;
	struct ruk_list_head copies;	/* saving order */
	struct ruk_list_head snapshots;	/* newest first */
	u32 restricted;			/* set by an owner: permissions apply */
	u32 allow_add, allow_change;	/* both 1 at creation */
	/* Highest generation among snapshots whose release has not started
	 * (0 when none): a change must save a copy when the object's
	 * generation is at or below it. */
	u32 protect_gen;
	struct snap_objtype *last_type;	/* the type found last, looked at first */
};

/* Iteration callback: one record of `size` bytes. */
typedef void (*snap_iter_fn)(const struct snap_rec_hdr *rec, u32 size, void *arg);

/* NULL when the allocation fails. */
struct snap_pool *snap_pool_create(void);
/* Every type must be unregistered and every object, copy, tombstone and
 * snapshot gone. */
void snap_pool_free(struct snap_pool *pool);
/* Id 0 and an id already registered are stops. */
void snap_pool_register_objtype(struct snap_pool *pool, struct snap_objtype *t);
/* Takes the type out of its pool again (before snap_pool_free). */
void snap_pool_unregister_objtype(struct snap_objtype *t);
/* Bucket of a type id in the pool's hash. */
u32 snap_objtype_bucket(s16 id);

/* Serialises the object into `buf` when it holds the copy's fields and the
 * record, else into a new allocation (which the caller frees with ruk_free);
 * first = the object's generation, last = next generation - 1, hold 0. */
struct snap_copy *snap_serialize(struct snap_pool *pool, struct snap_link *l, void *buf,
				 u32 buf_size);
/* The record of a copy. */
static inline struct snap_rec_hdr *snap_copy_record(struct snap_copy *c)
{
	return (struct snap_rec_hdr *)(c + 1);
}
/* Hands a record of `size` bytes (>= 4) to its type's deserialize; an
 * unknown id is a fatal stop. Returns deserialize's result. */
int snap_pool_deserialize_one(struct snap_pool *pool, const void *rec, u32 size);
/* Calls every registered type's fixup. */
void snap_pool_fixup(struct snap_pool *pool);

/* The object joins the end of the object list at the next generation. */
void snap_pool_add(struct snap_objtype *t, struct snap_link *l);
/* Call before every change of the object: saves its state when a snapshot
 * still needs it. O(1) when nothing is saved. */
void snap_pool_modify(struct snap_objtype *t, struct snap_link *l);
/* Call before freeing the object; the caller frees it afterwards. */
void snap_pool_del(struct snap_objtype *t, struct snap_link *l);

/* Takes a snapshot (iteration initialised); NULL when the allocation fails. */
struct snap_snapshot *snap_pool_snapshot_create(struct snap_pool *pool);
void snap_pool_snapshot_iterate_init(struct snap_snapshot *s);
/* Calls fn with the next record and returns 1, or returns 0 at the end. */
int snap_pool_snapshot_iterate_next(struct snap_snapshot *s, snap_iter_fn fn, void *arg);
int snap_pool_snapshot_iterate_finished(const struct snap_snapshot *s);
/* Iterates from the start to the end. */
void snap_pool_snapshot_walk(struct snap_snapshot *s, snap_iter_fn fn, void *arg);

/* The snapshot stops protecting anything; its iteration ends. */
void snap_pool_snapshot_release_start(struct snap_snapshot *s);
/* Frees up to SNAP_RELEASE_MAX_FREE copies; 1 while work remains. */
int snap_pool_snapshot_release_some(struct snap_snapshot *s);
/* Frees the snapshot, and the tombstones left without copies. */
void snap_pool_snapshot_release_complete(struct snap_snapshot *s);
/* All of the above in one call (start only when not yet started). */
void snap_pool_snapshot_release(struct snap_snapshot *s);

RUK_EXTERN_C_END

#endif
