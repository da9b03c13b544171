// tail-ring-check: a circular singly-linked list reached through its last
// node (whose next is the first), filled with 1024 static nodes, walked and
// emptied from the front. No runtime process; a failed check is a bug stop.
#include <ruk/log.h>
#include <ruk/types.h>

#include <ruk/args.h>

namespace {

constexpr u32 kNodes = 1024;

struct ring_node {
	ring_node *next;
	u32 value;
};

ring_node nodes[kNodes];

// Appends `n` after the tail and makes it the tail.
void ring_append(ring_node **tail, ring_node *n)
{
	if (!*tail) {
		n->next = n;
	} else {
		n->next = (*tail)->next;
		(*tail)->next = n;
	}
	*tail = n;
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	ring_node *tail = nullptr;
	for (u32 i = 0; i < kNodes; i++) {
		nodes[i].value = i;
		ring_append(&tail, &nodes[i]);
	}
	RUK_CHECK(tail->next->value == 0);
	RUK_CHECK(tail->value == kNodes - 1);

	u32 want = 0;
	for (ring_node *n = tail->next;; n = n->next) {
		RUK_CHECK(n->value == want++);
		if (n == tail)
			break;
	}
	RUK_CHECK(want == kNodes);

	u32 pops = 0;
	for (ring_node *first = tail->next; first != tail; first = tail->next) {
		RUK_CHECK(first->value == pops);
		tail->next = first->next;
		pops++;
	}
	RUK_CHECK(pops == tail->value);
	RUK_CHECK(tail->next == tail);
	return 0;
}
