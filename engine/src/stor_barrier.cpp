// Epoch barrier.
#include <ruk/log.h>
#include <ruk/mem.h>

#include "stor_barrier.h"
#include "stor_int.h"

namespace {

stor_barrier_node *get_node(stor_barrier *b, int refs, u64 epoch)
{
	stor_barrier_node *n = b->spare;
	if (n)
		b->spare = n->next;
	else
		n = static_cast<stor_barrier_node *>(ruk_malloc_nofail(sizeof(*n)));
	*n = {b, nullptr, refs, epoch};
	return n;
}

void put_node(stor_barrier *b, stor_barrier_node *n)
{
	n->next = b->spare;
	b->spare = n;
}

} // namespace

void stor_barrier_init(stor_barrier *b)
{
	ruk_co_mutex_init(&b->mutex);
	ruk_co_cond_init_mutex(&b->cond, &b->mutex);
	b->spare = nullptr;
	b->current = get_node(b, 1, 0);
	b->completed = 0;
}

void stor_barrier_fini(stor_barrier *b)
{
	RUK_BUG_ON(b->current->refs != 1);
	ruk_free(b->current);
	b->current = nullptr;
	while (stor_barrier_node *n = b->spare) {
		b->spare = n->next;
		ruk_free(n);
	}
}

stor_barrier_node *stor_barrier_lock(stor_barrier *b)
{
	ruk::co_mutex_guard l(&b->mutex);
	b->current->refs++;
	return b->current;
}

// Only the oldest live node can drop to zero; its release drops the
// reference it held on its successor, and so on. The completed epoch moves
// only when a node was released: a newer node whose holders are gone does
// not complete while an older node still has a holder.
void stor_barrier_unlock(stor_barrier_node *node)
{
	stor_barrier *b = node->barrier;
	ruk::co_mutex_guard l(&b->mutex);
	stor_barrier_node *n = node;
	bool released = false;
	while (--n->refs == 0) {
		stor_barrier_node *next = n->next;
		put_node(b, n);
		released = true;
		n = next;
	}
	if (released)
		b->completed = n->epoch;
	ruk_co_cond_broadcast(&b->cond);
}

void stor_barrier_advance_epoch(stor_barrier *b, u64 epoch)
{
	ruk::co_mutex_guard l(&b->mutex);
	stor_barrier_node *cur = b->current;
	if (epoch <= cur->epoch)
		return;
	if (cur->refs == 1) {
		// No holder and no older node: the epoch completes at once.
		cur->epoch = epoch;
		b->completed = epoch;
		return;
	}
	// The new node counts as current and as held by its predecessor; the
	// old node keeps its holders (and its own predecessor's reference).
	cur->next = get_node(b, 2, epoch);
	b->current = cur->next;
	cur->refs--;
}

void stor_barrier_wait(stor_barrier *b, u64 epoch)
{
	ruk::co_mutex_guard l(&b->mutex);
	RUK_BUG_ON(epoch > b->current->epoch);
	bool logged = false;
	while (b->completed < epoch) {
		if (!logged) {
			ruk_log(2, "Barrier: waiting for epoch change from %#llx to %#llx",
				(unsigned long long)b->completed, (unsigned long long)epoch);
			logged = true;
		}
		ruk_co_cond_wait(&b->cond);
	}
}

bool stor_barrier_check(stor_barrier *b, u64 epoch)
{
	ruk::co_mutex_guard l(&b->mutex);
	RUK_BUG_ON(epoch > b->current->epoch);
	return b->completed >= epoch;
}
