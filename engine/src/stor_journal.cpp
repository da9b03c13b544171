// Zone journal: zones, data path, commit blocks and the zone manager.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <vector>

#include <ruk/co.h>
#include <ruk/crc.h>
#include <ruk/filejob.h>
#include <ruk/mem.h>

#include "stor_int.h"
#include "stor_journal.h"

static_assert(STOR_CB_OFF_KEY == STOR_CB_OFF_MAGIC + 8);
static_assert(STOR_CB_OFF_ZONE_ID == STOR_CB_OFF_KEY + 8);
static_assert(STOR_CB_OFF_OFFSET == STOR_CB_OFF_ZONE_ID + 8);
static_assert(STOR_CB_OFF_JOURNAL_ID == STOR_CB_OFF_OFFSET + 4);
static_assert(STOR_CB_OFF_VERSION == STOR_CB_OFF_JOURNAL_ID + 2);
static_assert(STOR_CB_OFF_COUNT == STOR_CB_OFF_VERSION + 1);
static_assert(STOR_CB_OFF_DURABLE == STOR_CB_OFF_COUNT + 1);
static_assert(STOR_CB_OFF_BASE == STOR_CB_OFF_DURABLE + 8);
static_assert(STOR_CB_OFF_FLAGS == STOR_CB_OFF_BASE + 8);
static_assert(STOR_CB_OFF_DIGEST == STOR_CB_OFF_FLAGS + 4);
static_assert(STOR_CB_OFF_LIST == STOR_CB_OFF_DIGEST + STOR_CB_DIGEST_SIZE);
static_assert(STOR_CB_OFF_TAG == STOR_CB_BODY_SIZE);
static_assert(STOR_CB_OFF_TAG + STOR_TAG_SIZE == STOR_PAGE_SIZE);
// An empty list holds exactly one inline entry of the largest length.
static_assert(STOR_CB_OFF_LIST + 2 + STOR_CB_MAX_INLINE == STOR_CB_OFF_TAG);

