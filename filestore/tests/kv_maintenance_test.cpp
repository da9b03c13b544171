// Maintenance of the key-value store: forced progress, the order of punches
// and records, give-backs, the first record of every LSM zone, write order,
// and the journals' use of the owner's keyed context.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "journal_fixture.h"
#include "kv_env.h"
#include "ruk/co.h"
#include "ruk/log.h"
#include "ruk/random.h"
#include "volatile_disk.h"

using kvtest::kv_env;

namespace {

constexpr u32 lsm_id = FS_STREAM_LSM_JOURNAL;

// Starts `fn` as a coroutine of the current loop.
void spawn(std::function<void()> fn)
{
	auto *body = new std::function<void()>(std::move(fn));
	ruk_co_create(
		nullptr,
		[](void *arg) {
			std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()> *>(arg));
			(*f)();
		},
		body);
}

// Waits until maintenance is idle.
void settle(kv_env &e) { kv_storage_wait_maintenance(&e.kv); }

bool released(const kv_env &e, u64 page)
{
	for (auto &o : e.ops)
		if (o.op == 2 && o.start == page)
			return true;
	return false;
}

// The type byte of the first transaction of a zone, or -1 when it holds none.
int first_record_type(stor_disk *d, crypto_ctx *c, const stor_journal_zone &z)
{
	for (const auto &b : engine_test::walk_blocks(d, c, z, lsm_id, 7)) {
		if (!b.count)
			continue;
		std::vector<u8> page(STOR_PAGE_SIZE);
		iovec v{page.data(), page.size()};
		EXPECT_EQ(d->read(d, b.page, 1, &v), 0);
		EXPECT_TRUE(crypto_ctx_decrypt_cb(c, page.data(), b.page));
		u16 len;
		memcpy(&len, page.data() + STOR_CB_OFF_LIST, 2);
		if (len != STOR_CB_LARGE)
			return page[STOR_CB_OFF_LIST + 2];
		u32 off;
		memcpy(&off, page.data() + STOR_CB_OFF_LIST + 6, 4);
		EXPECT_EQ(d->read(d, z.start + off, 1, &v), 0);
		return page[0];
	}
	return -1;
}

} // namespace

// One zone waiting forces nothing; two force a flush and then commits.
TEST(KvMaintenance, TwoWaitingZonesForceProgress)
{
	lsmtest::run_in_loop([] {
		kv_env e(64, 64);
		e.open(1);
		e.format_and_start();
		stor_journal *d = e.data[0];
		ASSERT_EQ(e.put(0, 1, 2, "x"), 0);
		lsmtest::log_capture log;
		stor_journal_zone a{u64(40) * 64, 64, 40, 1000}, b{u64(41) * 64, 64, 41, 2000};
		kv_storage_lock_zone(d, a.start, a.pages);
		kv_storage_lock_zone(d, b.start, b.pages);
		ASSERT_EQ(d->zone_cb(1, d->id, &a, d->zone_cb_user), 0);
		settle(e);
		EXPECT_EQ(log.text().find("Forcibly"), std::string::npos);
		EXPECT_EQ(e.kv.cp_rows, 1u);
		ASSERT_EQ(d->zone_cb(1, d->id, &b, d->zone_cb_user), 0);
		settle(e);
		EXPECT_NE(log.text().find("Forcibly flushing LSM memtry"), std::string::npos);
		EXPECT_NE(log.text().find("Forcibly committing journals"), std::string::npos);
		EXPECT_GE(d->durable_seq, 1u) << "committed up to the flush's entry";
		EXPECT_EQ(e.kv.cp_rows, 1u) << "the commit point was reached";
		EXPECT_EQ(e.kv.commit_points[1], 1u) << "entry of journal 1";
		e.close();
	});
}

