// Data-journal records: encoders, validation, the transactions they stand
// for, their replay at open, and the CRC area of the current rewrite zone.
//
// Lock order. rewrite_mutex -> tx_mutex -> a journal slot's write mutex -> the
// key-value store's mutex, any of them skipped: a REWRITE replay rebuilds its
// zone's reverse map under tx_mutex, and a transaction writes its record and
// puts its items under the slot's write mutex, which takes the store mutex to
// account them. zone_mutex is taken while no other instance mutex is held (by
// the zone callback, which the journals' zone managers and free workers and
// the store's maintenance call, and by the collector's zone lock) and takes
// the zone table's lock and the store mutex under it. The collector's mutex
// comes after rewrite_mutex (a writer takes the next prepared zone) and before
// the store mutex. A writer holding rewrite_mutex or tx_mutex may wait for a
// journal's zone manager; neither those workers nor the maintenance coroutine,
// which commit and free zones through the callback (taking rewrite_mutex or
// zone_mutex), hold any of these when they call out: the journals and the
// store release their own mutex around the callback, and
// fs_finish_rewrite_zone releases rewrite_mutex before it hands a zone over.
// open_mutex (multi_loop only) and the cache mirror's mutex guard their own
// fields and take nothing under them. So the orders cannot meet in a cycle.
#include "stor_fs_int.h"

#include <algorithm>
#include <cstring>

#include "fs_alloc_tags.h"
#include "ruk/log.h"
#include "ruk/mem.h"