namespace {

// Per-page work on more bytes than these moves the coroutine to a worker
// thread and back, so that it does not hold the loop for much more than
// 100 us. The two hand-offs cost some 50 us on a busy machine, so smaller
// work stays on the loop: CRC-32C runs at some 20 GB/s, AES-GCM at some
// 3 GB/s (engine_bench rows (h) and (i) show both sides).
constexpr size_t migrate_crc_bytes = 2u << 20;
constexpr size_t migrate_crypt_bytes = 0x3FFFF;

size_t migrate_threshold(const stor_journal *j)
{
	return j->encrypted ? migrate_crypt_bytes : migrate_crc_bytes;
}

constexpr u32 cksums_per_page = STOR_PAGE_SIZE / 4;

// One disk write of the journal in the in-flight list.
struct inflight {
	ruk_list_head link;
	u64 base;	// base of the oldest block the write holds or belongs to
	u64 zone_start; // the zone it was issued in
	bool hashed;
};


inline u64 blk_base(const u8 *b)
{
	return ruk_load_le64(b + STOR_CB_OFF_BASE);
}

inline u32 blk_count(const u8 *b)
{
	return b[STOR_CB_OFF_COUNT];
}

using stor::cksum_pages;
EVP_MD_CTX *sha(stor_journal *j) { return stor::journal_sha(j); }
void sha_restart(stor_journal *j) { stor::journal_sha_restart(j); }

// A function named *_locked runs with the mutex held and may release it
// while it waits or does I/O; the small helpers around it read and set
// state inside the caller's critical section.
void lock(stor_journal *j)
{
	ruk_co_mutex_lock(&j->mutex);
}

void unlock(stor_journal *j)
{
	ruk_co_mutex_unlock(&j->mutex);
}

void set_error(stor_journal *j, int err)
{
	if (err < 0 && j->error == 0)
		j->error = err;
}

s64 usable(const stor_journal *j)
{
	const stor_journal_zone &z = j->zones[j->cur];
	s64 a = s64(z.pages) - j->cur_off - 1;
	if (j->page_cksums)
		a -= cksum_pages(z.pages);
	return a;
}

bool has_current(const stor_journal *j)
{
	return j->cur < j->nr_active;
}

void refresh_current(stor_journal *j)
{
	if (has_current(j))
		j->cur_append_only = j->disk->is_append_only(j->disk, j->zones[j->cur].start);
}

u8 *take_spare(stor_journal *j)
{
	u8 *b = j->spare_block;
	j->spare_block = nullptr;
	if (!b)
		b = static_cast<u8 *>(stor_page_alloc_nofail(STOR_PAGE_SIZE));
	return b;
}

void put_spare(stor_journal *j, u8 *b)
{
	if (!j->spare_block)
		j->spare_block = b;
	else
		stor_page_free(b);
}

void start_block(stor_journal *j, u8 *b, u64 base)
{
	memset(b, 0, STOR_PAGE_SIZE);
	ruk_store_le64(b + STOR_CB_OFF_BASE, base);
	j->cur_block = b;
	j->cursor = STOR_CB_OFF_LIST;
	sha_restart(j);
}

u32 *alloc_cksum_buf(u32 pages)
{
	const size_t len = size_t(cksum_pages(pages)) * STOR_PAGE_SIZE;
	auto *b = static_cast<u32 *>(stor_page_alloc_nofail(len));
	memset(b, 0, len);
	return b;
}

inflight *first_inflight(stor_journal *j)
{
	if (ruk_list_empty(&j->inflight))
		return nullptr;
	return ruk_list_first_entry(&j->inflight, inflight, link);
}

void log_start_writing(stor_journal *j, const stor_journal_zone &z, bool append_only, u64 base)
{
	RUK_LOG(2, "journal %#x: start writing%s zone %#llx/%#x/%#llx transaction %#llx", j->id,
		append_only ? " append-only" : "", (unsigned long long)z.start, z.pages,
		(unsigned long long)z.zone_id, (unsigned long long)base);
}

void wait(ruk_co_cond *c)
{
	ruk_co_cond_wait(c);
}

// A small iovec array that grows on the heap only for long lists.
class iov_list {
public:
	void push(void *base, size_t len)
	{
		if (len == 0)
			return;
		if (n_ < inline_.size())
			inline_[n_] = {base, len};
		else {
			if (heap_.empty())
				heap_.assign(inline_.begin(), inline_.end());
			heap_.push_back({base, len});
		}
		n_++;
	}
	iovec *data() { return heap_.empty() ? inline_.data() : heap_.data(); }
	int size() const { return int(n_); }

private:
	std::array<iovec, 8> inline_{};
	std::vector<iovec> heap_;
	size_t n_ = 0;
};

// What one disk write carries, in page order: sealed blocks (already
// encrypted), data pages, padding pages (already encrypted).
struct run {
	u64 first = 0;	    // page of the first iovec
	u64 zone_start = 0; // zone the write goes to
	u32 zone_idx = 0;
	u64 base = 0;
	u8 *blocks[2] = {};
	u32 nblocks = 0;
	iovec *data = nullptr;
	int ndata = 0;
	u32 npages = 0; // data pages
	const u64 *old_pages = nullptr;
	const u32 *cksums = nullptr;
	u32 flags = 0;
	u8 *pad = nullptr;
	u32 pad_pages = 0;
	const void *area = nullptr; // the zone's checksum area, after the padding
	u32 area_pages = 0;
};

// A data write's run, once placed: records into `rec`, checksum slots, encryption.
// Runs on the loop or a worker thread, without the mutex.
int build_records(stor_journal *j, run &r, u8 *rec, u32 *slots, u8 **enc)
{
	const u64 page0 = r.first + r.nblocks;
	if (j->encrypted) {
		if (r.old_pages) {
			u32 idx = 0;
			for (int i = 0; i < r.ndata; i++) {
				const u32 len = u32(r.data[i].iov_len);
				if (!crypto_ctx_reencrypt(j->crypto, static_cast<u8 *>(r.data[i].iov_base),
							  len, rec + size_t(idx) * STOR_TAG_SIZE,
							  r.cksums ? r.cksums + idx : nullptr,
							  r.old_pages[i], page0 + idx))
					return -STOR_ERR_CHECKSUM;
				idx += len >> STOR_PAGE_SHIFT;
			}
		} else {
			*enc = static_cast<u8 *>(stor_page_alloc_nofail(size_t(r.npages) * STOR_PAGE_SIZE));
			crypto_ctx_encrypt(j->crypto, *enc, rec, r.ndata, r.data, page0);
		}
		if (slots)
			for (u32 i = 0; i < r.npages; i++)
				slots[i] = ruk_load_le32(rec + size_t(i) * STOR_TAG_SIZE);
		return 0;
	}
	// Plain: the record always carries the page's real CRC-32C; the slot
	// carries what the caller gave or asked for.
	u32 i = 0;
	for (int v = 0; v < r.ndata; v++) {
		const auto *p = static_cast<const u8 *>(r.data[v].iov_base);
		for (size_t off = 0; off < r.data[v].iov_len; off += STOR_PAGE_SIZE, i++) {
			const u32 crc = ruk_crc32(p + off, STOR_PAGE_SIZE);
			ruk_store_le32(rec + size_t(i) * 8, crc);
			memcpy(rec + size_t(i) * 8 + 4, p + off + STOR_PAGE_SIZE - 4, 4);
			if (slots)
				slots[i] = r.cksums ? r.cksums[i]
					   : (r.flags & STOR_JW_NO_CKSUM) ? 0xFFFFFFFFu : crc;
		}
	}
	return 0;
}

// Issues one write of the journal. Mutex held on entry and on return.
int write_run_locked(stor_journal *j, run &r)
{
	inflight e{};
	e.base = r.base;
	e.zone_start = r.zone_start;
	e.hashed = r.npages == 0;
	ruk_list_add_tail(&e.link, &j->inflight);
	const bool strict = j->disk->is_append_only(j->disk, r.zone_start) || j->ordered_writes ||
			    (r.nblocks && !j->encrypted);
	u32 *slots = nullptr;
	if (r.npages && j->page_cksums && j->cksums[r.zone_idx])
		slots = j->cksums[r.zone_idx] + (r.first + r.nblocks - r.zone_start);
	if (r.npages && r.first == r.zone_start)
		log_start_writing(j, j->zones[r.zone_idx], j->disk->is_append_only(j->disk, r.zone_start),
				  blk_base(j->cur_block));
	unlock(j);

	const size_t rec_size = j->encrypted ? STOR_TAG_SIZE : 8;
	std::array<u8, 64 * STOR_TAG_SIZE> rec_inline;
	u8 *rec = rec_inline.data();
	u8 *enc = nullptr;
	int err = 0;
	if (r.npages) {
		if (size_t(r.npages) * rec_size > rec_inline.size())
			rec = static_cast<u8 *>(ruk_malloc_nofail(size_t(r.npages) * rec_size));
		const bool migrate = size_t(r.npages) * STOR_PAGE_SIZE > migrate_threshold(j) &&
				     !(r.flags & STOR_JW_NO_CKSUM);
		if (migrate)
			ruk_co_migrate_to_thread(nullptr);
		err = build_records(j, r, rec, slots, &enc);
		if (migrate)
			ruk_co_migrate_from_thread();
	}

	lock(j);
	if (!e.hashed) {
		if (strict) {
			while (first_inflight(j) != &e)
				wait(&j->write_done);
		} else {
			while (e.link.prev != &j->inflight &&
			       !ruk_list_entry(e.link.prev, inflight, link)->hashed)
				wait(&j->write_hashed);
		}
		if (err == 0)
			EVP_DigestUpdate(sha(j), rec, size_t(r.npages) * rec_size);
		e.hashed = true;
		ruk_co_cond_broadcast(&j->write_hashed);
	} else if (strict) {
		while (first_inflight(j) != &e)
			wait(&j->write_done);
	}
	unlock(j);

	if (err == 0) {
		iov_list v;
		for (u32 i = 0; i < r.nblocks; i++)
			v.push(r.blocks[i], STOR_PAGE_SIZE);
		if (enc)
			v.push(enc, size_t(r.npages) * STOR_PAGE_SIZE);
		else
			for (int i = 0; i < r.ndata; i++)
				v.push(r.data[i].iov_base, r.data[i].iov_len);
		v.push(r.pad, size_t(r.pad_pages) * STOR_PAGE_SIZE);
		v.push(const_cast<void *>(r.area), size_t(r.area_pages) * STOR_PAGE_SIZE);
		err = stor_write_unaligned(j->disk, r.first, v.size(), v.data());
	}
	if (rec != rec_inline.data())
		ruk_free(rec);
	stor_page_free(enc);

	lock(j);
	ruk_list_del(&e.link);
	ruk_co_cond_broadcast(&j->write_done);
	set_error(j, err);
	return err;
}

// Zero pages after a zone's last block, up to its checksum area; their
// checksums go into the zone's buffer.
u8 *make_padding(stor_journal *j, u64 first, u32 n, u32 *slots)
{
	auto *pad = static_cast<u8 *>(stor_page_alloc_nofail(size_t(n) * STOR_PAGE_SIZE));
	memset(pad, 0, size_t(n) * STOR_PAGE_SIZE);
	for (u32 i = 0; i < n; i++) {
		u8 *p = pad + size_t(i) * STOR_PAGE_SIZE;
		if (j->encrypted) {
			u8 tag[STOR_TAG_SIZE];
			iovec v{p, STOR_PAGE_SIZE};
			crypto_ctx_encrypt(j->crypto, p, tag, 1, &v, first + i);
			slots[i] = ruk_load_le32(tag);
		} else {
			slots[i] = STOR_ZERO_PAGE_CRC;
		}
	}
	return pad;
}

// With writes in flight, waits before a seal: for a write to end when a held
// block goes out or the zone ends (unless encrypted blocks may overlap the
// writes), else until the last write is hashed. True after a wait, and the
// seal is repeated.
bool seal_wait_locked(stor_journal *j, bool end_zone)
{
	if (!first_inflight(j))
		return false;
	const bool overlap = j->encrypted && !j->cur_append_only && !j->ordered_writes;
	if ((j->held_block || end_zone) && !overlap) {
		wait(&j->write_done);
		return true;
	}
	auto *last = ruk_list_entry(j->inflight.prev, inflight, link);
	if (last->hashed)
		return false;
	wait(&j->write_hashed);
	return true;
}

// The flags of the block to seal; a pending discard goes into it.
u32 take_block_flags(stor_journal *j, bool end_zone)
{
	u32 flags = end_zone ? STOR_CB_FLAG_ZONE_END : 0;
	if (j->discard_pending) {
		flags |= STOR_CB_FLAG_DISCARD;
		j->discard_pending = 0;
	}
	return flags;
}

// Fills the header of the current block, which sits at the write position
// of zone z, clears the rest of its list and ends the digest of the records
// since the previous block into it.
void fill_block_header(stor_journal *j, const stor_journal_zone &z, u32 flags)
{
	u8 *blk = j->cur_block;
	ruk_store_le64(blk + STOR_CB_OFF_MAGIC, STOR_CB_MAGIC);
	ruk_store_le64(blk + STOR_CB_OFF_KEY, j->key);
	ruk_store_le64(blk + STOR_CB_OFF_ZONE_ID, z.zone_id);
	ruk_store_le32(blk + STOR_CB_OFF_OFFSET, j->cur_off);
	ruk_store_le16(blk + STOR_CB_OFF_JOURNAL_ID, u16(j->id));
	blk[STOR_CB_OFF_VERSION] = STOR_CB_VERSION;
	ruk_store_le64(blk + STOR_CB_OFF_DURABLE, j->durable_seq);
	ruk_store_le32(blk + STOR_CB_OFF_FLAGS, flags);
	memset(blk + j->cursor, 0, STOR_CB_OFF_TAG - j->cursor);
	unsigned dlen = 0;
	RUK_BUG_ON(EVP_DigestFinal_ex(sha(j), blk + STOR_CB_OFF_DIGEST, &dlen) != 1);
}

// Puts the sealed block `blk` at `page` into the run and encrypts what goes
// out: after a held block both go together, a zone's last block goes alone,
// any other block is held for the next write (false: nothing to write).
bool add_sealed_block_locked(stor_journal *j, run &r, u8 *blk, u64 page, bool end_zone)
{
	if (j->held_block) {
		r.first = page - 1;
		r.base = blk_base(j->held_block);
		crypto_ctx_encrypt_cb(j->crypto, j->held_block, page - 1);
		crypto_ctx_encrypt_cb(j->crypto, blk, page);
		r.blocks[0] = j->held_block;
		r.blocks[1] = blk;
		r.nblocks = 2;
		j->held_block = nullptr;
		return true;
	}
	if (end_zone) {
		r.first = page;
		r.base = blk_base(blk);
		crypto_ctx_encrypt_cb(j->crypto, blk, page);
		r.blocks[0] = blk;
		r.nblocks = 1;
		return true;
	}
	j->held_block = blk;
	return false;
}

void start_zone_manager_locked(stor_journal *j);

// After the block that ended zone z: the barrier and the zone's last
// sequence move to next_base, and writing goes on in the next zone.
void leave_zone_locked(stor_journal *j, stor_journal_zone &z, u64 next_base)
{
	stor_barrier_advance_epoch(&j->barrier, next_base);
	z.last_seq = next_base;
	j->cur++;
	j->cur_off = 0;
	j->new_zone = 1;
	refresh_current(j);
	start_zone_manager_locked(j);
}

// Seals the current commit block, and ends its zone when asked or when the
// zone has no room left. Under the mutex; 0 also after a wait, and the caller
// repeats its operation.
int seal_locked(stor_journal *j, bool end_zone)
{
	if (usable(j) <= 0)
		end_zone = true;
	if (seal_wait_locked(j, end_zone))
		return 0;

	const u32 zi = j->cur;
	stor_journal_zone &z = j->zones[zi];
	const u32 flags = take_block_flags(j, end_zone);
	const u64 page = z.start + j->cur_off;
	u8 *blk = j->cur_block;
	const u64 base = blk_base(blk);
	const u64 next_base = base + blk_count(blk);
	if (j->cur_off == 0 || (j->cur_off == 1 && j->held_block))
		log_start_writing(j, z, j->cur_append_only,
				  j->held_block ? blk_base(j->held_block) : base);

	run r;
	r.zone_start = z.start;
	r.zone_idx = zi;
	const bool seal_end = end_zone && stor::journal_seals_zone_end(j);
	if (end_zone && j->page_cksums && (j->cur_append_only || seal_end) && usable(j) > 0) {
		r.pad_pages = u32(usable(j));
		r.pad = make_padding(j, page + 1, r.pad_pages, j->cksums[zi] + (page + 1 - z.start));
	}
	fill_block_header(j, z, flags);
	if (seal_end) {
		// Complete: no write is in flight and the padding is entered.
		r.area = j->cksums[zi];
		r.area_pages = cksum_pages(z.pages);
	}
	const bool write = add_sealed_block_locked(j, r, blk, page, end_zone);
	start_block(j, take_spare(j), next_base);
	j->cur_off++;
	if (end_zone)
		leave_zone_locked(j, z, next_base);
	if (!write)
		return 0;
	// Into the list before the mutex is released, so that a commit or the
	// zone manager waits for it.
	const int err = write_run_locked(j, r);
	for (u32 i = 0; i < r.nblocks; i++)
		put_spare(j, r.blocks[i]);
	stor_page_free(r.pad);
	return err;
}

// Writes the held block alone at its page.
int write_held_locked(stor_journal *j)
{
	run r;
	r.zone_idx = j->cur;
	r.zone_start = j->zones[j->cur].start;
	r.first = r.zone_start + j->cur_off - 1;
	r.base = blk_base(j->held_block);
	crypto_ctx_encrypt_cb(j->crypto, j->held_block, r.first);
	r.blocks[0] = j->held_block;
	r.nblocks = 1;
	j->held_block = nullptr;
	const int err = write_run_locked(j, r);
	put_spare(j, r.blocks[0]);
	return err;
}

int alloc_error(stor_journal *j)
{
	if (j->alloc_error < 0)
		set_error(j, j->alloc_error);
	return j->alloc_error;
}

// Space allocation for n pages; *got pages at *page. Under the mutex.
int alloc_space_locked(stor_journal *j, u32 n, u32 flags, bool txn, u64 *page, u32 *got)
{
	for (;;) {
		if (j->error)
			return j->error;
		if (!has_current(j)) {
			if (j->alloc_error)
				return alloc_error(j);
			wait(&j->zone_ready);
			continue;
		}
		const s64 a = usable(j);
		if (a < ((flags & STOR_JW_PARTIAL) ? 1 : s64(n))) {
			RUK_BUG_ON(j->cur_off == 0);
			const int err = seal_locked(j, true);
			if (err)
				return err;
			continue;
		}
		if (txn && (STOR_CB_OFF_TAG - j->cursor <= 9 ||
			    blk_count(j->cur_block) >= STOR_CB_MAX_TXNS)) {
			const int err = seal_locked(j, false);
			if (err)
				return err;
			continue;
		}
		if ((flags & STOR_JW_NEW_ZONE_FAIL) && j->new_zone)
			return -STOR_ERR_NEW_ZONE;
		*got = u32(std::min<s64>(n, a));
		*page = j->zones[j->cur].start + j->cur_off;
		j->cur_off += *got;
		return 0;
	}
}

// Data-path run at page p: a held block goes first. Under the mutex.
int write_data_run_locked(stor_journal *j, u64 p, int nvec, iovec *vec, u32 npages,
			  const u64 *old_pages, const u32 *cksums, u32 flags)
{
	run r;
	r.zone_idx = j->cur;
	r.zone_start = j->zones[j->cur].start;
	r.data = vec;
	r.ndata = nvec;
	r.npages = npages;
	r.old_pages = old_pages;
	r.cksums = cksums;
	r.flags = flags;
	r.first = p;
	r.base = blk_base(j->cur_block);
	if (j->held_block) {
		RUK_BUG_ON(p == r.zone_start);
		r.first = p - 1;
		r.base = blk_base(j->held_block);
		crypto_ctx_encrypt_cb(j->crypto, j->held_block, p - 1);
		r.blocks[0] = j->held_block;
		r.nblocks = 1;
		j->held_block = nullptr;
	}
	const int err = write_run_locked(j, r);
	if (r.nblocks)
		put_spare(j, r.blocks[0]);
	return err;
}

// The durable sequence that a flush reaches when `b` is the base of the
// first block not yet durable. After a reopen that dropped blocks, writing
// resumed at next_seq, past the kept chain's end (start_seq once replayed):
// no chain entry ends in between, so until the restarting block is durable
// the flush makes the journal durable only up to the chain's end. A later
// block claiming more would make the next analysis report lost data.
u64 flush_reach(const stor_journal *j, u64 b)
{
	return b > j->start_seq && b <= j->next_seq ? j->start_seq : b;
}

int commit_locked(stor_journal *j, u64 seq)
{
	// Sequences of dropped blocks hold nothing to make durable.
	const u64 m = flush_reach(j, std::min(seq, j->last_seq));
	while (j->durable_seq < m) {
		if (j->error)
			return j->error;
		if (j->nr_finished < j->cur) {
			wait(&j->zone_finished);
			continue;
		}
		if (!has_current(j)) {
			if (j->alloc_error)
				return alloc_error(j);
			wait(&j->zone_ready);
			continue;
		}
		if (blk_base(j->cur_block) < m) {
			const int err = seal_locked(j, false);
			if (err)
				return err;
			continue;
		}
		if (j->held_block && blk_base(j->held_block) < m) {
			const int err = write_held_locked(j);
			if (err)
				return err;
			continue;
		}
		u64 b;
		if (inflight *f = first_inflight(j)) {
			b = f->base;
			if (b < m) {
				wait(&j->write_done);
				continue;
			}
		} else {
			b = j->held_block ? blk_base(j->held_block) : blk_base(j->cur_block);
		}
		const stor_journal_zone z = j->zones[j->cur];
		unlock(j);
		const int err = j->disk->flush(j->disk, z.start, z.pages);
		lock(j);
		if (err) {
			set_error(j, err);
			return j->error;
		}
		b = flush_reach(j, b);
		if (b > j->durable_seq) {
			j->durable_seq = b;
			if (j->cur == 1)
				start_zone_manager_locked(j);
			// A queued zone may now be releasable.
			ruk_co_cond_broadcast(&j->zone_finished);
		}
	}
	return 0;
}

void drop_first_zone_locked(stor_journal *j)
{
	if (j->cksums) {
		stor_page_free(j->cksums[0]);
		memmove(j->cksums, j->cksums + 1, sizeof(u32 *) * (j->zones_cap - 1));
		j->cksums[j->zones_cap - 1] = nullptr;
	}
	memmove(j->zones, j->zones + 1, sizeof(stor_journal_zone) * (j->nr_active - 1));
	j->nr_active--;
	j->nr_finished--;
	j->cur--;
	if (j->nr_reopened)
		j->nr_reopened--;
}

bool zone_has_inflight(stor_journal *j, u64 zone_start)
{
	ruk_list_head *pos;
	ruk_list_for_each(pos, &j->inflight)
		if (ruk_list_entry(pos, inflight, link)->zone_start == zone_start)
			return true;
	return false;
}

// Finishes zone f: its checksum area, then the disk's finish. Under the
// mutex, released around the I/O.
void finish_zone_locked(stor_journal *j, u32 f)
{
	const stor_journal_zone z = j->zones[f];
	// The seal or the replay has already written the area of such a zone.
	u32 *buf = j->cksums && !stor::journal_seals_zone_end(j) ? j->cksums[f] : nullptr;
	unlock(j);
	int err = 0;
	if (buf) {
		const u32 c = cksum_pages(z.pages);
		iovec v{buf, size_t(c) * STOR_PAGE_SIZE};
		err = j->disk->write(j->disk, z.start + z.pages - c, 1, &v);
	}
	if (!err)
		err = j->disk->finish(j->disk, z.start, z.pages);
	lock(j);
	set_error(j, err);
	// A zone left by the analysis may hold blocks past the valid chain:
	// finishing it makes nothing durable.
	if (f >= j->nr_reopened)
		j->durable_seq = std::max(j->durable_seq, z.last_seq);
	j->nr_finished++;
	ruk_co_cond_broadcast(&j->zone_finished);
}

void append_zone_locked(stor_journal *j, const stor_journal_zone &z)
{
	// Zones left by the analysis stay active until the journal is durable
	// past them; only they may make the list longer than three.
	RUK_BUG_ON(j->nr_active - j->nr_reopened > 2);
	if (j->nr_active == j->zones_cap) {
		const u32 cap = j->zones_cap * 2;
		j->zones = static_cast<stor_journal_zone *>(
			ruk_realloc_nofail(j->zones, sizeof(stor_journal_zone) * cap));
		if (j->cksums) {
			j->cksums = static_cast<u32 **>(ruk_realloc_nofail(j->cksums, sizeof(u32 *) * cap));
			std::fill(j->cksums + j->zones_cap, j->cksums + cap, nullptr);
		}
		j->zones_cap = cap;
	}
	j->zones[j->nr_active] = z;
	j->zones[j->nr_active].last_seq = 0;
	j->nr_active++;
	if (j->page_cksums)
		stor_journal_alloc_cksums(j);
	if (j->cur == j->nr_active - 1)
		refresh_current(j);
	ruk_co_cond_broadcast(&j->zone_ready);
}

void zone_manager_co(void *arg)
{
	auto *j = static_cast<stor_journal *>(arg);
	ruk_co_set_name("journal %#x zones", j->id);
	lock(j);
	while (!j->error) {
		if (j->nr_finished && j->zones[0].last_seq <= j->durable_seq &&
		    (j->nr_finished > 1 || j->zones[0].last_seq < j->durable_seq)) {
			stor_journal_zone z = j->zones[0];
			unlock(j);
			const int err = j->zone_cb(STOR_ZONE_OP_FINISHED, j->id, &j->zones[0], j->zone_cb_user);
			lock(j);
			(void)z;
			if (err < 0) {
				set_error(j, err);
				break;
			}
			drop_first_zone_locked(j);
			continue;
		}
		if (j->nr_finished < j->cur) {
			if (zone_has_inflight(j, j->zones[j->nr_finished].start))
				wait(&j->write_done);
			else
				finish_zone_locked(j, j->nr_finished);
			continue;
		}
		if (j->cur + 1 < j->nr_active || j->alloc_error)
			break;
		stor_journal_zone z{};
		unlock(j);
		const int err = j->zone_cb(STOR_ZONE_OP_ALLOC, j->id, &z, j->zone_cb_user);
		lock(j);
		if (err < 0)
			j->alloc_error = err;
		else if (!j->error)
			append_zone_locked(j, z);
	}
	j->zm_running = 0;
	ruk_co_cond_broadcast(&j->zone_ready);
	ruk_co_cond_broadcast(&j->zone_finished);
	unlock(j);
}

void start_zone_manager_locked(stor_journal *j)
{
	if (j->zm_running || !j->zone_cb)
		return;
	j->zm_running = 1;
	ruk_co_create(nullptr, zone_manager_co, j);
}

void zone_free_co(void *arg)
{
	auto *j = static_cast<stor_journal *>(arg);
	ruk_co_set_name("journal %#x free", j->id);
	lock(j);
	while (!j->error && j->free_queue.count) {
		stor_journal_zone_list &q = j->free_queue;
		if (j->durable_seq < q.records[0].last_seq) {
			const u64 durable = j->durable_seq;
			if (q.count < 2)
				wait(&j->zone_finished);
			else if (commit_locked(j, q.records[q.count - 1].last_seq))
				break;
			else if (j->durable_seq == durable)
				// Nothing written yet reaches that far (after a reopen
				// that dropped blocks, commits stop at the chain's end
				// until a new block is durable): wait for later writes
				// instead of spinning on the loop.
				wait(&j->zone_finished);
			continue;
		}
		stor_journal_zone z = stor_journal_zone_list_pop(&q);
		unlock(j);
		stor_barrier_wait(&j->barrier, z.last_seq);
		RUK_LOG(2, "journal %#x: free zone %#llx/%#x transaction %#llx", j->id,
			(unsigned long long)z.start, z.pages, (unsigned long long)z.last_seq);
		const int err = j->zone_cb(STOR_ZONE_OP_RELEASE, j->id, &z, j->zone_cb_user);
		lock(j);
		set_error(j, err);
	}
	j->free_running = 0;
	ruk_co_cond_broadcast(&j->free_done);
	unlock(j);
}

int write_data_locked(stor_journal *j, int nvec, iovec *vec, const u64 *old_pages,
		      const u32 *cksums, u32 flags, u64 *page)
{
	size_t total = 0;
	for (int i = 0; i < nvec; i++)
		total += vec[i].iov_len;
	RUK_BUG_ON(!stor::page_multiple(total));
	const u32 want = u32(total >> STOR_PAGE_SHIFT);
	if (want == 0)
		return 0;
	u64 p = 0;
	u32 got = 0;
	int err = alloc_space_locked(j, want, flags, false, &p, &got);
	if (err)
		return err;
	if (got == 0)
		return 0;
	// Cut the list at the granted length; the last iovec is restored after.
	int n = nvec;
	size_t saved_len = 0;
	if (got < want) {
		size_t left = size_t(got) << STOR_PAGE_SHIFT;
		n = 0;
		while (left > vec[n].iov_len)
			left -= vec[n++].iov_len;
		saved_len = vec[n].iov_len;
		vec[n].iov_len = left;
		n++;
	}
	err = write_data_run_locked(j, p, n, vec, got, old_pages, cksums, flags);
	if (got < want)
		vec[n - 1].iov_len = saved_len;
	*page = p;
	return err ? err : int(size_t(got) << STOR_PAGE_SHIFT);
}

} // namespace

