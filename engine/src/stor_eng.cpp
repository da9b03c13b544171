// Metadata blocks, the storage information block, the superblock and the
// storage engine that creates, opens, saves and closes them.
//
// Lock order. The flush worker takes the flush mutex, then the state mutex,
// and under the state mutex the zone write lock (stor_zones_flush_done). The
// flush starter runs with the zone write lock held and takes the state mutex.
// Both orders meet without deadlock: the starter is only called while no
// flush is active, and stor_zones_flush_done only runs while one is.
#include <cstddef>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include <ruk/co.h>
#include <ruk/filejob.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/process.h>
#include <ruk/random.h>
#include <ruk/version.h>

#include "stor_int.h"

// Fixed on-disk header layout: the 64-byte digest occupies bytes 32 to 95, so it ends exactly at
// the 96-byte header size.
static_assert(sizeof(stor_meta_header) == 96);
static_assert(offsetof(stor_meta_header, sid) == 8);
static_assert(offsetof(stor_meta_header, sequence) == 16);
static_assert(offsetof(stor_meta_header, version) == 24);
static_assert(offsetof(stor_meta_header, size) == 28);
static_assert(offsetof(stor_meta_header, digest) == 32);

namespace {

constexpr u32 info_area_bytes = STOR_INFO_AREA_PAGES * STOR_PAGE_SIZE;
constexpr u32 objects_offset = 4096;	// object table in the body
constexpr u32 data_offset = 8192;	// object data in the body
constexpr u32 large_digest = 0x3FFFF;	// digests above this run on a worker thread
// Zone size for a disk that reports none, in the same address units as the page numbers passed to
// read and write.
constexpr u64 no_zones_zone_size = 0x10000;

// A superblock object-table entry. offset is relative to data_offset in the body. fill_superblock
// writes one as 1 and zero as 0, and validate_sb checks only offset and size.
struct obj_entry {
	u32 one;
	u32 zero;
	u32 offset;
	u32 size;
};
static_assert(sizeof(obj_entry) == 16);

template <typename... Args>
void trace(int level, const char *name, const char *fmt, Args... args)
{
	// Checks the level first so disabled traces skip formatting.
	if (ruk_log_enabled(level))
		ruk_trace(level, name, fmt, args...);
}

stor_meta_header *hdr_of(void *p)
{
	return static_cast<stor_meta_header *>(p);
}

const stor_meta_header *hdr_of(const void *p)
{
	return static_cast<const stor_meta_header *>(p);
}

// Leaves the digest unset; callers compute it once the body is filled.
void fill_header(stor_meta_header *h, const char *magic, const stor_info &info, u64 seq, u32 size)
{
	memcpy(h->magic, magic, 8);
	memcpy(h->sid, info.sid, 8);
	h->sequence = seq;
	h->version = 1;
	h->size = size;
}

// The information block: deterministic for one stor_info, so that every
// rewrite of it is byte-identical to the one creation wrote.
void build_info_block(const stor_info &info, u8 *page)
{
	memset(page, 0, STOR_PAGE_SIZE);
	// Sequence is always 1 and the page is zeroed first, keeping every copy identical. open_info
	// relies on this when it compares copies byte for byte.
	fill_header(hdr_of(page), STOR_INFO_MAGIC, info, 1, STOR_PAGE_SIZE);
	memcpy(page + sizeof(stor_meta_header), &info, sizeof(info));
	stor_chksum_update(hdr_of(page));
}

// Header checks of a block of `size` bytes read from disk; the digest is
// checked only after these, so that a damaged size never reaches it.
bool header_ok(const void *p, const char *magic, const u8 *sid, u32 size)
{
	const stor_meta_header *h = hdr_of(p);
	return memcmp(h->magic, magic, 8) == 0 && memcmp(h->sid, sid, 8) == 0 && h->version == 1 &&
	       h->size == size;
}

iovec vec_of(void *p, size_t len)
{
	return {p, len};
}

int disk_write(stor_disk *d, u64 page, void *buf, size_t len)
{
	iovec v = vec_of(buf, len);
	return d->write(d, page, 1, &v);
}

int disk_read(stor_disk *d, u64 page, void *buf, size_t len)
{
	iovec v = vec_of(buf, len);
	return d->read(d, page, 1, &v);
}

bool in_coroutine_with_pool()
{
	// The thread migration in the digest helpers is only attempted from inside a coroutine.
	return ruk_in_coroutine();
}

// The body digest; a large body is hashed on a worker thread so that the
// event loop keeps running.
void body_digest_update(stor_meta_header *h)
{
	// Example: a body of 0x40000 bytes exceeds large_digest and, inside a coroutine, is hashed
	// after migrating to a thread; a 4096-byte body is hashed in place.
	bool away = h->size > large_digest && in_coroutine_with_pool();
	if (away)
		ruk_co_migrate_to_thread(nullptr);
	stor_chksum_update(h);
	if (away)
		ruk_co_migrate_from_thread();
}

int body_digest_validate(const stor_meta_header *h)
{
	bool away = h->size > large_digest && in_coroutine_with_pool();
	if (away)
		ruk_co_migrate_to_thread(nullptr);
	int r = stor_chksum_validate(h);
	if (away)
		ruk_co_migrate_from_thread();
	return r;
}

} // namespace

