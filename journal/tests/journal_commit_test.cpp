// The commit pipeline: group commit, stop/unstop/move/abort, raw and
// compressed payloads, pre-expansion, sync choice, sticky failures, the size
// window, auto-commit, the close that waits for the batch in flight, and
// lone commits written on the loop thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <random>

#include "journal_int.h"
#include "journal_tags.h"
#include "journal_test_util.h"
#include "ruk_local_io.h"

using namespace jt;

namespace {

std::vector<mem_file_log_entry> ops_since(const mem_file_mgr *m, size_t mark)
{
	const auto &log = mem_file_mgr_log(m);
	return {log.begin() + static_cast<long>(mark), log.end()};
}

size_t count(const std::vector<mem_file_log_entry> &ops, mem_file_kind k)
{
	return std::count_if(ops.begin(), ops.end(), [k](auto &x) { return x.kind == k; });
}

// A fresh writable journal of `version` on a manual-mode manager.
struct Manual : Env {
	Manual(int version, const char *lz4) : Env(MEM_FILE_MANUAL)
	{
		Lz4Env env(lz4);
		EXPECT_EQ(create(version), 0);
		Recs none;
		EXPECT_EQ(open_replay(false, none), 0);
	}
	void add(const std::string &s, Acks *a)
	{
		journal_add(&j, s.data(), static_cast<int>(s.size()), a ? Acks::cb : nullptr, a);
	}
	void drain()
	{
		while (mem_file_mgr_complete(m, 1))
			;
	}
};

TEST(JournalCommit, GroupCommitWhileBatchHeld)
{
	Manual e(0x11, "0");
	Acks acks;
	e.add("first", &acks);
	journal_commit(&e.j);
	size_t mark = mem_file_mgr_log(e.m).size();
	for (int i = 0; i < 5; i++) {
		e.add("r" + std::to_string(i), &acks);
		journal_commit(&e.j); // during the batch: only ends the transaction
	}
	EXPECT_EQ(ops_since(e.m, mark).size(), 0u);
	e.drain();
	auto ops = ops_since(e.m, mark);
	EXPECT_EQ(count(ops, MEM_OP_WRITE), 1u);
	EXPECT_EQ(count(ops, MEM_OP_FDATASYNC) + count(ops, MEM_OP_FSYNC), 1u);
	ASSERT_EQ(acks.got.size(), 6u);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(acks.got[i + 1], std::make_pair("r" + std::to_string(i), 0u));
	// Nothing open or pending: nothing happens.
	mark = mem_file_mgr_log(e.m).size();
	journal_commit(&e.j);
	e.drain();
	EXPECT_EQ(ops_since(e.m, mark).size(), 0u);
	EXPECT_EQ(e.replay_all(), (Recs{"first", "r0", "r1", "r2", "r3", "r4"}));
}

TEST(JournalCommit, StopUnstopMoveAbort)
{
	Manual e(0x14, nullptr);
	Acks acks;
	journal_stop(&e.j);
	e.add("held1", &acks);
	journal_commit(&e.j);
	e.add("held2", &acks);
	journal_commit(&e.j);
	e.drain();
	EXPECT_TRUE(acks.got.empty());
	EXPECT_EQ(journal_get_mem_used(&e.j), 2u * 9);
	journal_unstop(&e.j);
	e.add("later", &acks);
	journal_commit(&e.j);
	e.drain();
	ASSERT_EQ(acks.got.size(), 3u);
	EXPECT_EQ(acks.got[0].first, "held1");
	EXPECT_EQ(acks.got[2].first, "later");

	// Move the held transactions of a stopped journal to another one.
	Manual &src = e;
	journal to;
	journal_init(&to, nullptr);
	{
		Lz4Env env(nullptr);
		journal_set_default_version(0x14);
		ASSERT_EQ(journal_create(src.g, "j1", nullptr, nullptr), 0);
		ASSERT_EQ(journal_open(&to, src.g, "j1", 0, 0, nullptr), 0);
		Recs none;
		ASSERT_EQ(journal_replay(&to, collect, &none, nullptr), 0);
	}
	journal_stop(&src.j);
	acks.got.clear();
	src.add("moved", &acks);
	journal_commit(&src.j);
	EXPECT_EQ(journal_get_mem_used(&src.j), 9u);
	journal_move(&src.j, &to);
	EXPECT_EQ(journal_get_mem_used(&src.j), 0u);
	e.drain();
	ASSERT_EQ(acks.got.size(), 1u);
	EXPECT_EQ(acks.got[0].second, 0u);
	EXPECT_EQ(journal_get_mem_used(&to), 0u);
	ASSERT_EQ(journal_close(&to, nullptr), 0);
	journal_deinit(&to);

	// Abort: open, pending (stopped journal) all get 9.
	acks.got.clear();
	src.add("s1", &acks);
	journal_commit(&src.j);
	src.add("open", &acks);
	EXPECT_EQ(journal_get_mem_used(&src.j), 6u + 8u);
	journal_abort(&src.j);
	ASSERT_EQ(acks.got.size(), 2u);
	for (auto &a : acks.got)
		EXPECT_EQ(a.second, u32{JOURNAL_KIND_ABORTED});
	EXPECT_EQ(journal_get_mem_used(&src.j), 0u);
	journal_unstop(&src.j);
}

// Raw only in packed compress-optional journals, up to 4020 record bytes.
TEST(JournalCommit, RawOrCompressed)
{
	struct Case {
		int version;
		u32 flags;
		u32 record; // record bytes, length field included
		bool disable;
		bool raw;
	} cases[] = {
		{0x14, 0x13, 4020, false, true},  {0x14, 0x13, 4021, false, false},
		{0x14, 0x13, 4021, true, true},	  {0x13, 0x11, 100, false, false},
		{0x12, 0x03, 100, false, false},  {0x12, 0x03, 4000, true, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.record));
		Env e(MEM_FILE_INLINE);
		Bytes hdr(JOURNAL_HDR_BLOCK);
		journal_hdr_build(hdr.data(), c.version, c.flags);
		e.set_image(hdr);
		Recs none;
		ASSERT_EQ(e.open_replay(false, none), 0);
		if (c.disable)
			journal_disable_compression(&e.j);
		u64 at = e.j.write_off;
		std::string rec(c.record - 4, 'q');
		journal_add(&e.j, rec.data(), static_cast<int>(rec.size()), nullptr, nullptr);
		journal_commit(&e.j);
		Bytes img = e.image();
		Bytes tx(img.begin() + static_cast<long>(at), img.begin() + static_cast<long>(at) + 4096);
		if (c.flags & JOURNAL_FLAG_PACKED)
			transaction_v3_repack(tx.data(), 4096);
		u32 cfield;
		if (c.flags & JOURNAL_FLAG_PACKED)
			memcpy(&cfield, tx.data() + 12, 4);
		else
			sector_get(tx.data(), 4096, 4, &cfield, 4);
		EXPECT_EQ(cfield == 0, c.raw);
		EXPECT_EQ(e.replay_all(), Recs{rec});
	}
}

