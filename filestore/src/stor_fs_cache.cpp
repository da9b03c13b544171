// Cache-device mirror of LSM zones. With a cache disk (a disk without zones)
// every LSM journal zone gets a cache zone of the same size when it is
// allocated; every LSM page is written to both and read from the copy. Cache
// zone c begins at cache page c * Z with an encrypted superblock naming the
// disk zone it mirrors; disk page p of that zone lies at c * Z + p % Z + 1.
// Open rebuilds the map from the superblocks and checks the copies.
#include "stor_fs_cache_int.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "fs_alloc_tags.h"
#include "ruk/byteorder.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/random.h"

namespace {

ruk_alloc_site site_sb, site_zero, site_bitmap, site_map, site_inflight, site_ext, site_buf;

// Cache superblock, little-endian: bytes [0, SB_SEALED) are encrypted in
// place, the AES-GCM tag fills the rest of the page.
constexpr u64 SB_MAGIC_VALUE = 0x61aa27bfec115c9cull;
constexpr u32 SB_MAGIC = 0, SB_SID = 8, SB_CACHE_ID = 16, SB_SEQ = 24, SB_ZONE = 32, SB_ZERO = 36,
	      SB_SEALED = 4080;
static_assert(SB_SID == SB_MAGIC + 8 && SB_CACHE_ID == SB_SID + 8 && SB_SEQ == SB_CACHE_ID + 8);
static_assert(SB_ZONE == SB_SEQ + 8 && SB_ZERO == SB_ZONE + 4);
static_assert(SB_SEALED - SB_ZERO == 4044 && SB_SEALED + 16 == STOR_PAGE_SIZE);

constexpr u32 VERIFY_CHUNK = 256; // pages compared at once (and sampled per end)
constexpr u32 COPY_CHUNK = 512;	  // pages copied at once
constexpr u32 MAX_CACHE_ZONES = 0xFFFF;

using co_lock = ruk::co_mutex_guard;

u32 zone_pages(const fs_instance *fs) { return fs->engine.info.zone_size; }
stor_disk *cache_disk(fs_instance *fs) { return fs->cache_disk; }
stor_disk *main_disk(fs_instance *fs) { return fs->engine.disk; }
u64 cache_first(const fs_instance *fs, u16 c) { return u64(c) * zone_pages(fs); }

u32 zone_of(const fs_instance *fs, u64 page)
{
	const u32 zone = u32(page / zone_pages(fs));
	if (zone >= fs->engine.info.zones)
		ruk_fatal("fs_cache: disk zone #%u beyond the zone table", zone);
	return zone;
}

// The map is written under the cache mutex and read without it.
u16 mapped(const fs_instance *fs, u32 zone) { return __atomic_load_n(&fs->cache.map[zone], __ATOMIC_RELAXED); }
void set_map(fs_instance *fs, u32 zone, u16 c) { __atomic_store_n(&fs->cache.map[zone], c, __ATOMIC_RELAXED); }

// Cache page of disk page `page` in a zone mirrored by cache zone c. The
// zone's last page is its closing commit block and never an LSM page, and a
// stretch of `pages` never crosses the zone.
u64 mirror_page(const fs_instance *fs, u16 c, u64 page, u64 pages)
{
	const u32 z = zone_pages(fs);
	const u64 off = page % z;
	RUK_BUG_ON(off > z - 2);
	RUK_BUG_ON(pages == 0 || off + pages > z - 1);
	return cache_first(fs, c) + off + 1;
}

bool test_bit(const u64 *bm, u32 c) { return bm[c / 64] >> (c % 64) & 1; }
void put_bit(u64 *bm, u32 c, bool on)
{
	if (on)
		bm[c / 64] |= 1ull << (c % 64);
	else
		bm[c / 64] &= ~(1ull << (c % 64));
}

// Takes the first free cache zone for `zone` and maps it; FS_CACHE_NONE
// when none is left. The caller holds the mutex.
u16 take_cache_zone_locked(fs_instance *fs, u32 zone)
{
	fs_cache_state &cs = fs->cache;
	RUK_BUG_ON(mapped(fs, zone) != FS_CACHE_NONE);
	for (u32 c = 0; c < cs.nzones; c++) {
		if (test_bit(cs.bitmap, c))
			continue;
		put_bit(cs.bitmap, c, true);
		set_map(fs, zone, u16(c));
		return u16(c);
	}
	return FS_CACHE_NONE;
}

// Mirror writes into cache zone c have all completed. The caller holds the
// mutex.
void wait_idle_locked(fs_instance *fs, u16 c)
{
	while (fs->cache.inflight[c])
		ruk_co_cond_wait(&fs->cache.cond);
}

u64 iov_pages(u32 n, const iovec *v)
{
	u64 bytes = 0;
	for (u32 i = 0; i < n; i++)
		bytes += v[i].iov_len;
	return bytes >> STOR_PAGE_SHIFT;
}

int page_io(stor_disk *d, bool write, u64 page, void *buf, u32 pages)
{
	iovec v{buf, size_t(pages) << STOR_PAGE_SHIFT};
	return write ? d->write(d, page, 1, &v) : d->read(d, page, 1, &v);
}

int write_superblock(fs_instance *fs, u16 c, u32 zone, u64 seq)
{
	auto *p = static_cast<u8 *>(__stor_page_alloc(&site_sb, FS_TAG_CACHE_SB, 1, 2 * STOR_PAGE_SIZE));
	fs_cache_build_superblock(fs, p, c, zone, seq);
	const int rc = page_io(cache_disk(fs), true, cache_first(fs, c), p, 1);
	stor_page_free(p);
	return rc;
}

// Overwrites the cache zone's superblock page with zeros (a writable
// instance, when that page may hold a superblock), then erases the zone. A
// disk without zones may leave erased data readable, and a superblock left
// behind would name its old disk zone at the next open.
int erase_cache_zone(fs_instance *fs, u16 c, bool clear_superblock)
{
	stor_disk *d = cache_disk(fs);
	if (clear_superblock) {
		void *z = __stor_page_alloc(&site_zero, FS_TAG_CACHE_ZERO, 1, STOR_PAGE_SIZE);
		memset(z, 0, STOR_PAGE_SIZE);
		const int rc = page_io(d, true, cache_first(fs, c), z, 1);
		stor_page_free(z);
		if (rc)
			return rc;
	}
	return d->erase(d, cache_first(fs, c), zone_pages(fs));
}

// The cache zone of disk zone `zone` once no mirror write into it is in
// flight (with `unmap`, the mapping goes first so that none starts), or
// FS_CACHE_NONE without a mirror or mapping.
u16 settled_cache_zone(fs_instance *fs, u32 zone, bool unmap)
{
	fs_cache_state &cs = fs->cache;
	if (!cs.nzones)
		return FS_CACHE_NONE;
	zone_of(fs, u64(zone) * zone_pages(fs));
	co_lock l(&cs.mutex);
	const u16 c = mapped(fs, zone);
	if (c == FS_CACHE_NONE)
		return c;
	if (unmap)
		set_map(fs, zone, FS_CACHE_NONE);
	wait_idle_locked(fs, c);
	return c;
}

// A failed finish or erase of a cache zone: traced, and the key-value
// store's sticky error.
int zone_call_failed(fs_instance *fs, const char *func, const char *what, int rc)
{
	ruk_trace(7, func, "Failed to %s cache zone (error %d)", what, rc);
	lsm_db_set_error(&fs->kv.db, rc);
	return rc;
}

// ---- LSM page operations over the key-value store's --------------------------

fs_instance *owner_of(void *kv)
{
	return ruk_container_of(static_cast<kv_storage *>(kv), fs_instance, kv);
}

int cache_lsm_read(u32 iovcnt, const iovec *iov, u64 page, void *user)
{
	fs_instance *fs = owner_of(user);
	auto *vec = const_cast<iovec *>(iov);
	const u16 c = mapped(fs, zone_of(fs, page));
	if (c == FS_CACHE_NONE) {
		stor_disk *d = main_disk(fs);
		return d->read(d, page, int(iovcnt), vec);
	}
	stor_disk *d = cache_disk(fs);
	return d->read(d, mirror_page(fs, c, page, iov_pages(iovcnt, iov)), int(iovcnt), vec);
}

s64 cache_lsm_write(u32 iovcnt, const iovec *iov, u64 *page, u32 level, void *user)
{
	fs_instance *fs = owner_of(user);
	const s64 written = kv_storage_lsm_write(&fs->kv, iovcnt, iov, page, level);
	if (written <= 0)
		return written;
	// The iovecs cut to the bytes placed; a copy only when one is cut.
	u64 left = u64(written);
	u32 n = 0;
	while (left > iov[n].iov_len)
		left -= iov[n++].iov_len;
	int rc;
	if (left == iov[n].iov_len) {
		rc = fs_cache_mirror_write(fs, *page, n + 1, iov);
	} else {
		std::vector<iovec> cut(iov, iov + n + 1);
		cut[n].iov_len = left;
		rc = fs_cache_mirror_write(fs, *page, n + 1, cut.data());
	}
	return rc ? rc : written;
}

// ---- open ------------------------------------------------------------------------

struct extent {
	u64 page;
	u32 pages;
};

// Every run extent of the tree, sorted by page.
struct extent_list {
	extent *v = nullptr;
	u32 n = 0, cap = 0;

