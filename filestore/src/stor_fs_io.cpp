// Object I/O: handles, reads with optional verification, writes and zeroings
// at any byte offset, sync, fiemap, metadata values, and the checker's
// instance entry points.

#include "stor_fs_io.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "fs_alloc_tags.h"
#include "region_lock.h"
#include "ruk/filejob.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "stor_fs_check.h"
#include "stor_fs_int.h"

struct fs_file {
	fs_instance *fs;
	u64 id;
	struct rb_node node;
	int refs;
	u64 last_seq;		  /* atomic, raised only */
	region_lock_tree wlock;	  /* 128 KiB units, around key updates */
	region_lock_tree plock;	  /* 4 KiB units, around read-modify-writes */
};

namespace {

constexpr u64 PS = 4096;
constexpr u32 EXTENT_BATCH = 32;
constexpr u32 STACK_CKSUMS = 64;

int fail_next_rmap; // tests: injected error of the next reverse-map step

// Bytes from x up to the next page boundary: (-x) mod 4096, 0 when x is
// aligned. A write's or zeroing's head is to_boundary(offset) (the bytes that
// fill the first page); a read's head is offset mod 4096 (the bytes of the
// first page before the offset).
constexpr u64 to_boundary(u64 x) { return (0 - x) & (PS - 1); }
constexpr u64 round_down(u64 x) { return x & ~(PS - 1); }
constexpr u64 round_up(u64 x) { return round_down(x + PS - 1); }
static_assert(to_boundary(0) == 0 && to_boundary(1) == 4095 && to_boundary(4095) == 1);

constexpr bool range_ok(u64 offset, u64 len) { return offset <= FS_OBJECT_BYTES && len <= FS_OBJECT_BYTES - offset; }
bool aligned(const void *p) { return (reinterpret_cast<uintptr_t>(p) & (PS - 1)) == 0; }

stor_journal *dj(const fs_file *f) { return f->fs->data_journal; }

// Pins the data journal's epoch barrier for a scope.
struct barrier_pin {
	stor_barrier_node *node;
	explicit barrier_pin(stor_journal *j) : node(stor_barrier_lock(&j->barrier)) {}
	~barrier_pin() { stor_barrier_unlock(node); }
};

// Holds [start, end) of an interval lock for a scope.
struct range_hold {
	region_lock_tree *tree;
	region_lock_req req{};
	range_hold(region_lock_tree *t, u64 start, u64 end) : tree(t)
	{
		req.start = u32(start);
		req.end = u32(end);
		region_lock(tree, &req);
	}
	~range_hold() { region_unlock(tree, &req); }
};

using co_lock = ruk::co_mutex_guard;

// A page buffer for a scope.
struct bounce {
	u8 *p;
	explicit bounce(u64 len) : p(static_cast<u8 *>(stor_page_alloc_nofail(len))) {}
	~bounce() { stor_page_free(p); }
};

// A position in an iovec array of at most three entries.
struct iov_cursor {
	struct iovec v[3];
	int n;
	int i = 0;
	size_t off = 0;

