// Level blocks reach a lookup only after their checks: a damaged block is
// refused with its trace, read once more with the file's own checks, and
// then fails with 29; an accepted block is decompressed and prepared once;
// and lookups over levels written by the level writer's stamping equal the
// model.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ext_lsm2_int.h"
#include "lsm2_test_env.h"
#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "test_process.h"

namespace {

using ruk_test::in_process;
using Bytes = std::vector<u8>;

// A waiter that wakes the coroutine waiting on its event.
struct co_waiter {
	ruk_async w; // first
	ruk_co_event ev;

	co_waiter()
	{
		memset(&w, 0, sizeof w);
		w.callback = [](ruk_async *a, u32) { ruk_co_event_signal(&reinterpret_cast<co_waiter *>(a)->ev); };
		ruk_list_init(&w.link);
		ruk_co_event_init(&ev);
	}
};

// Reads a level block through the store, waiting as long as it must; NULL
// with the waiter failed when the read fails.
ext_btree_blk *read_blk(ext_btree *bt, u64 id, co_waiter &cw)
{
	auto *h = drive_with(
		cw.w,
		[&cw] {
			ruk_co_event_wait(&cw.ev);
			ruk_co_event_reset(&cw.ev);
		},
		[&] { return lsm2_get_blk(bt, id, &cw.w); });
	return h ? h->blk : nullptr;
}

// Creates an empty store and closes it, so that levels can be put in.
void make_store(lsm2_test_env &env, const ext_lsm2_data_params &dp)
{
	lsm2_test_store s(env, dp);
	ASSERT_EQ(s.create(), u32(EXT_LSM2_OPEN));
	ASSERT_EQ(s.close(), u32(EXT_LSM2_CLOSED));
}

// A store whose level 0 of domain 0 is `image` under `root`, opened
// read-only.
std::unique_ptr<lsm2_test_store> open_with_level(lsm2_test_env &env, const ext_lsm2_data_params &dp,
						 const Bytes &image, u64 root)
{
	make_store(env, dp);
	env.put_level(0, 0, 1, image, root);
	auto s = std::make_unique<lsm2_test_store>(env, dp);
	EXPECT_EQ(s->open(EXT_LSM2_MODE_RO), u32(EXT_LSM2_OPEN));
	return s;
}

// Sorted extents of `n` records of 10 bytes with 5-byte gaps.
std::vector<test_extent> spaced(u32 n, u64 from = 0)
{
	std::vector<test_extent> v;
	for (u32 i = 0; i < n; i++)
		v.push_back({from + i * 15, 10, u8(1 + i % 250)});
	return v;
}

ext_btree_blk *hdr(Bytes &image, u64 off = 0)
{
	return reinterpret_cast<ext_btree_blk *>(image.data() + off);
}

struct corrupt_row {
	const char *name;
	bool compressed;
	std::function<void(Bytes &)> damage;
	const char *trace; // after "Block #<file>@0[<size>]", or a whole message
};

TEST(Lsm2Read, CorruptBlocks)
{
	const corrupt_row rows[] = {
		{"magic", false, [](Bytes &b) { b[0] ^= 1; }, " has invalid magic 0x"},
		{"plain size differs from the read", false, [](Bytes &b) { hdr(b)->size = 8192; },
		 " has invalid size (expect 8192 from header)"},
		{"data size beyond the read", true, [](Bytes &b) { hdr(b)->compressed_size = 4096; },
		 " has invalid data size 4096"},
		{"header size below the data", true, [](Bytes &b) { hdr(b)->size = 128; },
		 " has invalid size 128 in header"},
		{"header size not a power of two", true, [](Bytes &b) { hdr(b)->size = 12288; },
		 " has invalid size 12288 in header"},
		{"header size above 1 MiB", true, [](Bytes &b) { hdr(b)->size = 2u << 20; },
		 " has invalid size 2097152 in header"},
		{"record count beyond the block", true, [](Bytes &b) { hdr(b)->count = 1000; },
		 " has invalid record count 1000"},
		{"compression flag without data size", false, [](Bytes &b) { hdr(b)->flags |= EXT_BTREE_LZ4; },
		 " (data_size=0) has invalid flags 0x1101"},
		{"in-memory flag", true, [](Bytes &b) { hdr(b)->flags |= EXT_BTREE_INDEX; }, " has invalid flags 0x80001101"},
		{"id of another block", false, [](Bytes &b) { hdr(b)->id = ext_lsm2_blk_id(4096, 4096); },
		 " has invalid id 0x10000"},
		{"checksum", false, [](Bytes &b) { b[200] ^= 0x40; }, " has invalid checksum"},
		{"checksum after decompression", true, [](Bytes &b) { hdr(b)->first_offset ^= 1; },
		 " has invalid checksum"},
		{"decompression", true, [](Bytes &b) { hdr(b)->compressed_size -= 20; },
		 "Failed to decompress block #"},
	};
	in_process([&](ruk_process *p) {
		const s64 blk_tag_before = lsm2_live_blocks();
		for (const corrupt_row &row : rows) {
			SCOPED_TRACE(row.name);
			lsm2_test_env env(p);
			const ext_lsm2_data_params dp = lsm2_test_data_params({16, 8, 1, 24, 16, 40}, 3, 4096,
									      row.compressed ? EXT_LSM2_DP_COMPRESS : 0);
			lsm2_level_builder b(4096, row.compressed);
			const u64 root = b.add_tree(spaced(40), 16);
			ASSERT_EQ(b.ids.size(), 1u);
			Bytes image = b.image();
			ASSERT_EQ(hdr(image)->compressed_size != 0, row.compressed);
			row.damage(image);
			const std::unique_ptr<lsm2_test_store> store = open_with_level(env, dp, image, root);
			lsm2_test_store &s = *store;
			ASSERT_EQ(s.lsm.status, u32(EXT_LSM2_OPEN));
			gio_file *f = s.lsm.domains[0].files[0];
			ASSERT_NE(f, nullptr);
			ASSERT_EQ(f->op_alloc, lsm2_io_op_alloc);
			{
				gio_io_op *io = f->op_alloc(f);
				EXPECT_TRUE(io->flags & GIO_IO_VERIFIED_READ);
				f->op_free(io);
			}
			log_capture log(7);
			co_waiter cw;
			EXPECT_EQ(read_blk(&s.lsm.domains[0].levels[0], root, cw), nullptr);
			EXPECT_EQ(cw.w.state, RUK_ASYNC_FAILED);
			EXPECT_EQ(cw.w.error, RUK_ERR_BADDATA);
			// Refused twice, with one restart between: the first time
			// with the marking, then with the file's own checks.
			const std::string text = log.text();
			EXPECT_EQ(log.count(row.trace), 2u) << text;
			EXPECT_EQ(log.count("lsm2_blk_init: restarting with checksum verification"), 1u) << text;
			if (strncmp(row.trace, "Failed", 6) != 0) {
				EXPECT_TRUE(log.has("lsm2_blk_init: Block #")) << text;
			}
			EXPECT_EQ(f->op_alloc, f->saved_op_alloc);
			gio_io_op *io = f->op_alloc(f);
			EXPECT_FALSE(io->flags & GIO_IO_VERIFIED_READ);
			f->op_free(io);
			// The store itself has not failed.
			EXPECT_EQ(s.lsm.status, u32(EXT_LSM2_OPEN));
			EXPECT_EQ(s.lsm.error, 0u);
		}
		// Nothing was allocated for the refused blocks that outlived them.
		EXPECT_EQ(lsm2_live_blocks(), blk_tag_before);
	});
}

// A read smaller than a header cannot come from a block id, so the check is
// made on a block handed in directly.
TEST(Lsm2Read, ReadSmallerThanAHeader)
{
	in_process([](ruk_process *p) {
		lsm2_test_env env(p);
		const ext_lsm2_data_params dp = lsm2_test_data_params();
		lsm2_level_builder b(4096, false);
		const u64 root = b.add_tree(spaced(10), 16);
		const std::unique_ptr<lsm2_test_store> store = open_with_level(env, dp, b.image(), root);
		lsm2_test_store &s = *store;
		ASSERT_EQ(s.lsm.status, u32(EXT_LSM2_OPEN));
		gio_file *f = s.lsm.domains[0].files[0];
		std::vector<u64> data(8);
		ruk_cache_blk cblk{};
		cblk.data = data.data();
		log_capture log(7);
		EXPECT_EQ(lsm2_blk_init(&cblk, 32, 0, f), RUK_CACHE_INIT_RESTART);
		EXPECT_EQ(lsm2_blk_init(&cblk, 32, 0, f), RUK_ERR_BADDATA);
		EXPECT_EQ(log.count("@0[32] has invalid size\n"), 2u) << log.text();
	});
}

TEST(Lsm2Read, RejectionStopsWithDebugStops)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(in_process([](ruk_process *p) {
			     lsm2_test_env env(p);
			     const ext_lsm2_data_params dp = lsm2_test_data_params();
			     lsm2_level_builder b(4096, false);
			     const u64 root = b.add_tree(spaced(10), 16);
			     Bytes image = b.image();
			     image[300] ^= 1;
			     const std::unique_ptr<lsm2_test_store> s = open_with_level(env, dp, image, root);
			     ruk_dbg_bugon_enable = 1;
			     co_waiter cw;
			     read_blk(&s->lsm.domains[0].levels[0], root, cw);
		     }),
		     "lsm2_blk_init");
}

