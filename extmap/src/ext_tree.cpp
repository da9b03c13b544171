// Extent trees: newest-wins insertion over a red-black tree, the generic
// trim and split, the destructive cleanup walk and the tree iterator.
#include "ext_tree.h"

#include "extmap_check.h"

#define TREE_CHECK(cond) EXTMAP_CHECK("ext_tree", cond)

namespace {

ext_node *node_of(rb_node *rb)
{
	return rb_entry(rb, ext_node, rb);
}

// Links `nn` where a descent by offset ends (right of nodes it is greater
// than, left otherwise).
void link_node(ext_tree *tree, ext_node *nn)
{
	rb_node **link = &tree->root.rb_node, *parent = nullptr;
	const u64 off = nn->ext.offset;
	while (*link) {
		parent = *link;
		link = off > node_of(parent)->ext.offset ? &parent->rb_right : &parent->rb_left;
	}
	rb_link_node(&nn->rb, parent, link);
	rb_insert_fixup(&tree->root, &nn->rb);
}

ext_node *ext_bad_alloc(ext_tree *, const ext_extent *, uintptr_t)
{
	ruk_bug("ext_tree", __LINE__, __func__);
}

void ext_bad_trim(ext_tree *, ext_node *, const ext_range *)
{
	ruk_bug("ext_tree", __LINE__, __func__);
}

ext_node *ext_bad_split(ext_tree *, ext_node *, const ext_range *)
{
	ruk_bug("ext_tree", __LINE__, __func__);
}

void ext_bad_del(ext_tree *, ext_node *)
{
	ruk_bug("ext_tree", __LINE__, __func__);
}

} // namespace

const ext_tree_cb ext_tree_bad_cb = {ext_bad_alloc, ext_bad_trim, ext_bad_split, ext_bad_del};

void ext_tree_init(ext_tree *tree, const ext_tree_cb *cb)
{
	tree->root.rb_node = nullptr;
	tree->cb = cb ? cb : &ext_tree_bad_cb;
}

ext_node *ext_tree_find_range(const ext_tree *tree, const ext_range *r)
{
	// One descent finds the last node starting before r->offset and the
	// first one starting at or after it; extents are disjoint and sorted, so
	// only these two can be the first to overlap r.
	rb_node *n = tree->root.rb_node, *before = nullptr, *after = nullptr;
	while (n) {
		if (node_of(n)->ext.offset < r->offset) {
			before = n;
			n = n->rb_right;
		} else {
			after = n;
			n = n->rb_left;
		}
	}
	if (before && ext_extent_last(&node_of(before)->ext) >= r->offset)
		return node_of(before);
	if (after && node_of(after)->ext.offset <= ext_range_last(r))
		return node_of(after);
	return nullptr;
}

void ext_tree_add(ext_tree *tree, ext_node *node)
{
	const ext_extent *ne = &node->ext;
	const u64 nlast = ext_extent_last(ne);
	const ext_range nr = {ne->offset, ne->length};
	ext_node *o = ext_tree_find_range(tree, &nr);
	while (o && o->ext.offset <= nlast) {
		// Taken before o is trimmed or released.
		ext_node *succ = ext_node_of_rb(rb_next(&o->rb));
		ext_extent *oe = &o->ext;
		const u64 olast = ext_extent_last(oe);
		if (oe->offset < ne->offset && olast > nlast) {
			// o surrounds the new extent: keep its head, link its tail.
			const ext_range cut = {ne->offset, nlast - ne->offset + 1};
			ext_node *tail = tree->cb->split(tree, o, &cut);
			TREE_CHECK(oe->length && ext_end(oe->offset, oe->length) == ne->offset);
			TREE_CHECK(tail && tail->ext.offset == nlast + 1);
			link_node(tree, tail);
			break;
		}
		if (oe->offset < ne->offset) {
			// o overlaps the head: cut it back to end where the new one
			// starts (an open-ended o makes the cut length wrap).
			const ext_range cut = {ne->offset, olast + 1 - ne->offset};
			tree->cb->trim(tree, o, &cut);
			TREE_CHECK(oe->length && ext_end(oe->offset, oe->length) == ne->offset);
		} else if (olast <= nlast) {
			rb_delete(&tree->root, &o->rb);
			tree->cb->del(tree, o);
		} else {
			// o overlaps the tail: it now starts right after the new one.
			const ext_range cut = {oe->offset, nlast + 1 - oe->offset};
			tree->cb->trim(tree, o, &cut);
			TREE_CHECK(oe->offset == nlast + 1);
		}
		o = succ;
	}
	link_node(tree, node);
}

ext_node *ext_tree_add_new_ex(ext_tree *tree, const ext_extent *ext, uintptr_t arg)
{
	ext_node *n = tree->cb->alloc(tree, ext, arg);
	if (!n)
		ruk_err("allocation failed", "ext_tree", __LINE__, __func__);
	ext_tree_add(tree, n);
	return n;
}

