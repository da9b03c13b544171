// Object I/O on the volatile-cache fake disk, plain and append-only, with
// and without a key: byte-range edges, the alignment paths of reads and
// writes against a flat model, zeroing, sync, fiemap, lookup, metadata,
// handles, and sticky errors.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fs_io_env.h"
#include "fs_test_util.h"
#include "lsm_test_support.h"
#include "ruk/job.h"
#include "stor_fs_io.h"

using namespace fstest;

namespace {

constexpr u64 OBJ = FS_OBJECT_BYTES;
constexpr u64 P = 4096;

// Runs body(env) on a freshly created store for every setting.
template <class F>
void for_settings(F &&body)
{
	for (const io_setting &s : io_settings()) {
		SCOPED_TRACE(name(s));
		lsmtest::run_in_loop([&] {
			fs_io_env e(s);
			SCOPED_TRACE(name(s));
			ASSERT_EQ(e.open(true), 0);
			body(e);
		});
		if (::testing::Test::HasFatalFailure())
			return;
	}
}

std::vector<u8> pattern(u64 len, u64 seed)
{
	std::vector<u8> v(len);
	for (u64 i = 0; i < len; i++)
		v[i] = u8((i * 131 + seed * 7 + (i >> 12)) ^ (seed >> 3));
	return v;
}

// An aligned buffer with room for a misaligned view at `pos`.
struct buf {
	std::vector<u8> raw;
	u8 *p;
	buf(u64 len, u64 pos) : raw(len + pos + 2 * P)
	{
		p = reinterpret_cast<u8 *>((reinterpret_cast<uintptr_t>(raw.data()) + P - 1) & ~(P - 1)) + pos;
	}
};

std::vector<u8> read_back(fs_file *f, u64 off, u64 len, u64 pos = 0, int *rc_out = nullptr)
{
	buf b(len, pos);
	const int rc = fs_read(f, off, b.p, len, true);
	if (rc_out)
		*rc_out = rc;
	else
		EXPECT_EQ(rc, 0);
	return std::vector<u8>(b.p, b.p + len);
}

u64 extent_pages(fs_file *f, u64 off, u64 len)
{
	std::vector<fs_fiemap_extent> ext(4096);
	const int n = fs_fiemap(f, off, len, u32(ext.size()), ext.data());
	EXPECT_GE(n, 0);
	u64 bytes = 0;
	for (int i = 0; i < n; i++)
		bytes += ext[i].len;
	return bytes / P;
}

} // namespace

TEST(FsObjectIo, ByteRangeEdges)
{
	for_settings([](fs_io_env &e) {
		fs_file *f;
		ASSERT_EQ(fs_open(e.fs, 5, &f), 0);
		const u8 x = 0x5A;
		u8 y[2] = {};
		EXPECT_EQ(fs_write(f, OBJ - 1, &x, 1, 0), 0);
		EXPECT_EQ(fs_read(f, OBJ - 1, y, 1, true), 0);
		EXPECT_EQ(y[0], x);
		EXPECT_EQ(fs_write(f, OBJ - 1, y, 2, 0), -RUK_ERR_INVAL);
		EXPECT_EQ(fs_read(f, OBJ - 1, y, 2, true), -RUK_ERR_INVAL);
		EXPECT_EQ(fs_write(f, OBJ + 1, y, 0, 0), -RUK_ERR_INVAL);
		EXPECT_EQ(fs_write_zero(f, OBJ + 1, 0, 0), -RUK_ERR_INVAL);
		fs_file *g;
		EXPECT_EQ(fs_create(e.fs, 6, OBJ + 1, false, &g), -RUK_ERR_INVAL);
		fs_fiemap_extent ext[2];
		EXPECT_EQ(fs_fiemap(f, OBJ - 1, 2, 2, ext), -RUK_ERR_INVAL);
		EXPECT_EQ(fs_read(f, 100, y, 0, true), 0);
		EXPECT_EQ(fs_write_zero(f, 100, 0, 0), 0);
		EXPECT_EQ(fs_read(f, OBJ, y, 0, true), 0);
		EXPECT_EQ(fs_write(f, OBJ, y, 0, 0), 0);
		EXPECT_EQ(fs_fiemap(f, 0, 0, 2, ext), 0);
		EXPECT_EQ(fs_fiemap(f, OBJ - P, P, 2, ext), 1);
		EXPECT_EQ(ext[0].offset, OBJ - P);
		EXPECT_EQ(fs_fiemap(f, OBJ - P, P, 0, ext), 1);
		fs_close(f);

		// A never-written object reads as zeros and has no extents.
		ASSERT_EQ(fs_open(e.fs, 9, &f), 0);
		EXPECT_EQ(read_back(f, 12345, 3 * P), std::vector<u8>(3 * P, 0));
		EXPECT_EQ(fs_fiemap(f, 0, OBJ, 2, ext), 0);
		EXPECT_EQ(fs_fiemap(f, 0, OBJ, 0, ext), 0);
		u64 id = 6;
		EXPECT_EQ(fs_lookup(e.fs, &id, ~0ull), 0);
		fs_close(f);
		EXPECT_EQ(e.check(), 0);
	});
}

