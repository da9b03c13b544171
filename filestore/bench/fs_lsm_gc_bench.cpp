// One LSM collector pass over a zone, against its floor: one read of each of
// the zone's run extents and their write into the collector's journal.
// Metadata churn before each pair makes a fresh zone that a pass takes: the
// first to reach half dead (merges retire runs in steps, so it is often
// deader); the line after the ratio gives the live share measured.
#include <algorithm>
#include <vector>

#include "fs_lsm_gc_env.h"
#include "ruk_bench.h"
#include "stor_gc_int.h"

namespace {

constexpr u32 HALF_DEAD = 500; // zone score: dead pages per 1000
constexpr u32 copy_flags = STOR_JW_PARTIAL | STOR_JW_NO_CKSUM;

struct extent {
	u64 first;
	u32 pages;
};

struct lsm_gc_bench {
	fstest::instance_env &env;
	fstest::meta_workload w;
	u32 op = 0;
	u64 zone = 0;
	std::vector<extent> ext;
	u64 live = 0, total = 0; // pages over the measured zones

	lsm_gc_bench(fstest::instance_env &e) : env(e), w(e.fs, 7, 6000)
	{
		w.stride = 1000;
		w.value_min = 100;
		w.value_span = 200;
	}

	fs_instance *fs() { return env.fs; }

	// The zone a pass takes next, when it is at least half dead.
	bool candidate()
	{
		rb_node *n = rb_last(&fs()->kv.score_a);
		if (!n || rb_entry(n, kv_known_zone, score_node)->score < HALF_DEAD)
			return false;
		zone = rb_entry(n, kv_known_zone, score_node)->page;
		return true;
	}

	// The zone's run extents, clipped to it as the collector does.
	void collect()
	{
		ext.clear();
		lsm_db_enum_extents(
			&fs()->kv.db,
			[](u64 first, u32 pages, lsm_run *, void *u) {
				auto *b = static_cast<lsm_gc_bench *>(u);
				const u64 z = b->fs()->engine.info.zone_size;
				const u64 lo = std::max(first, b->zone), hi = std::min(first + pages, b->zone + z);
				if (lo < hi)
					b->ext.push_back({lo, u32(hi - lo)});
			},
			this);
	}

	// Churns until a zone is at least half dead; false if none gets there.
	bool prepare()
	{
		for (u32 step = 0; step < 2000; step++) {
			// A zone whose run pages are all being punched waits for more churn.
			if (candidate() && (collect(), !ext.empty())) {
				for (const extent &e : ext)
					live += e.pages;
				total += fs()->engine.info.zone_size;
				return true;
			}
			for (u32 i = 0; i < 25; i++)
				if (w.step(op++))
					return false;
			if (lsm_db_flush(&fs()->kv.db) || lsm_db_wait_merge(&fs()->kv.db))
				return false;
		}
		return false;
	}

	// The floor: each extent read once and written into the collector's
	// journal, with no commit, relocation or accounting.
	int floor(u8 *buf)
	{
		stor_disk *d = fs()->engine.disk;
		for (const extent &e : ext) {
			iovec r{buf, u64(e.pages) << STOR_PAGE_SHIFT};
			if (int rc = d->read(d, e.first, 1, &r))
				return rc;
			for (u32 done = 0; done < e.pages;) {
				iovec v{buf + (u64(done) << STOR_PAGE_SHIFT), u64(e.pages - done) << STOR_PAGE_SHIFT};
				u64 np = 0;
				const int rc = stor_journal_write_data(&fs()->gc_lsm.journal, 1, &v, copy_flags, &np);
				if (rc <= 0)
					return rc ? rc : -5;
				done += u32(rc) >> STOR_PAGE_SHIFT;
			}
		}
		return 0;
	}
};

} // namespace

void run_lsm_gc_bench()
{
	fstest::lsm_gc_worker_off off;
	fstest::inst_config c;
	c.disk = fstest::disk_kind::mem_plain;
	c.zones = 136;
	fstest::instance_env env(c);
	env.opts = fstest::deep_lsm_options();
	if (env.create() != 0) {
		printf("lsm_gc pass: skipped (create failed)\n");
		return;
	}
	// Between 26 and 50 % free a pass takes zones that are half dead.
	fstest::fill_to(env.fs, 40);
	lsm_gc_bench b(env);
	u8 *buf = static_cast<u8 *>(stor_page_alloc_nofail(size_t(c.zone_pages) << STOR_PAGE_SHIFT));
	int err = 0;
	ruk::bench::compare_prepared(
		"lsm_gc pass vs extent reads + journal writes", 2, [&](u64) { return !err && b.prepare(); },
		[&] {
			const int rc = gc_lsm_run_pass(&env.fs->gc_lsm);
			if (rc != 1)
				err = rc < 0 ? rc : -1;
			return rc;
		},
		[&] {
			const int rc = b.floor(buf);
			err = err ? err : rc;
			return rc;
		});
	if (err)
		printf("lsm_gc pass: failed with %d\n", err);
	else if (b.total)
		printf("lsm_gc pass: %llu of %llu pages live in the measured zones\n", (unsigned long long)b.live,
		       (unsigned long long)b.total);
	stor_page_free(buf);
	env.shutdown();
	env.free_instance();
}