// ---- digests and validation ----

void stor_get_checksum(const stor_meta_header *hdr, u8 out[64])
{
	// SHA-512 over the header bytes before the digest field, then over the body after the 96-byte
	// header. The digest itself is excluded. With size 96, as for a save_sb trailer, the body part
	// is empty and only the first 32 bytes are hashed.
	RUK_BUG_ON(hdr->size < sizeof(stor_meta_header));
	const u8 *p = reinterpret_cast<const u8 *>(hdr);
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	RUK_BUG_ON(!ctx);
	unsigned len = 0;
	bool ok = EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr) == 1 &&
		  EVP_DigestUpdate(ctx, p, offsetof(stor_meta_header, digest)) == 1 &&
		  EVP_DigestUpdate(ctx, p + sizeof(stor_meta_header),
				   hdr->size - sizeof(stor_meta_header)) == 1 &&
		  EVP_DigestFinal_ex(ctx, out, &len) == 1;
	EVP_MD_CTX_free(ctx);
	RUK_BUG_ON(!ok || len != 64);
}

void stor_chksum_update(stor_meta_header *hdr)
{
	u8 d[64];
	stor_get_checksum(hdr, d);
	memcpy(hdr->digest, d, sizeof(d));
}

int stor_chksum_validate(const stor_meta_header *hdr)
{
	u8 d[64];
	stor_get_checksum(hdr, d);
	return memcmp(hdr->digest, d, sizeof(d)) == 0 ? 0 : -1;
}

int stor_info_validate(const stor_info *info)
{
	const char *n = "stor_info_validate";
	u32 zs = info->zone_size;
	// Zone size must be a power of two, at least 128. Zones must number at least sb_zones + 127;
	// for example, two superblock zones need 129 zones.
	if (zs < 128 || (zs & (zs - 1))) {
		trace(7, n, "invalid zone size (%llu)", (unsigned long long)zs);
		return -1;
	}
	if (info->zones > STOR_MAX_ZONES) {
		trace(7, n, "too many zones (%u)", info->zones);
		return -1;
	}
	if ((info->sb_zones != 1 && info->sb_zones != 2) || info->zones < info->sb_zones + 127) {
		trace(7, n, "invalid number of zones (%u/%u)", info->sb_zones, info->zones);
		return -1;
	}
	return 0;
}

// ---- information blocks ----