// A single finished zone whose records are all in the tree: a flush alone
// leaves it waiting (the flush's commit point needs the tree's own journal
// durable, and nothing forces that for one zone), which kept a full store's
// writers waiting for space forever; kv_storage_commit_finished commits it.
TEST(KvMaintenance, CommitFinishedCommitsASingleWaitingZone)
{
	lsmtest::run_in_loop([] {
		kv_env e(64, 64);
		e.open(1);
		e.format_and_start();
		stor_journal *d = e.data[0];
		u64 seq = 0;
		ASSERT_EQ(e.put(0, 1, 2, "x", &seq), 0);
		stor_journal_zone a{u64(40) * 64, 64, 40, seq};
		stor_barrier_advance_epoch(&d->barrier, seq); // as the zone's seal does
		kv_storage_lock_zone(d, a.start, a.pages);
		auto &listed = e.listed[e.slot(d->id)];
		listed.insert(listed.begin(), a); // the journal's oldest zone
		ASSERT_EQ(d->zone_cb(1, d->id, &a, d->zone_cb_user), 0);
		settle(e);
		ASSERT_EQ(stor_journal_commit(d, ~0ull), 0);
		ASSERT_EQ(lsm_db_flush(&e.kv.db), 0);
		settle(e);
		EXPECT_EQ(kv_storage_pending_commits(d), 1u);
		ASSERT_EQ(kv_storage_commit_finished(&e.kv), 0);
		EXPECT_EQ(kv_storage_pending_commits(d), 0u);
		EXPECT_EQ(e.count_ops(1, d->id), 1) << "the zone reached its owner";
		e.close();
	});
}

// A punch waits for a record in flight; the zone's release sequence is at
// least that record's, and it is released only once the LSM journal is
// committed that far.
TEST(KvMaintenance, PunchWaitsForTheRecordThatDroppedTheRun)
{
	lsmtest::run_in_loop([] {
		kv_env e(64, 64);
		e.open(1);
		const u64 zp = u64(50) * 64;
		kv_storage_report_zone(&e.kv.journals[0].j, zp, 64, false);
		kv_storage_lsm_zone_usage_up(&e.kv, zp, 1, 10);
		e.format_and_start();
		ruk_co_mutex_lock(&e.kv.db.completion_mutex);
		bool punched = false;
		spawn([&] {
			EXPECT_EQ(e.kv.cache.ops.punch_hole(zp, 10, 1, e.kv.cache.ops.user), 0);
			punched = true;
		});
		for (int i = 0; i < 20; i++)
			ruk_co_schedule();
		EXPECT_FALSE(punched);
		bufqueue q;
		bufqueue_init(&q, 0);
		const u8 merge[] = {2, 1, 0, 0, 0, 0};
		bufqueue_put_copy(&q, merge, sizeof(merge));
		ASSERT_EQ(e.kv.db.completion(&e.kv.db, &q), 0);
		bufqueue_clear(&q);
		const u64 record = e.kv.journals[0].j.last_seq;
		ruk_co_mutex_unlock(&e.kv.db.completion_mutex);
		for (int i = 0; i < 100 && !punched; i++)
			ruk_co_schedule();
		ASSERT_TRUE(punched);
		settle(e);
		ASSERT_EQ(e.kv.lsm_free.count, 1u);
		EXPECT_GE(e.kv.lsm_free.records[0].last_seq, record);
		EXPECT_FALSE(released(e, zp));
		// Commit the LSM journal, then wake maintenance with a flush.
		ASSERT_EQ(stor_journal_commit(&e.kv.journals[0].j, ~0ull), 0);
		ASSERT_EQ(e.put(0, 3, 4, "y"), 0);
		ASSERT_EQ(lsm_db_flush(&e.kv.db), 0);
		settle(e);
		EXPECT_TRUE(released(e, zp));
		e.close();
	});
}

// A committed LSM zone emptied by a give-back is released.
TEST(KvMaintenance, GiveBackReleasesAnEmptiedZone)
{
	lsmtest::run_in_loop([] {
		kv_env e(64, 64);
		e.open(0);
		e.format_and_start();
		stor_journal *l = &e.kv.journals[0].j;
		stor_journal_zone z = e.take();
		kv_storage_lock_zone(l, z.start, z.pages);
		kv_storage_lsm_zone_usage_up(&e.kv, z.start, 3, 20);
		e.listed[0].insert(e.listed[0].begin(), z);
		ASSERT_EQ(l->zone_cb(1, l->id, &z, l->zone_cb_user), 0);
		settle(e);
		ASSERT_EQ(e.count_ops(1, lsm_id), 1);
		kv_known_zone *k = kvtest::known(&e.kv, 0, z.start);
		ASSERT_NE(k, nullptr);
		EXPECT_FALSE(k->locked);
		EXPECT_EQ(k->tree, 1);
		kv_storage_lsm_zone_usage_up(&e.kv, z.start, 3, -20);
		settle(e);
		EXPECT_TRUE(released(e, z.start));
		e.close();
	});
}