	iov_cursor(const struct iovec *vec, int cnt) : n(cnt) { std::copy(vec, vec + cnt, v); }
	// The next `bytes` as iovecs into out (at most three); the cursor moves.
	int take(u64 bytes, struct iovec *out)
	{
		int k = 0;
		while (bytes) {
			const size_t m = std::min<u64>(bytes, v[i].iov_len - off);
			out[k++] = {static_cast<u8 *>(v[i].iov_base) + off, m};
			advance(m);
			bytes -= m;
		}
		return k;
	}
	void advance(size_t m)
	{
		off += m;
		if (off == v[i].iov_len) {
			i++;
			off = 0;
		}
	}
	void zero(u64 bytes)
	{
		struct iovec out[3];
		const int k = take(bytes, out);
		for (int j = 0; j < k; j++)
			memset(out[j].iov_base, 0, out[j].iov_len);
	}
	// Everything left as iovecs into out.
	int rest(struct iovec *out) const
	{
		int k = 0;
		for (int j = i; j < n; j++)
			out[k++] = j == i ? iovec{static_cast<u8 *>(v[j].iov_base) + off, v[j].iov_len - off} : v[j];
		return k;
	}
};

// Check values of pages [phys, phys + pages) of one zone, from the zone's
// CRC area on disk.
int cksums_from_area(fs_instance *fs, u64 phys, u32 pages, u32 *out)
{
	const u64 zp = fs->engine.info.zone_size;
	const u64 g = phys % zp;
	const u64 area = phys - g + zp - stor_cksum_area_pages(u32(zp));
	const u64 a0 = g / 1024, a1 = (g + pages - 1) / 1024;
	bounce buf((a1 - a0 + 1) * PS);
	struct iovec v{buf.p, (a1 - a0 + 1) * PS};
	stor_disk *disk = fs->data_journal->disk;
	if (const int rc = disk->read(disk, area + a0, 1, &v))
		return rc;
	memcpy(out, reinterpret_cast<const u32 *>(buf.p) + (g - a0 * 1024), pages * sizeof(u32));
	return 0;
}

bool cksums_from_rewrite_zone(fs_instance *fs, u64 phys, u32 pages, u32 *out)
{
	co_lock l(&fs->rewrite_mutex);
	if (!fs->rw_pages || phys < fs->rw_first || phys >= fs->rw_first + fs->rw_pages)
		return false;
	memcpy(out, fs->rw_crc + (phys - fs->rw_first), pages * sizeof(u32));
	return true;
}

// One check value per page, from the first source that has them.
int gather_cksums(fs_instance *fs, u64 phys, u32 pages, u32 *out)
{
	if (stor_journal_get_cksums(fs->data_journal, phys, out, pages) ||
	    stor_journal_get_cksums(&fs->gc.journal, phys, out, pages))
		return 0;
	if (!fs->append_only && cksums_from_rewrite_zone(fs, phys, pages, out))
		return 0;
	if (fs->readonly && fs_get_kept_cksums(fs, phys, out, pages))
		return 0;
	return cksums_from_area(fs, phys, pages, out);
}

int read_data(fs_instance *fs, u64 phys, struct iovec *vec, int cnt, u32 pages, bool verify)
{
	if (!verify)
		return stor_journal_read_data(fs->data_journal, phys, cnt, vec, nullptr);
	u32 stack[STACK_CKSUMS];
	u32 *ck = pages <= STACK_CKSUMS ? stack : static_cast<u32 *>(ruk_malloc_nofail(pages * sizeof(u32)));
	int rc = gather_cksums(fs, phys, pages, ck);
	if (rc == 0)
		rc = stor_journal_read_data(fs->data_journal, phys, cnt, vec, ck);
	if (ck != stack)
		ruk_free(ck);
	return rc;
}

// Reads whole pages from a page-aligned offset into the iovecs, which hold a
// multiple of 4096 bytes at 4096-aligned addresses.
int read_aligned(fs_file *f, u64 offset, const struct iovec *vec, int cnt, bool verify)
{
	fs_instance *fs = f->fs;
	u64 bytes = 0;
	for (int i = 0; i < cnt; i++)
		bytes += vec[i].iov_len;
	barrier_pin pin(fs->data_journal);
	iov_cursor cur(vec, cnt);
	u32 page = u32(offset / PS);
	const u32 end = u32((offset + bytes) / PS);
	int rc = 0;
	bool more = true;
	while (rc == 0 && more && page < end) {
		fs_extent ext[EXTENT_BATCH];
		const int n = fs_db_get_extents(&fs->kv.db, f->id, page, end - page, ext, EXTENT_BATCH, false, &more);
		if (n < 0) {
			rc = n;
			break;
		}
		for (int i = 0; i < n && rc == 0; i++) {
			const fs_extent &e = ext[i];
			if (e.logical < page) {
				ruk_log(0, "object %#llx: extent list corrupted at page %#x", (unsigned long long)f->id,
					e.logical);
				rc = -STOR_ERR_FS_CORRUPT;
				break;
			}
			RUK_ASSERT(e.logical + e.pages <= end);
			cur.zero(u64(e.logical - page) * PS);
			struct iovec part[3];
			const int k = cur.take(u64(e.pages) * PS, part);
			rc = read_data(fs, e.phys, part, k, e.pages, verify);
			page = e.logical + e.pages;
		}
	}
	if (rc == 0)
		cur.zero(u64(end - page) * PS);
	return rc;
}

int read_span(fs_file *f, u64 offset, u8 *buf, u64 len)
{
	struct iovec v{buf, len};
	return read_aligned(f, offset, &v, 1, true);
}

// Under the instance's transaction mutex: the reverse map and usage keys,
// then the record and the items. A failed reverse-map step leaves the
// usage cache and the reverse-map builder ahead of the tree, so its error
// becomes the key-value store's sticky error as well.
int complete_write(fs_file *f, const fs_extent *ext, const void *rec, u32 len, fs_db_transaction *tx)
{
	fs_instance *fs = f->fs;
	u64 seq = 0;
	int rc;
	{
		co_lock l(&fs->tx_mutex);
		rc = fail_next_rmap ? std::exchange(fail_next_rmap, 0) : fs_db_add_reverse_map(&fs->rmap, ext, tx);
		if (rc)
			lsm_db_set_error(&fs->kv.db, rc);
		else
			rc = kv_storage_write_transaction(fs->data_journal, rec, len, tx->items, tx->nitems, &seq);
	}
	if (rc)
		return rc;
	fs_notify_tx_completed(fs, tx, seq);
	u64 cur = __atomic_load_n(&f->last_seq, __ATOMIC_RELAXED);
	while (cur < seq && !__atomic_compare_exchange_n(&f->last_seq, &cur, seq, true, __ATOMIC_RELEASE,
							 __ATOMIC_RELAXED)) {
	}
	return 0;
}

ruk_alloc_site site_rw_record, site_rw_sealed;

// The first page from `from` on, below `limit`, whose bit is `set` (bit
// i % 64 of word i / 64 stands for page i); `limit` when there is none.
u32 find_bit(const u64 *bm, u32 from, u32 limit, bool set)
{
	for (u32 i = from; i < limit; i = (i & ~63u) + 64) {
		const u64 w = (set ? bm[i / 64] : ~bm[i / 64]) & (~0ull << (i % 64));
		if (w)
			return std::min(limit, (i & ~63u) + u32(__builtin_ctzll(w)));
	}
	return limit;
}

// CPU work on more bytes than this moves to a worker thread; below it the
// round trip to the worker costs more than the work.
constexpr u64 OFFLOAD_BYTES = 0x3FFFF;

// Check values of a rewrite run. An encrypted data journal seals the pages
// into `sealed` (IV = the physical page, the tags behind the pages) and
// takes each tag's first four bytes; a plain one takes each page's CRC-32C.
void make_run_cksums(fs_instance *fs, struct iovec *v, int k, u32 n, u64 phys, u8 *sealed, u32 *out)
{
	const bool offload = u64(n) * PS > OFFLOAD_BYTES;
	if (offload)
		ruk_co_migrate_to_thread(nullptr);
	if (sealed) {
		u8 *tags = sealed + u64(n) * PS;
		crypto_ctx_encrypt(fs->data_journal->crypto, sealed, tags, k, v, phys);
		for (u32 i = 0; i < n; i++)
			memcpy(out + i, tags + u64(i) * STOR_TAG_SIZE, sizeof(u32));
	} else {
		stor_calculate_crc32(k, v, out, n);
	}
	if (offload)
		ruk_co_migrate_from_thread();
}

// A run of free pages of the rewrite zone, under the rewrite mutex.
struct rewrite_run {
	u64 phys;
	u32 index;	// in the zone
	u32 pages;
	bool last;	// no free page is left behind it
};

// Takes the next run of at most `want` free pages from the scan position;
// false when every free page is taken.
bool take_run(fs_instance *fs, u64 want, rewrite_run *r)
{
	const u32 usable = fs_zone_usable_pages(fs->rw_pages);
	const u32 first = find_bit(fs->rw_bitmap, fs->rw_scan, usable, false);
	if (first >= usable)
		return false;
	const u32 end = u32(std::min<u64>(find_bit(fs->rw_bitmap, first, usable, true), first + want));
	fs->rw_scan = end;
	*r = {fs->rw_first + first, first, end - first, find_bit(fs->rw_bitmap, end, usable, false) >= usable};
	return true;
}

// Rewrite placement: the next free pages of the current rewrite zone take
// the next bytes of the iovecs, announced by a REWRITE record with their
// check values. Bytes placed at *phys, 0 when no rewrite zone is ready (the
// data journal places the data then), or an error. The rewrite mutex is
// never held across the page write.
int place_rewrite(fs_instance *fs, struct iovec *vec, int cnt, u64 *phys)
{
	stor_journal *dj = fs->data_journal;
	u64 want = 0;
	for (int i = 0; i < cnt; i++)
		want += vec[i].iov_len / PS;
	rewrite_run r;
	for (;;) {
		ruk_co_mutex_lock(&fs->rewrite_mutex);
		bool taken = false;
		if (!fs->rw_pages) {
			u64 *bitmap = nullptr;
			u32 *crc = nullptr;
			const u32 zone = stor_gc_get_zone_for_rewrite(&fs->gc, &bitmap, &crc);
			if (zone == STOR_NO_ZONE) {
				ruk_co_mutex_unlock(&fs->rewrite_mutex);
				return 0;
			}
			fs->rw_pages = fs->engine.info.zone_size;
			fs->rw_first = u64(zone) * fs->rw_pages;
			fs->rw_scan = 0;
			fs->rw_bitmap = bitmap;
			fs->rw_crc = crc;
			taken = true;
		}
		if (take_run(fs, want, &r))
			break;
		ruk_co_mutex_unlock(&fs->rewrite_mutex);
		// The writer of the last run finishes the zone; one handed over
		// without a free page is finished here.
		if (!taken)
			return 0;
		if (int rc = fs_finish_rewrite_zone(fs))
			return rc;
	}
	iov_cursor cur(vec, cnt);
	struct iovec run[3];
	const int k = cur.take(u64(r.pages) * PS, run);
	u8 *sealed = nullptr;
	if (dj->encrypted)
		sealed = static_cast<u8 *>(
			__stor_page_alloc(&site_rw_sealed, FS_TAG_RW_SEALED, 1, u64(r.pages) * (PS + STOR_TAG_SIZE)));
	make_run_cksums(fs, run, k, r.pages, r.phys, sealed, fs->rw_crc + r.index);
	const u32 len = FS_REC_REWRITE_MIN + 4 * r.pages;
	void *rec = __ruk_malloc(&site_rw_record, FS_TAG_RW_RECORD, 1, len);
	fs_encode_rewrite(rec, r.phys, fs->rw_crc + r.index, r.pages);
	u64 seq = 0;
	int rc = stor_journal_write_transaction(dj, rec, len, 0, &seq);
	ruk_free(rec);
	if (rc == 0) {
		if (fs->rw_unflushed_seq == FS_NO_REWRITE_SEQ)
			__atomic_store_n(&fs->rw_unflushed_seq, seq, __ATOMIC_RELEASE);
		fs->gc.rewrite_records++;
		fs->gc.rewrite_pages += r.pages;
	}
	ruk_co_mutex_unlock(&fs->rewrite_mutex);
	if (rc == 0) {
		struct iovec sv{sealed, u64(r.pages) * PS};
		rc = sealed ? stor_write_unaligned(dj->disk, r.phys, 1, &sv) : stor_write_unaligned(dj->disk, r.phys, k, run);
	}
	stor_page_free(sealed);
	if (rc == 0 && r.last)
		rc = fs_finish_rewrite_zone(fs);
	if (rc)
		return rc;
	*phys = r.phys;
	return int(u64(r.pages) * PS);
}

// Places the next data of the iovecs; bytes placed at *phys or an error.
// A plain storage fills the free pages of a rewrite zone when the data
// collector has handed one over; otherwise the data journal appends.
int place_data(fs_instance *fs, struct iovec *vec, int cnt, u64 *phys)
{
	if (!fs->append_only) {
		const int placed = place_rewrite(fs, vec, cnt, phys);
		if (placed)
			return placed;
	}
	return stor_journal_write_data(fs->data_journal, cnt, vec, STOR_JW_PARTIAL, phys);
}

int write_aligned(fs_file *f, u64 offset, const struct iovec *vec, int cnt)
{
	fs_instance *fs = f->fs;
	u64 total = 0;
	for (int i = 0; i < cnt; i++)
		total += vec[i].iov_len;
	const u32 reserve = u32(total / PS);
	if (!stor_reserve_space(&fs->engine.zones, reserve))
		return -RUK_ERR_NOSPACE;
	int rc = 0;
	{
		barrier_pin pin(fs->data_journal);
		iov_cursor cur(vec, cnt);
		while (rc == 0 && total) {
			struct iovec left[3];
			const int k = cur.rest(left);
			u64 phys;
			const int placed = place_data(fs, left, k, &phys);
			if (placed < 0) {
				rc = placed;
				break;
			}
			range_hold hold(&f->wlock, offset >> 17, (offset + placed + 0x1FFFF) >> 17);
			fs_db_transaction tx;
			fs_db_transaction_init(&tx, &fs->kv.db, &fs->engine.info);
			const fs_extent e{u32(offset / PS), u32(placed / PS), phys};
			rc = fs_db_add_extent(f->id, &e, &tx);
			if (rc == 0) {
				u8 rec[FS_REC_WRITE_DATA_SIZE];
				const u32 len = fs_encode_write_data(rec, f->id, e.logical, e.pages, phys);
				rc = complete_write(f, &e, rec, len, &tx);
			}
			fs_db_transaction_free(&tx);
			struct iovec skip[3];
			cur.take(u64(placed), skip);
			offset += u64(placed);
			total -= u64(placed);
		}
	}
	stor_unreserve_space(&fs->engine.zones, reserve);
	return rc;
}

int write_span(fs_file *f, u64 offset, const u8 *buf, u64 len)
{
	struct iovec v{const_cast<u8 *>(buf), len};
	return write_aligned(f, offset, &v, 1);
}

int zero_aligned(fs_file *f, u64 offset, u64 len)
{
	fs_instance *fs = f->fs;
	barrier_pin pin(fs->data_journal);
	range_hold hold(&f->wlock, offset >> 17, (offset + len + 0x1FFFF) >> 17);
	fs_db_transaction tx;
	fs_db_transaction_init(&tx, &fs->kv.db, &fs->engine.info);
	int rc = fs_db_add_zero_extent(f->id, u32(offset / PS), u32(len / PS), &tx);
	if (rc == 0 && tx.nitems) {
		u8 rec[FS_REC_WRITE_ZERO_SIZE];
		const u32 n = fs_encode_write_zero(rec, f->id, u32(offset / PS), u32(len / PS));
		rc = complete_write(f, nullptr, rec, n, &tx);
	}
	fs_db_transaction_free(&tx);
	return rc;
}

// The partial-page lock of an unaligned change of [offset, offset + len):
// the pages it touches, narrowed to the page that is only partly covered
// when one end is aligned.
range_hold partial_lock(fs_file *f, u64 offset, u64 len)
{
	const u64 end = offset + len;
	u64 first = offset / PS, last = round_up(end) / PS;
	if (offset % PS == 0)
		first = last - 1;
	else if (end % PS == 0)
		last = first + 1;
	return range_hold(&f->plock, first, last);
}

// Read-modify-write of the pages [start, start + span) of an unaligned
// change, `fill` changing the bounce buffer.
template <class F>
int rewrite_pages(fs_file *f, u64 start, u64 span, F &&fill)
{
	bounce b(span);
	int rc = read_span(f, start, b.p, span);
	if (rc == 0) {
		fill(b.p);
		rc = write_span(f, start, b.p, span);
	}
	return rc;
}

// An unaligned change of [offset, offset + len): head bytes up to the first
// page boundary, whole middle pages, tail bytes. A change shorter than its
// head plus one page is done on its whole page span at once.
struct pieces {
	u64 head, mid, tail;
	bool small;

