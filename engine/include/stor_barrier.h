/* Epoch barrier.
 *
 * Readers pin the current epoch (a journal's transaction sequence) while
 * they use zone data; the journal waits until every reader that pinned an
 * epoch older than a given one has finished before it hands a zone back.
 *
 * Each epoch is a node in a chain, oldest first. A node's count is one per
 * holder, one for being current, and one held by its predecessor while that
 * is alive; so only the oldest node can drop to zero, and releasing it
 * releases its successor's reference in turn. The completed epoch is the
 * epoch of the oldest live node: every holder of an older epoch has
 * released. Nodes are recycled through a spare list.
 *
 * Coroutines of one event loop; the mutex guards all of it.
 */
#ifndef STOR_BARRIER_H
#define STOR_BARRIER_H

#include <ruk/co_sync.h>
#include <ruk/types.h>

RUK_EXTERN_C_BEGIN

typedef struct stor_barrier stor_barrier;

typedef struct stor_barrier_node {
	stor_barrier *barrier;
	struct stor_barrier_node *next; /* newer node; next spare on the spare list */
	int refs;
	u64 epoch; /* the epoch at which the node became current */
} stor_barrier_node;

struct stor_barrier {
	ruk_co_mutex mutex;
	ruk_co_cond cond; /* bound to mutex */
	stor_barrier_node *current;
	stor_barrier_node *spare;
	u64 completed;
};

/* Epoch 0, completed 0. */
void stor_barrier_init(stor_barrier *b);
/* No holder may be left (fatal stop). */
void stor_barrier_fini(stor_barrier *b);
/* Pins the current epoch; the node goes back to stor_barrier_unlock. */
stor_barrier_node *stor_barrier_lock(stor_barrier *b);
void stor_barrier_unlock(stor_barrier_node *node);
/* Makes `epoch` current; nothing unless it exceeds the current epoch. */
void stor_barrier_advance_epoch(stor_barrier *b, u64 epoch);
/* Returns once the completed epoch is at least `epoch`, which must not be
 * beyond the current epoch (fatal stop). */
void stor_barrier_wait(stor_barrier *b, u64 epoch);
/* Whether the completed epoch is at least `epoch` (same fatal stop). */
bool stor_barrier_check(stor_barrier *b, u64 epoch);

RUK_EXTERN_C_END

#endif
