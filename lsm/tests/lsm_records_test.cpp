// State records: the dump layout and its round trip, a move record applied,
// crafted records that must be refused without harm, and real records
// truncated at every length.
#include <gtest/gtest.h>

#include <optional>

#include "lsm_ondisk.h"
#include "lsm_state_env.h"

using namespace lsmtest;

namespace {

// Fields of a crafted run record; ni is written as given, independently of
// the index keys listed.
struct run_rec {
	// Defaults: sequence 1, one index key (20, 0), smallest key (10, 0), no bloom pages, and one
	// extent of 2 pages at page 100.
	u64 seq = 1;
	u32 ni = 1;
	u32 nb = 0;
	lsm_key min{10, 0};
	std::vector<lsm_key> idx{{20, 0}};
	std::vector<std::pair<u64, u32>> ext{{100, 2}};
};

struct writer {
	record b;
	// Each writer appends to b and returns itself so calls chain; u32_ and u64_ copy the value's
	// bytes as they sit in memory.
	writer &u8_(u8 v)
	{
		b.push_back(v);
		return *this;
	}
	writer &raw(const void *p, size_t n)
	{
		const u8 *c = static_cast<const u8 *>(p);
		b.insert(b.end(), c, c + n);
		return *this;
	}
	writer &u32_(u32 v) { return raw(&v, 4); }
	writer &u64_(u64 v) { return raw(&v, 8); }
	writer &key(lsm_key k) { return u64_(k.lo).u64_(k.hi); }
	// A run record: sequence twice, ni, nb, one zero byte and the smallest key (41 bytes), then ni
	// keys of 16 bytes, an extent count and 12 bytes per extent.
	writer &run(const run_rec &r)
	{
		u64_(r.seq).u64_(r.seq).u32_(r.ni).u32_(r.nb).u8_(0).key(r.min);
		for (lsm_key k : r.idx)
			key(k);
		u32_(u32(r.ext.size()));
		for (auto [page, n] : r.ext)
			u64_(page).u32_(n);
		return *this;
	}
};

// Type 3 is a flush: the type byte followed by one run.
record flush_rec(const run_rec &r) { return writer{}.u8_(3).run(r).b; }

// A dump of S with the given runs per level; L defaults to the level count.
record dump_rec(u64 S, const std::vector<std::vector<run_rec>> &levels, std::optional<u32> L = {})
{
	// Type 1, then S as u64 and the level count as one byte; each level has a u32 run count and
	// its runs. An empty tree gives 10 bytes.
	writer w;
	w.u8_(1).u64_(S).u8_(u8(L.value_or(u32(levels.size()))));
	for (const auto &lv : levels) {
		w.u32_(u32(lv.size()));
		for (const run_rec &r : lv)
			w.run(r);
	}
	return w.b;
}

record merge_rec(u8 t, u32 ns, u32 nbot, const std::vector<run_rec> &outs, std::optional<lsm_key> src,
		 std::optional<lsm_key> bot)
{
	writer w;
	// Type 2, the target level t, then three u32 counts: a 14-byte header. The source and bottom
	// keys follow only when given, then the output runs.
	w.u8_(2).u8_(t).u32_(ns).u32_(nbot).u32_(u32(outs.size()));
	if (src)
		w.key(*src);
	if (bot)
		w.key(*bot);
	for (const run_rec &r : outs)
		w.run(r);
	return w.b;
}

// c level-0 runs fitting a dump of S = c.
std::vector<run_rec> l0_runs(u32 c)
{
	// The level-0 runs get sequences 1..c, the order a dump of S = c needs.
	std::vector<run_rec> v(c);
	for (u32 j = 0; j < c; j++)
		v[j].seq = j + 1;
	return v;
}

run_rec keyed(u64 lo, u64 hi)
{
	run_rec r;
	r.min = {lo, 0};
	r.idx = {{hi, 0}};
	return r;
}

template <class F>
run_rec with(F f)
{
	run_rec r;
	f(r);
	return r;
}

// Size of the run record at p.
size_t run_size(const u8 *p)
{
	const u32 ni = ruk_load_le32(p + 16);
	return 45 + 16 * size_t(ni) + 12 * size_t(ruk_load_le32(p + 41 + 16 * ni));
}

} // namespace