// Every write and read path: (offset in page, buffer in page, length), each
// write checked against a flat model of the window, then the whole window
// read back at another buffer position.
TEST(FsObjectIo, AlignmentPathsMatchModel)
{
	for_settings([](fs_io_env &e) {
		constexpr u64 BASE = 1 << 20, WIN = 64 * P;
		std::vector<u8> model(WIN, 0);
		fs_file *f;
		ASSERT_EQ(fs_open(e.fs, 0, &f), 0);
		u64 seed = 1, at = 0;
		for (u64 off_in : {0u, 1u, 2048u, 4095u})
			for (u64 pos : {0u, 1u, 4095u})
				for (u64 len : {1u, 4095u, 4096u, 4097u, 8191u, 12289u}) {
					SCOPED_TRACE(testing::Message() << off_in << " " << pos << " " << len);
					at = (at + 3 * P) % (WIN - 8 * P);
					const u64 off = at + off_in;
					buf b(len, pos);
					const auto data = pattern(len, seed++);
					memcpy(b.p, data.data(), len);
					ASSERT_EQ(fs_write(f, BASE + off, b.p, len, 0), 0);
					memcpy(&model[off], data.data(), len);
					ASSERT_EQ(read_back(f, BASE + off, len, (pos + 1) % P), data);
					ASSERT_EQ(read_back(f, BASE + off - off_in, len + off_in, pos),
						  std::vector<u8>(model.begin() + off - off_in, model.begin() + off + len));
				}
		for (u64 pos : {0u, 1u, 2048u})
			ASSERT_EQ(read_back(f, BASE, WIN, pos), model);
		fs_close(f);
		ASSERT_EQ(e.reopen(), 0);
		ASSERT_EQ(fs_open(e.fs, 0, &f), 0);
		EXPECT_EQ(read_back(f, BASE, WIN, 1), model);
		fs_close(f);
		EXPECT_EQ(e.check(), 0);
	});
}