	pieces(u64 offset, u64 len) : head(to_boundary(offset)), small(len < head + PS)
	{
		tail = small ? 0 : (len - head) % PS;
		mid = small ? 0 : len - head - tail;
	}
};

// Read-modify-write of the page span covering [offset, offset + len);
// fill receives the address of `offset` in the span's buffer.
template <class F>
int rewrite_covering(fs_file *f, u64 offset, u64 len, F &&fill)
{
	const u64 start = round_down(offset);
	return rewrite_pages(f, start, round_up(offset + len) - start, [&](u8 *p) { fill(p + (offset - start)); });
}

int write_unaligned(fs_file *f, u64 offset, const u8 *buf, u64 len)
{
	range_hold hold = partial_lock(f, offset, len);
	const pieces s(offset, len);
	if (s.small)
		return rewrite_covering(f, offset, len, [&](u8 *p) { memcpy(p, buf, len); });
	// Head page, the caller's middle bytes and tail page as one write.
	bounce b(2 * PS);
	struct iovec v[3];
	int k = 0, rc = 0;
	if (s.head) {
		rc = read_span(f, offset - (PS - s.head), b.p, PS);
		memcpy(b.p + PS - s.head, buf, s.head);
		v[k++] = {b.p, PS};
	}
	if (s.mid)
		v[k++] = {const_cast<u8 *>(buf + s.head), s.mid};
	if (s.tail && rc == 0) {
		rc = read_span(f, offset + len - s.tail, b.p + PS, PS);
		memcpy(b.p + PS, buf + s.head + s.mid, s.tail);
		v[k++] = {b.p + PS, PS};
	}
	return rc ? rc : write_aligned(f, round_down(offset), v, k);
}

int zero_unaligned(fs_file *f, u64 offset, u64 len)
{
	range_hold hold = partial_lock(f, offset, len);
	const pieces s(offset, len);
	if (s.small)
		return rewrite_covering(f, offset, len, [&](u8 *p) { memset(p, 0, len); });
	int rc = 0;
	if (s.head)
		rc = rewrite_covering(f, offset, s.head, [&](u8 *p) { memset(p, 0, s.head); });
	if (rc == 0 && s.mid)
		rc = zero_aligned(f, offset + s.head, s.mid);
	if (rc == 0 && s.tail)
		rc = rewrite_covering(f, offset + s.head + s.mid, s.tail, [&](u8 *p) { memset(p, 0, s.tail); });
	return rc;
}

int sync_if(fs_file *f, int rc, u32 flags) { return rc == 0 && (flags & FS_WRITE_SYNC) ? fs_fsync(f) : rc; }

fs_file *find_open(fs_instance *fs, u64 id, struct rb_node ***link, struct rb_node **parent)
{
	struct rb_node **p = &fs->open_files.rb_node;
	*parent = nullptr;
	while (*p) {
		fs_file *o = rb_entry(*p, fs_file, node);
		if (o->id == id)
			return o;
		*parent = *p;
		p = id < o->id ? &(*p)->rb_left : &(*p)->rb_right;
	}
	*link = p;
	return nullptr;
}

u32 zone_type_of(void *fs, u32 zone) { return fs_zone_type(static_cast<fs_instance *>(fs), zone); }

} // namespace

