// Selection by index callbacks and the stable list sort.
#include "ruk/sort.h"

#include <algorithm>

#include "ruk/log.h"

namespace {

using cmp_fn = int (*)(void *ctx, size_t i, size_t j);
using swap_fn = void (*)(void *ctx, size_t i, size_t j);

constexpr size_t kSmallRange = 8;    // ranges this small are insertion-sorted
constexpr size_t kNintherRange = 128; // from here the pivot is a median of medians of three

// The caller's array seen through its callbacks. swap() skips i == j, which
// the callbacks must never see.
struct indexed {
	void *ctx;
	cmp_fn cmp_cb;
	swap_fn swap_cb;

	int cmp(size_t i, size_t j) const { return cmp_cb(ctx, i, j); }
	void swap(size_t i, size_t j) const
	{
		if (i != j)
			swap_cb(ctx, i, j);
	}
	// Swaps the n elements from i with the n elements from j (disjoint).
	void swap_ranges(size_t i, size_t j, size_t n) const
	{
		for (size_t t = 0; t < n; t++)
			swap(i + t, j + t);
	}
};

// Index of the median of the elements at three distinct indexes.
size_t median3(const indexed &x, size_t a, size_t b, size_t c)
{
	if (x.cmp(a, b) < 0) {
		if (x.cmp(b, c) < 0)
			return b;
		return x.cmp(a, c) < 0 ? c : a;
	}
	if (x.cmp(a, c) < 0)
		return a;
	return x.cmp(b, c) < 0 ? c : b;
}

size_t choose_pivot(const indexed &x, size_t lo, size_t hi)
{
	const size_t m = hi - lo, mid = lo + m / 2, last = hi - 1;
	if (m < kNintherRange)
		return median3(x, lo, mid, last);
	const size_t s = m / 8;
	return median3(x, median3(x, lo, lo + s, lo + 2 * s), median3(x, mid - s, mid, mid + s),
		       median3(x, last - 2 * s, last - s, last));
}

void insertion_sort(const indexed &x, size_t lo, size_t hi)
{
	for (size_t i = lo + 1; i < hi; i++)
		for (size_t j = i; j > lo && x.cmp(j - 1, j) > 0; j--)
			x.swap(j - 1, j);
}

// Max-heap of `m` elements stored from `base`: moves element i down.
void heap_sift(const indexed &x, size_t base, size_t m, size_t i)
{
	for (;;) {
		size_t big = 2 * i + 1;
		if (big >= m)
			return;
		if (big + 1 < m && x.cmp(base + big + 1, base + big) > 0)
			big++;
		if (x.cmp(base + big, base + i) <= 0)
			return;
		x.swap(base + i, base + big);
		i = big;
	}
}

// Guaranteed O(n log n) selection: a max-heap of the k - lo + 1 smallest seen
// so far, whose root ends at k.
void heap_select(const indexed &x, size_t lo, size_t hi, size_t k)
{
	const size_t m = k - lo + 1;
	for (size_t i = m / 2; i-- > 0;)
		heap_sift(x, lo, m, i);
	for (size_t i = k + 1; i < hi; i++) {
		if (x.cmp(i, lo) < 0) {
			x.swap(i, lo);
			heap_sift(x, lo, m, 0);
		}
	}
	x.swap(lo, k);
}

struct split {
	size_t less_end;     // [lo, less_end) compare smaller than the pivot
	size_t greater_from; // [greater_from, hi) compare greater; between: equal
};

// Three-way partition of [lo, hi) around the pivot at lo. Equal elements are
// parked at both ends while scanning, then swapped into the middle.
split partition3(const indexed &x, size_t lo, size_t hi)
{
	size_t a = lo + 1, b = lo + 1, c = hi - 1, d = hi - 1;
	for (;;) {
		int r;
		while (b <= c && (r = x.cmp(b, lo)) <= 0) {
			if (r == 0)
				x.swap(a++, b);
			b++;
		}
		while (b <= c && (r = x.cmp(c, lo)) >= 0) {
			if (r == 0)
				x.swap(c, d--);
			c--;
		}
		if (b > c)
			break;
		x.swap(b++, c--);
	}
	// Now: [lo, a) equal, [a, b) less, [b, d] greater, (d, hi) equal.
	size_t s = std::min(a - lo, b - a);
	x.swap_ranges(lo, b - s, s);
	s = std::min(d + 1 - b, hi - 1 - d);
	x.swap_ranges(b, hi - s, s);
	return {lo + (b - a), hi - (d + 1 - b)};
}

// Merges two NULL-terminated sorted runs; on ties `a` (the earlier) goes first.
ruk_list_head *merge(int (*cmp)(const ruk_list_head *, const ruk_list_head *), ruk_list_head *a,
		     ruk_list_head *b)
{
	ruk_list_head head, *tail = &head;
	while (a && b) {
		if (cmp(b, a) < 0) {
			tail->next = b;
			b = b->next;
		} else {
			tail->next = a;
			a = a->next;
		}
		tail = tail->next;
	}
	tail->next = a ? a : b;
	return head.next;
}

} // namespace

void quick_partition(void *ctx, size_t n, size_t k, cmp_fn cmp, swap_fn swap)
{
	if (n < 2)
		return;
	RUK_ASSERT(k < n);
	const indexed x{ctx, cmp, swap};
	size_t lo = 0, hi = n;
	// Rounds that keep more than 7/8 of the range; past this many the
	// pivots are failing and heap selection finishes the job.
	int bad_rounds_left = std::max(4, 64 - __builtin_clzll(n));
	while (hi - lo > kSmallRange) {
		const size_t m = hi - lo;
		x.swap(lo, choose_pivot(x, lo, hi));
		const split sp = partition3(x, lo, hi);
		if (k < sp.less_end)
			hi = sp.less_end;
		else if (k >= sp.greater_from)
			lo = sp.greater_from;
		else
			return; // k is among the pivot's equals
		if (hi - lo > m - m / 8 && --bad_rounds_left == 0) {
			heap_select(x, lo, hi, k);
			return;
		}
	}
	insertion_sort(x, lo, hi);
}

void cd_list_sort(ruk_list_head *head, int (*cmp)(const ruk_list_head *, const ruk_list_head *))
{
	ruk_list_head *list = head->next;
	if (list == head || list->next == head)
		return;
	head->prev->next = nullptr;
	// runs[i]: a sorted run of 2^i nodes, older than those of lower i.
	ruk_list_head *runs[64] = {};
	int top = 0;
	while (list) {
		ruk_list_head *run = list;
		list = list->next;
		run->next = nullptr;
		int i = 0;
		for (; runs[i]; i++) {
			run = merge(cmp, runs[i], run);
			runs[i] = nullptr;
		}
		runs[i] = run;
		top = std::max(top, i);
	}
	ruk_list_head *sorted = nullptr;
	for (int i = 0; i <= top; i++)
		if (runs[i])
			sorted = sorted ? merge(cmp, runs[i], sorted) : runs[i];
	ruk_list_head *prev = head;
	for (ruk_list_head *p = sorted; p; p = p->next) {
		p->prev = prev;
		prev->next = p;
		prev = p;
	}
	prev->next = head;
	head->prev = prev;
}