// A journal with ordered writes and page checksums writes each zone to its
// end in one run: the block that ends the zone carries the padding and the
// zone's checksum area in the same write, so a write cache in front of the
// disk never sees a later write into a zone the journal has left. The zone
// manager then only finishes the zone.
bool stor::journal_seals_zone_end(const stor_journal *j)
{
	return j->ordered_writes && j->page_cksums;
}

void stor_journal_init(stor_journal *j, u32 id, u64 key, stor_disk *disk, crypto_ctx *crypto,
		       bool encrypted, bool page_checksums)
{
	memset(j, 0, sizeof(*j));
	j->disk = disk;
	j->id = id;
	j->key = key;
	j->crypto = crypto;
	j->encrypted = encrypted;
	j->page_cksums = page_checksums;
	ruk_co_mutex_init(&j->mutex);
	for (ruk_co_cond *c : {&j->zone_ready, &j->zone_finished, &j->free_done, &j->write_done,
			       &j->write_hashed})
		ruk_co_cond_init_mutex(c, &j->mutex);
	ruk_list_init(&j->inflight);
	j->sha = EVP_MD_CTX_new();
	RUK_BUG_ON(!j->sha);
	start_block(j, static_cast<u8 *>(stor_page_alloc_nofail(STOR_PAGE_SIZE)), 0);
	stor_barrier_init(&j->barrier);
	j->new_zone = 1;
	j->chain_valid = 1;
	j->end_marker_zone = -1;
	j->last_zone = -1;
}

