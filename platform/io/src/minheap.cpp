// Intrusive min-heap: sifting relinks nodes instead of moving entries.
#include "ruk/minheap.h"

#include "ruk/log.h"

namespace {

// The parent's pointer to `n`, or the root slot.
mh_node **slot_of(mh_heap *h, mh_node *n)
{
	mh_node *p = n->parent;
	if (!p)
		return &h->root;
	return p->left == n ? &p->left : &p->right;
}

void set_parent(mh_node *child, mh_node *p)
{
	if (child)
		child->parent = p;
}

// Exchanges the positions of `c` and its parent `p`.
void swap_with_parent(mh_heap *h, mh_node *c)
{
	mh_node *p = c->parent;
	*slot_of(h, p) = c;
	mh_node *cl = c->left, *cr = c->right;
	if (p->left == c) {
		c->left = p;
		c->right = p->right;
		set_parent(c->right, c);
	} else {
		c->right = p;
		c->left = p->left;
		set_parent(c->left, c);
	}
	c->parent = p->parent;
	p->parent = c;
	p->left = cl;
	p->right = cr;
	set_parent(cl, p);
	set_parent(cr, p);
	if (h->last == c)
		h->last = p;
}

void sift_up(mh_heap *h, mh_node *n)
{
	while (n->parent && h->cmp(n, n->parent) < 0)
		swap_with_parent(h, n);
}

void sift_down(mh_heap *h, mh_node *n)
{
	for (;;) {
		mh_node *c = n->left;
		if (!c)
			return;
		if (n->right && h->cmp(n->right, c) < 0)
			c = n->right;
		if (h->cmp(c, n) >= 0)
			return;
		swap_with_parent(h, c);
	}
}

// Puts `to` where `from` is; `from` is left unlinked.
void replace(mh_heap *h, mh_node *from, mh_node *to)
{
	*slot_of(h, from) = to;
	to->parent = from->parent;
	to->left = from->left;
	to->right = from->right;
	set_parent(to->left, to);
	set_parent(to->right, to);
}

} // namespace

void mh_init(mh_heap *h, mh_cmp_fn cmp)
{
	h->root = h->last = nullptr;
	h->count = 0;
	h->cmp = cmp;
}

mh_node *mh_node_at(const mh_heap *h, u64 pos)
{
	if (pos == 0 || pos > h->count)
		return nullptr;
	mh_node *n = h->root;
	for (int bit = 62 - __builtin_clzll(pos); bit >= 0; bit--)
		n = (pos >> bit) & 1 ? n->right : n->left;
	return n;
}

void mh_insert(mh_heap *h, mh_node *n)
{
	const u64 pos = ++h->count;
	n->left = n->right = nullptr;
	if (pos == 1) {
		n->parent = nullptr;
		h->root = n;
	} else {
		// Positions are dense, so the parent at pos / 2 exists.
		mh_node *p = mh_node_at(h, pos / 2);
		n->parent = p;
		(pos & 1 ? p->right : p->left) = n;
	}
	h->last = n;
	sift_up(h, n);
}

void mh_delete(mh_heap *h, mh_node *n)
{
	RUK_ASSERT(h->count > 0);
	mh_node *last = h->last;
	// Unlink the last node, then let it take n's position (unless n is it).
	*slot_of(h, last) = nullptr;
	h->count--;
	if (last != n)
		replace(h, n, last);
	h->last = mh_node_at(h, h->count);
	n->parent = n->left = n->right = nullptr;
	if (last != n)
		mh_reweigh_node(h, last);
}

void mh_reweigh_node(mh_heap *h, mh_node *n)
{
	if (n->parent && h->cmp(n, n->parent) < 0)
		sift_up(h, n);
	else
		sift_down(h, n);
}
