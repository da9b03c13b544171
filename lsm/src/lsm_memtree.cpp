// Memory-tree nodes: the key comparison shared with the callers, and the
// individually allocated nodes of the memory-tree-only mode.
#include "lsm/lsm_db.h"
#include "lsm_db_int.h"
#include "ruk/mem.h"

// Puts node in old's place without rebalancing: node takes old's children, parent word and colour,
// the children's parent words keep their low two colour bits, and the parent's link (or the root)
// is repointed. Old is left unlinked.
void lsm_rb_replace(rb_root *root, rb_node *old, rb_node *node)
{
	*node = *old;
	if (old->rb_left)
		old->rb_left->rb_parent_color = (old->rb_left->rb_parent_color & 3) | uintptr_t(node);
	if (old->rb_right)
		old->rb_right->rb_parent_color = (old->rb_right->rb_parent_color & 3) | uintptr_t(node);
	if (rb_node *p = rb_parent(old))
		(p->rb_left == old ? p->rb_left : p->rb_right) = node;
	else
		root->rb_node = node;
}

int lsm_memtree_item_cmp(const lsm_item *item, const rb_node *node)
{
	const auto *n = rb_entry(node, lsm_memtree_node, rb);
	return lsm_key_cmp(item->key, lsm_key{n->key_lo, n->key_hi});
}

int64_t lsm_memtree_put_item(rb_root *tree, const lsm_item *item)
{
	// Each node is charged its value length plus 64 bytes, and the return value is the net change
	// in that charge.
	const int64_t cost = int64_t(item->len) + 64;
	auto *node = static_cast<lsm_memtree_node *>(ruk_malloc_nofail(sizeof(lsm_memtree_node) + item->len));
	node->key_lo = item->key.lo;
	node->key_hi = item->key.hi;
	node->len = item->len;
	if (item->len)
		memcpy(node->val, item->val, item->len);

	rb_node **link = &tree->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		int c = lsm_memtree_item_cmp(item, parent);
		// For a duplicate key the new node takes the old one's place, so the tree never holds two
		// nodes with the same key. Example: a 100-byte value replaced by a 30-byte one returns
		// (30+64) - (100+64) = -70.
		if (c == 0) {
			auto *old = rb_entry(parent, lsm_memtree_node, rb);
			lsm_rb_replace(tree, &old->rb, &node->rb);
			int64_t freed = int64_t(old->len) + 64;
			ruk_free(old);
			return cost - freed;
		}
		link = c < 0 ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&node->rb, parent, link);
	rb_insert_fixup(tree, &node->rb);
	return cost;
}

namespace {

// Recurses only into left subtrees and loops down the right. The right child is read before the
// node is freed.
void free_subtree(rb_node *n)
{
	while (n) {
		free_subtree(n->rb_left);
		rb_node *r = n->rb_right;
		ruk_free(rb_entry(n, lsm_memtree_node, rb));
		n = r;
	}
}

} // namespace

void lsm_memtree_free(rb_root *tree)
{
	free_subtree(tree->rb_node);
	// Leaves an empty tree that can be filled again.
	tree->rb_node = nullptr;
}
