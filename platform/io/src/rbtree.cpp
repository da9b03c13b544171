// Red-black tree with parent pointers; the colour lives in bit 0 of the
// parent word (1 = black). NULL children are black leaves.
//
// The augmented forms share the code through a template parameter: the plain
// forms pass a no-op, so they pay nothing for it. Aggregates are kept right as
// follows: after a link or a removal every node from the changed spot up to
// the root is propagated (bottom-up); each rotation then changes exactly the
// subtrees of its two nodes, which are propagated lower one first.
#include "ruk/rbtree.h"

namespace {

inline bool is_red(const rb_node *n) { return n && !(n->rb_parent_color & 1); }
inline bool is_black(const rb_node *n) { return !is_red(n); }
inline uintptr_t color_of(const rb_node *n) { return n->rb_parent_color & 1; }
inline void set_black(rb_node *n) { n->rb_parent_color |= RB_BLACK; }
inline void set_red(rb_node *n) { n->rb_parent_color &= ~(uintptr_t)1; }
inline void set_color(rb_node *n, uintptr_t c) { n->rb_parent_color = (n->rb_parent_color & ~(uintptr_t)1) | c; }
inline void set_parent(rb_node *n, rb_node *p)
{
	n->rb_parent_color = (uintptr_t)p | (n->rb_parent_color & 1);
}

inline void replace_child(rb_root *root, rb_node *parent, rb_node *old, rb_node *nw)
{
	if (!parent)
		root->rb_node = nw;
	else if (parent->rb_left == old)
		parent->rb_left = nw;
	else
		parent->rb_right = nw;
}

struct no_aug {
	void operator()(rb_node *) const {}
};

struct aug_fn {
	rb_propagate_fn fn;
	void operator()(rb_node *n) const { fn(n); }
};

template <class Aug> void propagate_up(rb_node *n, Aug aug)
{
	for (; n; n = rb_parent(n))
		aug(n);
}

// x's right child y takes x's place; x becomes y's left child.
template <class Aug> void rotate_left(rb_root *root, rb_node *x, Aug aug)
{
	rb_node *y = x->rb_right;
	rb_node *p = rb_parent(x);
	x->rb_right = y->rb_left;
	if (y->rb_left)
		set_parent(y->rb_left, x);
	y->rb_left = x;
	set_parent(y, p);
	replace_child(root, p, x, y);
	set_parent(x, y);
	aug(x);
	aug(y);
}

// x's left child y takes x's place; x becomes y's right child.
template <class Aug> void rotate_right(rb_root *root, rb_node *x, Aug aug)
{
	rb_node *y = x->rb_left;
	rb_node *p = rb_parent(x);
	x->rb_left = y->rb_right;
	if (y->rb_right)
		set_parent(y->rb_right, x);
	y->rb_right = x;
	set_parent(y, p);
	replace_child(root, p, x, y);
	set_parent(x, y);
	aug(x);
	aug(y);
}

template <class Aug> void insert_fixup(rb_root *root, rb_node *z, Aug aug)
{
	propagate_up(z, aug);
	rb_node *p;
	while ((p = rb_parent(z)) && is_red(p)) {
		rb_node *g = rb_parent(p); // a red node is never the root
		if (p == g->rb_left) {
			rb_node *u = g->rb_right;
			if (is_red(u)) {
				set_black(p);
				set_black(u);
				set_red(g);
				z = g;
				continue;
			}
			if (z == p->rb_right) {
				rotate_left(root, p, aug);
				z = p;
				p = rb_parent(z);
			}
			set_black(p);
			set_red(g);
			rotate_right(root, g, aug);
		} else {
			rb_node *u = g->rb_left;
			if (is_red(u)) {
				set_black(p);
				set_black(u);
				set_red(g);
				z = g;
				continue;
			}
			if (z == p->rb_left) {
				rotate_right(root, p, aug);
				z = p;
				p = rb_parent(z);
			}
			set_black(p);
			set_red(g);
			rotate_left(root, g, aug);
		}
	}
	set_black(root->rb_node);
}

// Restores the black height after a black node was removed above x (x may
// be a NULL leaf, hence the explicit parent).
template <class Aug> void delete_fixup(rb_root *root, rb_node *x, rb_node *parent, Aug aug)
{
	while (x != root->rb_node && is_black(x)) {
		if (x == parent->rb_left) {
			rb_node *w = parent->rb_right;
			if (is_red(w)) {
				set_black(w);
				set_red(parent);
				rotate_left(root, parent, aug);
				w = parent->rb_right;
			}
			if (is_black(w->rb_left) && is_black(w->rb_right)) {
				set_red(w);
				x = parent;
				parent = rb_parent(x);
				continue;
			}
			if (is_black(w->rb_right)) {
				set_black(w->rb_left);
				set_red(w);
				rotate_right(root, w, aug);
				w = parent->rb_right;
			}
			set_color(w, color_of(parent));
			set_black(parent);
			set_black(w->rb_right);
			rotate_left(root, parent, aug);
		} else {
			rb_node *w = parent->rb_left;
			if (is_red(w)) {
				set_black(w);
				set_red(parent);
				rotate_right(root, parent, aug);
				w = parent->rb_left;
			}
			if (is_black(w->rb_left) && is_black(w->rb_right)) {
				set_red(w);
				x = parent;
				parent = rb_parent(x);
				continue;
			}
			if (is_black(w->rb_left)) {
				set_black(w->rb_right);
				set_red(w);
				rotate_left(root, w, aug);
				w = parent->rb_left;
			}
			set_color(w, color_of(parent));
			set_black(parent);
			set_black(w->rb_left);
			rotate_right(root, parent, aug);
		}
		x = root->rb_node;
		break;
	}
	if (x)
		set_black(x);
}

template <class Aug> void erase(rb_root *root, rb_node *z, Aug aug)
{
	rb_node *child, *parent;
	uintptr_t removed_color;
	if (!z->rb_left || !z->rb_right) {
		child = z->rb_left ? z->rb_left : z->rb_right;
		parent = rb_parent(z);
		removed_color = color_of(z);
		replace_child(root, parent, z, child);
		if (child)
			set_parent(child, parent);
	} else {
		// The successor y leaves its spot (it has no left child) and
		// takes z's place and colour.
		rb_node *y = z->rb_right;
		while (y->rb_left)
			y = y->rb_left;
		removed_color = color_of(y);
		child = y->rb_right;
		if (rb_parent(y) == z) {
			parent = y;
		} else {
			parent = rb_parent(y);
			parent->rb_left = child;
			if (child)
				set_parent(child, parent);
			y->rb_right = z->rb_right;
			set_parent(z->rb_right, y);
		}
		y->rb_left = z->rb_left;
		set_parent(z->rb_left, y);
		y->rb_parent_color = z->rb_parent_color;
		replace_child(root, rb_parent(z), z, y);
	}
	propagate_up(parent, aug);
	if (removed_color == RB_BLACK)
		delete_fixup(root, child, parent, aug);
}

} // namespace

