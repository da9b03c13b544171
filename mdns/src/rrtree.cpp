// Key and record trees: ordered nodes with wildcard walks.
//
// Key nodes and record nodes share their first members (link, tree, key) at
// the same offsets, so the descent, the walks and the in-tree mark work on
// the link alone and reach the key through that fixed offset.
#include <cstddef>
#include <cstring>

#include "mdns_int.h"

// Fails the build if either node type moves its link away from the start, since the walks and the
// in-tree mark take an rb_node pointer as the node itself.
static_assert(offsetof(key_node, node) == 0 && offsetof(rr_node, node) == 0);
static_assert(offsetof(rr_node, tree) == offsetof(key_node, tree));
// Without this, key_at on a record node would read bytes that are not its key, and every walk over
// a record tree would compare garbage.
static_assert(offsetof(rr_node, rr) + offsetof(mdns_rr, key) == offsetof(key_node, key));

namespace {

// Distance from the link to the key, valid for both node types by the asserts above.
constexpr size_t kKeyOff = offsetof(key_node, key);

const mdns_key *key_at(const rb_node *n)
{
	return reinterpret_cast<const mdns_key *>(reinterpret_cast<const char *>(n) + kKeyOff);
}

key_node *as_key(rb_node *n)
{
	return rb_entry(n, key_node, node);
}

rr_node *as_rr(rb_node *n)
{
	return rb_entry(n, rr_node, node);
}

// Gives -1, 0 or 1 without subtracting, so no value can overflow; for a=5, b=9 it gives 0 - 1 =
// -1.
template <class T>
int cmp3(T a, T b)
{
	return (a > b) - (a < b);
}

// Orders by name, then class, then type; flags take no part, so keys that differ only in flags
// compare equal.
int key_cmp(const mdns_key *a, const mdns_key *b)
{
	if (int c = mdns_name_cmp(a->name, b->name))
		return c;
	if (a->cls != b->cls)
		return cmp3(a->cls, b->cls);
	return cmp3(a->type, b->type);
}

// Shorter data sorts first when it is a prefix of the longer: {1,2} against {1,2,3} gives memcmp 0
// over two bytes, then length 2 < 3, so -1. A zero length skips memcmp, so null data is never
// read.
int raw_cmp(const mdns_raw &a, const mdns_raw &b)
{
	size_t n = a.len < b.len ? a.len : b.len;
	if (int c = n ? memcmp(a.data, b.data, n) : 0)
		return c;
	return cmp3(a.len, b.len);
}

// Data of two records of one type.
int rdata_cmp(u16 type, const mdns_rdata &a, const mdns_rdata &b)
{
	// Callers pass data of two records whose keys compared equal, so both are read as the same
	// kind.
	switch (mdns_kind_of(type)) {
	case mdns_rdata_kind::addr4:
		return memcmp(a.a, b.a, sizeof(a.a));
	case mdns_rdata_kind::addr6:
		return memcmp(a.aaaa, b.aaaa, sizeof(a.aaaa));
	case mdns_rdata_kind::name:
		return mdns_name_cmp(a.name, b.name);
	case mdns_rdata_kind::srv:
		// By value, which is the order of the six bytes on the wire.
		if (a.srv.priority != b.srv.priority)
			return cmp3(a.srv.priority, b.srv.priority);
		if (a.srv.weight != b.srv.weight)
			return cmp3(a.srv.weight, b.srv.weight);
		if (a.srv.port != b.srv.port)
			return cmp3(a.srv.port, b.srv.port);
		return mdns_name_cmp(a.srv.target, b.srv.target);
	case mdns_rdata_kind::raw:
		return raw_cmp(a.raw, b.raw);
	}
	return 0;
}

// The leftmost node the pattern matches: the matches are one run in order.
rb_node *walk_first(const key_tree *tree, const mdns_key *pattern)
{
	// A pattern of class ANY stops comparing after the name, so it would also ignore the type;
	// matches of one type across all classes are not one run in key order, which is why this case
	// is refused.
	RUK_ASSERT(!(pattern->cls == MDNS_C_ANY && pattern->type != MDNS_T_ANY));
	rb_node *n = tree->root.rb_node, *found = nullptr;
	while (n) {
		int c = rr_key_cmp_pattern(pattern, key_at(n));
		// On a match the descent still goes left, so it ends on the leftmost match; a non-match
		// below the pattern sends it right.
		if (c <= 0) {
			if (c == 0)
				found = n;
			n = n->rb_left;
		} else {
			n = n->rb_right;
		}
	}
	return found;
}

rb_node *walk_next(const rb_node *n, const mdns_key *pattern)
{
	rb_node *next = rb_next(n);
	// Because the matches form one run, the first successor that does not match ends the walk.
	return next && rr_key_cmp_pattern(pattern, key_at(next)) == 0 ? next : nullptr;
}

// A removed node points at itself, which no linked node does.
void mark_removed(rb_node *n)
{
	// A linked node's parent is another node or null for the root, never itself, so the
	// self-pointer cannot be confused with a link.
	n->rb_parent_color = reinterpret_cast<uintptr_t>(n);
}

bool linked(const rb_node *n)
{
	return rb_parent(n) != n;
}

// Inserts after every node that compares equal.
template <class Cmp>
void insert(key_tree *tree, rb_node *node, Cmp &&cmp)
{
	rb_node **link = &tree->root.rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		// Ties go right, so nodes with equal keys stay in the order they were added.
		link = cmp(parent) < 0 ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(node, parent, link);
	rb_insert_fixup(&tree->root, node);
}

void unlink(key_tree *tree, rb_node *n)
{
	rb_delete(&tree->root, n);
	// Marked after rb_delete, so a node still held by a reference reports that it has left its
	// tree.
	mark_removed(n);
	tree->count--;
}

void tree_init(key_tree *tree, nameset *names, size_t node_size, key_tree_cb init,
	       key_tree_cb deinit, key_tree_cb release)
{
	*tree = key_tree{};
	tree->names = names;
	tree->node_size = node_size;
	tree->init = init;
	tree->deinit = deinit;
	tree->release = release;
}

// A tree with a release callback hands the node to it instead of freeing it, so the node can
// outlive its place in the tree.
void free_node(key_tree *tree, void *node)
{
	if (tree->release)
		tree->release(node);
	else
		ruk_free(node);
}

// Takes or drops the references and copies that a record node owns.
void rdata_put(nameset *names, u16 type, mdns_rdata *d)
{
	// Undoes rdata_copy: names drop the tree's reference, raw bytes are freed because the node
	// owns its own copy, addresses hold nothing.
	switch (mdns_kind_of(type)) {
	case mdns_rdata_kind::name:
		nameset_put(names, d->name);
		d->name = nullptr;
		break;
	case mdns_rdata_kind::srv:
		nameset_put(names, d->srv.target);
		d->srv.target = nullptr;
		break;
	case mdns_rdata_kind::raw:
		ruk_free(d->raw.data);
		d->raw.data = nullptr;
		break;
	default:
		break;
	}
}

// Copies `src` into `dst`, taking references and copying raw bytes; false
// on allocation failure, with nothing taken.
bool rdata_copy(u16 type, mdns_rdata *dst, const mdns_rdata &src)
{
	*dst = src;
	// The plain copy above brings over the fixed fields; each case then takes what the node must
	// own.
	switch (mdns_kind_of(type)) {
	case mdns_rdata_kind::name:
		nameset_hold(dst->name);
		break;
	case mdns_rdata_kind::srv:
		nameset_hold(dst->srv.target);
		break;
	case mdns_rdata_kind::raw:
		if (!src.raw.len) {
			dst->raw.data = nullptr;
			break;
		}
		dst->raw.data = static_cast<u8 *>(MDNS_MALLOC(src.raw.len));
		if (!dst->raw.data)
			return false;
		memcpy(dst->raw.data, src.raw.data, src.raw.len);
		break;
	default:
		break;
	}
	return true;
}

} // namespace

