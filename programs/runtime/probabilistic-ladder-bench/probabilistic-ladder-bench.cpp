// probabilistic-ladder-bench: times 1,000,000 inserts and removals in a skip
// list against the same in the runtime's red-black tree, side by side in one
// run. Each structure's items are 128 bytes in one 64-byte-aligned buffer, so
// the timings measure the structure and not the allocator. No runtime
// process; a failed check is a bug stop.
#include <stdio.h>

#include <ruk/clock.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/random.h>
#include <ruk/rbtree.h>

#include <ruk/args.h>
#include "skip_list.h"

namespace {

constexpr u64 kItems = 1000000;
constexpr u64 kMaxKey = 1000000;
constexpr size_t kItemBytes = 128;
constexpr size_t kAlign = 64;

// One tracked block of kItems items plus kAlign bytes of slack. The aligned
// start is (raw + 64) rounded down to 64; tracked blocks are 16-byte aligned,
// so at least 16 bytes precede it, and the raw pointer is kept just before it.
void *alloc_items()
{
	char *raw = static_cast<char *>(ruk_malloc_nofail(kItems * kItemBytes + kAlign));
	char *start = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(raw + kAlign) & ~(kAlign - 1));
	reinterpret_cast<void **>(start)[-1] = raw;
	return start;
}

void free_items(void *start)
{
	ruk_free(static_cast<void **>(start)[-1]);
}

unsigned long long elapsed_ms(u64 since)
{
	const s64 d = s64(get_abs_time_ms() - since);
	return d < 0 ? 0 : d;
}

void skip_list_test(ruk_rand_state *rs)
{
	sl_item *items = static_cast<sl_item *>(alloc_items());
	for (u64 i = 0; i < kItems; i++)
		items[i].key = ruk_rand_range(rs, 0, kMaxKey);
	sl_head head;
	sl_init(&head);

	u64 t0 = get_abs_time_ms();
	for (u64 i = 0; i < kItems; i++)
		sl_insert(&head, &items[i]);
	printf("list inserts : %llu msec\n", elapsed_ms(t0));
	printf("list depth %u\n", head.depth);

	u64 count = 0;
	u64 prev = 0;
	for (const sl_item *it = head.next[0]; it; it = it->next[0], count++) {
		RUK_CHECK(it->key >= prev);
		prev = it->key;
	}
	RUK_CHECK(count == kItems);

	t0 = get_abs_time_ms();
	for (u64 i = 0; i < kItems; i++)
		sl_remove(&head, &items[i]);
	printf("list removes : %llu msec\n", elapsed_ms(t0));
	RUK_CHECK(head.depth == 0);
	free_items(items);
}

struct tree_item {
	struct rb_node rb;
	u64 key;
	u8 pad[kItemBytes - sizeof(struct rb_node) - sizeof(u64)];
};
static_assert(sizeof(tree_item) == kItemBytes, "a tree item is as large as a list item");

void tree_insert(rb_root *root, tree_item *item)
{
	rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		const bool lower = rb_entry(parent, tree_item, rb)->key >= item->key;
		link = lower ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&item->rb, parent, link);
	rb_insert_fixup(root, &item->rb);
}

void tree_test(ruk_rand_state *rs)
{
	tree_item *items = static_cast<tree_item *>(alloc_items());
	for (u64 i = 0; i < kItems; i++)
		items[i].key = ruk_rand_range(rs, 0, kMaxKey);
	rb_root root = RB_ROOT_INIT;

	u64 t0 = get_abs_time_ms();
	for (u64 i = 0; i < kItems; i++)
		tree_insert(&root, &items[i]);
	printf("tree inserts : %llu msec\n", elapsed_ms(t0));

	t0 = get_abs_time_ms();
	for (u64 i = 0; i < kItems; i++)
		rb_delete(&root, &items[i].rb);
	printf("tree removes : %llu msec\n", elapsed_ms(t0));
	RUK_CHECK(rb_empty_root(&root));
	free_items(items);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ruk_rand_state rs;
	ruk_srandomdev(&rs);
	skip_list_test(&rs);
	tree_test(&rs);
	return 0;
}