	~extent_list() { ruk_free(v); }
	void add(u64 page, u32 pages)
	{
		if (n == cap) {
			cap = cap ? 2 * cap : 64;
			v = static_cast<extent *>(
				__ruk_realloc(&site_ext, FS_TAG_CACHE_EXTENTS, 1, v, size_t(cap) * sizeof(extent)));
		}
		v[n++] = {page, pages};
	}
	// The extents inside disk zone `zone`; one crossing its end is a stop.
	std::span<const extent> of_zone(u64 first, u32 z) const
	{
		const extent *b = std::lower_bound(v, v + n, first, [](const extent &e, u64 p) { return e.page < p; });
		const extent *e = b;
		for (; e != v + n && e->page < first + z; e++)
			if (e->page + e->pages > first + z)
				ruk_fatal("fs_cache_init: run extent %#llx+%u crosses the end of its zone",
					  (unsigned long long)e->page, e->pages);
		return {b, e};
	}
};

void collect_extents(fs_instance *fs, extent_list *out)
{
	lsm_db_enum_extents(
		&fs->kv.db,
		[](u64 first, u32 pages, lsm_run *, void *u) { static_cast<extent_list *>(u)->add(first, pages); },
		out);
	std::sort(out->v, out->v + out->n, [](const extent &a, const extent &b) { return a.page < b.page; });
}

// Compares disk pages [page, page + pages) with their mirror in cache zone
// c; buf holds 2 * pages pages and keeps the disk's copy in its first half.
int verify_pages(fs_instance *fs, u16 c, u64 page, u32 pages, u8 *buf)
{
	u8 *mirror = buf + (size_t(pages) << STOR_PAGE_SHIFT);
	if (int rc = page_io(main_disk(fs), false, page, buf, pages))
		return rc;
	if (int rc = page_io(cache_disk(fs), false, mirror_page(fs, c, page, pages), mirror, pages))
		return rc;
	return memcmp(buf, mirror, size_t(pages) << STOR_PAGE_SHIFT) ? -STOR_ERR_CORRUPT : 0;
}

int copy_pages(fs_instance *fs, u16 c, u64 page, u32 pages, u8 *buf)
{
	if (int rc = page_io(main_disk(fs), false, page, buf, pages))
		return rc;
	return page_io(cache_disk(fs), true, mirror_page(fs, c, page, pages), buf, pages);
}

// A mapped journal zone: verified in chunks; from the first mismatch on, a
// writable instance rewrites the mirror from disk, a read-only one drops the
// mapping and serves the zone from disk.
int check_journal_mirror(fs_instance *fs, u32 zone, u16 c, std::span<const extent> ext, u8 *buf)
{
	bool copying = false;
	for (const extent &e : ext) {
		for (u32 done = 0; done < e.pages;) {
			const u64 page = e.page + done;
			const u32 n = std::min(e.pages - done, copying ? COPY_CHUNK : VERIFY_CHUNK);
			done += n;
			if (copying) {
				if (int rc = copy_pages(fs, c, page, n, buf))
					return rc;
				continue;
			}
			const int rc = verify_pages(fs, c, page, n, buf);
			if (rc != -STOR_ERR_CORRUPT) {
				if (rc)
					return rc;
				continue;
			}
			RUK_TRACE(7, "mirror of zone #%u differs at %#llx", zone, (unsigned long long)page);
			if (fs->readonly) {
				co_lock l(&fs->cache.mutex);
				set_map(fs, zone, FS_CACHE_NONE);
				put_bit(fs->cache.bitmap, c, false);
				return 0;
			}
			if (int wr = page_io(cache_disk(fs), true, mirror_page(fs, c, page, n), buf, n))
				return wr;
			copying = true;
		}
	}
	return 0;
}

int validate_journal_zone(fs_instance *fs, u32 zone, std::span<const extent> ext, u8 *buf)
{
	fs_cache_state &cs = fs->cache;
	if (u16 c = mapped(fs, zone); c != FS_CACHE_NONE)
		return check_journal_mirror(fs, zone, c, ext, buf);
	if (fs->readonly)
		return 0;
	u16 c;
	{
		co_lock l(&cs.mutex);
		c = take_cache_zone_locked(fs, zone);
	}
	if (c == FS_CACHE_NONE)
		return 0;
	for (const extent &e : ext)
		for (u32 done = 0; done < e.pages;) {
			const u32 n = std::min(e.pages - done, COPY_CHUNK);
			if (int rc = copy_pages(fs, c, e.page + done, n, buf))
				return rc;
			done += n;
		}
	stor_disk *d = cache_disk(fs);
	if (int rc = d->finish(d, cache_first(fs, c), zone_pages(fs)))
		return rc;
	u64 seq;
	{
		co_lock l(&cs.mutex);
		seq = ++cs.seq;
	}
	return write_superblock(fs, c, zone, seq);
}

// A mapped LSM data zone: its first extent's first pages and its last
// extent's last pages are compared with the mirror.
int sample_data_mirror(fs_instance *fs, u32 zone, u16 c, std::span<const extent> ext, u8 *buf)
{
	if (ext.empty())
		return 0;
	const extent &first = ext.front(), &last = ext.back();
	const u32 n1 = std::min(first.pages, VERIFY_CHUNK);
	int rc = verify_pages(fs, c, first.page, n1, buf);
	if (!rc && (ext.size() > 1 || first.pages > VERIFY_CHUNK)) {
		const u32 n2 = std::min(last.pages, VERIFY_CHUNK);
		rc = verify_pages(fs, c, last.page + last.pages - n2, n2, buf);
	}
	if (rc == -STOR_ERR_CORRUPT)
		ruk_log(0, "Data mismatch between disk zone %u and cache zone %u", zone, c);
	return rc;
}

std::vector<u32> zones_of_stream(fs_instance *fs, u32 id)
{
	std::vector<u32> v;
	stor_zone_iter it;
	for (int rc = stor_zone_first(&fs->engine.zones, fs->streams[id >> 8], &it); rc == 0;
	     rc = stor_zone_next(&fs->engine.zones, &it))
		v.push_back(it.zone);
	return v;
}

// Opening the mirror: every LSM zone's mirror checked, or made.
int check_lsm_zones(fs_instance *fs)
{
	extent_list ext;
	collect_extents(fs, &ext);
	auto *buf = static_cast<u8 *>(
		__stor_page_alloc(&site_buf, FS_TAG_CACHE_COPY, 1, size_t(COPY_CHUNK) << STOR_PAGE_SHIFT));
	const u32 z = zone_pages(fs);
	int rc = 0;
	for (u32 zone : zones_of_stream(fs, FS_STREAM_LSM_DATA)) {
		const auto e = ext.of_zone(u64(zone) * z, z);
		const u16 c = mapped(fs, zone);
		rc = c == FS_CACHE_NONE ? validate_journal_zone(fs, zone, e, buf) : sample_data_mirror(fs, zone, c, e, buf);
		if (rc)
			break;
	}
	for (u32 id : {FS_STREAM_LSM_JOURNAL, FS_STREAM_LSM_GC_JOURNAL}) {
		for (u32 zone : rc ? std::vector<u32>{} : zones_of_stream(fs, id))
			if ((rc = validate_journal_zone(fs, zone, ext.of_zone(u64(zone) * z, z), buf)))
				break;
	}
	stor_page_free(buf);
	return rc;
}

struct found_sb {
	u32 zone;
	u64 seq;
	u16 c;
};

// Opening the mirror: reads every cache zone's first page. The highest sequence of any
// valid superblock becomes the last sequence, kept or not, so no later one
// can tie or fall below a stale one. Per disk zone of an LSM type the
// highest sequence is mapped. valid[c] marks zones whose first page held a
// valid superblock.
int map_superblocks(fs_instance *fs, std::vector<u8> *valid)
{
	fs_cache_state &cs = fs->cache;
	std::vector<found_sb> kept;
	auto *p = static_cast<u8 *>(__stor_page_alloc(&site_sb, FS_TAG_CACHE_SB, 1, 2 * STOR_PAGE_SIZE));
	int rc = 0;
	for (u32 c = 0; c < cs.nzones && !rc; c++) {
		if ((rc = page_io(cache_disk(fs), false, cache_first(fs, u16(c)), p, 1)))
			break;
		u32 zone;
		u64 seq;
		if (!fs_cache_open_superblock(fs, p, u16(c), &zone, &seq))
			continue;
		(*valid)[c] = 1;
		cs.seq = std::max(cs.seq, seq);
		if (zone < fs->engine.info.zones) {
			const u32 t = fs_zone_type(fs, zone);
			if (t >= FS_ZONE_LSM_JOURNAL && t <= FS_ZONE_LSM_DATA)
				kept.push_back({zone, seq, u16(c)});
		}
	}
	stor_page_free(p);
	if (rc)
		return rc;
	std::sort(kept.begin(), kept.end(), [](const found_sb &a, const found_sb &b) {
		return a.zone != b.zone ? a.zone < b.zone : a.seq > b.seq;
	});
	for (size_t i = 0, head = 0; i < kept.size(); i++) {
		if (i && kept[i].zone == kept[head].zone) {
			if (kept[i].seq == kept[head].seq) {
				ruk_log(0, "Duplicate sequence in cache zones %u and %u", kept[head].c, kept[i].c);
				return -STOR_ERR_CORRUPT;
			}
			continue;
		}
		head = i;
		set_map(fs, kept[i].zone, kept[i].c);
		put_bit(cs.bitmap, kept[i].c, true);
	}
	return 0;
}

// Opening the mirror: erases every unused cache zone (nothing on a read-only instance).
int erase_unused(fs_instance *fs, const std::vector<u8> &valid)
{
	if (fs->readonly)
		return 0;
	for (u32 c = 0; c < fs->cache.nzones; c++) {
		if (test_bit(fs->cache.bitmap, c))
			continue;
		if (int rc = erase_cache_zone(fs, u16(c), valid[c]))
			return rc;
	}
	return 0;
}

int draw_cache_id(u64 *id)
{
	*id = 0;
	while (!*id)
		if (int rc = ruk_get_urandom(id, sizeof(*id)))
			return rc;
	return 0;
}

void setup_state(fs_instance *fs, u32 n)
{
	fs_cache_state &cs = fs->cache;
	const u32 zones = fs->engine.info.zones;
	cs.bitmap = static_cast<u64 *>(__ruk_zmalloc(&site_bitmap, FS_TAG_CACHE_BITMAP, 1, (n + 63) / 64 * 8));
	cs.map = static_cast<u16 *>(__ruk_malloc(&site_map, FS_TAG_CACHE_MAP, 1, size_t(zones) * 2));
	std::fill_n(cs.map, zones, FS_CACHE_NONE);
	cs.inflight = static_cast<u32 *>(__ruk_zmalloc(&site_inflight, FS_TAG_CACHE_INFLIGHT, 1, size_t(n) * 4));
	cs.nzones = n;
	cs.active = 1;
	lsm_ops &ops = fs->kv.cache.ops;
	ops.read = cache_lsm_read;
	if (!fs->readonly)
		ops.write = cache_lsm_write;
}

} // namespace

