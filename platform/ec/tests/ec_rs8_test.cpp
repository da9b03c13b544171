// RS8 tables and the n+k calls: encoding equals the plain matrix product,
// and every missing data strip of a loss pattern is rebuilt byte for byte by
// all three recover paths, whatever the order of the available strips, with
// the decode cache cycling and shared between threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "ec_test_util.h"

using namespace ect;

namespace {

using recover_fn = std::function<int(int n, int k, void **avail, const u8 *idx, size_t bytes,
				     int lost, void *out)>;
using encode_fn = std::function<int(int n, int k, void **data, size_t bytes, void **parity)>;

struct path {
	const char *name;
	encode_fn encode;
	recover_fn recover;
};

std::vector<path> paths()
{
	rs8_lib_init();
	rs8_lib_gen_init();
	auto table = [](const char *name, rs8_calls *t) {
		return path{
			name,
			[t](int n, int k, void **d, size_t b, void **p) {
				return t->encode(t, n, k, d, b, p);
			},
			[t](int n, int k, void **a, const u8 *i, size_t b, int l, void *o) {
				return t->recover(t, n, k, a, i, b, l, o);
			}};
	};
	return {table("library", &rs8_ops), table("generic", &rs8_gen_ops),
		{"n+k", nk_encode, nk_recover_1data_strip}};
}

// One stripe of n data strips and its k parity strips, from the model.
struct stripe {
	int n, k;
	std::vector<strip> data, parity;

	stripe(int n_, int k_, size_t bytes, size_t misalign, std::mt19937_64 &rng)
		: n(n_), k(k_), data(make_strips(n_, bytes, [=](int) { return misalign; })),
		  parity(make_strips(k_, bytes, [=](int) { return misalign; }))
	{
		for (strip &s : data)
			s.randomize(rng);
		std::vector<std::vector<u8>> model = model_parity(data, k);
		for (int r = 0; r < k; r++)
			memcpy(parity[r].data(), model[r].data(), bytes);
	}