int fs_open(fs_instance *fs, u64 id, fs_file **out)
{
	co_lock l(&fs->open_mutex, fs->multi_loop);
	struct rb_node **link = nullptr, *parent = nullptr;
	fs_file *f = find_open(fs, id, &link, &parent);
	if (f) {
		f->refs++;
	} else {
		f = static_cast<fs_file *>(ruk_zmalloc_nofail(sizeof(fs_file)));
		f->fs = fs;
		f->id = id;
		f->refs = 1;
		f->last_seq = __atomic_load_n(&fs->data_journal->last_seq, __ATOMIC_RELAXED);
		region_lock_init(&f->wlock);
		region_lock_init(&f->plock);
		rb_link_node(&f->node, parent, link);
		rb_insert_fixup(&fs->open_files, &f->node);
	}
	*out = f;
	return 0;
}

void fs_close(fs_file *f)
{
	if (!f)
		return;
	fs_instance *fs = f->fs;
	{
		co_lock l(&fs->open_mutex, fs->multi_loop);
		if (--f->refs > 0)
			return;
		rb_delete(&fs->open_files, &f->node);
	}
	ruk_free(f);
}

int fs_read(fs_file *f, u64 offset, void *buf, u64 len, bool verify)
{
	if (!range_ok(offset, len))
		return -RUK_ERR_INVAL;
	if (len == 0)
		return 0;
	u8 *out = static_cast<u8 *>(buf);
	if (offset % PS == 0 && len % PS == 0 && aligned(buf)) {
		struct iovec v{buf, len};
		return read_aligned(f, offset, &v, 1, verify);
	}
	const u64 head = offset % PS, start = offset - head, span = round_up(offset + len) - start;
	const u64 tb = to_boundary(reinterpret_cast<uintptr_t>(buf));
	if (len < tb + PS) {
		bounce b(span);
		struct iovec v{b.p, span};
		const int rc = read_aligned(f, start, &v, 1, verify);
		if (rc == 0)
			memcpy(out, b.p + head, len);
		return rc;
	}
	// The middle goes straight into the caller's buffer at its first
	// aligned address; only partial pages are bounced.
	const u64 mid = round_down(len - tb);
	u8 *in_place = out + tb;
	if (head == (PS - tb) % PS) {
		const u64 tail = len - tb - mid;
		bounce b(2 * PS);
		struct iovec v[3];
		int k = 0;
		if (head)
			v[k++] = {b.p, PS};
		v[k++] = {in_place, mid};
		if (tail)
			v[k++] = {b.p + PS, PS};
		const int rc = read_aligned(f, start, v, k, verify);
		if (rc == 0) {
			memcpy(out, b.p + head, tb);
			memcpy(in_place + mid, b.p + PS, tail);
		}
		return rc;
	}
	// Positions differ: read the span's first `mid` bytes in place, the
	// rest into the bounce, then move the middle down over the head bytes.
	bounce b(span - mid);
	struct iovec v[2] = {{in_place, mid}, {b.p, span - mid}};
	const int rc = read_aligned(f, start, v, 2, verify);
	if (rc == 0) {
		memmove(out, in_place + head, mid - head);
		memcpy(out + mid - head, b.p, len - (mid - head));
	}
	return rc;
}

