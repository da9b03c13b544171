// usable-space-check: the usable-space calls against fixed vectors and the
// closed form for capacities 1..n. No arguments, no output; a mismatch stops.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <ruk/args.h>
#include "effective_space.h"
#include "ruk/log.h"
#include "ruk/mem.h"

namespace {

// Largest r checked; each expected table has this many entries, zero beyond those a vector lists.
constexpr u32 kMaxR = CL_EFFECTIVE_SPACE_MAX_R;

// The calls under test find capacity only through the offset they are given, behind a list link
// and scratch bytes.
struct domain_rec {
	struct ruk_list_head link;
	u8 scratch[32];
	u64 capacity;
};
static_assert(sizeof(domain_rec) == 56 && offsetof(domain_rec, capacity) == 48);

struct test_vector {
	u32 count;
	std::initializer_list<u64> caps;
	std::initializer_list<u64> expected;
};

void add_record(ruk_list_head *list, u64 capacity)
{
	// Zeroed allocation leaves the scratch bytes 0; records keep the order in which they are
	// added.
	auto *r = static_cast<domain_rec *>(ruk_zmalloc_nofail(sizeof(domain_rec)));
	r->capacity = capacity;
	ruk_list_add_tail(&r->link, list);
}

void free_records(ruk_list_head *list)
{
	while (!ruk_list_empty(list)) {
		ruk_list_head *l = list->next;
		ruk_list_del(l);
		ruk_free(ruk_container_of(l, domain_rec, link));
	}
}

// Every r from 1 to kMaxR is checked twice, by a single call with r as both arguments and by one
// table call; any mismatch stops the program through ruk_fatal.
void check_once(const char *name, u32 records, ruk_list_head *list, const u64 expected[kMaxR])
{
	for (u32 r = 1; r <= kMaxR; r++) {
		const u64 got = cl_get_effective_space(list, offsetof(domain_rec, capacity), r, r);
		if (got != expected[r - 1])
			ruk_fatal("check_once: %s, %u records: single call r=%u gives %llu, expected %llu",
				  name, records, r, (unsigned long long)got,
				  (unsigned long long)expected[r - 1]);
	}
	u64 table[kMaxR];
	cl_get_effective_space_table(list, offsetof(domain_rec, capacity), table);
	for (u32 r = 1; r <= kMaxR; r++)
		if (table[r - 1] != expected[r - 1])
			ruk_fatal("check_once: %s, %u records: table r=%u gives %llu, expected %llu",
				  name, records, r, (unsigned long long)table[r - 1],
				  (unsigned long long)expected[r - 1]);
}

// The vector as given, then padded with zero capacities up to 64 records:
// zeros change no result.
void test_one_vector(u32 index, const test_vector &v)
{
	char name[32];
	snprintf(name, sizeof(name), "vector %u", index);
	u64 expected[kMaxR] = {};
	u32 i = 0;
	for (u64 e : v.expected)
		expected[i++] = e;
	ruk_list_head list;
	ruk_list_init(&list);
	u32 n = 0;
	// Only the first count capacities are used; expected entries a vector does not list stay 0.
	for (u64 c : v.caps) {
		if (n >= v.count)
			break;
		add_record(&list, c);
		n++;
	}
	check_once(name, n, &list, expected);
	// The whole check runs again after each added zero record.
	while (n < kMaxR) {
		add_record(&list, 0);
		check_once(name, ++n, &list, expected);
	}
	free_records(&list);
}

void test_linear(u64 n)
{
	ruk_list_head list;
	ruk_list_init(&list);
	for (u64 c = 1; c <= n; c++)
		add_record(&list, c);
	u64 expected[kMaxR] = {};
	// Closed form for capacities 1..n: k = 2n - 2r + 1, and the result is n(n+1)/2 / r when k >=
	// n, else k; for n = 4, r = 1..4 give 10, 5, 3 and 1, and entries for r > n stay 0.
	for (u64 r = 1; r <= n && r <= kMaxR; r++) {
		const u64 k = 2 * n - 2 * r + 1;
		expected[r - 1] = k >= n ? n * (n + 1) / 2 / r : k;
	}
	char name[32];
	snprintf(name, sizeof(name), "linear %llu", (unsigned long long)n);
	check_once(name, (u32)n, &list, expected);
	free_records(&list);
}

// Each row gives the record count, the capacities and the expected results for r = 1, 2, ...; the
// all-zero vector expects 0 everywhere.
const test_vector kVectors[] = {
	{1, {0}, {}},
	{1, {10}, {10}},
	{2, {10, 10}, {20, 10}},
	{3, {10, 10, 10}, {30, 15, 10}},
	{3, {0, 10, 20}, {30, 10}},
	{4, {10, 10, 10, 30}, {60, 30, 15, 10}},
	{5, {10, 10, 10, 30, 60}, {120, 60, 30, 15, 10}},
	{6, {10, 10, 10, 30, 30, 30}, {120, 60, 40, 30, 15, 10}},
	{5, {10, 10, 10, 30, 90}, {150, 60, 30, 15, 10}},
	{6, {10, 10, 10, 30, 90, 250}, {400, 150, 60, 30, 15, 10}},
};

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	u32 index = 0;
	for (const auto &v : kVectors)
		test_one_vector(index++, v);
	// Linear cases for n = 1, 2, 4 and so on up to 8192.
	for (u64 n = 1; n <= 8192; n *= 2)
		test_linear(n);
	return 0;
}
