// Interval lock on an augmented red-black tree. Needs only the platform
// layer, so programs may compile this file on its own.
#include "region_lock.h"

#include "ruk/log.h"

namespace {

region_lock_req *req_of(rb_node *n) { return rb_entry(n, region_lock_req, node); }

u32 max_of(const rb_node *n) { return n ? req_of(const_cast<rb_node *>(n))->max_end : 0; }


// The leftmost node of the subtree at n that overlaps [start, end).
rb_node *subtree_first(rb_node *n, u32 start, u32 end)
{
	// Nodes are ordered by start, so the leftmost overlap lies in the left subtree whenever some
	// interval there ends after `start`; once a node starts at or past `end`, nothing further
	// right can overlap.
	while (n) {
		if (n->rb_left && max_of(n->rb_left) > start) {
			n = n->rb_left;
			continue;
		}
		region_lock_req *r = req_of(n);
		if (r->start >= end)
			return nullptr;
		if (start < r->end)
			return n;
		if (n->rb_right && max_of(n->rb_right) > start) {
			n = n->rb_right;
			continue;
		}
		return nullptr;
	}
	return nullptr;
}

rb_node *tree_first(region_lock_tree *lock, u32 start, u32 end)
{
	rb_node *root = lock->root.rb_node;
	// A root max_end at or below `start` means no interval in the tree ends inside the range.
	if (!root || max_of(root) <= start)
		return nullptr;
	return subtree_first(root, start, end);
}

} // namespace

// Must run on every node whose children change, or the pruning in the searches skips overlapping
// requests.
void range_propagate(rb_node *node)
{
	region_lock_req *r = req_of(node);
	u32 m = r->end;
	if (max_of(node->rb_left) > m)
		m = max_of(node->rb_left);
	if (max_of(node->rb_right) > m)
		m = max_of(node->rb_right);
	r->max_end = m;
}

rb_node *region_lock_next(rb_node *node, u32 start, u32 end)
{
	for (;;) {
		rb_node *right = node->rb_right;
		if (right && max_of(right) > start) {
			rb_node *found = subtree_first(right, start, end);
			if (found)
				return found;
		}
		// Climb until we arrive from a left child.
		rb_node *prev;
		do {
			prev = node;
			node = rb_parent(node);
			if (!node)
				return nullptr;
		} while (prev == node->rb_right);
		region_lock_req *r = req_of(node);
		if (r->start >= end)
			return nullptr;
		if (start < r->end)
			return node;
	}
}

void region_lock_init(region_lock_tree *lock)
{
	lock->root = RB_ROOT_INIT;
	ruk_co_mutex_init(&lock->mutex);
	lock->counter = 0;
}

void region_lock(region_lock_tree *lock, region_lock_req *req)
{
	RUK_BUG_ON(req->end <= req->start);
	ruk_co_event_init(&req->ev);
	ruk_co_mutex_lock(&lock->mutex);
	// Counts every overlapping request already in the tree, holders and waiters alike; each of
	// them releases one unit of `wait` on unlock.
	u32 n = 0;
	for (rb_node *o = tree_first(lock, req->start, req->end); o;
	     o = region_lock_next(o, req->start, req->end))
		n++;
	req->ticket = lock->counter++;
	req->wait = n;
	req->max_end = req->end;
	rb_node **link = &lock->root.rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		// Equal starts go left; grant order comes from tickets, not tree position.
		link = req->start <= req_of(parent)->start ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&req->node, parent, link);
	rb_insert_fixup_augmented(&lock->root, &req->node, range_propagate);
	ruk_co_mutex_unlock(&lock->mutex);
	if (n != 0)
		ruk_co_event_wait(&req->ev);
}

void region_unlock(region_lock_tree *lock, region_lock_req *req)
{
	ruk_co_mutex_lock(&lock->mutex);
	// Removed first so the scan below does not see the request itself.
	rb_delete_augmented(&lock->root, &req->node, range_propagate);
	for (rb_node *o = tree_first(lock, req->start, req->end); o;
	     o = region_lock_next(o, req->start, req->end)) {
		region_lock_req *w = req_of(o);
		// Only later tickets counted this request. Example: A [0,10) ticket 0 holds, B [5,15)
		// ticket 1 has wait 1; A's unlock drops it to 0 and signals B.
		if (w->ticket > req->ticket && --w->wait == 0)
			ruk_co_event_signal(&w->ev);
	}
	ruk_co_mutex_unlock(&lock->mutex);
}