void stor_journal_set_zone_alloc_cb(stor_journal *j, stor_journal_zone_cb cb, void *user)
{
	j->zone_cb = cb;
	j->zone_cb_user = user;
}

void stor_journal_fini(stor_journal *j)
{
	lock(j);
	set_error(j, -RUK_ERR_STOPPING);
	ruk_co_cond_broadcast(&j->zone_finished);
	ruk_co_cond_broadcast(&j->zone_ready);
	while (j->free_running)
		wait(&j->free_done);
	while (j->zm_running)
		wait(&j->zone_finished);
	while (!ruk_list_empty(&j->inflight))
		wait(&j->write_done);
	unlock(j);
	if (j->cksums)
		for (u32 i = 0; i < j->zones_cap; i++)
			stor_page_free(j->cksums[i]);
	ruk_free(j->cksums);
	ruk_free(j->zones);
	stor_page_free(j->cur_block);
	stor_page_free(j->held_block);
	stor_page_free(j->spare_block);
	EVP_MD_CTX_free(sha(j));
	stor_barrier_fini(&j->barrier);
	ruk_free(j->free_queue.records);
	ruk_free(j->chain);
	stor_page_free(j->scan_buf);
	ruk_free(j->scan_rec);
	EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(j->saved_sha));
	ruk_free(j->cksum_pos);
	memset(j, 0, sizeof(*j));
}