// Every zone the LSM journal wrote begins with a dump, and moves out of
// level 0 (trigger 1) are accounted without a stop.
TEST(KvMaintenance, EveryLsmZoneBeginsWithADump)
{
	for (u32 trigger : {2u, 1u}) {
		SCOPED_TRACE(trigger);
		lsmtest::run_in_loop([&] {
			kv_env e(256, 64);
			e.opt.l0_trigger = trigger;
			e.open(2);
			e.format_and_start();
			u32 checked = 0;
			auto check = [&](const stor_journal_zone &z) {
				const int t = first_record_type(e.dk, &e.kv.crypto, z);
				EXPECT_EQ(t, 1) << "zone " << z.zone_id;
				checked++;
			};
			e.on_release = [&](u32 id, const stor_journal_zone &z) {
				if (id == lsm_id)
					check(z);
			};
			ruk_rand_state rs;
			ruk_srandom(&rs, 7);
			for (int i = 0; i < 20000; i++) {
				const u64 k = ruk_rand_range(&rs, 0, 9999);
				ASSERT_EQ(e.put(u32(k & 1), k, 0, std::string(24, char(i))), 0);
			}
			ASSERT_EQ(kv_storage_shutdown(&e.kv), 0);
			e.on_release = nullptr;
			for (auto &z : e.listed[0])
				if (first_record_type(e.dk, &e.kv.crypto, z) >= 0)
					check(z);
			EXPECT_GE(checked, 4u) << "the LSM journal switched zones several times";
			e.close();
		});
	}
}

// With a level-0 trigger of 1 a lone level-0 run moves to level 1. Its zone,
// once committed, is scored in tree B; when the run is merged away the zone
// empties without a stop and is released.
TEST(KvMaintenance, LevelZeroRunMovesToLevelOne)
{
	struct move_rec {
		u64 page;
		u32 pages, from, to;
	};
	static std::vector<move_rec> moves;
	static void (*tree_move)(u64, u32, u32, u32, void *);
	moves.clear();
	lsmtest::run_in_loop([] {
		kv_env e(256, 64);
		e.opt.l0_trigger = 1;
		e.opt.level1_bytes = 64 << 20; // everything stays in level 1
		e.open(1);
		e.format_and_start();
		tree_move = e.kv.cache.ops.move;
		e.kv.cache.ops.move = [](u64 page, u32 pages, u32 from, u32 to, void *user) {
			moves.push_back({page, pages, from, to});
			tree_move(page, pages, from, to, user);
		};
		stor_journal *lj = &e.kv.journals[0].j;
		auto write_keys = [&](std::initializer_list<std::pair<u64, u64>> ranges) {
			for (auto [first, end] : ranges)
				for (u64 k = first; k < end; k++)
					ASSERT_EQ(e.put(0, k, 0, std::string(200, char(k))), 0);
			ASSERT_EQ(lsm_db_flush(&e.kv.db), 0);
			ASSERT_EQ(lsm_db_wait_merge(&e.kv.db), 0);
			settle(e);
		};
		write_keys({{0, 100}});
		ASSERT_EQ(moves.size(), 1u);
		EXPECT_EQ(moves[0].from, 0u);
		EXPECT_EQ(moves[0].to, 1u);
		const u64 zp = moves[0].page / 64 * 64;
		kv_known_zone *z = kvtest::known(&e.kv, 0, zp);
		ASSERT_NE(z, nullptr);
		EXPECT_EQ(z->l0_pages, 0u);
		EXPECT_GE(z->l02_pages, moves[0].pages);
		// Runs of disjoint keys move as well, until the LSM journal leaves
		// the zone and maintenance commits it.
		u64 next = 100;
		for (int i = 0; i < 64 && z->locked; i++, next += 100) {
			ASSERT_EQ(stor_journal_commit(lj, ~0ull), 0);
			write_keys({{next, next + 100}});
		}
		ASSERT_FALSE(z->locked) << "the zone was committed";
		EXPECT_EQ(z->tree, 2) << "levels 1-2 only: score tree B";
		EXPECT_EQ(z->l0_pages, 0u);
		EXPECT_GT(z->used, 0u);
		for (const move_rec &m : moves)
			EXPECT_TRUE(m.from == 0 && m.to == 1);
		EXPECT_EQ(e.count_ops(2, lsm_id), 0);
		// A run over the whole key range merges every level-1 run away.
		write_keys({{0, 1}, {next - 1, next}});
		EXPECT_EQ(z->used, 0u);
		EXPECT_EQ(z->l02_pages, 0u);
		EXPECT_TRUE(z->locked) << "queued for release";
		EXPECT_FALSE(released(e, zp));
		// Once both journals are durable past the punch, the next commit
		// point lets maintenance release the zone.
		ASSERT_EQ(stor_journal_commit(e.data[0], ~0ull), 0);
		ASSERT_EQ(stor_journal_commit(lj, ~0ull), 0);
		write_keys({{next, next + 1}});
		EXPECT_TRUE(released(e, zp));
		EXPECT_EQ(kv_storage_shutdown(&e.kv), 0);
		e.close();
	});
}