// The flags each kind of block gets under the process-wide flags.
TEST(Lsm2Read, GlobalFlags)
{
	struct row {
		u32 gflags;
		bool compressed;
		u32 leaf_flags; // of a leaf
		u32 int_flags;	// of the root, an internal block
	};
	const row rows[] = {
		{EXT_LSM2_GF_INDEX_LEAF | EXT_LSM2_GF_AD_HOC, true, EXT_BTREE_INDEX | EXT_BTREE_AD_HOC, EXT_BTREE_AD_HOC},
		{EXT_LSM2_GF_INDEX_LEAF | EXT_LSM2_GF_AD_HOC, false, EXT_BTREE_AD_HOC, EXT_BTREE_AD_HOC},
		{EXT_LSM2_GF_INDEX_INT, true, 0, EXT_BTREE_INDEX},
		{EXT_LSM2_GF_INDEX_INT, false, 0, 0},
		{EXT_LSM2_GF_ZERO_BUF | EXT_LSM2_GF_INDEX_LEAF | EXT_LSM2_GF_INDEX_INT, true, EXT_BTREE_INDEX,
		 EXT_BTREE_INDEX},
		{0, true, 0, 0},
	};
	in_process([&](ruk_process *p) {
		for (const row &r : rows) {
			SCOPED_TRACE(testing::Message() << "flags " << r.gflags << (r.compressed ? " lz4" : " plain"));
			lsm2_test_env env(p);
			const ext_lsm2_data_params dp = lsm2_test_data_params({16, 8, 1, 24, 16, 40}, 3, 4096,
									      r.compressed ? EXT_LSM2_DP_COMPRESS : 0);
			// Enough extents for a root over several leaves.
			const std::vector<test_extent> exts = spaced(2000);
			lsm2_level_builder b(4096, r.compressed);
			const u64 root = b.add_tree(exts, 16);
			const std::unique_ptr<lsm2_test_store> store = open_with_level(env, dp, b.image(), root);
			lsm2_test_store &s = *store;
			ASSERT_EQ(s.lsm.status, u32(EXT_LSM2_OPEN));
			ext_lsm2_set_global_flags(r.gflags);
			co_waiter cw;
			ext_btree *bt = &s.lsm.domains[0].levels[0];
			ext_btree_blk *rb = read_blk(bt, root, cw);
			ASSERT_NE(rb, nullptr);
			ASSERT_FALSE(rb->flags & EXT_BTREE_LEAF);
			EXPECT_EQ(rb->flags & (EXT_BTREE_INDEX | EXT_BTREE_AD_HOC), r.int_flags);
			const u64 leaf_id = reinterpret_cast<const ext_btree_int_rec *>(rb->records)[1].child;
			ext_btree_blk *lb = read_blk(bt, leaf_id, cw);
			ASSERT_NE(lb, nullptr);
			ASSERT_TRUE(lb->flags & EXT_BTREE_LEAF);
			EXPECT_EQ(lb->flags & (EXT_BTREE_INDEX | EXT_BTREE_AD_HOC), r.leaf_flags);
			// And lookups through the prepared blocks still agree.
			byte_model want(2000 * 15 + 100);
			for (const test_extent &e : exts)
				want.apply(e);
			EXPECT_EQ(lsm2_check_lookup(&s.lsm.domains[0].all, want, 16), "");
			ext_lsm2_set_global_flags(0);
		}
	});
}