namespace {

constexpr u32 data_journal_id = FS_STREAM_DATA_JOURNAL;

ruk_alloc_site site_crc, site_kept, site_check;

using co_lock = ruk::co_mutex_guard;

u32 zone_pages(const fs_instance *fs) { return fs->engine.info.zone_size; }
u32 zone_count(const fs_instance *fs) { return fs->engine.info.zones; }

bool bad_range(u32 page, u32 pages)
{
	return page > FS_LOGICAL_LIMIT || pages < 1 || pages > FS_LOGICAL_LIMIT - page;
}

// [phys, phys + pages) lies on the disk and inside one zone.
bool phys_in_one_zone(const fs_instance *fs, u64 phys, u64 pages)
{
	u64 z = zone_pages(fs);
	if (phys >= FS_PHYS_LIMIT || pages == 0 || phys + pages > z * zone_count(fs))
		return false;
	return phys / z == (phys + pages - 1) / z;
}

int invalid_size(const char *name, u32 size, u64 seq)
{
	ruk_log(0, "journal %#x: invalid size %#x of %s transaction %#llx", data_journal_id, size, name,
		(unsigned long long)seq);
	return -STOR_ERR_CORRUPT;
}

int check_write_data(const fs_instance *fs, const fs_rec_write_data *r, u32 size, u64 seq)
{
	if (size != FS_REC_WRITE_DATA_SIZE)
		return invalid_size("WRITE DATA", size, seq);
	if (bad_range(r->page, r->pages)) {
		ruk_log(0, "journal %#x: invalid WRITE DATA transaction %#llx logical offset %#x, size %#x",
			data_journal_id, (unsigned long long)seq, r->page, r->pages);
		return -STOR_ERR_CORRUPT;
	}
	if (!phys_in_one_zone(fs, r->phys, r->pages)) {
		ruk_log(0, "journal %#x: invalid WRITE DATA transaction %#llx physical page %#llx, size %#x",
			data_journal_id, (unsigned long long)seq, (unsigned long long)r->phys, r->pages);
		return -STOR_ERR_CORRUPT;
	}
	return 0;
}

int check_write_zero(const fs_rec_write_zero *r, u32 size, u64 seq)
{
	if (size != FS_REC_WRITE_ZERO_SIZE)
		return invalid_size("WRITE ZERO", size, seq);
	if (bad_range(r->page, r->pages)) {
		ruk_log(0, "journal %#x: invalid WRITE ZERO transaction %#llx logical offset %#x, size %#x",
			data_journal_id, (unsigned long long)seq, r->page, r->pages);
		return -STOR_ERR_CORRUPT;
	}
	return 0;
}

int check_relocate(const fs_instance *fs, const u8 *rec, u32 size, u64 seq)
{
	u32 bytes = size - FS_REC_RELOCATE_MIN;
	if (size < FS_REC_RELOCATE_MIN || bytes == 0 || bytes % 8 || bytes > FS_MAX_WORDS * 8) {
		ruk_log(0, "invalid size %#x of RELOCATE transaction %#llx", size, (unsigned long long)seq);
		return -STOR_ERR_CORRUPT;
	}
	auto *r = reinterpret_cast<const fs_rec_relocate *>(rec);
	bool ok = (r->hi >> 63) == 0 && (r->lo & 0x7FFFFFFFFFF80000ull) == 0;
	for (u32 k = 0; ok && k < bytes / 8; k++) {
		u64 w;
		memcpy(&w, rec + FS_REC_RELOCATE_MIN + 8 * k, 8);
		ok = fsdb::word_end(w) <= FS_SEG_PAGES &&
		     phys_in_one_zone(fs, fsdb::word_phys(w), fsdb::word_pages(w));
	}
	if (!ok) {
		ruk_log(0, "journal %#x: invalid RELOCATE transaction %#llx", data_journal_id,
			(unsigned long long)seq);
		return -STOR_ERR_CORRUPT;
	}
	return 0;
}

int check_rewrite(const fs_instance *fs, const fs_rec_rewrite *r, u32 size, u64 seq)
{
	if (size < FS_REC_REWRITE_MIN + 1 || (size - FS_REC_REWRITE_MIN) % 4) {
		ruk_log(0, "invalid size %#x of REWRITE transaction %#llx", size, (unsigned long long)seq);
		return -STOR_ERR_CORRUPT;
	}
	if (fs->append_only) {
		ruk_log(0, "REWRITE transaction is not supported on this storage");
		return -STOR_ERR_CORRUPT;
	}
	// The values must land in the page slots of p's own zone, never in the
	// zone's CRC area or past it.
	u64 z = zone_pages(fs);
	u64 n = (size - FS_REC_REWRITE_MIN) / 4;
	if (r->page / z >= zone_count(fs) || r->page % z + n > z - stor_cksum_area_pages(u32(z))) {
		ruk_log(0, "invalid size %#x of REWRITE transaction %#llx", size, (unsigned long long)seq);
		return -STOR_ERR_CORRUPT;
	}
	return 0;
}

// Every check of a record, before anything changes; 0 or -STOR_ERR_CORRUPT.
int validate(const fs_instance *fs, const u8 *rec, u32 size, u64 seq)
{
	if (size == 0) {
		ruk_log(0, "journal %#x: unknown type %#x of transaction %#llx", data_journal_id, 0u,
			(unsigned long long)seq);
		return -STOR_ERR_CORRUPT;
	}
	switch (rec[0]) {
	case FS_REC_WRITE_DATA:
		return check_write_data(fs, reinterpret_cast<const fs_rec_write_data *>(rec), size, seq);
	case FS_REC_WRITE_ZERO:
		return check_write_zero(reinterpret_cast<const fs_rec_write_zero *>(rec), size, seq);
	case FS_REC_WRITE_META:
		if (size < FS_REC_WRITE_META_MIN || size - FS_REC_WRITE_META_MIN > FS_META_MAX)
			return invalid_size("WRITE META", size, seq);
		return 0;
	case FS_REC_RELOCATE:
		return check_relocate(fs, rec, size, seq);
	case FS_REC_REWRITE:
		return check_rewrite(fs, reinterpret_cast<const fs_rec_rewrite *>(rec), size, seq);
	default:
		ruk_log(0, "journal %#x: unknown type %#x of transaction %#llx", data_journal_id, rec[0],
			(unsigned long long)seq);
		return -STOR_ERR_CORRUPT;
	}
}

// The key changes of a validated record of type 1, 2, 3 or 16.
int apply(fs_instance *fs, const u8 *rec, u32 size, fs_db_transaction *tx)
{
	switch (rec[0]) {
	case FS_REC_WRITE_DATA: {
		auto *r = reinterpret_cast<const fs_rec_write_data *>(rec);
		fs_extent ext{r->page, r->pages, r->phys};
		int rc = fs_db_add_extent(r->id, &ext, tx);
		return rc ? rc : fs_db_add_reverse_map(&fs->rmap, &ext, tx);
	}
	case FS_REC_WRITE_ZERO: {
		auto *r = reinterpret_cast<const fs_rec_write_zero *>(rec);
		int rc = fs_db_add_zero_extent(r->id, r->page, r->pages, tx);
		return rc ? rc : fs_db_add_reverse_map(&fs->rmap, nullptr, tx);
	}
	case FS_REC_WRITE_META: {
		auto *r = reinterpret_cast<const fs_rec_write_meta *>(rec);
		return fs_db_write_meta(r->key, rec + FS_REC_WRITE_META_MIN, size - FS_REC_WRITE_META_MIN, tx);
	}
	case FS_REC_RELOCATE: {
		auto *r = reinterpret_cast<const fs_rec_relocate *>(rec);
		// The words sit at byte 17 of the record: copy them aligned (the
		// record checks bounded their size).
		u64 words[FS_MAX_WORDS];
		const u32 len = size - FS_REC_RELOCATE_MIN;
		RUK_BUG_ON(len > sizeof(words));
		memcpy(words, rec + FS_REC_RELOCATE_MIN, len);
		int rc = fs_db_replace_segment_extents(r->lo, r->hi, words, len, tx);
		return rc ? rc : fs_db_add_segment_reverse_map(&fs->rmap, r->lo, r->hi, tx);
	}
	default:
		RUK_BUG();
	}
}

// ---- rewrite CRC state ------------------------------------------------------

void forget_rewrite_zone(fs_instance *fs)
{
	ruk_free(fs->rw_bitmap);
	fs->rw_bitmap = nullptr;
	stor_page_free(fs->rw_crc);
	fs->rw_crc = nullptr;
	fs->rw_pages = 0;
	fs->rw_scan = 0;
}

fs_kept_cksums *find_kept(fs_instance *fs, u64 first)
{
	for (u32 k = 0; k < fs->nkept; k++)
		if (fs->kept[k].first == first)
			return &fs->kept[k];
	return nullptr;
}

// A read-only instance keeps the patched CRC area in memory instead of
// writing it: verified reads of the zone's pages take their values there.
void keep_rewrite_zone(fs_instance *fs)
{
	fs_kept_cksums *k = find_kept(fs, fs->rw_first);
	if (!k) {
		fs->kept = static_cast<fs_kept_cksums *>(__ruk_realloc(
			&site_kept, "stor_fs:kept", 1, fs->kept, (fs->nkept + 1) * sizeof(*fs->kept)));
		k = &fs->kept[fs->nkept++];
		*k = {fs->rw_first, fs->rw_pages, nullptr};
	}
	stor_page_free(k->buf);
	k->buf = fs->rw_crc;
	fs->rw_crc = nullptr;
	forget_rewrite_zone(fs);
}

int write_out_checksums_locked(fs_instance *fs);

// Leaves the current rewrite zone: its CRC area goes to disk (or into the
// kept table on a read-only instance).
int leave_rewrite_zone(fs_instance *fs)
{
	if (!fs->rw_copied) {
		forget_rewrite_zone(fs);
		return 0;
	}
	if (fs->readonly) {
		keep_rewrite_zone(fs);
		return 0;
	}
	if (int rc = write_out_checksums_locked(fs))
		return rc;
	forget_rewrite_zone(fs);
	return 0;
}

// Makes the zone of `page` current with its CRC area in the buffer.
int enter_rewrite_zone(fs_instance *fs, u64 page, u64 seq)
{
	u32 z = zone_pages(fs);
	u32 zone = u32(page / z);
	u32 c = stor_cksum_area_pages(z);
	if (seq > fs->replay_start) {
		if (int rc = stor_gc_fixup_reverse_map(fs, zone, seq))
			return rc;
	}
	u64 first = u64(zone) * z;
	fs_kept_cksums *k = fs->readonly ? find_kept(fs, first) : nullptr;
	fs->rw_copied = k != nullptr; // the kept values stay kept
	if (k) {
		fs->rw_crc = k->buf;
		k->buf = nullptr;
	} else {
		fs->rw_crc = static_cast<u32 *>(__stor_page_alloc(&site_crc, FS_TAG_RW_CRC, 1, size_t(c) * 4096));
		struct iovec iov{fs->rw_crc, size_t(c) * 4096};
		stor_disk *d = fs->data_journal->disk;
		if (int rc = d->read(d, first + z - c, 1, &iov)) {
			stor_page_free(fs->rw_crc);
			fs->rw_crc = nullptr;
			return rc;
		}
	}
	fs->rw_first = first;
	fs->rw_pages = z;
	fs->rw_scan = 0;
	return 0;
}

// Copies the record's check values of pages [p, p + n) into `out`, each
// only when it matches the page on disk: the CRC-32C of a plain data
// journal's page, or the tag prefix of an encrypted one's page sealed at IV
// p + k. A value that differs belongs to content that is gone (the page was
// reused, or its write never completed, so no durable WRITE DATA refers to
// it) and must not replace the value of what is there now.
int copy_matching_cksums(fs_instance *fs, u64 p, const u8 *values, u32 n, u32 *out)
{
	stor_journal *dj = fs->data_journal;
	auto *buf = static_cast<u8 *>(__stor_page_alloc(&site_check, "stor_fs:check", 1, size_t(n) * 4096));
	struct iovec all{buf, size_t(n) * 4096};
	int rc = dj->disk->read(dj->disk, p, 1, &all);
	for (u32 k = 0; rc == 0 && k < n; k++) {
		u32 want;
		memcpy(&want, values + 4 * k, sizeof(want));
		struct iovec v{buf + size_t(k) * 4096, 4096};
		bool match;
		if (dj->encrypted) {
			match = crypto_ctx_decrypt(dj->crypto, 1, &v, &want, p + k);
		} else {
			u32 crc;
			stor_calculate_crc32(1, &v, &crc, 1);
			match = crc == want;
		}
		if (match) {
			out[k] = want;
			fs->rw_copied = 1;
		}
	}
	stor_page_free(buf);
	return rc;
}

int replay_rewrite(fs_instance *fs, const fs_rec_rewrite *r, u32 size, u64 seq)
{
	co_lock l(&fs->rewrite_mutex);
	u64 p = r->page;
	u32 n = (size - FS_REC_REWRITE_MIN) / 4;
	u64 i = p - fs->rw_first;
	if (!fs->rw_pages || p < fs->rw_first || i >= fs->rw_pages || i < fs->rw_scan) {
		if (fs->rw_pages) {
			if (int rc = leave_rewrite_zone(fs))
				return rc;
		}
		// A journal that took the zone again holds its check values.
		u32 v;
		if (stor_journal_get_cksums(fs->data_journal, p, &v, 1) ||
		    stor_journal_get_cksums(&fs->gc.journal, p, &v, 1))
			return 0;
		// Only data zones are rewrite zones: the zone was freed and taken
		// by another stream since the record was written.
		if (fs_zone_type(fs, u32(p / zone_pages(fs))) != FS_ZONE_DATA)
			return 0;
		if (int rc = enter_rewrite_zone(fs, p, seq))
			return rc;
		i = p - fs->rw_first;
	}
	if (int rc = copy_matching_cksums(fs, p, reinterpret_cast<const u8 *>(r) + FS_REC_REWRITE_MIN, n, fs->rw_crc + i))
		return rc;
	fs->rw_scan = u32(i + n);
	return 0;
}

} // namespace

