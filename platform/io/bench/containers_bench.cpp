// Containers benchmark: the runtime's hash set and map, min-heap, list sort
// and quickselect side by side with the standard containers and algorithms
// they stand beside. One operation is a whole batch (fill and empty, or one
// sort), so every ratio compares the same work.
#include <algorithm>
#include <array>
#include <cstdio>
#include <list>
#include <queue>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ruk/hash.h"
#include "ruk/list.h"
#include "ruk/minheap.h"
#include "ruk/sort.h"
#include "ruk_bench.h"

namespace {

using ruk::bench::compare;
using ruk::bench::compare_prepared;
using ruk::bench::do_not_optimize;

// Each benchmark passes its own seed (1 to 5), so each one always sees the same fixed key
// sequence.
std::vector<u64> random_keys(size_t n, u64 seed)
{
	std::mt19937_64 rng(seed);
	std::vector<u64> v(n);
	for (u64 &k : v)
		k = rng();
	return v;
}

// One operation builds a set from empty, probes every key, then destroys the set. Returning the
// hit count (n unless keys repeat) makes both sides produce a result.
void bench_hash_set(size_t n)
{
	const std::vector<u64> keys = random_keys(n, 1);
	char name[96];
	snprintf(name, sizeof name, "hash set add+has %zu keys, ruk_hash_set vs std::unordered_set", n);
	compare(
		name, 1,
		[&] {
			ruk_hash_set s;
			ruk_hash_set_init(&s, 0, 0);
			for (u64 k : keys)
				ruk_hash_set_add(&s, k);
			u64 hits = 0;
			for (u64 k : keys)
				hits += ruk_hash_set_has(&s, k);
			ruk_hash_set_fini(&s);
			return hits;
		},
		[&] {
			std::unordered_set<u64> s;
			for (u64 k : keys)
				s.insert(k);
			u64 hits = 0;
			for (u64 k : keys)
				hits += s.count(k);
			return hits;
		});
}

// Values are two words, {k, ~k}. The lookups sum word 1 (~k), and the deletes add whatever each
// delete returns. Both sides do the same set/get/delete passes in the same order.
void bench_hash_map(size_t n)
{
	const std::vector<u64> keys = random_keys(n, 2);
	char name[112];
	snprintf(name, sizeof name,
		 "hash map set+get+del %zu keys, ruk_hash_map (2 words) vs std::unordered_map", n);
	compare(
		name, 1,
		[&] {
			ruk_hash_map m;
			// The 2 matches the two-word value array passed to ruk_hash_map_set.
			ruk_hash_map_init(&m, 2, 0, 0);
			for (u64 k : keys) {
				const u64 v[2] = {k, ~k};
				ruk_hash_map_set(&m, k, v);
			}
			u64 sum = 0;
			for (u64 k : keys)
				sum += ruk_hash_map_get(&m, k)[1];
			for (u64 k : keys)
				sum += ruk_hash_map_del(&m, k);
			ruk_hash_map_fini(&m);
			return sum;
		},
		[&] {
			std::unordered_map<u64, std::array<u64, 2>> m;
			for (u64 k : keys)
				m[k] = {k, ~k};
			u64 sum = 0;
			for (u64 k : keys)
				sum += m.find(k)->second[1];
			for (u64 k : keys)
				sum += m.erase(k);
			return sum;
		});
}

// The heap node is embedded in the entry, and the comparator gets the key back through
// ruk_container_of.
struct heap_entry {
	mh_node node;
	u64 key;
};

int cmp_heap_entries(const mh_node *a, const mh_node *b)
{
	const u64 x = ruk_container_of(a, heap_entry, node)->key;
	const u64 y = ruk_container_of(b, heap_entry, node)->key;
	// This yields -1, 0 or 1. For example, x=3 and y=5 gives -1, and x=y gives 0 because (x > y)
	// is false.
	return x < y ? -1 : x > y;
}

void bench_heap()
{
	constexpr size_t kEntries = 65535;
	const std::vector<u64> keys = random_keys(kEntries, 3);
	std::vector<heap_entry> entries(kEntries);
	for (size_t i = 0; i < kEntries; i++)
		entries[i].key = keys[i] % 200000;
	compare(
		"min-heap insert+pop 65535 entries, mh_heap vs std::priority_queue", 1,
		[&] {
			mh_heap h;
			mh_init(&h, cmp_heap_entries);
			for (heap_entry &e : entries)
				mh_insert(&h, &e.node);
			u64 sum = 0;
			// The heap is drained by deleting the root until it is gone. The sum of all keys does
			// not depend on pop order, so both sides return the same value.
			while (h.root) {
				sum += ruk_container_of(h.root, heap_entry, node)->key;
				mh_delete(&h, h.root);
			}
			return sum;
		},
		[&] {
			using item = std::pair<u64, heap_entry *>;
			// std::greater turns priority_queue into a min-heap. Pairs compare by key first, then
			// by entry address to break ties.
			std::priority_queue<item, std::vector<item>, std::greater<item>> q;
			for (heap_entry &e : entries)
				q.push({e.key, &e});
			u64 sum = 0;
			while (!q.empty()) {
				sum += q.top().first;
				q.pop();
			}
			return sum;
		});
}

struct list_node {
	ruk_list_head link;
	s64 key;
};

int cmp_list_nodes(const ruk_list_head *a, const ruk_list_head *b)
{
	const s64 x = ruk_list_entry(a, list_node, link)->key, y = ruk_list_entry(b, list_node, link)->key;
	return x < y ? -1 : x > y;
}

// Before each sort both lists get the same keys, written along their current
// order, so both start from nodes scattered by the previous sort.
void bench_list_sort(size_t n)
{
	const std::vector<u64> keys = random_keys(n, 4);
	// The nodes are linked once in vector order and never reallocated. After each sort, only the
	// links change.
	std::vector<list_node> nodes(n);
	ruk_list_head head;
	ruk_list_init(&head);
	for (list_node &x : nodes)
		ruk_list_add_tail(&x.link, &head);
	std::list<s64> std_list(n);
	char name[96];
	snprintf(name, sizeof name, "list sort %zu nodes, cd_list_sort vs std::list::sort", n);
	compare_prepared(
		name, 1,
		[&](u64) {
			size_t i = 0;
			ruk_list_head *p;
			// The keys are written along the current list order, which after a sort no longer
			// matches vector order.
			ruk_list_for_each(p, &head)
				ruk_list_entry(p, list_node, link)->key = s64(keys[i++]);
			i = 0;
			for (s64 &k : std_list)
				k = s64(keys[i++]);
			return true;
		},
		[&] { cd_list_sort(&head, cmp_list_nodes); }, [&] { std_list.sort(); });
}

struct array_ctx {
	u64 *v;
};

// The index callbacks let quick_partition compare and swap through ctx without knowing the element
// type.
int cmp_at(void *ctx, size_t i, size_t j)
{
	const u64 *v = static_cast<array_ctx *>(ctx)->v;
	return v[i] < v[j] ? -1 : v[i] > v[j];
}

void swap_at(void *ctx, size_t i, size_t j)
{
	u64 *v = static_cast<array_ctx *>(ctx)->v;
	std::swap(v[i], v[j]);
}

void bench_select(size_t n)
{
	const std::vector<u64> keys = random_keys(n, 5);
	std::vector<u64> a(n), b(n);
	char name[96];
	snprintf(name, sizeof name, "select median of %zu, quick_partition vs std::nth_element", n);
	compare_prepared(
		name, 1,
		[&](u64) {
			// Both arrays are refilled from keys before every operation, because each selection
			// reorders its array in place.
			a = keys;
			b = keys;
			return true;
		},
		[&] {
			array_ctx ctx{a.data()};
			// The element at index n/2 is selected. For n = 1000000, that is index 500000.
			quick_partition(&ctx, n, n / 2, cmp_at, swap_at);
			do_not_optimize(a[n / 2]);
		},
		[&] {
			std::nth_element(b.begin(), b.begin() + n / 2, b.end());
			do_not_optimize(b[n / 2]);
		});
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	// --quick keeps the shapes at an eighth of the size, so the entry stays short.
	const size_t n = ruk::bench::config().quick ? 131072 : 1000000;
	bench_hash_set(n);
	bench_hash_map(n);
	// The heap size is fixed at 65535 entries and does not change with --quick.
	bench_heap();
	bench_list_sort(n);
	bench_select(n);
	return 0;
}