// ---- internal calls ---------------------------------------------------------------

void fs_cache_build_superblock(fs_instance *fs, u8 *page, u16 c, u32 zone, u64 seq)
{
	memset(page, 0, STOR_PAGE_SIZE);
	ruk_store_le64(page + SB_MAGIC, SB_MAGIC_VALUE);
	memcpy(page + SB_SID, fs->engine.info.sid, 8);
	ruk_store_le64(page + SB_CACHE_ID, fs->cache.cache_id);
	ruk_store_le64(page + SB_SEQ, seq);
	ruk_store_le32(page + SB_ZONE, zone);
	crypto_ctx_encrypt_cb(&fs->kv.crypto, page, cache_first(fs, c));
}

bool fs_cache_open_superblock(fs_instance *fs, u8 *page, u16 c, u32 *zone, u64 *seq)
{
	if (!crypto_ctx_decrypt_cb(&fs->kv.crypto, page, cache_first(fs, c)))
		return false;
	if (ruk_load_le64(page + SB_MAGIC) != SB_MAGIC_VALUE ||
	    memcmp(page + SB_SID, fs->engine.info.sid, 8) ||
	    ruk_load_le64(page + SB_CACHE_ID) != fs->cache.cache_id)
		return false;
	*zone = ruk_load_le32(page + SB_ZONE);
	*seq = ruk_load_le64(page + SB_SEQ);
	return true;
}

