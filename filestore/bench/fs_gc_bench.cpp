// Compaction of one data zone whose live half lies in runs of 1 to 32 pages,
// against its floor: one read of the same window, the re-encrypting journal
// write of the same pages and its commit. The ratio is what the key queries and
// the segment updates add.
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fs_instance_env.h"
#include "ruk/co.h"
#include "ruk_bench.h"
#include "stor_fs_db.h"
#include "stor_fs_io.h"
#include "stor_gc_int.h"

using ruk::bench::compare;

namespace {

constexpr u32 ZP = 256;
constexpr u32 ZONES = 160;
constexpr u32 OBJ_PAGES = 36 * ZP; // enough half-live zones for every round

// Writes the object, then overwrites every other run of 1-32 pages, so that
// the zones first written keep about half of their pages live.
bool build(fs_instance *fs)
{
	fs_file *f = nullptr;
	if (fs_create(fs, 1, u64(OBJ_PAGES) * 4096, false, &f))
		return false;
	std::vector<u8> buf(1 << 20, 0x3C);
	int rc = 0;
	for (u32 p = 0; p < OBJ_PAGES && !rc; p += 256)
		rc = fs_write(f, u64(p) * 4096, buf.data(), buf.size(), 0);
	std::mt19937 rng(9);
	bool live = true;
	for (u32 p = 0; p < OBJ_PAGES && !rc; live = !live) {
		const u32 n = std::min<u32>(1 + rng() % 32, OBJ_PAGES - p);
		if (!live)
			rc = fs_write(f, u64(p) * 4096, buf.data(), u64(n) * 4096, 0);
		p += n;
	}
	fs_close(f);
	return rc == 0 && fs_sync_all(fs) == 0;
}

// The object's live extents in `zone`, by index in the zone.
std::vector<fs_extent> live_runs(fs_instance *fs, u32 zone)
{
	std::vector<fs_extent> all(OBJ_PAGES), out;
	bool more = false;
	const int n = fs_db_get_extents(&fs->kv.db, 1, 0, OBJ_PAGES, all.data(), OBJ_PAGES, false, &more);
	const u64 first = u64(zone) * ZP;
	for (int i = 0; i < n; i++)
		if (all[i].phys >= first && all[i].phys < first + ZP)
			out.push_back(all[i]);
	std::sort(out.begin(), out.end(), [](const fs_extent &a, const fs_extent &b) { return a.phys < b.phys; });
	return out;
}

// What compaction cannot do with less for one zone: read the window of its
// live runs once, write those pages re-encrypted through the GC journal, and
// commit them.
struct floor_copy {
	fs_instance *fs;
	u32 zone;
	std::vector<fs_extent> runs;
	u8 *window; // shared, one zone
	std::vector<u32> area; // the zone's check values
	std::vector<iovec> iov;
	std::vector<u64> old;
	std::vector<u32> ck;

	floor_copy(fs_instance *f, u32 z, u8 *w) : fs(f), zone(z), runs(live_runs(f, z)), window(w)
	{
		void *a = stor_page_alloc_nofail(4096);
		iovec v{a, 4096};
		stor_disk *d = fs->data_journal->disk;
		d->read(d, u64(zone) * ZP + ZP - 1, 1, &v);
		area.assign(static_cast<u32 *>(a), static_cast<u32 *>(a) + ZP);
		stor_page_free(a);
	}