int stor_create(stor_disk *disk, const void *owner_id, u64 flags, const void *kek_record,
		stor_info *out)
{
	*out = {};
	u64 zone_size;
	u32 sb_zones;
	// An append-only disk gets two superblock zones, because save_sb erases the zone it writes
	// while the other still holds the last superblock. Other disks keep both slots inside zone 0.
	if (disk->is_append_only(disk, 0)) {
		RUK_BUG_ON(disk->zone_size == 0);
		sb_zones = 2;
		zone_size = disk->zone_size;
	} else {
		sb_zones = 1;
		zone_size = disk->zone_size ? disk->zone_size : no_zones_zone_size;
	}
	if (zone_size > 0x80000000ull)
		return -RUK_ERR_INVAL;
	u64 zones = disk->size / zone_size;
	if (zones < sb_zones) {
		trace(7, "init_disk_info", "not enough zones");
		// Both counts become 0, which stor_info_validate then rejects because sb_zones must be 1
		// or 2.
		zones = 0;
		sb_zones = 0;
	}
	if (zones > STOR_MAX_ZONES)
		return -RUK_ERR_INVAL;
	out->zone_size = u32(zone_size);
	out->zones = u32(zones);
	out->sb_zones = sb_zones;
	out->flags = flags;
	if (owner_id)
		memcpy(out->owner_id, owner_id, sizeof(out->owner_id));
	if (kek_record)
		memcpy(out->kek_record, kek_record, sizeof(out->kek_record));
	if (int r = ruk_get_urandom(out->sid, sizeof(out->sid)))
		return r;
	if (stor_info_validate(out))
		return -RUK_ERR_INVAL;
	// Every zone is erased before the information block is written to the start of each superblock
	// zone.
	for (u64 i = 0; i < zones; i++)
		if (int r = disk->erase(disk, i * zone_size, u32(zone_size)))
			return r;
	u8 *page = static_cast<u8 *>(stor_page_alloc_nofail(STOR_PAGE_SIZE));
	build_info_block(*out, page);
	int r = 0;
	for (u32 i = 0; i < sb_zones && !r; i++) {
		u64 at = i * disk->zone_size;
		r = disk_write(disk, at, page, STOR_PAGE_SIZE);
		if (!r)
			r = disk->finish(disk, at, u32(disk->zone_size));
	}
	stor_page_free(page);
	return r;
}

namespace {

// Reads and checks the information copy of superblock zone i: 0 when valid,
// 1 to skip it, or an error.
int read_info_copy(stor_disk *disk, u32 i, u8 *page)
{
	const char *n = "stor_open";
	// Superblock zone i starts at page i * zone_size.
	u64 at = i * disk->zone_size;
	// A superblock zone torn between erase and rewrite holds no copy.
	if (disk->is_append_only(disk, at)) {
		u32 wp = 0;
		int r = disk->get_write_ptr(disk, at, &wp);
		// A disk without write-pointer support falls through to a normal read.
		if (r && r != -RUK_ERR_NOTSUP) {
			trace(7, n, "failed to read sb zone #%u : %d", i, r);
			return r;
		}
		if (r == 0 && wp == 0) {
			trace(7, n, "sb zone #%u is empty", i);
			return 1;
		}
	}
	if (int r = disk_read(disk, at, page, STOR_PAGE_SIZE)) {
		trace(7, n, "failed to read sb zone #%u : %d", i, r);
		return r;
	}
	const stor_meta_header *h = hdr_of(page);
	const stor_info *info = reinterpret_cast<const stor_info *>(page + sizeof(*h));
	if (memcmp(h->magic, STOR_INFO_MAGIC, 8) != 0) {
		u64 m;
		memcpy(&m, h->magic, 8);
		trace(7, n, "sb zone #%u has invalid magic %#llx", i, (unsigned long long)m);
		return -RUK_ERR_BADDATA;
	}
	if (h->version != 1) {
		trace(7, n, "sb zone #%u has invalid version %u", i, h->version);
		return -RUK_ERR_BADDATA;
	}
	if (h->size != STOR_PAGE_SIZE) {
		trace(7, n, "sb zone #%u has invalid size %u", i, h->size);
		return -RUK_ERR_BADDATA;
	}
	if (stor_chksum_validate(h)) {
		trace(7, n, "sb zone #%u has invalid checksum", i);
		// A bad checksum skips the copy like a torn zone, whereas wrong magic, version, size, SID
		// or zone size fail the open.
		return 1;
	}
	if (memcmp(h->sid, info->sid, 8) != 0) {
		trace(7, n, "sb zone #%u has invalid SID", i);
		return -RUK_ERR_BADDATA;
	}
	if (disk->zone_size && disk->zone_size != info->zone_size) {
		trace(7, n, "sb zone #%u has invalid zone size", i);
		return -RUK_ERR_BADDATA;
	}
	return 0;
}

int open_info(stor_disk *disk, stor_info *out, u8 *page, u8 *first)
{
	const char *n = "stor_open";
	bool zoned = disk->zone_size != 0;
	RUK_BUG_ON(!zoned && disk->is_append_only(disk, 0));
	// Starts as 2 on a zoned disk. After the first valid copy it shrinks to that copy's sb_zones,
	// capped at 2, so a zoned storage with one superblock zone stops after zone 0.
	u32 expected = zoned ? 2 : 1;
	bool found = false;
	for (u32 i = 0; i < expected; i++) {
		int r = read_info_copy(disk, i, page);
		if (r < 0)
			return r;
		if (r > 0)
			continue;
		if (!found) {
			memcpy(first, page, STOR_PAGE_SIZE);
			memcpy(out, page + sizeof(stor_meta_header), sizeof(*out));
			found = true;
			expected = out->sb_zones < 2 ? out->sb_zones : 2;
		} else if (memcmp(first, page, STOR_PAGE_SIZE) != 0) {
			trace(7, n, "zone #%u has different storage info", i);
			return -RUK_ERR_BADDATA;
		}
	}
	if (!found) {
		trace(7, n, "can't find valid storage info");
		return -RUK_ERR_BADDATA;
	}
	if (disk->is_append_only(disk, 0) && out->sb_zones < 2) {
		trace(7, n, "invalid number of sb zones (%u) for append only storage", out->sb_zones);
		return -RUK_ERR_BADDATA;
	}
	return stor_info_validate(out) ? -RUK_ERR_BADDATA : 0;
}

} // namespace