void stor_journal_start_zone_manager(stor_journal *j)
{
	lock(j);
	start_zone_manager_locked(j);
	unlock(j);
}

int stor_journal_format(stor_journal *j, const stor_journal_zone *first)
{
	lock(j);
	RUK_BUG_ON(j->nr_active || j->error);
	j->zones_cap = 3;
	j->zones = static_cast<stor_journal_zone *>(ruk_zmalloc_nofail(sizeof(stor_journal_zone) * 3));
	j->zones[0] = *first;
	j->zones[0].last_seq = 0;
	j->nr_active = 1;
	j->cur = 0;
	j->cur_off = 0;
	refresh_current(j);
	if (j->page_cksums) {
		j->cksums = static_cast<u32 **>(ruk_zmalloc_nofail(sizeof(u32 *) * 3));
		j->cksums[0] = alloc_cksum_buf(first->pages);
	}
	int err = seal_locked(j, false);
	if (!err)
		err = write_held_locked(j);
	if (!err) {
		unlock(j);
		err = j->disk->flush(j->disk, first->start, first->pages);
		lock(j);
	}
	set_error(j, err);
	if (!err)
		start_zone_manager_locked(j);
	err = j->error;
	unlock(j);
	return err;
}

int stor_journal_write_data(stor_journal *j, int nvec, struct iovec *vec, u32 flags, u64 *page)
{
	return stor_journal_write_data_reencrypt(j, nvec, vec, nullptr, nullptr, flags, page);
}