// ---- encoders -------------------------------------------------------------------

u32 fs_encode_write_data(void *buf, u64 id, u32 page, u32 pages, u64 phys)
{
	fs_rec_write_data r{FS_REC_WRITE_DATA, id, page, pages, phys};
	memcpy(buf, &r, sizeof(r));
	return sizeof(r);
}

u32 fs_encode_write_zero(void *buf, u64 id, u32 page, u32 pages)
{
	fs_rec_write_zero r{FS_REC_WRITE_ZERO, id, page, pages};
	memcpy(buf, &r, sizeof(r));
	return sizeof(r);
}

u32 fs_encode_write_meta(void *buf, u32 key, const void *value, u32 len)
{
	fs_rec_write_meta r{FS_REC_WRITE_META, key};
	memcpy(buf, &r, sizeof(r));
	if (len)
		memcpy(static_cast<u8 *>(buf) + sizeof(r), value, len);
	return sizeof(r) + len;
}

u32 fs_encode_relocate(void *buf, u64 lo, u64 hi, const u64 *words, u32 nwords)
{
	fs_rec_relocate r{FS_REC_RELOCATE, lo, hi};
	memcpy(buf, &r, sizeof(r));
	if (nwords)
		memcpy(static_cast<u8 *>(buf) + sizeof(r), words, size_t(nwords) * 8);
	return sizeof(r) + 8 * nwords;
}