TEST(JournalCommit, PreexpandAndSyncChoice)
{
	struct Case {
		int version;
		bool truncates;
	} cases[] = {{0x11, false}, {0x12, false}, {0x13, true}, {0x14, true}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.version);
		Manual e(c.version, "0");
		size_t mark = mem_file_mgr_log(e.m).size();
		std::string rec(3000, 'p');
		for (int i = 0; i < 8; i++) {
			e.add(rec, nullptr);
			journal_commit(&e.j);
			e.drain();
		}
		auto ops = ops_since(e.m, mark);
		// Batch 1 at 8 KiB ends at 12 KiB: chunk 16 KiB. Batch 3 (ends at 20
		// KiB, past 8+16) grows it to 32 KiB; batch 7 ends at 36 KiB... the
		// pattern: pre-expansion and fsync exactly when past the covered size.
		size_t pre = c.truncates ? count(ops, MEM_OP_TRUNCATE) : count(ops, MEM_OP_WRITE) - 8;
		EXPECT_EQ(pre, count(ops, MEM_OP_FSYNC));
		EXPECT_EQ(count(ops, MEM_OP_FSYNC) + count(ops, MEM_OP_FDATASYNC), 8u);
		EXPECT_GE(count(ops, MEM_OP_FDATASYNC), 5u);
		ASSERT_GE(ops.size(), 3u);
		EXPECT_EQ(ops[0].kind, c.truncates ? MEM_OP_TRUNCATE : MEM_OP_WRITE);
		EXPECT_EQ(ops[0].len + ops[0].off, 8192u + 16384u);
		EXPECT_EQ(ops[2].kind, MEM_OP_FSYNC);
		EXPECT_EQ(e.replay_all().size(), 8u);
	}
	// Async mode: a 0-byte write in place of the sync, no pre-expansion.
	Manual e(0x14, "0");
	journal_set_async_mode(&e.j, 1);
	size_t mark = mem_file_mgr_log(e.m).size();
	e.add("a", nullptr);
	journal_commit(&e.j);
	e.drain();
	auto ops = ops_since(e.m, mark);
	ASSERT_EQ(ops.size(), 2u);
	EXPECT_EQ(ops[1].kind, MEM_OP_WRITE);
	EXPECT_EQ(ops[1].len, 0u);
}

