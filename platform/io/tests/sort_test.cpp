// Selection against a sorted copy and the list sort against std::stable_sort,
// over the input shapes that break naive pivots and unstable merges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "ruk/sort.h"

namespace {

// --- quick_partition ---

// The array as the callbacks see it, with call counts; a call with equal
// indexes is recorded as a fault.
struct counted {
	std::vector<u64> v;
	u64 compares = 0, swaps = 0, same_index = 0;
};

int cmp_at(void *ctx, size_t i, size_t j)
{
	auto *c = static_cast<counted *>(ctx);
	c->compares++;
	c->same_index += i == j;
	return c->v[i] < c->v[j] ? -1 : c->v[i] > c->v[j];
}

void swap_at(void *ctx, size_t i, size_t j)
{
	auto *c = static_cast<counted *>(ctx);
	c->swaps++;
	c->same_index += i == j;
	std::swap(c->v[i], c->v[j]);
}

enum class shape { sorted, reversed, all_equal, two_values, organ_pipe, random };

std::vector<u64> make_input(shape s, size_t n, std::mt19937_64 &rng)
{
	std::vector<u64> v(n);
	for (size_t i = 0; i < n; i++) {
		switch (s) {
		case shape::sorted: v[i] = i; break;
		case shape::reversed: v[i] = n - i; break;
		case shape::all_equal: v[i] = 7; break;
		case shape::two_values: v[i] = rng() & 1; break;
		case shape::organ_pipe: v[i] = std::min(i, n - 1 - i); break;
		case shape::random: v[i] = rng() % (n + 1); break;
		}
	}
	return v;
}

// The k-th element equals the sorted copy's and the partition rule holds.
void check_partition(const counted &c, const std::vector<u64> &input, size_t k)
{
	std::vector<u64> sorted = input;
	std::sort(sorted.begin(), sorted.end());
	std::vector<u64> got = c.v;
	std::sort(got.begin(), got.end());
	ASSERT_EQ(got, sorted) << "elements lost or duplicated";
	ASSERT_EQ(c.v[k], sorted[k]);
	for (size_t i = 0; i < k; i++)
		ASSERT_LE(c.v[i], c.v[k]) << "index " << i;
	for (size_t i = k + 1; i < c.v.size(); i++)
		ASSERT_GE(c.v[i], c.v[k]) << "index " << i;
	ASSERT_EQ(c.same_index, 0u) << "a callback got equal indexes";
}

TEST(QuickPartition, Table)
{
	struct named_shape {
		const char *name;
		shape s;
	};
	const named_shape shapes[] = {{"sorted", shape::sorted},	 {"reversed", shape::reversed},
				      {"all equal", shape::all_equal},	 {"two values", shape::two_values},
				      {"organ pipe", shape::organ_pipe}, {"random", shape::random}};
	std::mt19937_64 rng(8192);
	for (size_t n : {0, 1, 2, 3, 5, 100, 8192}) {
		for (const named_shape &sh : shapes) {
			const std::vector<u64> input = make_input(sh.s, n, rng);
			for (size_t k : {size_t(0), n / 2, n ? n - 1 : 0}) {
				SCOPED_TRACE(std::string(sh.name) + " n=" + std::to_string(n) +
					     " k=" + std::to_string(k));
				counted c{input};
				quick_partition(&c, n, k, cmp_at, swap_at);
				if (n < 2) {
					EXPECT_EQ(c.compares + c.swaps, 0u) << "callback for n < 2";
					continue;
				}
				ASSERT_NO_FATAL_FAILURE(check_partition(c, input, k));
				// A quadratic path would take about n^2 / 4 compares here.
				if (n == 8192 && (sh.s == shape::all_equal || sh.s == shape::sorted)) {
					EXPECT_LT(c.compares, 30 * n);
				}
			}
		}
	}
}

// An adversary that decides the order only as the comparisons ask for it
// (every undecided element is "gas", larger than all decided ones; comparing
// two gas elements decides the one that looks like the pivot), which drives
// any pivot rule into unbalanced rounds. The fallback must keep the work at
// O(n log n), and the result must be right for the order decided.
struct adversary {
	std::vector<size_t> item;  // item at each index
	std::vector<u64> value;	   // value of each item; gas until decided
	u64 decided = 0, gas;
	size_t candidate = SIZE_MAX;
	u64 compares = 0, same_index = 0;
};

int adversary_cmp(void *ctx, size_t i, size_t j)
{
	auto *a = static_cast<adversary *>(ctx);
	a->compares++;
	a->same_index += i == j;
	const size_t x = a->item[i], y = a->item[j];
	if (a->value[x] == a->gas && a->value[y] == a->gas)
		a->value[x == a->candidate ? x : y] = a->decided++;
	if (a->value[x] == a->gas)
		a->candidate = x;
	else if (a->value[y] == a->gas)
		a->candidate = y;
	return a->value[x] < a->value[y] ? -1 : a->value[x] > a->value[y];
}

void adversary_swap(void *ctx, size_t i, size_t j)
{
	auto *a = static_cast<adversary *>(ctx);
	a->same_index += i == j;
	std::swap(a->item[i], a->item[j]);
}

TEST(QuickPartition, AdversaryStaysNLogN)
{
	for (size_t n : {1000, 20000}) {
		for (size_t k : {size_t(0), n / 3, n / 2, n - 1}) {
			SCOPED_TRACE("n=" + std::to_string(n) + " k=" + std::to_string(k));
			adversary a;
			a.gas = n;
			a.item.resize(n);
			std::iota(a.item.begin(), a.item.end(), 0);
			a.value.assign(n, a.gas);
			quick_partition(&a, n, k, adversary_cmp, adversary_swap);
			EXPECT_EQ(a.same_index, 0u);
			EXPECT_LT(a.compares, 6 * n * std::log2(double(n))) << "pivots drove it quadratic";
			// Undecided elements are all equal (gas); check the decided order.
			const u64 kth = a.value[a.item[k]];
			for (size_t i = 0; i < n; i++) {
				const u64 v = a.value[a.item[i]];
				ASSERT_TRUE(i < k ? v <= kth : i > k ? v >= kth : true) << "index " << i;
			}
		}
	}
}

// --- cd_list_sort ---

struct list_node {
	ruk_list_head link;
	s64 key;
	size_t order; // position before the sort
};

int cmp_nodes(const ruk_list_head *a, const ruk_list_head *b)
{
	const s64 x = ruk_list_entry(a, list_node, link)->key, y = ruk_list_entry(b, list_node, link)->key;
	return x < y ? -1 : x > y;
}

TEST(ListSort, Stable)
{
	struct row {
		const char *name;
		size_t n;
		s64 (*key)(size_t i, std::mt19937_64 &rng);
	};
	const row rows[] = {
		{"empty", 0, [](size_t, std::mt19937_64 &) { return s64(0); }},
		{"one", 1, [](size_t, std::mt19937_64 &) { return s64(5); }},
		{"two equal", 2, [](size_t, std::mt19937_64 &) { return s64(5); }},
		{"all equal", 1000, [](size_t, std::mt19937_64 &) { return s64(-1); }},
		{"sorted", 1000, [](size_t i, std::mt19937_64 &) { return s64(i) - 500; }},
		{"reversed", 1000, [](size_t i, std::mt19937_64 &) { return 500 - s64(i); }},
		{"16 keys", 100000, [](size_t, std::mt19937_64 &rng) { return s64(rng() % 16) - 8; }},
		{"random", 4097, [](size_t, std::mt19937_64 &rng) { return s64(rng()); }},
	};
	std::mt19937_64 rng(1);
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::vector<list_node> nodes(r.n);
		ruk_list_head head;
		ruk_list_init(&head);
		for (size_t i = 0; i < r.n; i++) {
			nodes[i].key = r.key(i, rng);
			nodes[i].order = i;
			ruk_list_add_tail(&nodes[i].link, &head);
		}
		std::vector<list_node *> want(r.n);
		for (size_t i = 0; i < r.n; i++)
			want[i] = &nodes[i];
		std::stable_sort(want.begin(), want.end(),
				 [](const list_node *a, const list_node *b) { return a->key < b->key; });
		cd_list_sort(&head, cmp_nodes);
		// Forward and backward, every link must give the stable order.
		const ruk_list_head *p = &head;
		for (size_t i = 0; i < r.n; i++) {
			ASSERT_EQ(p->next->prev, p) << "prev link at " << i;
			p = p->next;
			ASSERT_EQ(ruk_list_entry(p, list_node, link), want[i]) << "position " << i;
		}
		ASSERT_EQ(p->next, &head);
		ASSERT_EQ(head.prev, p);
		p = &head;
		for (size_t i = r.n; i-- > 0;) {
			p = p->prev;
			ASSERT_EQ(ruk_list_entry(p, list_node, link), want[i]) << "backward position " << i;
		}
		ASSERT_EQ(p->prev, &head);
	}
}

} // namespace