int stor_journal_write_data_reencrypt(stor_journal *j, int nvec, struct iovec *vec,
				      const u64 *old_pages, const u32 *cksums, u32 flags,
				      u64 *page)
{
	if (j->readonly)
		return -RUK_ERR_ROFS;
	lock(j);
	const int r = write_data_locked(j, nvec, vec, old_pages, cksums, flags, page);
	unlock(j);
	return r;
}

int stor_journal_read_data(stor_journal *j, u64 page, int nvec, struct iovec *vec,
			   const u32 *cksums)
{
	int err = j->disk->read(j->disk, page, nvec, vec);
	if (err || (!j->encrypted && !cksums))
		return err;
	size_t total = 0;
	for (int i = 0; i < nvec; i++)
		total += vec[i].iov_len;
	const bool migrate = total > migrate_threshold(j);
	if (migrate)
		ruk_co_migrate_to_thread(nullptr);
	if (j->encrypted)
		err = crypto_ctx_decrypt(j->crypto, nvec, vec, cksums, page) ? 0 : -STOR_ERR_CHECKSUM;
	else
		err = stor_validate_crc32(nvec, vec, cksums);
	if (migrate)
		ruk_co_migrate_from_thread();
	return err;
}

int stor_journal_write_transaction(stor_journal *j, const void *data, u32 len, u32 flags,
				   u64 *seq)
{
	RUK_BUG_ON(len == 0);
	if (j->readonly)
		return -RUK_ERR_ROFS;
	if (len <= STOR_CB_MAX_INLINE) {
		lock(j);
		int err = 0;
		for (;;) {
			if ((err = j->error))
				break;
			u8 *b = j->cur_block;
			if (STOR_CB_OFF_TAG - j->cursor >= len + 2 && blk_count(b) < STOR_CB_MAX_TXNS) {
				if ((flags & STOR_JW_NEW_ZONE_FAIL) && j->new_zone) {
					err = -STOR_ERR_NEW_ZONE;
					break;
				}
				ruk_store_le16(b + j->cursor, u16(len));
				memcpy(b + j->cursor + 2, data, len);
				j->cursor += len + 2;
				j->new_zone = 0;
				b[STOR_CB_OFF_COUNT]++;
				j->last_seq = *seq = blk_base(b) + blk_count(b);
				break;
			}
			if (has_current(j)) {
				if ((err = seal_locked(j, false)))
					break;
			} else if (j->alloc_error) {
				err = alloc_error(j);
				break;
			} else {
				wait(&j->zone_ready);
			}
		}
		unlock(j);
		return err;
	}

	RUK_BUG_ON(flags & STOR_JW_PARTIAL);
	const u32 pages = (len + STOR_PAGE_SIZE - 1) >> STOR_PAGE_SHIFT;
	const size_t padded = size_t(pages) << STOR_PAGE_SHIFT;
	u8 *copy = nullptr;
	iovec v{const_cast<void *>(data), padded};
	if (!stor::page_aligned(data) || padded != len) {
		copy = static_cast<u8 *>(stor_page_alloc_nofail(padded));
		memcpy(copy, data, len);
		memset(copy + len, 0, padded - len);
		v.iov_base = copy;
	}
	lock(j);
	u64 p = 0;
	u32 got = 0;
	int err = alloc_space_locked(j, pages, flags, true, &p, &got);
	if (!err) {
		u8 *b = j->cur_block;
		u8 *e = b + j->cursor;
		ruk_store_le16(e, STOR_CB_LARGE);
		ruk_store_le32(e + 2, len);
		ruk_store_le32(e + 6, u32(p - j->zones[j->cur].start));
		j->cursor += STOR_CB_LARGE_SIZE;
		j->new_zone = 0;
		b[STOR_CB_OFF_COUNT]++;
		j->last_seq = *seq = blk_base(b) + blk_count(b);
		err = write_data_run_locked(j, p, 1, &v, pages, nullptr, nullptr, flags);
	}
	unlock(j);
	stor_page_free(copy);
	return err;
}