TEST(FsObjectIo, ExtentsZeroingAndLookup)
{
	for_settings([](fs_io_env &e) {
		fs_file *f;
		ASSERT_EQ(fs_open(e.fs, 3, &f), 0);
		fs_fiemap_extent ext[17];
		// Logically adjacent pages placed apart are one record.
		const auto a = pattern(2 * P, 1);
		ASSERT_EQ(fs_write(f, 10 * P, a.data(), P, 0), 0);
		ASSERT_EQ(fs_write(f, 200 * P, a.data(), P, 0), 0);
		ASSERT_EQ(fs_write(f, 11 * P, a.data() + P, P, 0), 0);
		ASSERT_EQ(fs_fiemap(f, 0, 100 * P, 16, ext), 1);
		EXPECT_EQ(ext[0].offset, 10 * P);
		EXPECT_EQ(ext[0].len, 2 * P);
		// Cut to the asked range.
		ASSERT_EQ(fs_fiemap(f, 10 * P + 5, P, 16, ext), 1);
		EXPECT_EQ(ext[0].offset, 10 * P + 5);
		EXPECT_EQ(ext[0].len, P);

		// 40 scattered pages: 16 records and "more"; one read crosses all.
		fs_file *g;
		ASSERT_EQ(fs_open(e.fs, 7, &g), 0);
		std::vector<u8> model(100 * P, 0);
		for (u64 i = 0; i < 40; i++) {
			const auto d = pattern(P, 100 + i);
			ASSERT_EQ(fs_write(g, (2 * i + 1) * P, d.data(), P, 0), 0);
			memcpy(&model[(2 * i + 1) * P], d.data(), P);
		}
		EXPECT_EQ(fs_fiemap(g, 0, OBJ, 16, ext), 17);
		EXPECT_EQ(extent_pages(g, 0, OBJ), 40u);
		EXPECT_EQ(read_back(g, 0, model.size(), 0), model);
		EXPECT_EQ(read_back(g, 7, model.size() - 7, 3), std::vector<u8>(model.begin() + 7, model.end()));

		// Truncate at an unaligned offset: the page tail and everything
		// after read as zeros, and user data shrinks.
		const u64 before = fs_get_user_data_size(e.fs);
		ASSERT_EQ(fs_truncate(g, 21 * P + 100), 0);
		std::fill(model.begin() + 21 * P + 100, model.end(), 0);
		EXPECT_EQ(read_back(g, 0, model.size(), 1), model);
		EXPECT_EQ(extent_pages(g, 0, OBJ), 11u);
		EXPECT_EQ(fs_get_user_data_size(e.fs), before - 29 * P);

		// Lookup over ids 3, 7, 100; create and unlink drop an object.
		fs_file *h;
		ASSERT_EQ(fs_open(e.fs, 100, &h), 0);
		ASSERT_EQ(fs_write(h, 0, a.data(), 10, 0), 0);
		const struct {
			u64 from, max, found;
			int rc;
		} rows[] = {{0, ~0ull, 3, 1}, {4, ~0ull, 7, 1}, {8, 99, 8, 0}, {8, ~0ull, 100, 1}, {9, 8, 9, 0}};
		for (auto r : rows) {
			u64 id = r.from;
			EXPECT_EQ(fs_lookup(e.fs, &id, r.max), r.rc) << r.from;
			if (r.rc == 1) {
				EXPECT_EQ(id, r.found);
			}
		}
		ASSERT_EQ(fs_unlink(e.fs, 7, false), 0);
		u64 id = 4;
		EXPECT_EQ(fs_lookup(e.fs, &id, ~0ull), 1);
		EXPECT_EQ(id, 100u);
		EXPECT_EQ(read_back(g, 0, model.size(), 0), std::vector<u8>(model.size(), 0));
		fs_file *c;
		ASSERT_EQ(fs_create(e.fs, 3, 1000, true, &c), 0);
		EXPECT_EQ(c, f);
		EXPECT_EQ(read_back(f, 10 * P, P), std::vector<u8>(P, 0));
		EXPECT_EQ(extent_pages(f, 0, OBJ), 0u);
		fs_close(c);
		fs_close(f);
		fs_close(g);
		fs_close(h);
		EXPECT_EQ(fs_get_user_data_size(e.fs), P);
		EXPECT_EQ(e.check(), 0);
	});
}

namespace {

// The physical page holding logical page `page` of object `id`.
u64 phys_of(fs_instance *fs, u64 id, u32 page)
{
	fs_extent e{};
	bool more;
	EXPECT_EQ(fs_db_get_extents(&fs->kv.db, id, page, 1, &e, 1, false, &more), 1);
	return e.phys;
}

} // namespace