int stor_open(stor_disk *disk, stor_info *out)
{
	*out = {};
	// One allocation holds two pages: scratch for each copy read, and the first valid copy.
	u8 *page = static_cast<u8 *>(stor_page_alloc_nofail(2 * STOR_PAGE_SIZE));
	int r = open_info(disk, out, page, page + STOR_PAGE_SIZE);
	stor_page_free(page);
	if (r)
		*out = {};
	return r;
}

void stor_close(void *p)
{
	ruk_free(p);
}

// ---- the engine ----

namespace {

void engine_setup(stor_engine *e, stor_disk *disk)
{
	*e = {};
	e->disk = disk;
	// -1 means no slot written yet, so save_sb starts at slot 0. flush_cond pairs with state_lock,
	// not flush_lock.
	e->cur_slot = -1;
	ruk_co_mutex_init(&e->state_lock);
	ruk_co_mutex_init(&e->flush_lock);
	ruk_co_cond_init_mutex(&e->flush_cond, &e->state_lock);
}

void *alloc_or_die(size_t len)
{
	return RUK_ALLOC_OK(stor_page_alloc(len));
}

void alloc_buffers(stor_engine *e)
{
	e->sb_size = u32(STOR_SB_SIZE(e->info.zones));
	e->info_area = static_cast<u8 *>(alloc_or_die(info_area_bytes));
	memset(e->info_area, 0, info_area_bytes);
	// The information area is kept prebuilt because save_sb rewrites it after each erase of a
	// superblock zone.
	build_info_block(e->info, e->info_area);
	// One page beyond the superblock holds the trailer that save_sb writes after the body.
	e->sb_buf = static_cast<u8 *>(alloc_or_die(size_t(e->sb_size) + STOR_PAGE_SIZE));
}

void free_buffers(stor_engine *e)
{
	stor_page_free(e->info_area);
	stor_page_free(e->sb_buf);
	e->info_area = nullptr;
	e->sb_buf = nullptr;
}

obj_entry *objects(u8 *body)
{
	return reinterpret_cast<obj_entry *>(body + objects_offset);
}

} // namespace

// Copies the zone table into the body; the caller holds the flush lock.
void stor::fill_superblock(stor_engine *e)
{
	u32 S = e->sb_size;
	u8 *b = e->sb_buf;
	u32 img_size = u32(STOR_ZONE_IMAGE_SIZE(e->zones.info.zones));
	// Body layout: header, then le32 version 1 at byte 96, the object table at 4096, and the data
	// at 8192. Object 0 is the zones' stor_info, and object 1 is the zone image directly after it.
	RUK_BUG_ON(S < data_offset + sizeof(stor_info));
	RUK_BUG_ON(u64(data_offset) + sizeof(stor_info) + img_size > S);
	// Clears the trailer page too. The sequence stays 0 until save_sb sets it.
	memset(b, 0, size_t(S) + STOR_PAGE_SIZE);
	fill_header(hdr_of(b), STOR_SB_MAGIC, e->info, 0, S);
	ruk_store_le32(b + sizeof(stor_meta_header), 1);
	obj_entry *t = objects(b);
	t[0] = {1, 0, 0, u32(sizeof(stor_info))};
	t[1] = {1, 0, u32(sizeof(stor_info)), img_size};
	memcpy(b + data_offset, &e->zones.info, sizeof(stor_info));
	memcpy(b + data_offset + sizeof(stor_info), e->zones.image, img_size);
}

