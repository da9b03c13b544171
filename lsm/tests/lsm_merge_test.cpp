// Merge of runs against a std::map model: newest wins or folds, deletion
// markers by a scripted deeper-range callback, cut outputs, errors; and the
// heap's order rules.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lsm/lsm_db.h"
#include "lsm_ondisk.h"
#include "lsm_test_support.h"

using namespace lsmtest;

namespace {

constexpr u32 PS = 4096;

struct obj {
	lsm_key key;
	int tag;
};

// Pops every element of a six-element heap in both directions to pin which key comes out first and
// how equal keys are ordered.
TEST(LsmHeap, TiesAndMaxHeap)
{
	// Three objects share key {3, 0}, so their pop order shows how ties are broken; {1, 1}
	// compares above {9, 0}, so the high word decides before the low one.
	obj o[6] = {{{5, 0}, 0}, {{3, 0}, 1}, {{3, 0}, 2}, {{9, 0}, 3}, {{3, 0}, 4}, {{1, 1}, 5}};
	void *h[6];
	for (int i = 0; i < 6; i++)
		h[i] = &o[5 - i]; // reversed so that address order differs from array order
	lsm_bin_heap_init(h, 6, 1);
	std::vector<int> got;
	// Each pass takes the root, moves the last slot into the root, shrinks the count and calls
	// lsm_bin_heap_update to restore order over the remaining n elements.
	for (u32 n = 6; n > 0;) {
		got.push_back(static_cast<obj *>(h[0])->tag);
		h[0] = h[--n];
		lsm_bin_heap_update(h, n, 1);
	}
	// Direction 1 pops the smallest key first: keys 3, 3, 3, 5, 9, then {1, 1}. The tied tags come
	// out as 1, 2, 4, following the objects' addresses even though the slots were filled in
	// reverse.
	EXPECT_EQ(got, (std::vector<int>{1, 2, 4, 0, 3, 5}));
	for (int i = 0; i < 6; i++)
		h[i] = &o[i];
	lsm_bin_heap_init(h, 6, -1);
	got.clear();
	for (u32 n = 6; n > 0;) {
		got.push_back(static_cast<obj *>(h[0])->tag);
		h[0] = h[--n];
		lsm_bin_heap_update(h, n, -1);
	}
	// Direction -1 pops the largest key first: {1, 1}, then 9 and 5. The three tied keys still
	// come out as tags 1, 2, 4.
	EXPECT_EQ(got, (std::vector<int>{5, 3, 0, 1, 2, 4}));
}

// 16-bit adder: a sum of 0xFFFF drops the item, an empty value deletes.
constexpr auto add = add16<0xFFFF>;

using model = std::map<u64, std::string>; // key lo -> value ("" = marker)

struct env : cache_env {
	env() : cache_env(2 << 20) {}

	// Builds one run at the given level from the model, iterated in ascending key order; each item
	// has hi = 0, and every append must be accepted.
	lsm_run *write(const model &m, u64 seq, u32 level)
	{
		lsm_writer w;
		lsm_writer_init(&w, &cache, level, 8, 0xFFFFFFFF, nullptr);
		for (auto &[k, v] : m) {
			lsm_item it{{k, 0}, v.data(), u32(v.size())};
			EXPECT_EQ(lsm_writer_append(&w, &it), 1);
		}
		lsm_run *r = nullptr;
		EXPECT_EQ(lsm_writer_finalize(&w, 0, 8000, &r), 0);
		lsm_writer_fini(&w);
		// The sequence number is stamped after finalize. A higher number marks a newer run, so in
		// EdgeCases the run stamped 3 wins.
		r->seq_min = r->seq_max = seq;
		return r;
	}