int mdns_rr_cmp(const mdns_rr *a, const mdns_rr *b)
{
	if (int c = key_cmp(&a->key, &b->key))
		return c;
	return rdata_cmp(a->key.type, a->data, b->data);
}

// Name first; a class of ANY then matches every key, and a type of ANY every type in the class.
// Pattern {foo, IN, ANY} against {foo, IN, A} gives 0, against {foo, ANY-less CH, A} gives the
// class order.
int rr_key_cmp_pattern(const mdns_key *pattern, const mdns_key *key)
{
	if (int c = mdns_name_cmp(pattern->name, key->name))
		return c;
	if (pattern->cls == MDNS_C_ANY)
		return 0;
	if (pattern->cls != key->cls)
		return cmp3(pattern->cls, key->cls);
	if (pattern->type == MDNS_T_ANY)
		return 0;
	return cmp3(pattern->type, key->type);
}

/* ---- Key trees ---- */

void key_tree_init(key_tree *tree, nameset *names, size_t node_size, key_tree_cb init,
		   key_tree_cb deinit, key_tree_cb release)
{
	RUK_ASSERT(node_size >= sizeof(key_node));
	tree_init(tree, names, node_size, init, deinit, release);
}

key_node *key_tree_add(key_tree *tree, const mdns_key *key)
{
	// Zeroed at node_size, so the fields of a larger node are zero before init sees them.
	auto *node = static_cast<key_node *>(MDNS_ZMALLOC(tree->node_size));
	if (!node) {
		MDNS_LOG_NOMEM();
		return nullptr;
	}
	node->tree = tree;
	node->key = *key;
	// The tree takes its own reference, so a caller may drop its reference right after the add.
	nameset_hold(node->key.name);
	insert(tree, &node->node, [&](rb_node *n) { return key_cmp(key, key_at(n)); });
	tree->count++;
	// Init runs after the node is linked and its tree set, so it can reach the tree's owner
	// through the node.
	if (tree->init)
		tree->init(node);
	return node;
}