namespace {

void fill_sb(stor_engine *e)
{
	stor::fill_superblock(e);
}

// Writes the filled superblock into the next slot.
int save_sb(stor_engine *e)
{
	const stor_info &info = e->info;
	stor_disk *d = e->disk;
	u32 S = e->sb_size;
	u32 body_pages = S / STOR_PAGE_SIZE;
	u32 slots = info.sb_zones > 2 ? info.sb_zones : 2;
	// Slots alternate. For example, after slot 0 with sequence 5, the next save goes to slot 1
	// with sequence 6. On failure cur_slot and cur_seq stay put, so the next save retries the same
	// slot.
	int next = e->cur_slot < 0 ? 0 : (e->cur_slot + 1) % int(slots);
	u64 base, off;
	// With two superblock zones, slot n is zone n, placed after its information area. With one
	// zone, both slots share zone 0, at the information-area end and at the zone's midpoint.
	if (info.sb_zones == 2) {
		RUK_BUG_ON(u32(next) >= info.zones);
		base = u64(next) * info.zone_size;
		off = STOR_INFO_AREA_PAGES;
		RUK_BUG_ON(body_pages + 1 > info.zone_size - 32);
	} else {
		base = 0;
		off = next == 0 ? STOR_INFO_AREA_PAGES : info.zone_size / 2;
		RUK_BUG_ON(d->is_append_only(d, 0));
		RUK_BUG_ON(body_pages + 1 > (info.zone_size - 32) / 2);
	}
	u64 seq = e->cur_seq + 1;
	u8 *b = e->sb_buf;
	hdr_of(b)->sequence = seq;
	body_digest_update(hdr_of(b));
	trace(7, "save_sb", "#%u -> zone #%u + %llu pgs, sn=%llu", u32(next),
	      u32(base / info.zone_size), (unsigned long long)off, (unsigned long long)seq);
	// The trailer is a header-only copy of the superblock header with its own digest over the
	// first 32 bytes. It goes out only after the body is flushed, so a valid trailer means the
	// body write finished.
	u8 *trailer = b + S;
	memset(trailer, 0, STOR_PAGE_SIZE);
	memcpy(trailer, b, sizeof(stor_meta_header));
	hdr_of(trailer)->size = sizeof(stor_meta_header);
	stor_chksum_update(hdr_of(trailer));

	int r = 0;
	if (info.sb_zones == 2) {
		// The zone is erased and its information area rewritten before the superblock, since
		// erasing drops the information copy as well.
		r = d->erase(d, base, info.zone_size);
		if (!r)
			r = disk_write(d, base, e->info_area, info_area_bytes);
	}
	if (!r)
		r = disk_write(d, base + off, b, S);
	if (!r)
		r = d->flush(d, base, info.zone_size);
	if (!r)
		r = disk_write(d, base + off + body_pages, trailer, STOR_PAGE_SIZE);
	if (!r)
		r = d->finish(d, base, info.zone_size);
	if (r)
		return r;
	e->cur_slot = next;
	e->cur_seq = seq;
	return 0;
}

void set_err_locked(stor_engine *e, int err)
{
	// Only the first error is kept; later ones and zero leave it as is.
	if (e->error == 0 && err) {
		trace(7, "set_err_locked", "set error %d", err);
		e->error = err;
	}
}

void flush_worker_co(void *arg)
{
	auto *e = static_cast<stor_engine *>(arg);
	// flush_lock is held for the whole run, so superblock buffers are filled and written by one
	// worker at a time.
	ruk_co_mutex_lock(&e->flush_lock);
	ruk_co_mutex_lock(&e->state_lock);
	int res = e->error;
	ruk_co_mutex_unlock(&e->state_lock);
	// With an error already set, nothing is written, and stor_zones_flush_done is not called
	// below.
	bool skipped = res != 0;
	if (skipped) {
		trace(7, "flush_worker_co", "skipping");
	} else {
		// The zone table is copied under the zones' flush lock, and the slow disk write runs after
		// that lock is released.
		stor_zones_flush_lock(&e->zones);
		fill_sb(e);
		stor_zones_flush_unlock(&e->zones);
		res = save_sb(e);
	}
	// One section under the state mutex: once it is released the engine
	// may be freed by storage_abort.
	ruk_co_mutex_lock(&e->state_lock);
	set_err_locked(e, res);
	// Clearing flush_worker under state_lock lets a flush start again and wakes the waiters in
	// storage_flush_sb and storage_abort.
	e->flush_worker = nullptr;
	if (!skipped)
		stor_zones_flush_done(&e->zones, res);
	ruk_co_cond_broadcast(&e->flush_cond);
	ruk_co_mutex_unlock(&e->flush_lock);
	ruk_co_mutex_unlock(&e->state_lock);
}

ruk_co *start_worker_locked(stor_engine *e)
{
	// The caller holds state_lock. A non-null flush_worker marks a flush as active until the
	// worker clears it.
	e->flush_worker = ruk_co_create(nullptr, flush_worker_co, e);
	RUK_BUG_ON(!e->flush_worker);
	return e->flush_worker;
}

int flush_start_cb(stor_zones *zs)
{
	auto *e = reinterpret_cast<stor_engine *>(zs);
	// Starts a flush only if none is running and no error is set. It returns the sticky error, so
	// an aborted or failed engine refuses new flushes.
	ruk_co_mutex_lock(&e->state_lock);
	if (!e->flush_worker && !e->error)
		start_worker_locked(e);
	int r = e->error;
	ruk_co_mutex_unlock(&e->state_lock);
	return r;
}

void install_flush_cb(stor_engine *e)
{
	// Installed only after the first save or read, so the zones cannot start a flush before the
	// buffers exist.
	ruk_co_rwlock_wrlock(&e->zones.lock);
	e->zones.flush_cb = flush_start_cb;
	ruk_co_rwlock_wrunlock(&e->zones.lock);
}

// Reads a superblock slot of S + 4096 bytes at `page`. On an append-only
// zone only the pages below its write pointer are read; the rest reads as
// zeros, so that a slot torn by a crash classifies as empty or corrupted.
int read_slot(stor_engine *e, u64 zone_start, u64 page, u8 *buf)
{
	stor_disk *d = e->disk;
	size_t len = size_t(e->sb_size) + STOR_PAGE_SIZE;
	u64 pages = len / STOR_PAGE_SIZE;
	if (d->is_append_only(d, zone_start)) {
		u32 wp = 0;
		int r = d->get_write_ptr(d, zone_start, &wp);
		if (r && r != -RUK_ERR_NOTSUP)
			return r;
		if (r == 0) {
			u64 off = page - zone_start;
			// Example: write pointer 40, slot at zone offset 32, a 10-page slot. Then have = 8,
			// and the last two pages are zeroed instead of read.
			u64 have = wp > off ? wp - off : 0;
			if (have < pages) {
				memset(buf + have * STOR_PAGE_SIZE, 0, (pages - have) * STOR_PAGE_SIZE);
				pages = have;
			}
		}
	}
	return pages ? disk_read(d, page, buf, pages * STOR_PAGE_SIZE) : 0;
}

enum class Slot { Empty, Valid, Corrupted };

Slot classify(stor_engine *e, const u8 *buf, u64 *seq)
{
	u32 S = e->sb_size;
	// Valid needs a full-size header and a matching body digest. Otherwise a valid 96-byte trailer
	// marks the slot Corrupted: the body was written but does not check. With neither, the slot is
	// Empty.
	if (header_ok(buf, STOR_SB_MAGIC, e->info.sid, S) && body_digest_validate(hdr_of(buf)) == 0) {
		*seq = hdr_of(buf)->sequence;
		return Slot::Valid;
	}
	const u8 *t = buf + S;
	if (header_ok(t, STOR_SB_MAGIC, e->info.sid, sizeof(stor_meta_header)) &&
	    stor_chksum_validate(hdr_of(t)) == 0) {
		*seq = hdr_of(t)->sequence;
		return Slot::Corrupted;
	}
	return Slot::Empty;
}

int validate_sb(stor_engine *e)
{
	const char *n = "validate_sb";
	u8 *b = e->sb_buf;
	u32 S = e->sb_size;
	u32 version = ruk_load_le32(b + sizeof(stor_meta_header));
	if (version > 1) {
		trace(7, n, "super-block was created for storage version %u, the top version supported is %u",
		      version, 1u);
		return -RUK_ERR_NOTSUP;
	}
	const obj_entry *t = objects(b);
	u64 prev_end = 0;
	// Non-empty objects must lie in ascending, non-overlapping order inside the body. Empty
	// entries must have offset 0.
	for (u32 i = 0; i < STOR_SB_OBJECTS; i++) {
		if (t[i].size == 0) {
			if (t[i].offset != 0) {
				trace(7, n, "meta-data object with type #%u has zero size and offset %u", i,
				      t[i].offset);
				return -RUK_ERR_BADDATA;
			}
			continue;
		}
		if (t[i].offset < prev_end) {
			trace(7, n, "meta-data object with type #%u has overlapped location %u[%u]", i,
			      t[i].offset, t[i].size);
			return -RUK_ERR_BADDATA;
		}
		if (u64(data_offset) + t[i].offset + t[i].size > S) {
			trace(7, n, "meta-data object with type #%u has invalid location %u[%u]", i,
			      t[i].offset, t[i].size);
			return -RUK_ERR_BADDATA;
		}
		prev_end = u64(t[i].offset) + t[i].size;
	}
	if (t[0].size != sizeof(stor_info)) {
		trace(7, n, "the storage information has size %u, expected %lu", t[0].size,
		      (unsigned long)sizeof(stor_info));
		return -RUK_ERR_BADDATA;
	}
	stor_info obj_info;
	memcpy(&obj_info, b + data_offset + t[0].offset, sizeof(obj_info));
	if (memcmp(obj_info.sid, e->info.sid, 8) != 0) {
		trace(7, n, "the storage information has invalid storage id");
		return -RUK_ERR_BADDATA;
	}
	// The zone image size is checked against the zone count in this copy of stor_info, not the one
	// from open_info.
	u64 want = STOR_ZONE_IMAGE_SIZE(obj_info.zones);
	if (t[1].size != want) {
		trace(7, n, "the storage zones information has size %u, expected %u", t[1].size, u32(want));
		return -RUK_ERR_BADDATA;
	}
	return 0;
}

int read_sb(stor_engine *e)
{
	const char *n = "read_sb";
	const stor_info &info = e->info;
	struct SlotPos {
		u64 zone_start, page;
	};
	std::vector<SlotPos> slots;
	if (info.sb_zones == 2) {
		for (u32 i = 0; i < 2; i++)
			slots.push_back({u64(i) * info.zone_size, u64(i) * info.zone_size + STOR_INFO_AREA_PAGES});
	} else {
		slots.push_back({0, STOR_INFO_AREA_PAGES});
		slots.push_back({0, info.zone_size / 2});
	}
	u8 *scratch = static_cast<u8 *>(alloc_or_die(size_t(e->sb_size) + STOR_PAGE_SIZE));
	// Saved sequences start at 1, so best = 0 means no valid slot was seen.
	u64 best = 0;
	struct Bad {
		u32 slot;
		u64 seq;
	};
	std::vector<Bad> corrupted;
	int r = 0;
	for (u32 i = 0; i < slots.size() && !r; i++) {
		r = read_slot(e, slots[i].zone_start, slots[i].page, scratch);
		if (r)
			break;
		u64 seq = 0;
		switch (classify(e, scratch, &seq)) {
		case Slot::Valid:
			if (seq > best) {
				best = seq;
				e->cur_slot = int(i);
				// The newer valid slot becomes sb_buf, and the old buffer becomes scratch. sb_buf
				// thus ends holding the highest sequence, and the single free below releases the
				// other buffer.
				std::swap(scratch, e->sb_buf);
			}
			break;
		case Slot::Corrupted:
			corrupted.push_back({i, seq});
			break;
		case Slot::Empty:
			break;
		}
	}
	stor_page_free(scratch);
	if (r)
		return r;
	if (best)
		trace(7, n, "found valid sb in zone #%u with sn=%llu", u32(e->cur_slot),
		      (unsigned long long)best);
	for (const Bad &c : corrupted) {
		trace(7, n, "found corrupted sb #%u with sn=%llu", c.slot, (unsigned long long)c.seq);
		// A corrupted slot at least as new as the best valid one fails the open rather than
		// falling back. Example: valid sequence 7 and corrupted 8 give BADDATA.
		if (c.seq >= best)
			return -RUK_ERR_BADDATA;
	}
	if (!best) {
		trace(7, n, "no valid super-block found");
		return -RUK_ERR_NOTFOUND;
	}
	e->cur_seq = best;
	if ((r = validate_sb(e)))
		return r;
	const obj_entry *t = objects(e->sb_buf);
	stor_info obj_info;
	memcpy(&obj_info, e->sb_buf + data_offset + t[0].offset, sizeof(obj_info));
	// The zones start from the superblock's own stor_info copy and the image that follows it.
	return stor_zones_init(&e->zones, &obj_info, e->sb_buf + data_offset + t[1].offset);
}

} // namespace

