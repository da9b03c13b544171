/* The snapshot-pool hammer behind object-snapshot-check.
 *
 * Random objects (a u32 value and a sequence number) are added, changed and
 * deleted one step at a time while snapshots are taken into 16 slots, walked
 * and released, and one background snapshot is read and released a little
 * per step. Every snapshot must yield the sum of values it was taken with,
 * in strictly increasing sequence numbers. The random choices come from
 * random(), so srandom() fixes a run. A failed check is a fatal stop.
 *
 * Single thread: all calls on one event loop (or in main).
 */
#ifndef CONSENSUS_SNAP_CHECK_H
#define CONSENSUS_SNAP_CHECK_H

#include "ruk/list.h"
#include "ruk/types.h"
#include "snap.h"

RUK_EXTERN_C_BEGIN

enum {
	SNAP_CHECK_TYPE_ID = 1,
	SNAP_CHECK_STATE = 12,		/* u32 value, u64 sequence number */
	SNAP_CHECK_MAX_OBJECTS = 16384,
	SNAP_CHECK_SLOTS = 16,
};

/* Sum and order check of one iteration. */
struct snap_check_iter {
	u64 last_seq;
	u32 sum;
};

struct snap_check {
	struct snap_pool *pool;
	struct snap_objtype type;
	struct ruk_list_head objects;	/* creation order */
	u32 nr_objects;
	u32 sum;			/* of the values, wrapping */
	u64 next_seq;			/* from 1 */
	struct snap_snapshot *slots[SNAP_CHECK_SLOTS];
	struct snap_snapshot *bg;	/* read and released a little per step */
	struct snap_check_iter bg_iter;
};

/* Creates the pool and registers the object type. */
void snap_check_init(struct snap_check *c);
/* One random step: an object change, background work, now and then a
 * snapshot into a slot. */
void snap_check_step(struct snap_check *c);
/* Releases every snapshot and deletes every object, checks that the pool
 * is empty, and frees it. */
void snap_check_finish(struct snap_check *c);

RUK_EXTERN_C_END

#endif
