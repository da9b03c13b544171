/* Red-black tree. The caller descends by hand, links the new node with
 * rb_link_node() and then calls rb_insert_fixup(). A node is three words. */
#ifndef RUK_RBTREE_H
#define RUK_RBTREE_H

#include "types.h"

RUK_EXTERN_C_BEGIN

struct rb_node {
	struct rb_node *rb_left;
	struct rb_node *rb_right;
	uintptr_t rb_parent_color; /* parent pointer, colour in bit 0 (1 = black) */
} __attribute__((aligned(sizeof(long))));

struct rb_root {
	struct rb_node *rb_node;
};

#define RB_ROOT_INIT { NULL }
#define RB_RED 0
#define RB_BLACK 1

#define rb_entry(ptr, type, member) ruk_container_of(ptr, type, member)

static inline struct rb_node *rb_parent(const struct rb_node *n)
{
	return (struct rb_node *)(n->rb_parent_color & ~(uintptr_t)3);
}

static inline bool rb_empty_root(const struct rb_root *root)
{
	return root->rb_node == NULL;
}

/* Links `node` as a red leaf below `parent` at `*link` (a child slot of
 * parent, or the root slot). */
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent,
				struct rb_node **link)
{
	node->rb_parent_color = (uintptr_t)parent;
	node->rb_left = node->rb_right = NULL;
	*link = node;
}

void rb_insert_fixup(struct rb_root *root, struct rb_node *node);
void rb_delete(struct rb_root *root, struct rb_node *node);

/* Augmented forms: `propagate` is called on every node whose subtree
 * changed, bottom-up to the root, after the link, after every rotation and
 * after a delete. It is never called with NULL. */
typedef void (*rb_propagate_fn)(struct rb_node *node);
void rb_insert_fixup_augmented(struct rb_root *root, struct rb_node *node,
			       rb_propagate_fn propagate);
void rb_delete_augmented(struct rb_root *root, struct rb_node *node, rb_propagate_fn propagate);

struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);

RUK_EXTERN_C_END

#endif