int fs_cache_mirror_write(fs_instance *fs, u64 page, u32 iovcnt, const iovec *iov)
{
	fs_cache_state &cs = fs->cache;
	if (!cs.nzones)
		return 0;
	const u32 zone = zone_of(fs, page);
	u16 c;
	{
		co_lock l(&cs.mutex);
		c = mapped(fs, zone);
		if (c == FS_CACHE_NONE)
			return 0;
		cs.inflight[c]++;
	}
	stor_disk *d = cache_disk(fs);
	const int rc = d->write(d, mirror_page(fs, c, page, iov_pages(iovcnt, iov)), int(iovcnt),
				const_cast<iovec *>(iov));
	co_lock l(&cs.mutex);
	if (--cs.inflight[c] == 0)
		ruk_co_cond_broadcast(&cs.cond);
	return rc;
}

// ---- public calls ----------------------------------------------------------------------

int fs_cache_init(fs_instance *fs)
{
	fs_cache_state &cs = fs->cache;
	ruk_co_cond_init_mutex(&cs.cond, &cs.mutex);
	stor_zones *zs = &fs->engine.zones;
	stor_zone_stream *lsm = fs->streams[FS_STREAM_LSM_JOURNAL >> 8];
	u64 id = stor_zone_get_cache_id(zs, lsm);
	if (!fs->cache_disk) {
		// The mirror is gone: a later open with a cache disk starts anew.
		if (!id || fs->readonly)
			return 0;
		stor_zone_set_cache_id(zs, lsm, 0);
		return storage_flush_dirty_sb(&fs->engine, 1);
	}
	const bool fresh = id == 0;
	if (fresh) {
		if (fs->readonly)
			return 0;
		if (int rc = draw_cache_id(&id))
			return rc;
		stor_zone_set_cache_id(zs, lsm, id);
		if (int rc = storage_flush_dirty_sb(&fs->engine, 0))
			return rc;
	}
	cs.cache_id = id;
	const u32 n = u32(std::min<u64>(fs->cache_disk->size / zone_pages(fs), MAX_CACHE_ZONES));
	if (!n)
		return 0;
	setup_state(fs, n);
	std::vector<u8> valid(n);
	if (!fresh) {
		if (int rc = map_superblocks(fs, &valid))
			return rc;
	}
	if (int rc = erase_unused(fs, valid))
		return rc;
	return check_lsm_zones(fs);
}