// A leaf whose records span more than 2^32 bytes from its first offset gets
// no index, says so, and is still read.
TEST(Lsm2Read, IndexFailureIsTracedAndTheBlockRead)
{
	in_process([](ruk_process *p) {
		lsm2_test_env env(p);
		const ext_lsm2_data_params dp =
			lsm2_test_data_params({16, 8, 1, 24, 16, 40}, 3, 4096, EXT_LSM2_DP_COMPRESS);
		lsm2_level_builder b(4096, true);
		const u64 id = b.add_raw_leaf({{0, 1, 1}, {u64(1) << 33, 1, 2}, {10, 1, 3}, {20, 1, 4}}, 16);
		const std::unique_ptr<lsm2_test_store> store = open_with_level(env, dp, b.image(), id);
		lsm2_test_store &s = *store;
		ASSERT_EQ(s.lsm.status, u32(EXT_LSM2_OPEN));
		ext_lsm2_set_global_flags(EXT_LSM2_GF_INDEX_LEAF);
		log_capture log(0);
		co_waiter cw;
		ext_btree_blk *blk = read_blk(&s.lsm.domains[0].levels[0], id, cw);
		ext_lsm2_set_global_flags(0);
		ASSERT_NE(blk, nullptr);
		EXPECT_FALSE(blk->flags & EXT_BTREE_INDEX);
		EXPECT_EQ(blk->count, 4u);
		char want[96];
		snprintf(want, sizeof want, "Failed to make index for leaf block #%llx@0[%u]",
			 (unsigned long long)mem_file_persistent_id(s.lsm.domains[0].files[0]), ext_lsm2_blk_sz(id));
		EXPECT_TRUE(log.has(want)) << log.text();
	});
}

