/* Interval lock: coroutines of one event loop hold half-open ranges
 * [start, end) of 32-bit units exclusively. Overlapping requests are granted
 * in arrival order; disjoint ones proceed in parallel. */
#ifndef FILESTORE_REGION_LOCK_H
#define FILESTORE_REGION_LOCK_H

#include "ruk/co_sync.h"
#include "ruk/rbtree.h"
#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

typedef struct region_lock_tree {
	struct rb_root root;	/* every holding or waiting request, by start */
	ruk_co_mutex mutex;	/* guards the tree and the counter */
	u64 counter;		/* next ticket */
} region_lock_tree;

/* Owned by the caller. Zero it except start and end before every use; it
 * may be reused after region_unlock. */
typedef struct region_lock_req {
	struct rb_node node;
	ruk_co_event ev;	/* signalled when the request may proceed */
	u64 ticket;
	u32 max_end;		/* maximum end in the subtree */
	u32 wait;		/* earlier overlapping requests still in the tree */
	u32 start;
	u32 end;		/* end > start */
} region_lock_req;

void region_lock_init(region_lock_tree *lock);
/* Returns once [req->start, req->end) is held. */
void region_lock(region_lock_tree *lock, region_lock_req *req);
void region_unlock(region_lock_tree *lock, region_lock_req *req);
/* The next node after `node` in tree order that overlaps [start, end), or
 * NULL. */
struct rb_node *region_lock_next(struct rb_node *node, u32 start, u32 end);
/* Augmentation callback: max_end of the node and its children. */
void range_propagate(struct rb_node *node);

RUK_EXTERN_C_END

#endif