int fs_write(fs_file *f, u64 offset, const void *buf, u64 len, u32 flags)
{
	if (f->fs->readonly)
		return -RUK_ERR_ROFS;
	if (!range_ok(offset, len))
		return -RUK_ERR_INVAL;
	int rc = 0;
	const u8 *in = static_cast<const u8 *>(buf);
	if (len && offset % PS == 0 && len % PS == 0)
		rc = write_span(f, offset, in, len);
	else if (len)
		rc = write_unaligned(f, offset, in, len);
	return sync_if(f, rc, flags);
}

int fs_write_zero(fs_file *f, u64 offset, u64 len, u32 flags)
{
	if (f->fs->readonly)
		return -RUK_ERR_ROFS;
	if (!range_ok(offset, len))
		return -RUK_ERR_INVAL;
	if (len == 0)
		return 0;
	const int rc = offset % PS == 0 && len % PS == 0 ? zero_aligned(f, offset, len)
							 : zero_unaligned(f, offset, len);
	return sync_if(f, rc, flags);
}

int fs_truncate(fs_file *f, u64 offset)
{
	if (offset > FS_OBJECT_BYTES)
		return -RUK_ERR_INVAL;
	return fs_write_zero(f, offset, FS_OBJECT_BYTES - offset, 0);
}