// A neighbour page damaged on disk fails the read-modify-write of an
// unaligned write beside it, whether its check value comes from the active
// zone in memory or from a finished zone's area on disk.
TEST(FsObjectIo, DamagedNeighbourFailsUnalignedWrite)
{
	for (bool committed : {false, true})
		for_settings([&](fs_io_env &e) {
			SCOPED_TRACE(committed ? "committed zone" : "active zone");
			fs_file *f;
			ASSERT_EQ(fs_open(e.fs, 1, &f), 0);
			const auto d = pattern(4 * P, 3);
			ASSERT_EQ(fs_write(f, 0, d.data(), 4 * P, FS_WRITE_SYNC), 0);
			if (committed) {
				// Three zones of other data move the journal on.
				const auto big = pattern(64 * P, 4);
				for (u64 i = 0; i < 12; i++)
					ASSERT_EQ(fs_write(f, (100 + 64 * i) * P, big.data(), big.size(), 0), 0);
				ASSERT_EQ(fs_sync_all(e.fs), 0);
			}
			const u64 phys = phys_of(e.fs, 1, 2);
			e.disk().flip_bit(phys, 10, 1);
			EXPECT_EQ(fs_write(f, 2 * P + 100, d.data(), 10, 0), -STOR_ERR_CHECKSUM);
			EXPECT_EQ(fs_write(f, P + 5, d.data(), P, 0), -STOR_ERR_CHECKSUM);
			EXPECT_EQ(fs_write(f, 3 * P + 5, d.data(), 10, 0), 0);
			int rc;
			read_back(f, 2 * P, P, 0, &rc);
			EXPECT_EQ(rc, -STOR_ERR_CHECKSUM);
			std::vector<u8> plain(P);
			EXPECT_EQ(fs_read(f, 2 * P, plain.data(), P, false), 0);
			e.disk().flip_bit(phys, 10, 1);
			EXPECT_EQ(read_back(f, 0, 3 * P), std::vector<u8>(d.begin(), d.begin() + 3 * P));
			fs_close(f);
		});
}

// Metadata values: delete, the smallest and the largest value round trip
// across a reopen; one byte more is refused before anything is journalled.
TEST(FsObjectIo, MetadataValues)
{
	for_settings([](fs_io_env &e) {
		const std::string big(FS_META_MAX, 'm');
		const struct {
			u32 key, len;
		} rows[] = {{1, 1}, {2, FS_META_MAX}, {3, 0}, {4, 17}};
		for (auto r : rows)
			ASSERT_EQ(fs_write_meta(e.fs, r.key, big.data(), r.len, r.key == 4), 0);
		ASSERT_EQ(fs_write_meta(e.fs, 4, nullptr, 0, false), 0);
		const u64 seq = e.fs->data_journal->last_seq;
		EXPECT_EQ(fs_write_meta(e.fs, 5, std::string(FS_META_MAX + 1, 'x').data(), FS_META_MAX + 1, true), -RUK_ERR_INVAL);
		EXPECT_EQ(e.fs->data_journal->last_seq, seq);
		ASSERT_EQ(e.reopen(), 0);
		std::vector<char> out(5000);
		EXPECT_EQ(fs_read_meta(e.fs, 1, out.data(), u32(out.size())), 1);
		EXPECT_EQ(fs_read_meta(e.fs, 2, out.data(), u32(out.size())), int(FS_META_MAX));
		EXPECT_EQ(std::string(out.data(), FS_META_MAX), big);
		EXPECT_EQ(fs_read_meta(e.fs, 2, out.data(), 3), 3);
		for (u32 k : {3u, 4u, 5u})
			EXPECT_EQ(fs_read_meta(e.fs, k, out.data(), u32(out.size())), 0) << k;
		ASSERT_EQ(fs_write_meta(e.fs, 6, "after", 5, true), 0);
		EXPECT_EQ(e.check(), 0);
	});
}