void rb_insert_fixup(struct rb_root *root, struct rb_node *node)
{
	insert_fixup(root, node, no_aug{});
}

void rb_delete(struct rb_root *root, struct rb_node *node)
{
	erase(root, node, no_aug{});
}

void rb_insert_fixup_augmented(struct rb_root *root, struct rb_node *node, rb_propagate_fn propagate)
{
	insert_fixup(root, node, aug_fn{propagate});
}

void rb_delete_augmented(struct rb_root *root, struct rb_node *node, rb_propagate_fn propagate)
{
	erase(root, node, aug_fn{propagate});
}

struct rb_node *rb_first(const struct rb_root *root)
{
	rb_node *n = root->rb_node;
	if (n)
		while (n->rb_left)
			n = n->rb_left;
	return n;
}

struct rb_node *rb_last(const struct rb_root *root)
{
	rb_node *n = root->rb_node;
	if (n)
		while (n->rb_right)
			n = n->rb_right;
	return n;
}

struct rb_node *rb_next(const struct rb_node *node)
{
	if (node->rb_right) {
		rb_node *n = node->rb_right;
		while (n->rb_left)
			n = n->rb_left;
		return n;
	}
	rb_node *p;
	while ((p = rb_parent(node)) && node == p->rb_right)
		node = p;
	return p;
}

struct rb_node *rb_prev(const struct rb_node *node)
{
	if (node->rb_left) {
		rb_node *n = node->rb_left;
		while (n->rb_right)
			n = n->rb_right;
		return n;
	}
	rb_node *p;
	while ((p = rb_parent(node)) && node == p->rb_left)
		node = p;
	return p;
}