// On a failed store a read fails at once with the store's error and the
// cache is not asked.
TEST(Lsm2Read, FailedInstance)
{
	in_process([](ruk_process *p) {
		lsm2_test_env env(p);
		const ext_lsm2_data_params dp = lsm2_test_data_params();
		lsm2_level_builder b(4096, false);
		const u64 root = b.add_tree(spaced(500), 16);
		const std::unique_ptr<lsm2_test_store> store = open_with_level(env, dp, b.image(), root);
		lsm2_test_store &s = *store;
		ASSERT_EQ(s.lsm.status, u32(EXT_LSM2_OPEN));
		ext_lsm2_set_error(&s.lsm, RUK_ERR_IO);
		ASSERT_EQ(s.lsm.status, u32(EXT_LSM2_FAILED));
		const ruk_cache before = env.cache;
		ext_mtree_ctx ctx{};
		ext_btree_cursor cursors[EXT_LSM2_MAX_LEVELS];
		ctx.cursors = cursors;
		test_waiter_init(&ctx.waiter);
		const ext_range r = {100, 10};
		ext_range out;
		EXPECT_EQ(ext_mtree_find_range(&s.lsm.domains[0].all, &ctx, &r, &out), nullptr);
		EXPECT_EQ(ctx.waiter.state, RUK_ASYNC_FAILED);
		EXPECT_EQ(ctx.waiter.error, RUK_ERR_IO);
		EXPECT_EQ(env.cache.hits, before.hits);
		EXPECT_EQ(env.cache.built, before.built);
		EXPECT_EQ(env.cache.reads, before.reads);
		EXPECT_EQ(env.cache.taken, before.taken);
	});
}