int storage_create(stor_engine *e, stor_disk *disk, const void *owner_id, u64 flags,
		   const void *kek_record)
{
	trace(7, "storage_create", "storage_create");
	ruk_check_build_version("7.27.312");
	engine_setup(e, disk);
	if (int r = stor_create(disk, owner_id, flags, kek_record, &e->info))
		return r;
	stor_zones_init_empty(&e->zones, &e->info);
	alloc_buffers(e);
	// The first save runs inline: no worker exists yet.
	stor_zones_flush_lock(&e->zones);
	fill_sb(e);
	stor_zones_flush_unlock(&e->zones);
	int r = save_sb(e);
	// Called on failure too, so the zones see the end of this flush.
	stor_zones_flush_done(&e->zones, r);
	if (r) {
		stor_zones_fini(&e->zones);
		free_buffers(e);
		return r;
	}
	install_flush_cb(e);
	return 0;
}

int storage_open(stor_engine *e, stor_disk *disk, const void *owner_id)
{
	trace(7, "storage_open", "storage_open");
	ruk_check_build_version("7.27.312");
	engine_setup(e, disk);
	if (int r = stor_open(disk, &e->info))
		return r;
	if (owner_id && memcmp(owner_id, e->info.owner_id, sizeof(e->info.owner_id)) != 0)
		return -RUK_ERR_MISMATCH;
	alloc_buffers(e);
	int r = read_sb(e);
	if (r) {
		trace(7, "read_sb", "failed with code %d", r);
		free_buffers(e);
		// Restores the no-slot state that engine_setup set.
		e->cur_slot = -1;
		e->cur_seq = 0;
		return r;
	}
	install_flush_cb(e);
	return 0;
}