bool key_node_in_tree(const key_node *node)
{
	return linked(&node->node);
}

void key_tree_delete_node(key_node *node)
{
	key_tree *tree = node->tree;
	RUK_ASSERT(linked(&node->node));
	// Deinit runs while the node is still linked, before its name is dropped.
	if (tree->deinit)
		tree->deinit(node);
	unlink(tree, &node->node);
	nameset_put(tree->names, node->key.name);
	node->key.name = nullptr;
	free_node(tree, node);
}

void key_tree_flush(key_tree *tree)
{
	// Always takes the current leftmost node, since each delete rebalances the tree; ends when the
	// tree is empty.
	while (rb_node *n = rb_first(&tree->root))
		key_tree_delete_node(as_key(n));
}

key_node *key_tree_walk_start(key_tree *tree, const mdns_key *pattern)
{
	rb_node *n = walk_first(tree, pattern);
	return n ? as_key(n) : nullptr;
}

key_node *key_tree_walk_next(key_node *node, const mdns_key *pattern)
{
	rb_node *n = walk_next(&node->node, pattern);
	return n ? as_key(n) : nullptr;
}

int key_tree_walk(key_tree *tree, const mdns_key *pattern, key_walk_fn fn, void *arg)
{
	for (key_node *n = key_tree_walk_start(tree, pattern), *next; n; n = next) {
		next = key_tree_walk_next(n, pattern); // fn may delete n
		// A non-zero result from fn stops the walk and is returned as it is.
		if (int r = fn(n, pattern, arg))
			return r;
	}
	return 0;
}

/* ---- Record trees ---- */

void rr_tree_init(key_tree *tree, nameset *names, size_t node_size, key_tree_cb init,
		  key_tree_cb deinit, key_tree_cb release)
{
	RUK_ASSERT(node_size >= sizeof(rr_node));
	tree_init(tree, names, node_size, init, deinit, release);
}