	size_t bytes() const { return data[0].size(); }
	strip &at(int s) { return s < n ? data[s] : parity[s - n]; }
};

void check_encode(stripe &st, const std::vector<path> &ps)
{
	std::vector<strip> out = make_strips(st.k, st.bytes(), [](int) { return size_t(3); });
	for (const path &p : ps) {
		SCOPED_TRACE(p.name);
		for (strip &s : out)
			s.fill(0xee);
		ASSERT_EQ(p.encode(st.n, st.k, ptrs(st.data).data(), st.bytes(), ptrs(out).data()), 0);
		for (int r = 0; r < st.k; r++)
			EXPECT_TRUE(out[r].bytes() == st.parity[r].bytes())
				<< "parity " << r << " differs from the matrix product";
		EXPECT_TRUE(guards_intact(out)) << "wrote outside the parity strips";
	}
}

// Rebuilds every data strip missing from `avail` (n strip indices, in the
// given order) with every path.
void check_pattern(stripe &st, const std::vector<u8> &avail, const std::vector<path> &ps)
{
	std::vector<void *> v;
	for (u8 s : avail)
		v.push_back(st.at(s).data());
	strip out(st.bytes(), 5);
	for (int lost = 0; lost < st.n; lost++) {
		if (std::find(avail.begin(), avail.end(), lost) != avail.end())
			continue;
		for (const path &p : ps) {
			SCOPED_TRACE(std::string(p.name) + " rebuilding " + std::to_string(lost));
			out.fill(0xee);
			ASSERT_EQ(p.recover(st.n, st.k, v.data(), avail.data(), st.bytes(), lost,
					    out.data()),
				  0);
			EXPECT_TRUE(out.bytes() == st.data[lost].bytes()) << "strip not rebuilt";
			EXPECT_TRUE(out.guards_intact()) << "wrote outside the output strip";
		}
	}
}

// The stripe's strips still hold what they held, guards included.
void expect_inputs_intact(const stripe &st)
{
	std::vector<std::vector<u8>> model = model_parity(st.data, st.k);
	for (int r = 0; r < st.k; r++)
		EXPECT_TRUE(st.parity[r].bytes() == model[r]) << "parity " << r << " changed";
	EXPECT_TRUE(guards_intact(st.data) && guards_intact(st.parity)) << "input guards written";
}

std::vector<u8> random_pattern(int n, int k, std::mt19937_64 &rng)
{
	std::vector<u8> all(n + k);
	std::iota(all.begin(), all.end(), 0);
	std::shuffle(all.begin(), all.end(), rng);
	all.resize(n);
	return all;
}

TEST(EcRs8, EveryLoss)
{
	const std::vector<path> ps = paths();
	std::mt19937_64 rng(13);
	{
		SCOPED_TRACE("13+2, every pair of missing strips");
		stripe st(13, 2, 4096, 0, rng);
		check_encode(st, ps);
		for (int m0 = 0; m0 < 15; m0++)
			for (int m1 = m0 + 1; m1 < 15; m1++) {
				SCOPED_TRACE("missing " + std::to_string(m0) + ", " +
					     std::to_string(m1));
				std::vector<u8> avail;
				for (int s = 0; s < 15; s++)
					if (s != m0 && s != m1)
						avail.push_back(u8(s));
				std::shuffle(avail.begin(), avail.end(), rng);
				check_pattern(st, avail, ps);
			}
		expect_inputs_intact(st);
	}
	struct shape {
		int n, k, patterns;
		size_t bytes, misalign;
	};
	const shape shapes[] = {
		{1, 1, 200, 1031, 1},  {4, 3, 200, 1031, 7}, {10, 4, 200, 4099, 0},
		{20, 6, 200, 515, 3},  {100, 20, 20, 257, 1}, {240, 15, 3, 64, 0},
	};
	for (const shape &sh : shapes) {
		SCOPED_TRACE(std::to_string(sh.n) + "+" + std::to_string(sh.k));
		stripe st(sh.n, sh.k, sh.bytes, sh.misalign, rng);
		check_encode(st, ps);
		for (int i = 0; i < sh.patterns; i++)
			check_pattern(st, random_pattern(sh.n, sh.k, rng), ps);
		expect_inputs_intact(st);
	}
}

TEST(EcCache, PatternsAndThreads)
{
	std::mt19937_64 rng(40);
	stripe st(13, 2, 256, 0, rng);
	// 40 patterns, each with one missing data strip, cycled: more than the
	// cache holds, so entries are evicted and rebuilt all along.
	struct pattern {
		std::vector<u8> avail;
		int lost;
	};
	std::vector<pattern> pats;
	while (pats.size() < 40) {
		std::vector<u8> avail = random_pattern(13, 2, rng);
		for (int lost = 0; lost < 13; lost++)
			if (std::find(avail.begin(), avail.end(), lost) == avail.end()) {
				pats.push_back({avail, lost});
				break;
			}
	}
	auto recover_ok = [&](rs8_calls *t, const pattern &p, strip &out) {
		std::vector<void *> v;
		for (u8 s : p.avail)
			v.push_back(st.at(s).data());
		out.fill(0xee);
		return t->recover(t, 13, 2, v.data(), p.avail.data(), st.bytes(), p.lost,
				  out.data()) == 0 &&
		       out.bytes() == st.data[p.lost].bytes();
	};
	strip out(st.bytes());
	for (int round = 0; round < 2; round++) {
		rs8_lib_init();
		rs8_lib_gen_init();
		for (rs8_calls *t : {&rs8_ops, &rs8_gen_ops}) {
			int wrong = 0;
			for (int i = 0; i < 10000; i++)
				wrong += !recover_ok(t, pats[i % pats.size()], out);
			EXPECT_EQ(wrong, 0) << "recoveries wrong while the cache cycles";
		}
	}

	// Four threads, ten patterns each, on one table at once.
	std::vector<int> wrong(4, 0);
	std::vector<std::thread> threads;
	for (int th = 0; th < 4; th++)
		threads.emplace_back([&, th] {
			strip mine(st.bytes());
			for (int i = 0; i < 2000; i++)
				wrong[th] += !recover_ok(&rs8_ops, pats[th * 10 + i % 10], mine);
		});
	for (std::thread &t : threads)
		t.join();
	for (int th = 0; th < 4; th++)
		EXPECT_EQ(wrong[th], 0) << "thread " << th << " got wrong recoveries";
}

} // namespace