u32 fs_encode_rewrite(void *buf, u64 page, const u32 *cksums, u32 n)
{
	fs_rec_rewrite r{FS_REC_REWRITE, page};
	memcpy(buf, &r, sizeof(r));
	memcpy(static_cast<u8 *>(buf) + sizeof(r), cksums, size_t(n) * 4);
	return sizeof(r) + 4 * n;
}

// ---- transactions and replay -------------------------------------------------------

int fs_build_transaction(fs_instance *fs, const void *record, u32 size, u64 seq, fs_db_transaction *tx)
{
	auto *rec = static_cast<const u8 *>(record);
	if (int rc = validate(fs, rec, size, seq))
		return rc;
	RUK_ASSERT(rec[0] != FS_REC_REWRITE);
	return apply(fs, rec, size, tx);
}

int fs_replay_transaction(const void *record, u32 size, u64 seq, void *user)
{
	auto *fs = static_cast<fs_instance *>(user);
	auto *rec = static_cast<const u8 *>(record);
	if (int rc = validate(fs, rec, size, seq))
		return rc;
	if (rec[0] == FS_REC_REWRITE)
		return replay_rewrite(fs, reinterpret_cast<const fs_rec_rewrite *>(rec), size, seq);
	if (seq <= fs->replay_start)
		return 0;
	co_lock l(&fs->tx_mutex);
	fs_db_transaction tx;
	fs_db_transaction_init(&tx, &fs->kv.db, &fs->engine.info);
	int rc = apply(fs, rec, size, &tx);
	if (rc)
		RUK_TRACE(7, "type=%u err=%d", rec[0], rc);
	else
		rc = kv_storage_replay_transaction(fs->data_journal, tx.items, tx.nitems, seq);
	fs_db_transaction_free(&tx);
	return rc;
}

