// priority-queue-bench: the same priority-queue workload (65535 entries,
// 10000 rounds of 2000 re-weighs and one pop and re-add) on the min-heap and
// on the red-black tree, each from the same random sequence. Prints the time
// of each; checks nothing.
#include <stdio.h>

#include <vector>

#include <ruk/clock.h>
#include <ruk/minheap.h>
#include <ruk/random.h>
#include <ruk/rbtree.h>

#include <ruk/args.h>

namespace {

// Times one workload on two priority queues that share the interface add, reweigh and pop_min, so
// the template run can drive either. Each entry holds a heap node and a tree node, and the same
// vector of entries serves both runs. run seeds its generator from the one seed, gives every entry
// a fresh key, adds it, then times the rounds.
constexpr u64 kEntries = 65535;
constexpr int kRounds = 10000;
constexpr int kReweighs = 2000;
constexpr u64 kKeyMin = 20000, kKeyMax = 200000;

struct entry {
	struct mh_node node;
	struct rb_node rb;
	u64 key;
};

int cmp_entries(const mh_node *a, const mh_node *b)
{
	const u64 x = ruk_container_of(a, entry, node)->key, y = ruk_container_of(b, entry, node)->key;
	// Yields -1, 0 or 1; a plain x - y could wrap in u64.
	return x < y ? -1 : x > y;
}

struct heap_queue {
	mh_heap h;

	heap_queue() { mh_init(&h, cmp_entries); }
	void add(entry *e) { mh_insert(&h, &e->node); }
	void reweigh(entry *e, u64 key)
	{
		// The key changes before the call so mh_reweigh_node can move the node by its new key.
		e->key = key;
		mh_reweigh_node(&h, &e->node);
	}
	entry *pop_min()
	{
		entry *e = ruk_container_of(h.root, entry, node);
		mh_delete(&h, h.root);
		return e;
	}
};

// Smallest key first; an equal key goes after the existing ones.
struct tree_queue {
	rb_root root = RB_ROOT_INIT;

	void add(entry *e)
	{
		rb_node **link = &root.rb_node, *parent = nullptr;
		while (*link) {
			parent = *link;
			link = e->key < rb_entry(parent, entry, rb)->key ? &parent->rb_left : &parent->rb_right;
		}
		rb_link_node(&e->rb, parent, link);
		rb_insert_fixup(&root, &e->rb);
	}
	void reweigh(entry *e, u64 key)
	{
		// The tree orders by key, so the node must be unlinked before its key changes and then
		// re-added.
		rb_delete(&root, &e->rb);
		e->key = key;
		add(e);
	}
	entry *pop_min()
	{
		rb_node *n = rb_first(&root);
		rb_delete(&root, n);
		return rb_entry(n, entry, rb);
	}
};

template <class Queue>
void run(const char *title, u32 seed, std::vector<entry> &entries)
{
	printf("%s", title);
	fflush(stdout);
	const u64 start = get_real_time_ms();
	ruk_rand_state rs;
	ruk_srandom(&rs, seed);
	Queue q;
	for (entry &e : entries) {
		e.key = ruk_rand_range(&rs, kKeyMin, kKeyMax);
		q.add(&e);
	}
	for (int r = 0; r < kRounds; r++) {
		for (int i = 0; i < kReweighs; i++) {
			entry *e = &entries[ruk_rand_range(&rs, 0, kEntries - 1)];
			const u64 d = ruk_rand_range(&rs, 1, 4);
			q.reweigh(e, ruk_rand_range(&rs, 0, 1) ? e->key + d : e->key - d);
		}
		// The queue always holds kEntries entries here, so a minimum exists; re-adding keeps the
		// count fixed.
		entry *e = q.pop_min();
		e->key = ruk_rand_range(&rs, kKeyMin, kKeyMax);
		q.add(e);
	}
	printf("%llu ms\n", (unsigned long long)(get_real_time_ms() - start));
}

} // namespace

int main(int argc, char **argv)
{
	const u32 seed = heap_seed(argc, argv);
	std::vector<entry> entries(kEntries);
	run<heap_queue>("Testing minheap: ", seed, entries);
	run<tree_queue>("Testing rbtree: ", seed, entries);
	return 0;
}