	int run()
	{
		if (runs.empty())
			return -1;
		const u64 first = u64(zone) * ZP, end = runs.back().phys + runs.back().pages;
		stor_disk *d = fs->data_journal->disk;
		// A short placement continues with the first unplaced run, read
		// again (the write re-encrypted the buffer in place), as compaction
		// does.
		for (size_t from = 0; from < runs.size();) {
			const u64 base = runs[from].phys;
			iovec rd{window, size_t(end - base) * 4096};
			if (int rc = d->read(d, base, 1, &rd))
				return rc;
			iov.clear();
			old.clear();
			ck.clear();
			for (size_t i = from; i < runs.size(); i++) {
				const fs_extent &e = runs[i];
				iov.push_back({window + (e.phys - base) * 4096, size_t(e.pages) * 4096});
				old.push_back(e.phys);
				ck.insert(ck.end(), &area[e.phys - first], &area[e.phys - first] + e.pages);
			}
			u64 np = 0;
			const int bytes = stor_journal_write_data_reencrypt(&fs->gc.journal, int(iov.size()), iov.data(),
									   old.data(), ck.data(), STOR_JW_PARTIAL, &np);
			if (bytes < 0)
				return bytes;
			for (u64 placed = u64(bytes) / 4096; from < runs.size() && placed >= runs[from].pages; from++)
				placed -= runs[from].pages;
		}
		// The journal's commit of the copies, which compaction needs as well.
		const u8 mark = 0;
		u64 seq = 0;
		if (int rc = stor_journal_write_transaction(&fs->gc.journal, &mark, 1, 0, &seq))
			return rc;
		return stor_journal_commit(&fs->gc.journal, seq);
	}
};

void run_setting(u32 key_len)
{
	fstest::inst_config c;
	c.disk = fstest::disk_kind::mem_ao;
	c.key_len = key_len;
	c.zone_pages = ZP;
	c.zones = ZONES;
	c.gc_worker = false;
	fstest::instance_env env(c);
	const std::string name = std::string("gc compaction of a half-live zone") + (key_len ? " key32" : "") +
				 " vs read and journal copy";
	if (env.create() || !build(env.fs) || env.shutdown()) {
		printf("%s: skipped (setup failed)\n", name.c_str());
		return;
	}
	env.free_instance();
	// The reopen commits the written zones: they become data zones.
	if (env.open()) {
		printf("%s: skipped (reopen failed)\n", name.c_str());
		return;
	}
	fs_instance *fs = env.fs;
	std::vector<u32> zones;
	for (u32 k = 0; k < fs->engine.info.zones; k++) {
		u32 used = 0;
		if (fs_zone_type(fs, k) == FS_ZONE_DATA &&
		    fs_db_get_zone_used_pages(&fs->rmap, &fs->kv.db, k, &used) == 0 && used > ZP / 4 &&
		    used < 3 * ZP / 4)
			zones.push_back(k);
	}
	if (zones.size() < 24) {
		printf("%s: skipped (%zu half-live zones)\n", name.c_str(), zones.size());
		return;
	}
	// The floor copies the zone that compaction takes next, which it leaves
	// as it found it.
	u8 *window = static_cast<u8 *>(stor_page_alloc_nofail(size_t(ZP) * 4096));
	memset(window, 0, size_t(ZP) * 4096);
	std::vector<std::unique_ptr<floor_copy>> floors;
	for (u32 z : zones)
		floors.push_back(std::make_unique<floor_copy>(fs, z, window));
	size_t next = 0;
	// Each side lets the work it set off in the background (maintenance,
	// zone commits, frees and their disk writes) run before it ends, so that
	// the other side does not pay for it: a read of one page queues behind
	// that work on the disk.
	void *one = stor_page_alloc_nofail(4096);
	const auto settle = [&](int rc) {
		for (int i = 0; i < 64; i++)
			ruk_co_schedule();
		stor_disk *d = fs->data_journal->disk;
		iovec v{one, 4096};
		d->read(d, 0, 1, &v);
		return rc;
	};
	compare(name.c_str(), 1,
		[&] { return settle(next < zones.size() ? gc_compact_zone(&fs->gc, zones[next++]) : -1); },
		[&] { return settle(next < zones.size() ? floors[next]->run() : -1); });
	stor_page_free(one);
	stor_page_free(window);
}

} // namespace

void run_gc_bench()
{
	for (u32 key : {0u, 32u})
		run_setting(key);
}