int fs_create(fs_instance *fs, u64 id, u64 size, bool sync, fs_file **out)
{
	if (fs->readonly)
		return -RUK_ERR_ROFS;
	if (size > FS_OBJECT_BYTES)
		return -RUK_ERR_INVAL;
	fs_file *f;
	fs_open(fs, id, &f);
	int rc = zero_aligned(f, 0, FS_OBJECT_BYTES);
	if (rc == 0 && sync)
		rc = fs_fsync(f);
	if (rc) {
		fs_close(f);
		return rc;
	}
	*out = f;
	return 0;
}

int fs_unlink(fs_instance *fs, u64 id, bool sync)
{
	fs_file *f;
	const int rc = fs_create(fs, id, 0, sync, &f);
	if (rc == 0)
		fs_close(f);
	return rc;
}

int fs_lookup(fs_instance *fs, u64 *id, u64 max_id)
{
	if (max_id < *id)
		return 0;
	return fs_db_lookup_object(&fs->kv.db, id, max_id);
}

int fs_fsync(fs_file *f) { return stor_journal_commit(dj(f), fs_get_seq(f)); }

int fs_fsync_to(fs_instance *fs, u64 seq) { return stor_journal_commit(fs->data_journal, seq); }

u64 fs_get_seq(fs_file *f) { return __atomic_load_n(&f->last_seq, __ATOMIC_ACQUIRE); }