// Writers interleaving on one key: the tree keeps the value of the highest
// sequence, also after a reopen and replay.
TEST(KvMaintenance, RecordOrderEqualsInsertionOrder)
{
	const char *env = getenv("KV_TEST_SEED");
	const u64 seed = env ? strtoull(env, nullptr, 0) : 99;
	printf("seed %#llx\n", (unsigned long long)seed);
	lsmtest::run_in_loop([&] {
		engine_test::VolatileDisk vd(u64(128) * 64, 64, false);
		vd.yield_writes(u32(seed));
		kv_env e(vd.disk(), 64);
		e.open(1);
		e.format_and_start();
		u64 best = 0;
		std::string best_val;
		int done = 0;
		for (int c = 0; c < 8; c++)
			spawn([&, c] {
				for (int i = 0; i < 200; i++) {
					std::string v = std::to_string(c) + ":" + std::to_string(i);
					u64 s = 0;
					EXPECT_EQ(e.put(0, 77, 77, v, &s), 0);
					if (s > best) {
						best = s;
						best_val = v;
					}
				}
				done++;
			});
		while (done < 8)
			ruk_co_schedule();
		EXPECT_EQ(e.scan()[std::make_pair(u64(77), u64(77))], best_val);
		ASSERT_EQ(kv_storage_shutdown(&e.kv), 0);
		e.close();
		ASSERT_EQ(e.reopen(1), 0);
		kv_storage_start(&e.kv);
		EXPECT_EQ(e.scan()[std::make_pair(u64(77), u64(77))], best_val);
		e.close();
	});
}

// Journals made before the owner keys the context use that key: data pages
// and commit blocks check against a separately built context.
TEST(KvMaintenance, JournalsUseTheContextAsKeyed)
{
	lsmtest::run_in_loop([] {
		kv_env e(64, 64);
		ASSERT_EQ(kv_storage_init(&e.kv, 7, e.dk, false, &e.opt), 0);
		kv_storage_set_zone_alloc_cb(&e.kv, kv_env::cb, &e);
		e.data.push_back(kv_storage_alloc_journal(&e.kv, 0x400, e.dk, true, false));
		u8 key[32];
		for (u32 i = 0; i < 32; i++)
			key[i] = u8(0xA0 + i);
		u8 rec[KEK_RECORD_SIZE];
		ASSERT_TRUE(crypto_ctx_init_kek(rec, key, 32));
		ASSERT_TRUE(crypto_ctx_set_key(&e.kv.crypto, rec, key, 32));
		e.live = true;
		e.format_and_start();
		crypto_ctx check{};
		ASSERT_TRUE(crypto_ctx_set_key(&check, rec, key, 32));

		std::vector<u8> plain(4 * STOR_PAGE_SIZE);
		for (size_t i = 0; i < plain.size(); i++)
			plain[i] = u8(i * 13 + 5);
		std::vector<u8> buf = plain;
		iovec v{buf.data(), buf.size()};
		u64 page = 0;
		ASSERT_EQ(stor_journal_write_data(e.data[0], 1, &v, 0, &page), int(plain.size()));
		ASSERT_EQ(e.put(0, 5, 5, "z"), 0);
		ASSERT_EQ(kv_storage_shutdown(&e.kv), 0);

		std::vector<u8> raw(plain.size()), expect(plain.size());
		iovec r{raw.data(), raw.size()};
		ASSERT_EQ(e.dk->read(e.dk, page, 1, &r), 0);
		iovec p{plain.data(), plain.size()};
		crypto_ctx_encrypt(&check, expect.data(), nullptr, 1, &p, page);
		EXPECT_EQ(raw, expect) << "data pages are encrypted under the owner's key";
		for (u32 i = 0; i < 2; i++) {
			const auto blocks = engine_test::walk_blocks(e.dk, &check, e.listed[i][0], e.kv.journals[i].j.id, 7);
			EXPECT_GE(blocks.size(), 2u) << "journal " << i << ": commit blocks seal under the key";
		}
		e.close();
	});
}