int fs_complete_replay(fs_instance *fs)
{
	co_lock l(&fs->rewrite_mutex);
	return fs->rw_pages ? leave_rewrite_zone(fs) : 0;
}

namespace {

// Writes the current rewrite zone's CRC area; the rewrite mutex is held and
// a rewrite zone is current.
int write_out_checksums_locked(fs_instance *fs)
{
	RUK_BUG_ON(!fs->rw_pages);
	u32 c = stor_cksum_area_pages(fs->rw_pages);
	struct iovec iov{fs->rw_crc, size_t(c) * 4096};
	stor_disk *d = fs->data_journal->disk;
	int rc = d->write(d, fs->rw_first + fs->rw_pages - c, 1, &iov);
	if (rc < 0) {
		lsm_db_set_error(&fs->kv.db, rc);
		return rc;
	}
	__atomic_store_n(&fs->rw_unflushed_seq, FS_NO_REWRITE_SEQ, __ATOMIC_RELEASE);
	return 0;
}

} // namespace

int fs_finish_rewrite_zone(fs_instance *fs)
{
	stor_journal *dj = fs->data_journal;
	stor_journal_zone d{};
	{
		co_lock l(&fs->rewrite_mutex);
		if (int rc = write_out_checksums_locked(fs))
			return rc;
		d = {fs->rw_first, fs->rw_pages, 0, 0};
		forget_rewrite_zone(fs);
	}
	d.last_seq = stor_journal_advance_epoch(dj);
	return dj->zone_cb(STOR_ZONE_OP_FINISHED, FS_STREAM_DATA, &d, dj->zone_cb_user);
}

int fs_write_out_checksums(fs_instance *fs, u64 seq)
{
	if (seq < __atomic_load_n(&fs->rw_unflushed_seq, __ATOMIC_ACQUIRE))
		return 0;
	co_lock l(&fs->rewrite_mutex);
	if (seq < fs->rw_unflushed_seq)
		return 0;
	return write_out_checksums_locked(fs);
}

void fs_notify_tx_completed(fs_instance *fs, const fs_db_transaction *tx, u64 seq)
{
	u32 z = zone_pages(fs);
	s64 sum = 0;
	for (u32 k = 0; k < tx->ndeltas; k++) {
		const fs_zone_delta &d = tx->deltas[k];
		if (d.delta == 0)
			continue;
		u32 now = u32(s64(d.aux) + d.delta);
		if (now == 0 || d.aux == 0) {
			stor_journal_zone zd{u64(d.zone) * z, z, 0, seq};
			kv_storage_zone_used(fs->data_journal, &zd, now != 0);
		}
		if (d.delta < 0)
			stor_gc_zone_notify_usage(&fs->gc, d.zone, now);
		sum += d.delta;
	}
	__atomic_add_fetch(&fs->user_pages, u64(sum), __ATOMIC_RELAXED);
}

bool fs_get_kept_cksums(fs_instance *fs, u64 page, u32 *out, u32 n)
{
	for (u32 k = 0; k < fs->nkept; k++) {
		const fs_kept_cksums &e = fs->kept[k];
		if (page >= e.first && page + n <= e.first + e.pages) {
			memcpy(out, e.buf + (page - e.first), size_t(n) * 4);
			return true;
		}
	}
	return false;
}