// A failing pre-expansion, write, short write or sync: that batch and every
// later commit report the kind, and nothing more reaches the file.
TEST(JournalCommit, StickyFailures)
{
	struct Case {
		const char *name;
		int op; // index of the failing op in the batch: 0 pre, 1 write, 2 sync
		int err;
		bool short_write;
		u32 kind;
	} cases[] = {
		{"preexpand", 0, ENOSPC, false, JOURNAL_KIND_NOSPC},
		{"write", 1, EIO, false, JOURNAL_KIND_FAILED},
		{"short write", 1, 0, true, JOURNAL_KIND_FAILED},
		{"sync", 2, ENOSPC, false, JOURNAL_KIND_NOSPC},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Manual e(0x14, "0");
		Acks acks;
		e.add("ok", &acks);
		journal_commit(&e.j);
		e.drain();
		u64 n = mem_file_mgr_op_count(e.m) + 1 + c.op;
		if (c.short_write)
			mem_file_mgr_short_op(e.m, n, 100);
		else
			mem_file_mgr_fail_op(e.m, n, c.err);
		e.j.fsynced_size = 0; // this batch pre-expands
		e.add("bad1", &acks);
		e.add("bad2", &acks);
		journal_commit(&e.j);
		e.drain();
		size_t mark = mem_file_mgr_log(e.m).size();
		e.add("after", &acks);
		journal_commit(&e.j);
		e.drain();
		EXPECT_EQ(ops_since(e.m, mark).size(), 0u);
		ASSERT_EQ(acks.got.size(), 4u);
		EXPECT_EQ(acks.got[0].second, 0u);
		for (int i = 1; i < 4; i++)
			EXPECT_EQ(acks.got[i].second, c.kind);
		Recs back = e.replay_all();
		if (c.short_write) {
			EXPECT_EQ(back, Recs{"ok"});
		}
	}
}

TEST(JournalCommit, SizeWindowIsSlidingMax)
{
	journal j;
	journal_init(&j, nullptr);
	std::mt19937 rng(5);
	std::deque<u32> last;
	for (int i = 0; i < 100000; i++) {
		u32 s = rng() % (rng() % 2 ? 100 : 100000);
		journal_window_enter(&j, s);
		last.push_back(s);
		if (last.size() > 16)
			last.pop_front();
		ASSERT_EQ(journal_window_max(&j), *std::max_element(last.begin(), last.end())) << i;
	}
	journal_deinit(&j);
}

