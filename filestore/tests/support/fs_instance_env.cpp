/*
 * Builds and drives file-store instances on test disks owned by instance_env. The constructor
 * creates the disk for the chosen kind, the owner bytes, the key and the LSM options; configure
 * allocates an instance and attaches the main disk (by pointer for memory and volatile kinds, by
 * path for file and zoned), pmem and cache, and create or open then initialise it. crash frees the
 * instance without shutdown and applies the volatile disk's plan. The dump helpers walk the key
 * space in order, and record_driver and the raw helpers write through the data journal and its
 * disk below the object interface.
 */
#include "fs_instance_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "lsm_test_support.h"
#include "ruk/log.h"
#include "stor_gc_int.h"

namespace fstest {

namespace {

void close_nop(stor_disk *) {}

// Check values of pages of a committed zone, from its CRC area on disk.
int area_cksums(fs_instance *fs, u64 phys, u32 n, u32 *out)
{
	const u32 z = fs->engine.info.zone_size, c = stor_cksum_area_pages(z);
	const u64 first = phys - phys % z;
	void *area = stor_page_alloc_nofail(size_t(c) * STOR_PAGE_SIZE);
	iovec v{area, size_t(c) * STOR_PAGE_SIZE};
	stor_disk *d = fs->data_journal->disk;
	int rc = d->read(d, first + z - c, 1, &v);
	if (!rc)
		memcpy(out, static_cast<u32 *>(area) + (phys - first), size_t(n) * 4);
	stor_page_free(area);
	return rc;
}

} // namespace

const char *disk_name(disk_kind k)
{
	switch (k) {
	case disk_kind::mem_ao: return "mem-ao";
	case disk_kind::mem_plain: return "mem";
	case disk_kind::volatile_ao: return "volatile-ao";
	case disk_kind::volatile_plain: return "volatile";
	case disk_kind::file: return "file";
	case disk_kind::zoned: return "zoned";
	case disk_kind::volatile_cached: return "volatile-cached";
	case disk_kind::volatile_wt: return "write-through";
	}
	// Reached only for a value outside the enumerators.
	return "?";
}

lsm_options small_lsm_options()
{
	return lsmtest::small_options(4 << 20);
}

instance_env::instance_env(const inst_config &c) : cfg(c)
{
	// Fixed owner and key bytes, so every create and open of this env presents the same ones.
	for (u32 i = 0; i < owner.size(); i++)
		owner[i] = u8(0xA0 + i);
	for (u32 i = 0; i < c.key_len; i++)
		key.push_back(u8(3 * i + 1));
	opts = lsm_default_options;
	opts.cache_bytes = 4 << 20;
	// The small options replace the whole default set, including the cache size set above.
	if (c.small_lsm)
		opts = small_lsm_options();
	// With the defaults, 128 pages × 130 zones = 16640 pages.
	const u64 pages = u64(c.zone_pages) * c.zones;
	using Mode = engine_test::VolatileDisk::Mode;
	switch (c.disk) {
	case disk_kind::mem_ao:
	case disk_kind::mem_plain:
		mem_disk_create(&mem, pages, c.zone_pages, c.disk == disk_kind::mem_ao);
		break;
	case disk_kind::volatile_ao:
		vd = std::make_unique<engine_test::VolatileDisk>(pages, c.zone_pages, Mode::AppendOnly);
		break;
	case disk_kind::volatile_plain:
	case disk_kind::volatile_cached:
		vd = std::make_unique<engine_test::VolatileDisk>(pages, c.zone_pages, Mode::Cached);
		// Cached mode with append_only cleared gives the plain volatile kind.
		if (c.disk == disk_kind::volatile_plain)
			vd->disk()->append_only = 0;
		break;
	case disk_kind::volatile_wt:
		vd = std::make_unique<engine_test::VolatileDisk>(pages, c.zone_pages, Mode::WriteThrough);
		break;
	case disk_kind::file:
		dir = std::make_unique<fake_zoned::TempDir>();
		// A file has no zones: the storage takes 0x10000-page zones.
		fake_zoned::make_sparse(dir->file("disk.img"), u64(130) * 0x10000 * 4096);
		break;
	case disk_kind::zoned: {
		dir = std::make_unique<fake_zoned::TempDir>();
		fake_zoned::Config zc;
		// 8 sectors of 512 bytes per 4096-byte page.
		zc.zone_sectors = u64(c.zone_pages) * 8;
		zc.zones = c.zones;
		zsys = std::make_unique<fake_zoned::Installed>();
		zdev = std::make_unique<fake_zoned::Device>(dir->file("zdev"), dir->file("zdata"), zc);
		break;
	}
	}
	if (c.cache_zones) {
		cache_vd = std::make_unique<engine_test::VolatileDisk>(u64(c.cache_zones) * c.zone_pages, 0, Mode::Cached);
		// The instance closes its cache disk, so close must do nothing while the env still owns
		// it.
		cache_vd->disk()->close = close_nop;
	}
	if (c.pmem) {
		// Without a writable /dev/shm the env quietly runs without pmem: pmem_path stays empty and
		// configure skips fs_set_pmem.
		if (access("/dev/shm", W_OK) != 0)
			return;
		// pid and object address make the path unique per env.
		pmem_path = "/dev/shm/fs_test_pmem_" + std::to_string(getpid()) + "_" +
			    std::to_string(reinterpret_cast<uintptr_t>(this));
		const int fd = ::open(pmem_path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(ftruncate(fd, off_t(c.zone_pages + 64) * 4096), 0);
		::close(fd);
	}
}

instance_env::~instance_env()
{
	if (fs)
		free_instance();
	// Puts back the real close that disk() replaced, so the memory disk is closed only here, once.
	if (saved_close)
		mem.close = saved_close;
	if (mem.size)
		mem.close(&mem);
	if (!pmem_path.empty())
		unlink(pmem_path.c_str());
}

stor_disk *instance_env::disk()
{
	// Precedence: the override, then the volatile disk, then the memory disk; nullptr for file and
	// zoned kinds, which configure opens by path.
	if (disk_override)
		return disk_override;
	if (vd) {
		vd->disk()->close = close_nop;
		return vd->disk();
	}
	if (mem.size) {
		// The check keeps a second call from saving close_nop over the real close.
		if (mem.close != close_nop) {
			saved_close = mem.close;
			mem.close = close_nop;
		}
		return &mem;
	}
	return nullptr;
}

fs_instance *instance_env::configure(bool readonly)
{
	// Only one instance per env at a time.
	EXPECT_EQ(fs, nullptr);
	fs = fs_instance_alloc();
	fs->gc.no_worker = !cfg.gc_worker;
	if (readonly)
		fs_set_readonly(fs);
	if (stor_disk *d = disk()) {
		fs_set_disk_zbd(fs, d);
	} else {
		const std::string path = zdev ? zdev->path() : dir->file("disk.img");
		EXPECT_EQ(fs_set_disk(fs, path.c_str()), 0);
	}
	if (!pmem_path.empty()) {
		EXPECT_EQ(fs_set_pmem(fs, pmem_path.c_str()), 0);
	}
	// An explicit cache disk wins over the one built from cfg.cache_zones.
	if (cache)
		fs_set_cache_zbd(fs, cache);
	else if (cache_vd)
		fs_set_cache_zbd(fs, cache_vd->disk());
	return fs;
}

int instance_env::create()
{
	configure();
	// The same owner, key and options as open; only the create flag differs.
	return fs_init(fs, owner.data(), key.data(), u32(key.size()), true, &opts);
}

int instance_env::open(bool readonly)
{
	configure(readonly);
	return fs_init(fs, owner.data(), key.data(), u32(key.size()), false, &opts);
}

int instance_env::shutdown()
{
	return fs_shutdown(fs);
}

void instance_env::free_instance()
{
	fs_instance_free(fs);
	fs = nullptr;
}

void instance_env::crash(engine_test::VolatileDisk::Plan plan, u64 seed)
{
	// No shutdown, so only what the disk has kept survives.
	free_instance();
	if (cache_vd)
		cache_vd->crash(plan, seed ^ 0x9E3779B97F4A7C15ull);
	// File, zoned and memory kinds only lose the instance.
	if (!vd)
		return;
	vd->crash(plan, seed);
	if (vd->dead())
		vd = vd->take_image();
}

kv_dump dump_key_space(fs_instance *fs)
{
	kv_dump out;
	lsm_iter it;
	lsm_iter_init(&it, &fs->kv.db);
	// Starts at the lowest key and goes to the highest; each step returns 1 per item and 0 at the
	// end, and anything else fails the EXPECT below.
	int rc = lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, 0, 0, ~0ull, ~0ull);
	while (rc == 1) {
		const u8 *v = static_cast<const u8 *>(it.item.val);
		out.push_back({{it.item.key.hi, it.item.key.lo}, std::vector<u8>(v, v + it.item.len)});
		rc = lsm_iter_lookup_next(&it);
	}
	EXPECT_EQ(rc, 0);
	lsm_iter_fini(&it);
	return out;
}

kv_dump without_reverse_map(const kv_dump &d)
{
	kv_dump out;
	for (const auto &item : d)
		if (item.first[0] != FS_KEY_PHYS_SEG)
			out.push_back(item);
	return out;
}

std::string reverse_map_gaps(const kv_dump &d, u32 zone_pages)
{
	std::set<std::array<u64, 3>> listed; // zone, key hi, key lo
	for (const auto &[key, val] : d) {
		if (key[0] != FS_KEY_PHYS_SEG)
			continue;
		// Entries are read by memcpy at each whole entry size; trailing bytes shorter than an
		// entry are ignored.
		for (size_t at = 0; at + sizeof(fs_rmap_entry) <= val.size(); at += sizeof(fs_rmap_entry)) {
			fs_rmap_entry e;
			memcpy(&e, val.data() + at, sizeof(e));
			// k runs to e.n inclusive, so n = 0 lists one key.
			for (u32 k = 0; k <= e.n; k++)
				listed.insert({key[1] / zone_pages, e.hi, e.lo + k});
		}
	}
	for (const auto &[key, val] : d) {
		if (!fsdb::is_seg_key(key[0]))
			continue;
		for (size_t at = 0; at + 8 <= val.size(); at += 8) {
			u64 w;
			memcpy(&w, val.data() + at, 8);
			// Each 8-byte word of a segment value yields a physical page; with zone_pages 128,
			// page 300 falls in zone 2.
			const u64 zone = fsdb::word_phys(w) / zone_pages;
			if (!listed.count({zone, key[0], key[1]})) {
				char line[96];
				snprintf(line, sizeof(line), "segment %016llx%016llx not listed in zone %llu",
					 (unsigned long long)key[0], (unsigned long long)key[1], (unsigned long long)zone);
				return line;
			}
		}
	}
	return "";
}

std::string dump_diff(const kv_dump &a, const kv_dump &b)
{
	char line[160];
	// Compares item by item; when one dump is shorter, its side shows an all-ones key and length
	// 0, so dumps of 3 and 2 items first differ at item 2.
	for (size_t i = 0; i < std::max(a.size(), b.size()); i++) {
		if (i < a.size() && i < b.size() && a[i] == b[i])
			continue;
		auto key = [&](const kv_dump &d) {
			return i < d.size() ? d[i].first : std::array<u64, 2>{~0ull, ~0ull};
		};
		snprintf(line, sizeof(line), "item %zu of %zu/%zu: key %016llx%016llx len %zu vs %016llx%016llx len %zu",
			 i, a.size(), b.size(), (unsigned long long)key(a)[0], (unsigned long long)key(a)[1],
			 i < a.size() ? a[i].second.size() : 0, (unsigned long long)key(b)[0],
			 (unsigned long long)key(b)[1], i < b.size() ? b[i].second.size() : 0);
		return line;
	}
	return "";
}

int record_driver::place(u32 pages, u8 fill, u64 *phys)
{
	void *p = stor_page_alloc_nofail(size_t(pages) * STOR_PAGE_SIZE);
	memset(p, fill, size_t(pages) * STOR_PAGE_SIZE);
	iovec v{p, size_t(pages) * STOR_PAGE_SIZE};
	// STOR_JW_PARTIAL lets the journal place fewer pages than asked; the byte count becomes pages.
	int rc = stor_journal_write_data(fs->data_journal, 1, &v, STOR_JW_PARTIAL, phys);
	stor_page_free(p);
	return rc < 0 ? rc : rc / STOR_PAGE_SIZE;
}

int record_driver::write_record(const void *rec, u32 size, u64 *seq_out)
{
	fs_db_transaction tx;
	u64 seq = 0;
	// The mutex covers building and journaling, so transactions are journaled in the order they
	// were built; the notification follows only on success, and seq stays 0 on failure.
	ruk_co_mutex_lock(&fs->tx_mutex);
	fs_db_transaction_init(&tx, &fs->kv.db, &fs->engine.info);
	int rc = fs_build_transaction(fs, rec, size, ~0ull, &tx);
	if (!rc)
		rc = kv_storage_write_transaction(fs->data_journal, rec, size, tx.items, tx.nitems, &seq);
	ruk_co_mutex_unlock(&fs->tx_mutex);
	if (!rc)
		fs_notify_tx_completed(fs, &tx, seq);
	fs_db_transaction_free(&tx);
	if (seq_out)
		*seq_out = seq;
	return rc;
}

int record_driver::write_data(u64 id, u32 page, u32 pages, u8 fill)
{
	// place may place fewer pages, so each chunk gets its own record: for 10 pages with 6 placed
	// first, a record covers page..page+5 and the loop places the 4 left.
	while (pages) {
		u64 phys = 0;
		int n = place(pages, fill, &phys);
		if (n < 0)
			return n;
		u8 rec[FS_REC_WRITE_DATA_SIZE];
		u32 size = fs_encode_write_data(rec, id, page, u32(n), phys);
		if (int rc = write_record(rec, size))
			return rc;
		page += u32(n);
		pages -= u32(n);
	}
	return 0;
}

int record_driver::write_zero(u64 id, u32 page, u32 pages)
{
	u8 rec[FS_REC_WRITE_ZERO_SIZE];
	return write_record(rec, fs_encode_write_zero(rec, id, page, pages));
}

int record_driver::write_meta(u32 key, const void *value, u32 len)
{
	std::vector<u8> rec(FS_REC_WRITE_META_MIN + len);
	return write_record(rec.data(), fs_encode_write_meta(rec.data(), key, value, len));
}

int record_driver::read(u64 id, u32 page, u32 pages, std::vector<u8> *out)
{
	// Zeroed first, so unmapped pages read as 0.
	out->assign(size_t(pages) * STOR_PAGE_SIZE, 0);
	std::vector<fs_extent> ext(pages + 1);
	bool more = false;
	int n = fs_db_get_extents(&fs->kv.db, id, page, pages, ext.data(), u32(ext.size()), false, &more);
	if (n < 0)
		return n;
	for (int k = 0; k < n; k++) {
		const fs_extent &e = ext[k];
		std::vector<u32> ck(e.pages);
		// Check values come from the journal, else from kept checksums, else from the zone's
		// on-disk area.
		if (!stor_journal_get_cksums(fs->data_journal, e.phys, ck.data(), e.pages) &&
		    !fs_get_kept_cksums(fs, e.phys, ck.data(), e.pages)) {
			if (int rc = area_cksums(fs, e.phys, e.pages, ck.data()))
				return rc;
		}
		const u32 *cks = ck.data();
		void *buf = stor_page_alloc_nofail(size_t(e.pages) * STOR_PAGE_SIZE);
		iovec v{buf, size_t(e.pages) * STOR_PAGE_SIZE};
		int rc = stor_journal_read_data(fs->data_journal, e.phys, 1, &v, cks);
		if (rc == 0)
			memcpy(out->data() + size_t(e.logical - page) * STOR_PAGE_SIZE, buf, v.iov_len);
		stor_page_free(buf);
		if (rc)
			return rc;
	}
	return 0;
}

u32 write_page_raw(fs_instance *fs, u64 page, u8 fill)
{
	stor_journal *dj = fs->data_journal;
	// Two pages: the first is plaintext, the second takes the ciphertext when encrypted.
	u8 *p = static_cast<u8 *>(stor_page_alloc_nofail(2 * STOR_PAGE_SIZE));
	memset(p, fill, STOR_PAGE_SIZE);
	iovec v{p, STOR_PAGE_SIZE};
	u32 value;
	if (dj->encrypted) {
		u8 tag[STOR_TAG_SIZE];
		// The page number is the IV, and the tag's first 4 bytes become the returned check value.
		crypto_ctx_encrypt(dj->crypto, p + STOR_PAGE_SIZE, tag, 1, &v, page);
		memcpy(&value, tag, sizeof(value));
		v.iov_base = p + STOR_PAGE_SIZE;
	} else {
		stor_calculate_crc32(1, &v, &value, 1);
	}
	EXPECT_EQ(dj->disk->write(dj->disk, page, 1, &v), 0);
	stor_page_free(p);
	return value;
}

u32 inject_rewrite_zone(fs_instance *fs, const std::vector<u32> &used)
{
	const u32 z = fs->engine.info.zone_size, c = stor_cksum_area_pages(z);
	u64 zid;
	// A zone from the data stream; the stream index is FS_STREAM_DATA >> 8.
	const u32 zone = stor_stream_allocate(&fs->engine.zones, fs->streams[FS_STREAM_DATA >> 8], &zid);
	if (zone == STOR_NO_ZONE)
		return zone;
	EXPECT_EQ(storage_flush_dirty_sb(&fs->engine, 1), 0);
	{
		ruk::co_mutex_guard l(&fs->zone_mutex);
		EXPECT_EQ(kv_storage_try_lock_zone(fs->data_journal, u64(zone) * z, z), 1);
	}
	// One bit per page, rounded up to whole 64-bit words.
	auto *bitmap = static_cast<u64 *>(ruk_zmalloc_nofail((z + 63) / 64 * 8));
	for (u32 i : used)
		bitmap[i / 64] |= 1ull << (i % 64);
	auto *crc = static_cast<u32 *>(stor_page_alloc_nofail(size_t(c) * STOR_PAGE_SIZE));
	iovec v{crc, size_t(c) * STOR_PAGE_SIZE};
	// The zone's checksum area, its last c pages, is read straight from the engine disk.
	EXPECT_EQ(fs->engine.disk->read(fs->engine.disk, u64(zone) * z + z - c, 1, &v), 0);
	gc_add_rewrite_zone(&fs->gc, zone, stor_journal_advance_epoch(fs->data_journal), bitmap, crc);
	return zone;
}

} // namespace fstest
