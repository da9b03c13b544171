// Run extent maps: building, merging, walking, lookups and relocation.
#include <gtest/gtest.h>

#include <vector>

#include "lsm/lsm.h"

namespace {

// One extent as the map stores it: first is the run page where it starts and page the store page
// that run page maps to. In the worked example, {0, 100} and {6, 200} with a total of 7 means run
// pages 0..5 sit at 100..105 and run page 6 sits at 200.
struct ext {
	u32 first;
	u64 page;
	bool operator==(const ext &) const = default;
};

// Flattens the map into its (first, page) pairs in stored order, so whole tables can be compared;
// an extent's length follows from the next first or the total.
std::vector<ext> extents(const lsm_ext_map *m)
{
	std::vector<ext> v;
	for (u32 i = 0; i < m->n; i++)
		v.push_back({m->ext[i].first, m->ext[i].page});
	return v;
}

struct placement {
	u64 page;
	u32 pages;
};

// Adds each placement in turn to a map that starts as NULL, so an empty list gives back NULL.
lsm_ext_map *build(std::initializer_list<placement> ps)
{
	lsm_ext_map *m = nullptr;
	for (auto p : ps)
		lsm_ext_map_add(&m, p.page, p.pages);
	return m;
}

void PrintTo(const ext &e, std::ostream *os) { *os << "{" << e.first << ", " << e.page << "}"; }

TEST(LsmExtMap, AddAndMerge)
{
	// Contiguous store pages join into one extent whether they arrive in one placement or page by
	// page: 10, 11 and 12 become one extent at run page 0, and 30 starts a new one at run page 3.
	struct row {
		const char *name;
		std::initializer_list<placement> a, b; // b empty: no merge
		u32 total;
		std::vector<ext> want;
	} rows[] = {
		{"worked example", {{100, 4}, {104, 2}, {200, 1}}, {}, 7, {{0, 100}, {6, 200}}},
		{"zero pages ignored", {{50, 0}, {100, 3}, {7, 0}}, {}, 3, {{0, 100}}},
		{"one page at a time", {{10, 1}, {11, 1}, {12, 1}, {30, 1}, {31, 1}}, {}, 5,
		 {{0, 10}, {3, 30}}},
		{"merge joins the seam", {{100, 4}}, {{104, 2}, {300, 1}}, 7, {{0, 100}, {6, 300}}},
		{"merge without a join", {{100, 4}, {200, 2}}, {{105, 3}}, 9,
		 {{0, 100}, {4, 200}, {6, 105}}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		lsm_ext_map *m = build(r.a);
		// Merging appends b after a, shifting b's firsts by a's total. It joins the seam only when
		// b starts right after a's last store page: 100..103 then 104 join, but 105 after 200..201
		// starts a new extent at run page 6.
		if (r.b.size())
			lsm_ext_map_merge(&m, build(r.b));
		EXPECT_EQ(m->total, r.total);
		EXPECT_EQ(extents(m), r.want);
		lsm_ext_map_free(m);
	}
	// NULL on either side.
	lsm_ext_map *m = nullptr;
	// A NULL destination takes the merged map as it is, and merging NULL leaves the map unchanged.
	lsm_ext_map_merge(&m, build({{5, 2}}));
	lsm_ext_map_merge(&m, nullptr);
	EXPECT_EQ(extents(m), (std::vector<ext>{{0, 5}}));
	lsm_ext_map_free(m);
}

TEST(LsmExtMap, CursorAndLookup)
{
	lsm_ext_map *m = build({{100, 4}, {200, 3}, {50, 1}});
	// Cursor stretches never cross an extent.
	lsm_ext_cursor c{m, 0, 0};
	std::vector<std::pair<u32, u64>> got;
	u64 page;
	while (u32 n = lsm_ext_map_next(&c, 3, &page))
		got.push_back({n, page});
	EXPECT_EQ(got, (std::vector<std::pair<u32, u64>>{{3, 100}, {1, 103}, {3, 200}, {1, 50}}));
	EXPECT_EQ(lsm_ext_map_next(&c, 3, &page), 0u);

	// Each row gives a run page's store page and how many pages of the same extent lie before and
	// after it: run page 2 is store page 102, two pages after 100 and one before 103.
	struct {
		u32 run_page;
		u64 page;
		u32 before, after;
	} rows[] = {{0, 100, 0, 3}, {2, 102, 2, 1}, {3, 103, 3, 0}, {4, 200, 0, 2}, {6, 202, 2, 0},
		    {7, 50, 0, 0}};
	for (auto r : rows) {
		// Both outputs start at 99, so a lookup that left them unset fails; the second call shows
		// they are optional.
		u32 before = 99, after = 99;
		EXPECT_EQ(lsm_ext_map_lookup(m, r.run_page, &before, &after), r.page);
		EXPECT_EQ(before, r.before) << r.run_page;
		EXPECT_EQ(after, r.after) << r.run_page;
		EXPECT_EQ(lsm_ext_map_lookup(m, r.run_page, nullptr, nullptr), r.page);
	}
	// Run page 8 is past the map's 8 pages, and the lookup aborts.
	EXPECT_DEATH(lsm_ext_map_lookup(m, 8, nullptr, nullptr), "");
	lsm_ext_map_free(m);
}

TEST(LsmExtMap, Relocate)
{
	// Each relocation is read as old store page, new store page, count, and it splits extents
	// around the moved stretch. In the worked example, 101..102 move to 900..901, which leaves 100
	// and 103..105 as their own extents. Entries need not follow run order, as the wraps-around
	// row shows, but if the first entry matches nothing the result is NULL.
	struct row {
		const char *name;
		std::initializer_list<placement> map;
		std::vector<lsm_ext_reloc> relocs;
		std::vector<ext> want; // empty: NULL
	} rows[] = {
		{"worked example: middle", {{100, 6}}, {{101, 900, 2}}, {{0, 100}, {1, 900}, {3, 103}}},
		{"extent start", {{100, 6}}, {{100, 900, 2}}, {{0, 900}, {2, 102}}},
		{"extent end", {{100, 6}}, {{104, 900, 2}}, {{0, 100}, {4, 900}}},
		{"whole extent", {{100, 3}, {200, 3}}, {{200, 900, 3}}, {{0, 100}, {3, 900}}},
		{"in run order",
		 {{100, 4}, {200, 4}},
		 {{101, 901, 1}, {202, 902, 2}},
		 {{0, 100}, {1, 901}, {2, 102}, {4, 200}, {6, 902}}},
		{"wraps around",
		 {{100, 4}, {200, 4}},
		 {{202, 902, 1}, {100, 900, 1}},
		 {{0, 900}, {1, 101}, {4, 200}, {6, 902}, {7, 203}}},
		{"first entry matches nothing", {{100, 4}}, {{500, 900, 2}, {100, 901, 1}}, {}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		lsm_ext_map *m = build(r.map);
		lsm_ext_map *out = lsm_ext_map_relocate(m, r.relocs.data(), u32(r.relocs.size()));
		if (r.want.empty()) {
			EXPECT_EQ(out, nullptr);
		} else {
			ASSERT_NE(out, nullptr);
			// Relocation only changes store pages, so the copy keeps the source's total; both maps
			// are freed.
			EXPECT_EQ(out->total, m->total);
			EXPECT_EQ(extents(out), r.want);
		}
		lsm_ext_map_free(out);
		lsm_ext_map_free(m);
	}
}

TEST(LsmExtMapDeathTest, RelocateMisuse)
{
	// The threadsafe style re-executes the test binary for each death check instead of forking the
	// running process.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	lsm_ext_map *m = build({{100, 4}, {200, 4}});
	struct {
		const char *name;
		std::vector<lsm_ext_reloc> relocs;
	} rows[] = {
		{"later entry matches nothing", {{100, 900, 1}, {500, 901, 1}}},
		{"extent begins after old", {{98, 900, 4}}},
		{"extent shorter than count", {{202, 900, 4}}},
	};
	// A first entry that matches nothing gives NULL, but a later non-matching entry, a start
	// before the extent or a count longer than the rest of the extent aborts.
	for (auto &r : rows)
		EXPECT_DEATH(lsm_ext_map_relocate(m, r.relocs.data(), u32(r.relocs.size())), "") << r.name;
	lsm_ext_map *empty = build({{1, 1}});
	// A total of 0 makes merge abort; restoring 1 lets the free see the map as it was built.
	empty->total = 0;
	EXPECT_DEATH(lsm_ext_map_merge(&m, empty), "");
	empty->total = 1;
	lsm_ext_map_free(empty);
	lsm_ext_map_free(m);
}

} // namespace
