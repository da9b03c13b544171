// Both windows against a brute-force scan of the last 128 samples, after
// every sample of sequences that stress expiry, equal values and the wrap of
// the ring's indices.
#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "u32_wnd.h"

namespace {

TEST(U32Wnd, Sequences)
{
	struct Row {
		std::string name;
		std::function<u32(u32)> sample; // value of sample i
	};
	std::mt19937 rng(11);
	std::vector<Row> rows = {
		{"increasing", [](u32 i) { return i; }},
		{"decreasing", [](u32 i) { return 100000 - i; }},
		{"constant", [](u32) { return 7u; }},
		{"random 0 or 1", [&rng](u32) { return u32(rng() & 1); }},
	};
	for (u32 period : {127u, 128u, 129u, 130u})
		rows.push_back({"sawtooth of period " + std::to_string(period),
				[period](u32 i) { return i % period; }});

	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		u32_wnd wmax, wmin;
		u32_wnd_init(&wmax);
		u32_wnd_init(&wmin);
		std::deque<u32> last;
		bool read_wrapped = false; // r went from 128 to 0
		u8 tag = 0;
		for (u32 i = 0; i < 2000; i++) {
			const u32 v = row.sample(i);
			last.push_back(v);
			if (last.size() > U32_WND_SPAN)
				last.pop_front();
			const u32 r_before = wmax.r;
			tag++;
			u32_wnd_xval(&wmax, v, tag, true);
			u32_wnd_xval(&wmin, v, tag, false);
			read_wrapped |= r_before == U32_WND_SLOTS - 1 && wmax.r == 0;
			ASSERT_LE(wmax.r, 128u);
			ASSERT_EQ(u32_wnd_extremum(&wmax), *std::max_element(last.begin(), last.end()))
				<< "maximum wrong at sample " << i;
			ASSERT_EQ(u32_wnd_extremum(&wmin), *std::min_element(last.begin(), last.end()))
				<< "minimum wrong at sample " << i;
		}
		if (row.name == "decreasing") {
			EXPECT_TRUE(read_wrapped) << "read index never went from 128 to 0";
		}
	}
}

} // namespace