u64 fs_get_synced_seq(fs_instance *fs) { return __atomic_load_n(&fs->data_journal->durable_seq, __ATOMIC_ACQUIRE); }

int fs_fiemap(fs_file *f, u64 offset, u64 len, u32 max, fs_fiemap_extent *out)
{
	if (!range_ok(offset, len))
		return -RUK_ERR_INVAL;
	if (len == 0)
		return 0;
	const u32 first = u32(offset / PS), pages = u32(round_up(offset + len) / PS - first);
	bool more = false;
	if (max == 0) {
		fs_extent e;
		const int n = fs_db_get_extents(&f->fs->kv.db, f->id, first, pages, &e, 1, true, &more);
		return n < 0 ? n : n > 0;
	}
	// The extents are fetched into the caller's array, then turned into
	// byte records in place (both are 16 bytes).
	static_assert(sizeof(fs_extent) == sizeof(fs_fiemap_extent));
	fs_extent *ext = reinterpret_cast<fs_extent *>(out);
	const int n = fs_db_get_extents(&f->fs->kv.db, f->id, first, pages, ext, max, true, &more);
	if (n <= 0)
		return n;
	for (int i = 0; i < n; i++) {
		fs_extent e;
		memcpy(&e, &ext[i], sizeof e);
		out[i] = {u64(e.logical) * PS, u64(e.pages) * PS};
	}
	if (out[0].offset < offset) {
		out[0].len -= offset - out[0].offset;
		out[0].offset = offset;
	}
	fs_fiemap_extent &l = out[n - 1];
	if (l.offset + l.len > offset + len)
		l.len = offset + len - l.offset;
	return n + (more ? 1 : 0);
}