int stor_journal_commit(stor_journal *j, u64 seq)
{
	if (j->durable_seq >= std::min(seq, j->last_seq))
		return 0;
	if (j->readonly)
		return -RUK_ERR_ROFS;
	lock(j);
	const int err = commit_locked(j, seq);
	unlock(j);
	return err;
}

bool stor_journal_get_cksums(stor_journal *j, u64 page, u32 *out, u32 count)
{
	if (!j->page_cksums)
		return false;
	bool found = false;
	lock(j);
	for (u32 i = 0; i < j->nr_active; i++) {
		const stor_journal_zone &z = j->zones[i];
		if (page >= z.start && page < z.start + z.pages && j->cksums[i]) {
			memcpy(out, j->cksums[i] + (page - z.start), sizeof(u32) * count);
			found = true;
			break;
		}
	}
	unlock(j);
	return found;
}

u64 stor_journal_get_write_offs(stor_journal *j)
{
	u64 p = 0;
	if (has_current(j))
		p = j->zones[j->cur].start + j->cur_off;
	else if (j->nr_active)
		p = j->zones[j->nr_active - 1].start + j->zones[j->nr_active - 1].pages;
	return j->held_block ? p - 1 : p;
}

u32 stor_journal_zones_behind(stor_journal *j, bool *ready)
{
	lock(j);
	const u32 n = std::min(j->cur, j->nr_active);
	if (ready)
		*ready = has_current(j);
	unlock(j);
	return n;
}