// Lookups through "all" and "committed" over plain, compressed and shared
// levels, under newer memory trees, equal the model.
TEST(Lsm2Read, LevelsFromTheBuilder)
{
	const u64 seed = test_seed("Lsm2Read.LevelsFromTheBuilder");
	struct row {
		const char *name;
		bool compressed;
		u32 block_size;
		u8 shared; // domains in domain 0's file, 0 for none
	};
	const row rows[] = {
		{"plain", false, 4096, 0},
		{"plain 16k", false, 16384, 0},
		{"compressed", true, 8192, 0},
		{"shared", false, 4096, 3},
		{"shared compressed", true, 4096, 6},
	};
	constexpr u64 kSpace = 1 << 16;
	in_process([&](ruk_process *p) {
		for (const row &r : rows) {
			SCOPED_TRACE(r.name);
			std::mt19937_64 rng(seed);
			lsm2_test_env env(p);
			const std::vector<u32> xs = {16, 8, 1, 24, 16, 40};
			const u8 flags = u8((r.compressed ? EXT_LSM2_DP_COMPRESS : 0) |
					    (r.shared ? EXT_LSM2_DP_SHARED_LEVEL : 0));
			ext_lsm2_data_params dp = lsm2_test_data_params(xs, 3, r.block_size, flags);
			dp.shared_domains = r.shared;
			const u32 ndom = r.shared ? r.shared : EXT_LSM2_DOMAINS;
			lsm2_model model(kSpace);
			make_store(env, dp);
			// Levels 1 and 0, older to newer; with a shared file the
			// domains' trees follow one another in domain 0's file.
			for (int l = 1; l >= 0; l--) {
				const u32 gen = 5 + u32(l);
				lsm2_level_builder shared_b(r.block_size, r.compressed);
				std::vector<u64> roots(ndom);
				for (u32 d = 0; d < ndom; d++) {
					const std::vector<test_extent> exts =
						random_extents(rng, kSpace, 200 + u32(rng() % 800), false);
					model.add_level(u8(d), exts);
					if (r.shared) {
						roots[d] = shared_b.add_tree(exts, xs[d]);
						continue;
					}
					lsm2_level_builder b(r.block_size, r.compressed);
					const u64 root = b.add_tree(exts, xs[d]);
					env.put_level(d, u32(l), gen, b.image(), root);
				}
				if (r.shared) {
					env.put_level(0, u32(l), gen, shared_b.image(), roots[0]);
					env.patch_superblock([&](ext_lsm2_sb &sb) {
						for (u32 d = 1; d < ndom; d++) {
							ext_lsm2_sb_domain(&sb, d)->root[l] = roots[d];
							ext_lsm2_sb_domain(&sb, d)->generation[l] = gen;
						}
					});
				}
			}
			{
				lsm2_test_store s(env, dp);
				ASSERT_EQ(s.open(EXT_LSM2_MODE_RW), u32(EXT_LSM2_OPEN));
				for (u32 d = 1; d < ndom; d++)
					EXPECT_EQ(s.lsm.domains[d].borrowed[0], r.shared ? 1 : 0);
				// Newer extents in memory: some committed, some not.
				for (int round = 0; round < 2; round++) {
					for (int i = 0; i < 100; i++) {
						const u8 d = u8(rng() % ndom);
						const u64 off = rng() % (kSpace - 600);
						const test_extent e = {off, 1 + rng() % 500, u8(1 + rng() % 255)};
						s.add(d, e);
						model.add(d, e);
					}
					if (round == 0) {
						model.commit(s.commit());
						ASSERT_TRUE(s.wait_acks(1));
					}
				}
				for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
					SCOPED_TRACE(testing::Message() << "domain " << d);
					EXPECT_EQ(lsm2_check_lookup(&s.lsm.domains[d].all, model.all[d], xs[d]), "");
					EXPECT_EQ(lsm2_check_lookup(&s.lsm.domains[d].committed, model.committed[d], xs[d]),
						  "");
				}
			}
			// The uncommitted extents are gone after a reopen.
			lsm2_test_store s(env, dp);
			ASSERT_EQ(s.open(EXT_LSM2_MODE_RO), u32(EXT_LSM2_OPEN));
			for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
				SCOPED_TRACE(testing::Message() << "reopened, domain " << d);
				EXPECT_EQ(lsm2_check_lookup(&s.lsm.domains[d].all, model.committed[d], xs[d]), "");
			}
		}
	});
}

// A lookup answered by level 0 goes on to read level 1, whose extent could
// start earlier. In a cache that keeps a single block, building level 1's
// block reuses the descriptor and the memory of level 0's, so an answer
// still pointing there would read level 1's record. The lookups must return
// level 0's extents all the same.
TEST(Lsm2Read, AnswerOutlivesReadsOfOlderLevels)
{
	in_process([&](ruk_process *p) {
		ruk_cache_params cp = lsm2_test_cache_params();
		cp.block_limit = 4096; // one block
		lsm2_test_env env(p, lsm2_backend::mem, cp);
		const ext_lsm2_data_params dp = lsm2_test_data_params();
		const u32 xdata = dp.domains[0].xdata_size;
		make_store(env, dp);
		// Level 1 spans several leaves, so its blocks are copied out of
		// a larger read into the reused memory.
		const std::vector<test_extent> newer = {{20, 3, 201}, {1000, 50, 202}, {3000, 5, 203}};
		const std::vector<test_extent> older = spaced(300, 40);
		lsm2_level_builder b0(4096, false), b1(4096, false);
		const u64 root0 = b0.add_tree(newer, xdata), root1 = b1.add_tree(older, xdata);
		ASSERT_GT(b1.ids.size(), 2u);
		env.put_level(0, 0, 1, b0.image(), root0);
		env.put_level(0, 1, 1, b1.image(), root1);
		lsm2_test_store s(env, dp);
		ASSERT_EQ(s.open(EXT_LSM2_MODE_RO), u32(EXT_LSM2_OPEN));
		const byte_model model = byte_model::overlay(1 << 14, {newer, older});
		EXPECT_EQ(lsm2_check_lookup(&s.lsm.domains[0].all, model, xdata), "");
	});
}

} // namespace