// Handles, sequences and sync, and a read-only instance.
TEST(FsObjectIo, HandlesSyncAndReadOnly)
{
	for_settings([](fs_io_env &e) {
		fs_file *a, *b;
		ASSERT_EQ(fs_open(e.fs, 42, &a), 0);
		ASSERT_EQ(fs_open(e.fs, 42, &b), 0);
		EXPECT_EQ(a, b);
		fs_close(nullptr);
		fs_close(b);
		EXPECT_FALSE(rb_empty_root(&e.fs->open_files));
		const auto d = pattern(3 * P, 9);
		u64 last = fs_get_seq(a);
		for (u64 len : {P, 3 * P, 100ul}) {
			ASSERT_EQ(fs_write(a, 7, d.data(), len, 0), 0);
			EXPECT_GT(fs_get_seq(a), last);
			last = fs_get_seq(a);
		}
		ASSERT_EQ(fs_fsync(a), 0);
		EXPECT_GE(fs_get_synced_seq(e.fs), last);
		ASSERT_EQ(fs_write(a, 0, d.data(), P, 0), 0);
		ASSERT_EQ(fs_fsync_to(e.fs, fs_get_seq(a)), 0);
		EXPECT_GE(fs_get_synced_seq(e.fs), fs_get_seq(a));
		fs_close(a);
		EXPECT_TRUE(rb_empty_root(&e.fs->open_files));

		ASSERT_EQ(e.reopen(true), 0);
		ASSERT_EQ(fs_open(e.fs, 42, &a), 0);
		const u64 seq = e.fs->data_journal->last_seq;
		EXPECT_EQ(fs_write(a, 0, d.data(), P, 0), -RUK_ERR_ROFS);
		EXPECT_EQ(fs_write(a, 1, d.data(), 1, 0), -RUK_ERR_ROFS);
		EXPECT_EQ(fs_write_zero(a, 0, P, 0), -RUK_ERR_ROFS);
		EXPECT_EQ(fs_truncate(a, 0), -RUK_ERR_ROFS);
		EXPECT_EQ(fs_write_meta(e.fs, 1, "x", 1, false), -RUK_ERR_ROFS);
		fs_file *c;
		EXPECT_EQ(fs_create(e.fs, 43, 0, false, &c), -RUK_ERR_ROFS);
		EXPECT_EQ(fs_unlink(e.fs, 42, false), -RUK_ERR_ROFS);
		EXPECT_EQ(e.fs->data_journal->last_seq, seq);
		EXPECT_EQ(read_back(a, 0, P), std::vector<u8>(d.begin(), d.begin() + P));
		fs_close(a);
		EXPECT_EQ(fs_check_consistency(e.fs), 0);
	});
}

// A failed step of a change stays the store's error: every later change
// returns it, and the store reopens consistent.
TEST(FsObjectIo, StickyErrors)
{
	for_settings([](fs_io_env &e) {
		fs_file *f;
		ASSERT_EQ(fs_open(e.fs, 1, &f), 0);
		const auto d = pattern(2 * P, 5);
		ASSERT_EQ(fs_write(f, 0, d.data(), 2 * P, FS_WRITE_SYNC), 0);
		fs_test_fail_next_reverse_map(-ENOMEM);
		EXPECT_EQ(fs_write(f, 8 * P, d.data(), P, 0), -ENOMEM);
		EXPECT_EQ(fs_write(f, 9 * P, d.data(), P, 0), -ENOMEM);
		EXPECT_EQ(fs_write(f, 3, d.data(), 5, 0), -ENOMEM);
		EXPECT_EQ(fs_write_zero(f, 0, P, 0), -ENOMEM);
		EXPECT_EQ(fs_write_meta(e.fs, 1, "x", 1, false), -ENOMEM);
		EXPECT_EQ(read_back(f, 0, 2 * P), d);
		fs_close(f);
		e.crash(1);
		ASSERT_EQ(e.open(false), 0);
		ASSERT_EQ(fs_open(e.fs, 1, &f), 0);
		EXPECT_EQ(read_back(f, 0, 2 * P), d);
		EXPECT_EQ(fs_get_user_data_size(e.fs), 2 * P);

		// A failed flush of a synced write.
		e.disk().fail(engine_test::VolatileDisk::Flush, 1, -EIO);
		EXPECT_EQ(fs_write(f, 4 * P, d.data(), P, FS_WRITE_SYNC), -EIO);
		EXPECT_EQ(fs_write(f, 5 * P, d.data(), P, 0), -EIO);
		EXPECT_EQ(fs_write(f, 6 * P, d.data(), P, FS_WRITE_SYNC), -EIO);
		fs_close(f);
		e.crash(2);
		ASSERT_EQ(e.open(false), 0);
		EXPECT_EQ(e.check(), 0);
	});
}