TEST(LsmRecords, DumpLayoutAndRoundTrip)
{
	run_in_loop([] {
		fake_store store(STATE_PS);
		const lsm_options opt = flush_only_options();
		state_db live(store, opt, false);
		const record empty = dump_of(&live.db);
		// Type 1, S 0, no levels.
		EXPECT_EQ(empty, (record{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

		std::map<u64, std::string> model;
		live.flush_range(0, 300, model);
		live.flush_range(1000, 300, model);
		// The older run goes to level 3: runs only in levels 0 and 3.
		live.place(live.runs(0)[0], 3);

		const record d = dump_of(&live.db);
		ASSERT_GE(d.size(), 10u);
		EXPECT_EQ(d[0], 1);
		// Two flushes make S 2. d[9] = 4 counts levels 0 to 3, since level 3 is the deepest used.
		EXPECT_EQ(ruk_load_le64(&d[1]), 2u);
		EXPECT_EQ(d[9], 4);
		size_t at = 10;
		// Walks the run counts 1, 0, 0, 1 of levels 0 to 3; the walk must end exactly at the
		// dump's last byte.
		for (u32 want : {1u, 0u, 0u, 1u}) {
			ASSERT_LE(at + 4, d.size());
			EXPECT_EQ(ruk_load_le32(&d[at]), want);
			at += 4;
			if (want)
				at += run_size(&d[at]);
		}
		EXPECT_EQ(at, d.size());

		// Loaded into a fresh tree: the same dump, statistics and items,
		// read from storage on first use.
		state_db copy(store, opt, false);
		ASSERT_TRUE(copy.apply(d));
		EXPECT_EQ(dump_of(&copy.db), d);
		EXPECT_EQ(copy.db.seq, 2u);
		EXPECT_EQ(copy.db.next_seq, 3u);
		lsm_db_stats a[LSM_LEVELS], b[LSM_LEVELS];
		lsm_db_get_stats(&live.db, a);
		lsm_db_get_stats(&copy.db, b);
		for (u32 k = 0; k < LSM_LEVELS; k++) {
			EXPECT_EQ(a[k].runs, b[k].runs);
			EXPECT_EQ(a[k].data, b[k].data);
			// Only the sum of index and bloom pages is compared between the two trees.
			EXPECT_EQ(a[k].index + a[k].bloom, b[k].index + b[k].bloom);
		}
		// The scan must read storage: loading a dump does not read the run pages.
		const u32 reads = store.read_calls;
		EXPECT_EQ(copy.scan(), model);
		EXPECT_GT(store.read_calls, reads);
		// An empty dump empties the tree.
		ASSERT_TRUE(copy.apply(empty));
		EXPECT_EQ(dump_of(&copy.db), empty);
		EXPECT_TRUE(copy.scan().empty());
	});
}

TEST(LsmRecords, MoveRecordApplied)
{
	run_in_loop([] {
		fake_store store(STATE_PS);
		// With trigger 1 the level-0 run is moved to level 1 after the flush.
		state_db live(store, tiny_options(1), true);
		for (u64 k = 0; k < 50; k++) {
			lsm_item it{{k, 0}, "v", 1};
			ASSERT_EQ(lsm_db_put_item(&live.db, &it), 0);
		}
		ASSERT_EQ(lsm_db_flush(&live.db), 0);
		ASSERT_EQ(lsm_db_wait_merge(&live.db), 0);
		// Exactly two records: the flush, then the move.
		ASSERT_EQ(live.records.size(), 2u);
		const record &flush = live.records[0], &move = live.records[1];
		ASSERT_EQ(flush[0], 3);
		// Move form: t 1, counts 1, 0, 1, the run itself unchanged.
		ASSERT_EQ(move.size(), 14 + flush.size() - 1);
		EXPECT_EQ(move[0], 2);
		EXPECT_EQ(move[1], 1);
		EXPECT_EQ(ruk_load_le32(&move[2]), 1u);
		EXPECT_EQ(ruk_load_le32(&move[6]), 0u);
		EXPECT_EQ(ruk_load_le32(&move[10]), 1u);
		EXPECT_TRUE(std::equal(flush.begin() + 1, flush.end(), move.begin() + 14));

		state_db replay(store, tiny_options(1), false);
		ASSERT_TRUE(replay.apply(flush));
		EXPECT_EQ(replay.db.l0_count, 1u);
		// The move empties level 0 and puts the same run at level 1.
		ASSERT_TRUE(replay.apply(move));
		EXPECT_EQ(replay.db.l0_count, 0u);
		EXPECT_EQ(replay.db.levels[1].nruns, 1u);
		EXPECT_EQ(dump_of(&replay.db), dump_of(&live.db));
		EXPECT_EQ(replay.get(7), "v");
	});
}

// Records a tree never writes, each refused; a refused merge or flush leaves
// the tree as it was. The rows that must apply keep the table honest.
TEST(LsmRecords, CraftedRecords)
{
	const lsm_key k10{10, 0};
	struct row {
		const char *name;
		std::vector<record> setup;
		record rec;
		bool ok;
	} rows[] = {
		{"valid flush", {}, flush_rec({}), true},
		{"smallest key equal to the first index key", {}, flush_rec(keyed(20, 20)), true},
		{"no index page", {}, flush_rec(with([](run_rec &r) { r.ni = 0, r.idx.clear(); })), false},
		{"index keys not increasing", {},
		 flush_rec(with([](run_rec &r) { r.ni = 2, r.idx = {{20, 0}, {20, 0}}; })), false},
		{"smallest key above the first index key", {}, flush_rec(keyed(25, 20)), false},
		{"fewer pages than index, bloom and one data page", {},
		 flush_rec(with([](run_rec &r) { r.nb = 1; })), false},
		{"page total above 32 bits", {},
		 flush_rec(with([](run_rec &r) { r.ext = {{100, 0xFFFFFFFFu}, {1ull << 40, 1}}; })), false},
		{"no extent", {}, flush_rec(with([](run_rec &r) { r.ext.clear(); })), false},
		{"flush out of sequence", {}, flush_rec(with([](run_rec &r) { r.seq = 2; })), false},
		{"flush with a trailing byte", {}, [] { record r = flush_rec({}); r.push_back(0); return r; }(), false},
		{"flush onto eight level-0 runs", {dump_rec(8, {l0_runs(8)})},
		 flush_rec(with([](run_rec &r) { r.seq = 9; })), false},
		{"dump of eight level-0 runs", {}, dump_rec(8, {l0_runs(8)}), true},
		{"dump of nine level-0 runs", {}, dump_rec(9, {l0_runs(9)}), false},
		{"dump with a level-0 run out of sequence", {}, dump_rec(3, {l0_runs(2)}), false},
		{"dump of nine levels", {}, dump_rec(0, std::vector<std::vector<run_rec>>(9)), true},
		{"dump of ten levels", {}, dump_rec(0, std::vector<std::vector<run_rec>>(10)), false},
		{"merge to level 0", {}, merge_rec(0, 0, 0, {}, {}, {}), false},
		{"merge to level 9", {}, merge_rec(9, 0, 0, {}, {}, {}), false},
		{"merge record of 13 bytes", {}, [] { record r = merge_rec(1, 0, 0, {}, {}, {}); r.pop_back(); return r; }(),
		 false},
		{"merge of more level-0 runs than there are", {dump_rec(1, {l0_runs(1)})},
		 merge_rec(1, 2, 0, {keyed(10, 20)}, {}, {}), false},
		{"merge of the level-0 run", {dump_rec(1, {l0_runs(1)})}, merge_rec(1, 1, 0, {keyed(10, 20)}, {}, {}),
		 true},
		{"two sources below level 1", {dump_rec(0, {{}, {keyed(10, 20), keyed(30, 40)}})},
		 merge_rec(2, 2, 0, {keyed(10, 20)}, k10, {}), false},
		{"source not in the level above", {dump_rec(0, {{}, {keyed(30, 40)}})},
		 merge_rec(2, 1, 0, {keyed(10, 20)}, k10, {}), false},
		{"move to level 2", {dump_rec(0, {{}, {keyed(10, 20)}})}, merge_rec(2, 1, 0, {keyed(10, 20)}, k10, {}),
		 true},
		{"too few bottom runs", {dump_rec(0, {{}, {keyed(10, 20)}})}, merge_rec(1, 0, 2, {keyed(10, 20)}, {}, k10),
		 false},
		{"bottom run not in the level", {dump_rec(0, {{}, {keyed(30, 40)}})},
		 merge_rec(1, 0, 1, {keyed(10, 20)}, {}, k10), false},
		{"relocation at level 3", {dump_rec(0, {{}, {}, {}, {keyed(10, 20)}})},
		 merge_rec(3, 0, 1, {keyed(10, 20)}, {}, k10), true},
		{"merge output with no index page", {dump_rec(0, {{}, {keyed(10, 20)}})},
		 merge_rec(1, 0, 1, {with([](run_rec &r) { r.ni = 0, r.idx.clear(); })}, {}, k10), false},
		{"merge with a trailing byte", {dump_rec(0, {{}, {keyed(10, 20)}})},
		 [&] { record r = merge_rec(1, 0, 1, {keyed(10, 20)}, {}, k10); r.push_back(0); return r; }(), false},
		{"unknown type 4", {}, record{4, 0, 0, 0}, false},
		{"unknown type 0", {}, record{0}, false},
		{"size 0", {}, record{}, false},
	};
	// Each row starts a fresh tree with tiny_options(4) on a shared store, applies its setup
	// records and then the record under test.
	run_in_loop([&] {
		fake_store store(STATE_PS);
		for (const row &r : rows) {
			SCOPED_TRACE(r.name);
			state_db db(store, tiny_options(4), false);
			for (const record &s : r.setup)
				ASSERT_TRUE(db.apply(s));
			const record before = dump_of(&db.db);
			EXPECT_EQ(db.apply(r.rec), r.ok);
			// A dump or an empty record is not checked for leaving the tree unchanged.
			if (!r.ok && !r.rec.empty() && r.rec[0] != LSM_RECORD_DUMP) {
				EXPECT_EQ(dump_of(&db.db), before);
			}
		}
	});
}

// The records of a real workload, each cut at every length before it is
// applied whole: every cut is refused and leaves the tree unchanged; a cut
// dump is refused too.
TEST(LsmRecords, TruncatedAtEveryLength)
{
	run_in_loop([] {
		fake_store store(STATE_PS);
		state_db live(store, tiny_options(2), true);
		ruk_rand_state rs;
		ruk_srandom(&rs, 77);
		for (u32 op = 0; op < 3000; op++) {
			// 3000 puts over 600 keys with trigger 2 give both flush and merge records.
			u64 k = ruk_random(&rs) % 600;
			std::string v = value_of(k, op, 1 + u32(ruk_random(&rs) % 120));
			lsm_item it{{k, 0}, v.data(), u32(v.size())};
			ASSERT_EQ(lsm_db_put_item(&live.db, &it), 0);
		}
		ASSERT_EQ(lsm_db_flush(&live.db), 0);
		ASSERT_EQ(lsm_db_wait_merge(&live.db), 0);
		const record full = dump_of(&live.db);

		state_db replay(store, tiny_options(2), false);
		// Indexed by the record's type byte.
		bool seen[4] = {};
		for (const record &rec : live.records) {
			// The first record of each type is cut at every length.
			if (!seen[rec[0]]) {
				seen[rec[0]] = true;
				const record before = dump_of(&replay.db);
				for (u32 n = 0; n < rec.size(); n++)
					ASSERT_FALSE(lsm_deserialize(&replay.db, rec.data(), n)) << "length " << n;
				ASSERT_EQ(dump_of(&replay.db), before);
			}
			ASSERT_TRUE(replay.apply(rec));
		}
		// Both a merge record and a flush record must have been exercised.
		EXPECT_TRUE(seen[2] && seen[3]);
		EXPECT_EQ(dump_of(&replay.db), full);

		state_db scratch(store, tiny_options(2), false);
		// Every strict prefix of the full dump must be refused as well.
		for (u32 n = 0; n < full.size(); n++)
			ASSERT_FALSE(lsm_deserialize(&scratch.db, full.data(), n)) << "length " << n;
		ASSERT_TRUE(scratch.apply(full));
		EXPECT_EQ(dump_of(&scratch.db), full);
	});
}