TEST(JournalCommit, ShortRecommitAndCreate)
{
	{
		Env e;
		mem_file_mgr_short_op(e.m, mem_file_mgr_op_count(e.m) + 3, 100); // remove, create, write
		EXPECT_EQ(journal_create_co(e.g, "j0", nullptr), u32{JOURNAL_KIND_FAILED});
	}
	Env e;
	ASSERT_EQ(e.create(0x14), 0);
	ASSERT_EQ(e.open(false), 0);
	mem_file_mgr_short_op(e.m, mem_file_mgr_op_count(e.m) + 2, 100); // read, write
	Recs out;
	EXPECT_EQ(e.replay(out), -EIO);
	EXPECT_EQ(journal_get_error(&e.j), u32{JOURNAL_KIND_FAILED});
}

// What an owner reads from a journal, and detaching its file.
TEST(JournalCommit, OwnerInterface)
{
	{
		Env e;
		EXPECT_EQ(e.open(false), -ENOENT);
		EXPECT_EQ(journal_get_error(&e.j), u32{JOURNAL_KIND_NOENT});
		EXPECT_EQ(journal_get_file(&e.j), nullptr);
	}
	Manual e(0x14, "0"); // uncompressed: no file job without a process
	int owner = 0;
	journal_set_owner(&e.j, &owner);
	EXPECT_EQ(journal_get_owner(&e.j), &owner);
	EXPECT_EQ(journal_get_durable_end(&e.j), e.j.replay_pos);
	EXPECT_EQ(journal_get_error(&e.j), 0u);

	// The durable end seen by each record callback is its transaction's end.
	struct Seen {
		std::vector<u64> ends;
		static void cb(journal *j, void *arg, u32 kind, const void *, u32)
		{
			EXPECT_EQ(kind, 0u);
			static_cast<Seen *>(arg)->ends.push_back(journal_get_durable_end(j));
		}
	} seen;
	std::vector<u64> tx_ends;
	for (u32 len : {10u, 5000u, 0u, 70000u}) {
		std::string rec(len, 'q');
		EXPECT_FALSE(journal_has_open_transaction(&e.j));
		journal_add(&e.j, rec.data(), static_cast<int>(len), Seen::cb, &seen);
		EXPECT_TRUE(journal_has_open_transaction(&e.j));
		journal_commit(&e.j);
		EXPECT_FALSE(journal_has_open_transaction(&e.j));
		tx_ends.push_back(e.j.write_off);
		e.drain();
	}
	EXPECT_EQ(seen.ends, tx_ends);
	EXPECT_EQ(journal_get_durable_end(&e.j), tx_ends.back());

	// Detached, the file is the caller's to finalize, close and release.
	gio_file *f = journal_get_file(&e.j);
	ASSERT_NE(f, nullptr);
	journal_detach(&e.j);
	EXPECT_EQ(journal_get_file(&e.j), nullptr);
	bool finalized = false;
	f->finalize(f, [](gio_file *, void *arg) { *static_cast<bool *>(arg) = true; }, &finalized);
	EXPECT_TRUE(finalized);
	gio_file_op *fop = e.g->op_alloc(e.g, nullptr);
	fop->file = f;
	EXPECT_EQ(ruk_gio_co_close(fop), 0);
	fop->file = nullptr;
	e.g->release(f);
	e.g->op_free(fop);
	EXPECT_GT(journal_live_blocks(), 0); // the replay buffers, so the tags are found
	e.reset(); // journal_deinit with nothing bound
	EXPECT_EQ(journal_live_blocks(), 0);
}