rr_node *rr_tree_get(key_tree *tree, const mdns_rr *rr)
{
	rb_node *n = tree->root.rb_node;
	while (n) {
		// Finds only a node equal in key and data.
		int c = mdns_rr_cmp(rr, &as_rr(n)->rr);
		if (c == 0)
			return as_rr(n);
		n = c < 0 ? n->rb_left : n->rb_right;
	}
	return nullptr;
}

rr_node *rr_tree_add(key_tree *tree, const mdns_rr *rr)
{
	RUK_ASSERT(tree->node_size >= sizeof(rr_node));
	RUK_ASSERT(rr->key.cls != MDNS_C_ANY && rr->key.type != MDNS_T_ANY);
	rb_node **link = &tree->root.rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		int c = mdns_rr_cmp(rr, &as_rr(parent)->rr);
		// An equal record is not added twice: the existing node takes the new TTL and is returned,
		// keeping its own flags.
		if (c == 0) {
			as_rr(parent)->rr.ttl = rr->ttl;
			return as_rr(parent);
		}
		link = c < 0 ? &parent->rb_left : &parent->rb_right;
	}
	auto *node = static_cast<rr_node *>(MDNS_ZMALLOC(tree->node_size));
	// Freeing here leaks nothing, since rdata_copy takes nothing when it fails.
	if (!node || !rdata_copy(rr->key.type, &node->rr.data, rr->data)) {
		ruk_free(node);
		MDNS_LOG_NOMEM();
		return nullptr;
	}
	node->tree = tree;
	node->rr.key = rr->key;
	node->rr.ttl = rr->ttl;
	nameset_hold(node->rr.key.name);
	rb_link_node(&node->node, parent, link);
	rb_insert_fixup(&tree->root, &node->node);
	tree->count++;
	if (tree->init)
		tree->init(node);
	return node;
}

rr_node *rr_tree_walk_start(key_tree *tree, const mdns_key *pattern)
{
	rb_node *n = walk_first(tree, pattern);
	return n ? as_rr(n) : nullptr;
}

rr_node *rr_tree_walk_next(rr_node *node, const mdns_key *pattern)
{
	rb_node *n = walk_next(&node->node, pattern);
	return n ? as_rr(n) : nullptr;
}

int rr_tree_walk(key_tree *tree, const mdns_key *pattern, rr_walk_fn fn, void *arg)
{
	for (rr_node *n = rr_tree_walk_start(tree, pattern), *next; n; n = next) {
		next = rr_tree_walk_next(n, pattern); // fn may delete n
		if (int r = fn(n, pattern, arg))
			return r;
	}
	return 0;
}

void rr_tree_node_reinsert(rr_node *node)
{
	key_tree *tree = node->tree;
	RUK_ASSERT(linked(&node->node));
	rb_delete(&tree->root, &node->node);
	// The node is placed again by full record order, after any node it now equals; the count and
	// in-tree mark do not change.
	insert(tree, &node->node, [&](rb_node *n) { return mdns_rr_cmp(&node->rr, &as_rr(n)->rr); });
}

bool rr_node_in_tree(const rr_node *node)
{
	return linked(&node->node);
}

void rr_tree_delete_node(rr_node *node)
{
	key_tree *tree = node->tree;
	RUK_ASSERT(linked(&node->node));
	if (tree->deinit)
		tree->deinit(node);
	unlink(tree, &node->node);
	// The node's data references and raw copy go before its key name, and both are cleared before
	// release.
	rdata_put(tree->names, node->rr.key.type, &node->rr.data);
	nameset_put(tree->names, node->rr.key.name);
	node->rr.key.name = nullptr;
	free_node(tree, node);
}

void rr_tree_flush(key_tree *tree)
{
	while (rb_node *n = rb_first(&tree->root))
		rr_tree_delete_node(as_rr(n));
}