int fs_write_meta(fs_instance *fs, u32 key, const void *buf, u32 len, bool sync)
{
	if (fs->readonly)
		return -RUK_ERR_ROFS;
	fs_db_transaction tx;
	fs_db_transaction_init(&tx, &fs->kv.db, &fs->engine.info);
	u64 seq = 0;
	int rc = fs_db_write_meta(key, buf, len, &tx);
	if (rc == 0) {
		u8 *rec = static_cast<u8 *>(ruk_malloc_nofail(FS_REC_WRITE_META_MIN + len));
		const u32 n = fs_encode_write_meta(rec, key, buf, len);
		{
			co_lock l(&fs->tx_mutex);
			rc = kv_storage_write_transaction(fs->data_journal, rec, n, tx.items, tx.nitems, &seq);
		}
		ruk_free(rec);
	}
	fs_db_transaction_free(&tx);
	if (rc == 0 && sync)
		rc = stor_journal_commit(fs->data_journal, seq);
	return rc;
}

int fs_read_meta(fs_instance *fs, u32 key, void *buf, u32 len) { return fs_db_read_meta(&fs->kv.db, key, buf, len); }

int fs_check_consistency(fs_instance *fs)
{
	if (!fs->readonly)
		ruk_fatal("fs_check_consistency needs a read-only instance");
	const fs_check_target t{&fs->kv.db, fs->engine.info.zones, fs->engine.info.zone_size, zone_type_of, fs};
	return fs_check_keyspace(&t);
}

void fs_dump_stats(u32 level, fs_instance *fs)
{
	lsm_cache_dump_stats(int(level), &fs->kv.cache);
	lsm_db_dump_stats(int(level), &fs->kv.db);
	stor_zones_dump_stat(int(level), &fs->engine.zones);
}

int fs_dump_kv_stats(u32 level, fs_instance *fs) { return fs_dump_keyspace_stats(level, &fs->kv.db); }

void fs_test_fail_next_reverse_map(int err) { fail_next_rmap = err; }

region_lock_tree *fs_file_write_lock(fs_file *f) { return &f->wlock; }