// Zero chunks stay within the 8 MiB zero array.
TEST(JournalCommit, ZeroPreexpansionBounded)
{
	in_process([](ruk_process *p) {
		for (u64 pre : {5u << 20, 9u << 20}) {
			Lz4Env env(nullptr);
			Env e(MEM_FILE_LOOP, p);
			ASSERT_EQ(e.create(0x12), 0);
			Recs none;
			ASSERT_EQ(e.open_replay(false, none), 0);
			journal_set_preexpand_size(&e.j, pre);
			std::mt19937 rng(3);
			Recs all;
			Acks acks;
			while (e.j.write_off < (17u << 20)) {
				std::string s(3u << 20, 0);
				for (char &ch : s)
					ch = static_cast<char>(rng());
				all.push_back(s);
				journal_add(&e.j, s.data(), static_cast<int>(s.size()), Acks::cb, &acks);
				journal_commit(&e.j);
				while (acks.got.size() < all.size())
					co_sleep_ms(1);
			}
			for (auto &x : mem_file_mgr_log(e.m)) {
				if (x.kind == MEM_OP_WRITE) {
					EXPECT_LE(x.len, 8u << 20);
				}
			}
			Recs out;
			e.reset();
			ASSERT_EQ(e.open_replay(true, out), 0);
			EXPECT_TRUE(out == all);
		}
	});
}

// Close waits for a batch compressed off the loop; auto-commit.
TEST(JournalCommit, CloseWaitsAndAutoCommit)
{
	in_process([](ruk_process *p) {
		Lz4Env env(nullptr);
		Env e(MEM_FILE_LOOP, p);
		ASSERT_EQ(e.create(0x14), 0);
		Recs none;
		ASSERT_EQ(e.open_replay(false, none), 0);
		std::string big(256 << 10, 0); // above what compresses on the loop
		for (size_t i = 0; i < big.size(); i++)
			big[i] = static_cast<char>(i * 7 % 251);
		Acks acks;
		bool closed = false;
		u32 close_kind = 99;
		struct C {
			Acks *acks;
			bool *closed;
			u32 *kind;
			size_t acked_at_close;
		} c{&acks, &closed, &close_kind, 0};
		journal_add(&e.j, big.data(), static_cast<int>(big.size()), Acks::cb, &acks);
		journal_commit(&e.j);
		journal_completion done{[](journal *, void *a, u32 k) {
			auto *c = static_cast<C *>(a);
			*c->kind = k;
			*c->closed = true;
			c->acked_at_close = c->acks->got.size();
		}, &c};
		ASSERT_EQ(journal_close(&e.j, &done), 0);
		while (!closed)
			co_sleep_ms(1);
		EXPECT_EQ(close_kind, 0u);
		EXPECT_EQ(c.acked_at_close, 1u);
		EXPECT_EQ(acks.got[0].second, 0u);
		e.reset();
		Recs out;
		ASSERT_EQ(e.open_replay(false, out), 0);
		EXPECT_EQ(out, Recs{big});
		// Auto-commit writes a record without an explicit commit.
		journal_set_auto_commit(&e.j, 1);
		journal_add(&e.j, "auto", 4, Acks::cb, &acks);
		while (acks.got.size() < 2)
			co_sleep_ms(1);
		EXPECT_EQ(acks.got[1], std::make_pair(std::string("auto"), 0u));
	});
}

} // namespace

namespace {

// Yields until `n` acknowledgements arrived (60 s bound for a loaded machine).
bool wait_acks(const Acks &a, size_t n)
{
	for (int i = 0; i < 60000 && a.got.size() < n; i++)
		co_sleep_ms(1);
	return a.got.size() >= n;
}

} // namespace