void ext_tree_rm(ext_tree *tree, ext_node *node)
{
	rb_delete(&tree->root, &node->rb);
}

void ext_tree_delete(ext_tree *tree, ext_node *node)
{
	rb_delete(&tree->root, &node->rb);
	tree->cb->del(tree, node);
}

ext_node *ext_tree_get_first(const ext_tree *tree)
{
	return ext_node_of_rb(rb_first(&tree->root));
}

ext_node *ext_tree_get_last(const ext_tree *tree)
{
	return ext_node_of_rb(rb_last(&tree->root));
}

ext_node *ext_tree_get_next(const ext_node *node)
{
	return ext_node_of_rb(rb_next(&node->rb));
}

void ext_tree_cleanup(ext_tree *tree)
{
	// The leftmost remaining node never has a left child: release it and
	// put its right subtree in its place, then go on at the leftmost node
	// of what is left. No rebalancing; the order is ascending.
	rb_node *n = rb_first(&tree->root);
	while (n) {
		rb_node *right = n->rb_right, *parent = rb_parent(n);
		tree->cb->del(tree, node_of(n));
		if (right) {
			right->rb_parent_color = (uintptr_t)parent | (right->rb_parent_color & 1);
			if (parent)
				parent->rb_left = right;
			else
				tree->root.rb_node = right;
			while (right->rb_left)
				right = right->rb_left;
			n = right;
		} else {
			if (parent)
				parent->rb_left = nullptr;
			else
				tree->root.rb_node = nullptr;
			n = parent;
		}
	}
}

void ext_tree_trim(ext_tree *, ext_node *node, const ext_range *cut)
{
	ext_extent *e = &node->ext;
	if (cut->offset == e->offset) {
		// Head cut; also refuses the head of an open-ended extent.
		TREE_CHECK(cut->length < e->length);
		e->offset += cut->length;
		e->length -= cut->length;
		return;
	}
	TREE_CHECK(cut->offset > e->offset);
	if (e->length) {
		TREE_CHECK(cut->length <= e->length);
		TREE_CHECK(ext_end(cut->offset, cut->length) == ext_end(e->offset, e->length));
		e->length -= cut->length;
	} else {
		// An open-ended extent cut back becomes finite.
		e->length = cut->offset - e->offset;
	}
}

ext_node *ext_tree_split(ext_tree *tree, ext_node *node, const ext_range *cut)
{
	ext_extent *e = &node->ext;
	// The cut must lie strictly inside a finite extent. Last bytes rather
	// than ends are compared, so an extent that reaches the top of the
	// offset space (its end wraps to 0) can be split as well.
	TREE_CHECK(e->length != 0);
	TREE_CHECK(ext_extent_last(e) > ext_range_last(cut));
	TREE_CHECK(e->offset < cut->offset);
	const u64 head_off = e->offset;
	const u64 cut_end = ext_end(cut->offset, cut->length);
	// The node holds the tail while alloc clones it with the same xdata.
	e->length = ext_end(e->offset, e->length) - cut_end;
	e->offset = cut_end;
	ext_node *tail = tree->cb->alloc(tree, e, 0);
	if (!tail)
		ruk_err("allocation failed", "ext_tree", __LINE__, __func__);
	e->offset = head_off;
	e->length = cut->offset - head_off;
	return tail;
}

void ext_tree_iter_init(ext_tree_iter *iter, ext_tree *tree)
{
	iter->ops = {EXT_SRC_NEW, ext_tree_iter_start, ext_tree_iter_get, ext_tree_iter_next};
	iter->tree = tree;
	iter->cur = nullptr;
}

int ext_tree_iter_start(ext_src_ops *src, ruk_async *)
{
	auto *it = reinterpret_cast<ext_tree_iter *>(src);
	TREE_CHECK(src->state == EXT_SRC_NEW);
	it->cur = ext_tree_get_first(it->tree);
	src->state = it->cur ? EXT_SRC_POSITIONED : EXT_SRC_DONE;
	return 0;
}

const ext_extent *ext_tree_iter_get(ext_src_ops *src, ruk_async *)
{
	auto *it = reinterpret_cast<ext_tree_iter *>(src);
	TREE_CHECK(src->state == EXT_SRC_POSITIONED);
	return &it->cur->ext;
}

void ext_tree_iter_next(ext_src_ops *src)
{
	auto *it = reinterpret_cast<ext_tree_iter *>(src);
	TREE_CHECK(src->state == EXT_SRC_POSITIONED);
	it->cur = ext_tree_get_next(it->cur);
	if (!it->cur)
		src->state = EXT_SRC_DONE;
}