int storage_flush_sb(stor_engine *e, int wait)
{
	const char *n = "flush_sb";
	ruk_co_mutex_lock(&e->state_lock);
	trace(7, n, "wait=%d", wait);
	if (wait) {
		// When waiting, any running flush is allowed to finish first. A fresh one is then started,
		// so the saved superblock includes changes made before this call.
		while (e->flush_worker)
			ruk_co_cond_wait(&e->flush_cond);
	} else if (e->flush_worker) {
		// Without waiting, a running flush is left alone and the current error is returned, not
		// that flush's result.
		int r = e->error;
		ruk_co_mutex_unlock(&e->state_lock);
		trace(7, n, "res=%d", r);
		return r;
	}
	if (!e->error) {
		ruk_co *w = start_worker_locked(e);
		// Waits for this particular worker, since another flush may start after it clears
		// flush_worker.
		if (wait)
			while (e->flush_worker == w)
				ruk_co_cond_wait(&e->flush_cond);
	}
	int r = e->error;
	ruk_co_mutex_unlock(&e->state_lock);
	trace(7, n, "res=%d", r);
	return r;
}

int storage_flush_dirty_sb(stor_engine *e, int wait)
{
	return stor_zones_flush_needed(&e->zones) ? storage_flush_sb(e, wait) : 0;
}

int storage_abort(stor_engine *e)
{
	ruk_co_mutex_lock(&e->state_lock);
	int res = e->error;
	// The STOPPING error makes flush_start_cb and storage_flush_sb refuse new flushes. The value
	// returned is the error from before the abort.
	set_err_locked(e, -RUK_ERR_STOPPING);
	while (e->flush_worker)
		ruk_co_cond_wait(&e->flush_cond);
	ruk_co_mutex_unlock(&e->state_lock);
	stor_zones_fini(&e->zones);
	free_buffers(e);
	trace(7, "storage_fini", "res=%d", res);
	return res;
}

int storage_close(stor_engine *e)
{
	// Skips the final flush when the zones hold no image.
	if (e->zones.image && stor_zones_flush_needed(&e->zones))
		storage_flush_sb(e, 1);
	return storage_abort(e);
}