void stor_journal_alloc_cksums(stor_journal *j)
{
	const u32 i = j->nr_active - 1;
	if (!j->cksums)
		j->cksums = static_cast<u32 **>(ruk_zmalloc_nofail(sizeof(u32 *) * j->zones_cap));
	if (!j->cksums[i])
		j->cksums[i] = alloc_cksum_buf(j->zones[i].pages);
}

void stor_journal_free_zone(stor_journal *j, const stor_journal_zone *zone)
{
	if (j->readonly)
		return;
	lock(j);
	stor_journal_zone_list_push(&j->free_queue, zone);
	if (!j->free_running) {
		j->free_running = 1;
		ruk_co_create(nullptr, zone_free_co, j);
	} else {
		// A later zone may let the worker's commit reach further.
		ruk_co_cond_broadcast(&j->zone_finished);
	}
	unlock(j);
}

// The free worker pops a zone before it releases it: while it runs, a zone
// is queued or being released.
bool stor_journal_frees_pending(stor_journal *j)
{
	lock(j);
	const bool pending = j->free_queue.count || j->free_running;
	unlock(j);
	return pending;
}

void stor_journal_zone_list_push(stor_journal_zone_list *list, const stor_journal_zone *zone)
{
	if (list->count == list->capacity) {
		list->capacity = list->capacity ? list->capacity * 2 : 4;
		list->records = static_cast<stor_journal_zone *>(
			ruk_realloc_nofail(list->records, sizeof(stor_journal_zone) * list->capacity));
	}
	u32 i = list->count;
	while (i > 0 && list->records[i - 1].last_seq > zone->last_seq) {
		list->records[i] = list->records[i - 1];
		i--;
	}
	list->records[i] = *zone;
	list->count++;
}

stor_journal_zone stor_journal_zone_list_pop(stor_journal_zone_list *list)
{
	RUK_BUG_ON(list->count == 0);
	const stor_journal_zone z = list->records[0];
	list->count--;
	memmove(list->records, list->records + 1, sizeof(stor_journal_zone) * list->count);
	return z;
}

u64 stor_journal_advance_epoch(stor_journal *j)
{
	lock(j);
	const u64 s = j->last_seq;
	stor_barrier_advance_epoch(&j->barrier, s);
	unlock(j);
	return s;
}

EVP_MD_CTX *stor::journal_sha(stor_journal *j)
{
	return static_cast<EVP_MD_CTX *>(j->sha);
}

void stor::journal_sha_restart(stor_journal *j)
{
	RUK_BUG_ON(EVP_DigestInit_ex(journal_sha(j), EVP_sha512(), nullptr) != 1);
}