// Coroutines of two event loops open and close the same ids: the open-object
// tree ends empty and every handle is freed once.
TEST(FsObjectIo, HandlesAcrossTwoLoops)
{
	setenv("RUK_NR_EVLOOPS", "2", 1);
	ruk_process p{};
	ASSERT_EQ(ruk_process_init(&p), 0);
	unsetenv("RUK_NR_EVLOOPS");
	ASSERT_EQ(ruk_process_start(&p, "eventloop"), 0);
	ruk_move_to_coroutine(&p);
	{
		fs_io_env e(io_settings()[0]);
		ASSERT_EQ(e.open(true), 0);
		ASSERT_TRUE(e.fs->multi_loop);
		struct worker {
			fs_instance *fs;
			std::atomic<int> loop{-1};
			std::atomic<bool> done{false};
			ruk_job job;
		} w[2];
		const auto body = [](void *arg) {
			ruk_co_create(nullptr, [](void *a) {
				auto *wk = static_cast<worker *>(a);
				wk->loop = ruk_evloop_index();
				for (u64 i = 0; i < 10000; i++) {
					fs_file *f, *g;
					fs_open(wk->fs, i % 7, &f);
					fs_open(wk->fs, i % 5, &g);
					if (i % 64 == 0)
						ruk_co_schedule();
					fs_close(f);
					fs_close(g);
				}
				wk->done = true;
			}, arg);
		};
		// Jobs made and woken off the loops run on the loops in turn.
		std::thread starter([&] {
			for (worker &wk : w) {
				wk.fs = e.fs;
				ruk_job_init(&p, &wk.job, body, &wk);
				ruk_job_wakeup(&wk.job);
			}
		});
		starter.join();
		while (!w[0].done || !w[1].done)
			ruk_co_schedule();
		EXPECT_NE(w[0].loop.load(), w[1].loop.load());
		EXPECT_TRUE(rb_empty_root(&e.fs->open_files));
		EXPECT_EQ(e.close(), 0);
	}
	ruk_move_from_coroutine();
	ruk_process_terminate(&p);
	ruk_process_wait(&p);
	ruk_process_fini(&p);
}

// Writing until the store refuses, with objects of shrinking sizes so that
// the last refused writes leave the store really full: a refused write
// changes nothing and returns -RUK_ERR_NOSPACE (it must not wait for space that cannot
// come), everything written before reads back, and the store shuts down and
// reopens with the same contents.
TEST(FsObjectIo, FullStoreRefusesWritesAndReopens)
{
	for (const io_setting s : {io_setting{false, 0}, io_setting{true, 32}}) {
		SCOPED_TRACE(name(s));
		lsmtest::run_in_loop([&] {
			fs_io_env e(s, 136, 128);
			ASSERT_EQ(e.open(true), 0);
			std::vector<std::pair<u64, u64>> objects; // id, length; the last one refused
			u64 id = 1;
			for (const u64 len : {u64(1) << 20, u64(256) << 10, u64(64) << 10, u64(16) << 10, u64(4) << 10}) {
				buf b(len, 0);
				for (int rc = 0; rc == 0 && id < 100000; id++) {
					memcpy(b.p, pattern(len, id).data(), len);
					fs_file *f;
					ASSERT_EQ(fs_open(e.fs, id, &f), 0);
					rc = fs_write(f, 0, b.p, len, 0);
					fs_close(f);
					ASSERT_TRUE(rc == 0 || rc == -RUK_ERR_NOSPACE) << rc;
					objects.push_back({rc ? 0 : id, len});
				}
			}
			ASSERT_GT(objects.size(), 8u);
			auto check_all = [&] {
				u64 i = 1;
				for (const auto &[written, len] : objects) {
					fs_file *f;
					ASSERT_EQ(fs_open(e.fs, i, &f), 0);
					const std::vector<u8> want = written ? pattern(len, i) : std::vector<u8>(len, 0);
					EXPECT_EQ(read_back(f, 0, len), want) << "object " << i;
					fs_close(f);
					i++;
				}
			};
			check_all();
			ASSERT_EQ(e.reopen(), 0);
			check_all();
			EXPECT_EQ(e.close(), 0);
		});
		if (::testing::Test::HasFatalFailure())
			return;
	}
}
