// stable-chain-sort-check: the stable sort of a circular doubly-linked list
// of 1,000,000 nodes with random keys. Forwards the keys never decrease and
// equal keys keep the order of their nodes (increasing addresses, the order
// they were appended in); backwards is the mirror image. Prints the time of
// the sort. No runtime process; a failed check is a bug stop.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <ruk/clock.h>
#include <ruk/list.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/sort.h>

#include <ruk/args.h>

namespace {

constexpr int kNodes = 1000000;

struct node {
	struct ruk_list_head link;
	s64 key;
};

const node *node_of(const ruk_list_head *p)
{
	return ruk_list_entry(p, node, link);
}

int cmp_fn(const ruk_list_head *a, const ruk_list_head *b)
{
	const s64 x = node_of(a)->key, y = node_of(b)->key;
	return x < y ? -1 : x > y;
}

// Walks the list from `head` by `next` (forward) or `prev`; every step must
// keep the order `in_order` gives for consecutive nodes. Returns the count.
template <class InOrder>
int walk(const ruk_list_head *head, bool forward, InOrder in_order)
{
	int n = 0;
	const node *before = nullptr;
	for (const ruk_list_head *p = forward ? head->next : head->prev; p != head;
	     p = forward ? p->next : p->prev, n++) {
		const node *x = node_of(p);
		if (before)
			RUK_CHECK(in_order(before, x));
		before = x;
	}
	return n;
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	node *nodes = static_cast<node *>(ruk_malloc_nofail(kNodes * sizeof(node)));
	ruk_list_head head;
	ruk_list_init(&head);
	srandom(time(nullptr));
	for (int i = 0; i < kNodes; i++) {
		nodes[i].key = random();
		ruk_list_add_tail(&nodes[i].link, &head);
	}

	const u64 start = get_abs_time_us();
	cd_list_sort(&head, cmp_fn);
	const u64 elapsed_us = get_abs_time_us() - start;

	const int forward = walk(&head, true, [](const node *a, const node *b) {
		return a->key < b->key || (a->key == b->key && a < b);
	});
	RUK_CHECK(forward == kNodes);
	const int backward = walk(&head, false, [](const node *a, const node *b) {
		return a->key > b->key || (a->key == b->key && a > b);
	});
	RUK_CHECK(backward == kNodes);
	printf("Sorted %d list items in %d ms\n", kNodes, int(elapsed_us / 1000));
	ruk_free(nodes);
	return 0;
}