int fs_cache_zone_alloc(fs_instance *fs, u32 zone)
{
	fs_cache_state &cs = fs->cache;
	if (!cs.nzones)
		return 0;
	zone_of(fs, u64(zone) * zone_pages(fs));
	u16 c;
	u64 seq = 0;
	{
		co_lock l(&cs.mutex);
		c = take_cache_zone_locked(fs, zone);
		if (c != FS_CACHE_NONE)
			seq = ++cs.seq;
	}
	if (c == FS_CACHE_NONE) {
		ruk_log(1, "Failed to allocate cache zone");
		return 0;
	}
	return write_superblock(fs, c, zone, seq);
}

int fs_cache_zone_free(fs_instance *fs, u32 zone)
{
	const u16 c = settled_cache_zone(fs, zone, true);
	if (c == FS_CACHE_NONE)
		return 0;
	// The cache zone stays taken until it is erased, so no allocation can
	// write its superblock before the erase clears the page.
	if (int rc = erase_cache_zone(fs, c, true))
		return zone_call_failed(fs, __func__, "erase", rc);
	co_lock l(&fs->cache.mutex);
	put_bit(fs->cache.bitmap, c, false);
	return 0;
}

int fs_cache_zone_commit(fs_instance *fs, u32 zone)
{
	const u16 c = settled_cache_zone(fs, zone, false);
	if (c == FS_CACHE_NONE)
		return 0;
	stor_disk *d = cache_disk(fs);
	if (int rc = d->finish(d, cache_first(fs, c), zone_pages(fs)))
		return zone_call_failed(fs, __func__, "commit", rc);
	return 0;
}

s64 fs_cache_convert_offs(fs_instance *fs, u64 page)
{
	const u32 zone = zone_of(fs, page);
	if (!fs->cache.nzones)
		return -1;
	const u16 c = mapped(fs, zone);
	return c == FS_CACHE_NONE ? -1 : s64(mirror_page(fs, c, page, 1));
}