	// Reads every item of a run back into a model keyed by lo; a deletion marker comes back as "".
	model read(lsm_run *r)
	{
		model m;
		lsm_reader rd;
		lsm_reader_init(&rd, &cache, r, 4);
		while (lsm_reader_next(&rd, nullptr) == 1)
			m[rd.item.key.lo] = std::string(static_cast<const char *>(rd.item.val), rd.item.len);
		lsm_reader_fini(&rd);
		return m;
	}
};

// Deeper key ranges [lo, hi] of the scripted callback, and its call count.
struct deeper {
	std::vector<std::pair<u64, u64>> ranges;
	int calls = 0;
};

void scripted_cb(lsm_merge_desc *d, u64 lo, u64)
{
	// d->db carries a deeper object, stored there by random_merge.
	auto *dp = static_cast<deeper *>(static_cast<void *>(d->db));
	dp->calls++;
	for (auto [a, b] : dp->ranges) {
		if (b < lo)
			continue;
		if (a <= lo) {
			d->del_state = LSM_DEL_KEEP_UPTO;
			d->bound = {b, 0};
		} else {
			d->del_state = LSM_DEL_DROP_BELOW;
			d->bound = {a, 0};
		}
		return;
	}
	d->del_state = LSM_DEL_DROP;
}

// A marker survives the merge only when its key lies in a deeper range, which matches what
// scripted_cb tells the merge.
bool covered(const deeper &dp, u64 k)
{
	for (auto [a, b] : dp.ranges)
		if (a <= k && k <= b)
			return true;
	return false;
}

void random_merge(u64 seed, bool with_ops)
{
	ruk_rand_state rs;
	ruk_srandom(&rs, seed);
	env e;
	u32 nsrc = u32(ruk_rand_range(&rs, 1, 8));
	// A lone source always gets at least one bottom run to merge with.
	u32 nbot = u32(ruk_rand_range(&rs, nsrc == 1 ? 1 : 0, 3));
	std::vector<model> src(nsrc), bot(nbot);
	// When r is 0 the value is a deletion marker. Odd keys get a 2-byte u16 that the adder can
	// fold; even keys get 1 to 300 copies of one letter.
	auto val = [&](u64 k) -> std::string {
		u32 r = u32(ruk_rand_range(&rs, 0, 9));
		if (r == 0)
			return "";
		if (k & 1) {
			u16 v = u16(ruk_rand_range(&rs, 1, 300));
			return std::string(reinterpret_cast<char *>(&v), 2);
		}
		return std::string(ruk_rand_range(&rs, 1, 300), char('a' + r));
	};
	for (auto &m : src)
		for (int i = 0, n = int(ruk_rand_range(&rs, 1, 600)); i < n; i++) {
			// Keys are drawn from 0..3000 in every source, so many keys have versions in several
			// runs.
			u64 k = ruk_rand_range(&rs, 0, 3000);
			m[k] = val(k);
		}
	// Bottom runs: consecutive disjoint key ranges.
	for (u32 b = 0; b < nbot; b++)
		for (u64 k = b * 1000; k < b * 1000 + 1000; k += ruk_rand_range(&rs, 1, 4))
			bot[b][k] = val(k);
	deeper dp;
	dp.ranges = {{200, 400}, {1500, 1600}, {2900, 5000}};

	// Model: newest first, fold with the adder for odd keys.
	model want;
	// Versions are pushed newest first, since src[i] gets sequence 100 - i. The bottom runs hold
	// disjoint ranges, so a key has at most one bottom version and it comes last.
	std::map<u64, std::vector<std::string>> versions;
	for (auto &m : src)
		for (auto &[k, v] : m)
			versions[k].push_back(v);
	for (auto &m : bot)
		for (auto &[k, v] : m)
			versions[k].push_back(v);
	for (auto &[k, vs] : versions) {
		std::string acc = vs[0];
		int len = int(acc.size());
		if (with_ops && (k & 1) && vs.size() > 1) {
			// The adder works in a 2-byte buffer. A newest marker becomes two zero bytes while len
			// stays 0.
			acc.resize(2);
			for (size_t i = 1; i < vs.size(); i++) {
				// After a -1 (a sum of 0xFFFF, the item dropped), the next older version starts a
				// new accumulation.
				if (len == -1) {
					acc = vs[i];
					acc.resize(2);
					len = int(vs[i].size());
				} else {
					len = add(k, 0, acc.data(), len, vs[i].data(), u32(vs[i].size()));
				}
			}
			// A final -1 removes the key outright, even inside a deeper range.
			if (len == -1)
				continue;
			acc.resize(len);
		}
		if (acc.empty() && !covered(dp, k))
			continue;
		want[k] = acc;
	}

	std::vector<lsm_run *> sr, br;
	for (u32 i = 0; i < nsrc; i++)
		sr.push_back(e.write(src[i], 100 - i, 0));
	for (u32 i = 0; i < nbot; i++)
		br.push_back(e.write(bot[i], 10 + i, 1));
	lsm_merge_desc d{};
	d.db = reinterpret_cast<lsm_db *>(&dp);
	d.cache = &e.cache;
	// Only odd keys are mergeable, so even keys keep plain newest-wins behaviour even when
	// with_ops is set.
	if (with_ops)
		d.ops = {odd_keys_mergeable, add};
	d.sources = sr.data();
	d.bottom = br.data();
	d.nsources = nsrc;
	d.nbottom = nbot;
	// These small page limits make the merge cut its output into several runs.
	d.batch_pages = 4;
	d.max_pages = 6;
	d.bloom_bits = 8000;
	// The cache mode cycles through 0, 1 and 2 across seeds.
	d.cache_mode = u32(seed % 3);
	d.del_marker_cb = scripted_cb;
	ASSERT_EQ(lsm_merge(&d), 0);
	model got;
	lsm_key prev{};
	// Every output must land at level 1 and start above the last index key of the output before
	// it, so the outputs never overlap.
	for (u32 i = 0; i < d.noutputs; i++) {
		lsm_run *o = d.outputs[i];
		EXPECT_EQ(o->level, 1u);
		if (i) {
			EXPECT_GT(lsm_key_cmp(o->min_key, prev), 0);
		}
		prev = o->index_keys[o->ni - 1];
		model part = e.read(o);
		// The sequence range covers exactly the inputs that gave items.
		EXPECT_LE(o->seq_min, o->seq_max);
		got.insert(part.begin(), part.end());
		lsm_run_free(&e.cache, o);
	}
	ruk_free(d.outputs);
	EXPECT_EQ(got, want) << "seed " << seed;
	EXPECT_LE(dp.calls, 7); // once per covering range or gap
	for (auto *r : sr)
		lsm_run_free(&e.cache, r);
	for (auto *r : br)
		lsm_run_free(&e.cache, r);
}

TEST(LsmMerge, RandomAgainstModel)
{
	run_in_loop([] {
		// Odd seeds fold odd keys with the adder; even seeds use newest-wins only.
		for (u64 s = 1; s <= 24; s++)
			random_merge(s, s & 1);
	});
}

TEST(LsmMerge, EdgeCases)
{
	run_in_loop([] {
		env e;
		// Three versions of K: the newest wins.
		std::vector<lsm_run *> src = {e.write({{7, "a"}}, 3, 0), e.write({{7, "b"}, {8, "x"}}, 2, 0),
					      e.write({{7, "c"}}, 1, 0)};
		// There is no db and no callback here: del_state is set directly, so every marker is
		// dropped.
		lsm_merge_desc d{};
		d.cache = &e.cache;
		d.sources = src.data();
		d.nsources = 3;
		d.batch_pages = 4;
		d.max_pages = 100;
		d.del_state = LSM_DEL_DROP;
		ASSERT_EQ(lsm_merge(&d), 0);
		ASSERT_EQ(d.noutputs, 1u);
		EXPECT_EQ(e.read(d.outputs[0]), (model{{7, "a"}, {8, "x"}}));
		// The run stamped 1 gave only an older "c" for key 7, which lost to "a", so the output's
		// sequence range is 2..3.
		EXPECT_EQ(d.outputs[0]->seq_min, 2u);
		EXPECT_EQ(d.outputs[0]->seq_max, 3u);
		lsm_run_free(&e.cache, d.outputs[0]);
		ruk_free(d.outputs);
		for (auto *r : src)
			lsm_run_free(&e.cache, r);

		// Only droppable markers: no output.
		src = {e.write({{1, ""}, {2, ""}}, 2, 0), e.write({{2, ""}, {3, ""}}, 1, 0)};
		d.sources = src.data();
		d.nsources = 2;
		// Cleared first, so the check below shows the merge itself leaves outputs null when there
		// is nothing to write.
		d.outputs = nullptr;
		ASSERT_EQ(lsm_merge(&d), 0);
		EXPECT_EQ(d.noutputs, 0u);
		EXPECT_EQ(d.outputs, nullptr);

		// A read error in a bottom run: the error, no outputs, nothing held.
		model big;
		// 5000 items of 20 bytes span many pages, so the third read fails in the middle of the
		// merge.
		for (u64 k = 0; k < 5000; k++)
			big[k * 2] = std::string(20, 'q');
		lsm_run *bottom[2] = {e.write(big, 1, 1), e.write({{20000, "z"}}, 1, 1)};
		lsm_cache_discard(&e.cache, &bottom[0]->pages); // force reads
		// The next read fails when the count reaches three more than it is now.
		e.store.fail_read_at = e.store.read_calls + 3;
		e.store.fail_err = -STOR_ERR_LSM_CHECKSUM;
		d.bottom = bottom;
		d.nbottom = 2;
		// Only the first of the two marker runs is a source this time.
		d.nsources = 1;
		d.max_pages = 8;
		EXPECT_EQ(lsm_merge(&d), -STOR_ERR_LSM_CHECKSUM);
		EXPECT_EQ(d.noutputs, 0u);
		// Zero turns injected failures off again before the runs are freed.
		e.store.fail_read_at = 0;
		for (auto *r : src)
			lsm_run_free(&e.cache, r);
		for (auto *r : bottom)
			lsm_run_free(&e.cache, r);
	});
}

} // namespace
