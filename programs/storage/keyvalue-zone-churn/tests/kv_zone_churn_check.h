// Runs the zone-churn procedure small and checks what its callback saw:
// every allocation goes allocation -> hand-over -> release at most once
// each (STOR_ZONE_OP_ALLOC, _FINISHED, _RELEASE), commits come oldest
// first per journal, every LSM-journal zone begins with a dump,
// every key reads back its last value and the shutdown succeeds.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "journal_fixture.h"
#include "kv_zone_churn.h"
#include "lsm_test_support.h"

namespace churn_test {

struct observer {
	static constexpr int unseen = -1; // no operation seen on the zone yet
	std::map<u64, int> state; // zone start -> last op
	std::map<u32, std::vector<u64>> open; // journal -> allocated, uncommitted zones
	std::map<std::pair<u64, u64>, u64> last;
	std::map<u32, u64> commits;
	std::map<u64, u64> zone_ids;
	u64 allocs = 0, releases = 0, reuses = 0, lsm_checked = 0;

	static void on_zone(void *user, kv_storage *kv, int op, u32 id, const stor_journal_zone *z)
	{
		auto *o = static_cast<observer *>(user);
		int &s = o->state.try_emplace(z->start, unseen).first->second;
		if (op == STOR_ZONE_OP_ALLOC) {
			EXPECT_TRUE(s == unseen || s == STOR_ZONE_OP_RELEASE) << "allocated twice";
			o->reuses += s == STOR_ZONE_OP_RELEASE;
			o->open[id].push_back(z->start);
			o->zone_ids[z->start] = z->zone_id;
			o->allocs++;
		} else if (op == STOR_ZONE_OP_FINISHED) {
			auto &l = o->open[id];
			// A journal's formatted zone was never allocated and
			// is its first commit.
			if (o->commits[id]++ == 0 && std::find(l.begin(), l.end(), z->start) == l.end()) {
				EXPECT_EQ(s, unseen) << "formatted zone seen before";
				return o->set(z->start, op);
			}
			EXPECT_EQ(s, STOR_ZONE_OP_ALLOC) << "commit without allocation";
			EXPECT_TRUE(!l.empty() && l.front() == z->start) << "commits come oldest first";
			if (!l.empty())
				l.erase(l.begin());
		} else {
			EXPECT_EQ(s, STOR_ZONE_OP_FINISHED) << "release before commit";
			o->releases++;
			if (id == FS_STREAM_LSM_JOURNAL) {
				stor_disk *d = kv->journals[0].j.disk;
				const stor_journal_zone zz{z->start, z->pages, 0, 0};
				o->check_first_dump(d, kv, zz);
			}
		}
		s = op;
	}
	void set(u64 start, int op) { state[start] = op; }
	void check_first_dump(stor_disk *d, kv_storage *kv, stor_journal_zone z)
	{
		// The block headers carry the stream's zone id of the allocation.
		z.zone_id = zone_ids[z.start];
		std::vector<u8> page(4096);
		iovec v{page.data(), page.size()};
		for (const auto &b : engine_test::walk_blocks(d, &kv->crypto, z, FS_STREAM_LSM_JOURNAL, kv->key)) {
			if (!b.count)
				continue;
			ASSERT_EQ(d->read(d, b.page, 1, &v), 0);
			ASSERT_TRUE(crypto_ctx_decrypt_cb(&kv->crypto, page.data(), b.page));
			u16 len;
			memcpy(&len, page.data() + STOR_CB_OFF_LIST, 2);
			u8 type = page[STOR_CB_OFF_LIST + 2];
			if (len == STOR_CB_LARGE) {
				u32 off;
				memcpy(&off, page.data() + STOR_CB_OFF_LIST + 6, 4);
				ASSERT_EQ(d->read(d, z.start + off, 1, &v), 0);
				type = page[0];
			}
			EXPECT_EQ(type, 1) << "zone " << z.start << " begins with a dump";
			lsm_checked++;
			return;
		}
	}
	static void on_tx(void *user, u32, const lsm_item *it)
	{
		u64 v;
		memcpy(&v, it->val, 8);
		static_cast<observer *>(user)->last[{it->key.lo, it->key.hi}] = v;
	}
	static void at_end(void *user, kv_storage *kv)
	{
		auto *o = static_cast<observer *>(user);
		lsm_iter it;
		lsm_iter_init(&it, &kv->db);
		u64 n = 0;
		for (int rc = lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, 0, 0, ~0ull, ~0ull); rc == 1;
		     rc = lsm_iter_lookup_next(&it)) {
			u64 v;
			memcpy(&v, it.item.val, 8);
			auto f = o->last.find({it.item.key.lo, it.item.key.hi});
			ASSERT_NE(f, o->last.end());
			EXPECT_EQ(f->second, v);
			n++;
		}
		lsm_iter_fini(&it);
		EXPECT_EQ(n, o->last.size());
		EXPECT_EQ(kv_storage_shutdown(kv), 0);
	}
};

inline lsm_options tiny() { return lsmtest::small_options(4 << 20); }

inline void run(bool append_only, u64 updates, u64 seed)
{
	observer o;
	const lsm_options opt = tiny();
	kv_churn_params p{};
	p.disk_pages = 136 * 128;
	p.zone_pages = 128;
	p.append_only = append_only;
	p.items = 4096;
	p.updates = updates;
	p.journals = 8;
	p.opts = &opt;
	p.seed = seed;
	p.user = &o;
	p.on_zone = observer::on_zone;
	p.on_tx = observer::on_tx;
	p.at_end = observer::at_end;
	lsmtest::run_in_loop([&] { kv_zone_churn_run(&p); });
	printf("allocations %llu reuses %llu releases %llu LSM zones checked %llu\n", (unsigned long long)o.allocs,
	       (unsigned long long)o.reuses, (unsigned long long)o.releases, (unsigned long long)o.lsm_checked);
	EXPECT_GT(o.reuses, 0u) << "released zones were allocated again";
	EXPECT_GT(o.lsm_checked, 0u);
}

inline u64 seed_from_env(u64 dflt)
{
	const char *s = getenv("KV_TEST_SEED");
	const u64 seed = s ? strtoull(s, nullptr, 0) : dflt;
	printf("seed %#llx\n", (unsigned long long)seed);
	return seed;
}

} // namespace churn_test