// On local files a lone commit from an idle loop is written and synced on the
// loop thread; several commits, other ready work or another request of the
// file hand the batch to the I/O thread as before, and a commit from a
// callback of an inline batch never nests.
TEST(JournalCommit, LoneCommitsRunInlineOnLocalFiles)
{
	auto dir = std::filesystem::temp_directory_path() /
		   ("journal_commit_test." + std::to_string(getpid()));
	std::filesystem::create_directories(dir);
	const std::string path = (dir / "j").string();
	in_process([&](ruk_process *p) {
		ruk_local_file_mgr lm;
		ASSERT_EQ(ruk_local_file_mgr_init(&lm, p, 1), 0);
		journal j;
		journal_init(&j, p);
		ASSERT_EQ(journal_create(&lm.gio, path.c_str(), nullptr, nullptr), 0);
		Recs out;
		ASSERT_EQ(journal_open(&j, &lm.gio, path.c_str(), 0, 0, nullptr), 0);
		ASSERT_EQ(journal_replay(&j, collect, &out, nullptr), 0);
		Recs want;
		Acks acks;
		auto add = [&](const std::string &s, journal_rec_fn cb, void *arg) {
			journal_add(&j, s.data(), static_cast<int>(s.size()), cb, arg);
			want.push_back(s);
		};

		// Durable when the commit returns; the callback's own commit is
		// handed off and completes later.
		struct Chain {
			Acks *acks;
			std::function<void()> again;
		} chain{&acks, [&] {
				add("from callback", Acks::cb, &acks);
				journal_commit(&j);
			}};
		add("lone", [](journal *jj, void *a, u32 kind, const void *d, u32 len) {
			auto *c = static_cast<Chain *>(a);
			Acks::cb(jj, c->acks, kind, d, len);
			c->again();
		}, &chain);
		journal_commit(&j);
		ASSERT_EQ(acks.got.size(), 1u);
		ASSERT_TRUE(wait_acks(acks, 2));

		// Another request of the file keeps the order of completions: hand-off.
		gio_io_op *held = j.file->op_alloc(j.file);
		add("held", Acks::cb, &acks);
		journal_commit(&j);
		EXPECT_EQ(acks.got.size(), 2u);
		ASSERT_TRUE(wait_acks(acks, 3));
		j.file->op_free(held);

		// Other ready work on the loop: hand-off.
		bool ran = false;
		ruk_co_create(nullptr, [](void *a) { *static_cast<bool *>(a) = true; }, &ran);
		add("busy loop", Acks::cb, &acks);
		journal_commit(&j);
		EXPECT_EQ(acks.got.size(), 3u);
		ASSERT_TRUE(wait_acks(acks, 4));
		EXPECT_TRUE(ran);

		// Committers started together share batches.
		const u64 batches = j.stats.finished;
		struct Committer {
			journal *j;
			Acks *acks;
			std::string rec;
		};
		std::deque<Committer> cs;
		for (int i = 0; i < 8; i++) {
			cs.push_back({&j, &acks, "group " + std::to_string(i)});
			want.push_back(cs.back().rec);
			ruk_co_create(nullptr, [](void *a) {
				auto *c = static_cast<Committer *>(a);
				journal_add(c->j, c->rec.data(), static_cast<int>(c->rec.size()), Acks::cb, c->acks);
				journal_commit(c->j);
			}, &cs.back());
		}
		ASSERT_TRUE(wait_acks(acks, 12));
		EXPECT_LT(j.stats.finished - batches, 8u);
		for (const auto &[rec, kind] : acks.got)
			EXPECT_EQ(kind, 0u) << rec;

		ASSERT_EQ(journal_close(&j, nullptr), 0);
		journal_deinit(&j);
		journal_init(&j, p);
		out.clear();
		ASSERT_EQ(journal_open(&j, &lm.gio, path.c_str(), 1, 0, nullptr), 0);
		ASSERT_EQ(journal_replay(&j, collect, &out, nullptr), 0);
		EXPECT_EQ(out, want);
		ASSERT_EQ(journal_close(&j, nullptr), 0);
		journal_deinit(&j);
		ruk_local_file_mgr_fini(&lm);
	});
	std::filesystem::remove_all(dir);
}
