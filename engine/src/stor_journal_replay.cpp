// Zone journal: analysis of the zones at reopen and replay of the chain.
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <ruk/crc.h>
#include <ruk/mem.h>

#include "stor_int.h"
#include "stor_journal.h"

namespace {

constexpr u32 scan_pages = 1024;
constexpr u32 chain_initial = 1024;
constexpr u32 cksums_per_page = STOR_PAGE_SIZE / 4;
using stor::cksum_pages;
EVP_MD_CTX *sha(stor_journal *j) { return stor::journal_sha(j); }
void sha_restart(stor_journal *j) { stor::journal_sha_restart(j); }
// Magic, key, zone id, offset and journal id lie in a block's first 32 bytes.
constexpr u32 header_bytes = 32;
static_assert(STOR_CB_OFF_JOURNAL_ID + 2 <= header_bytes);




void set_error(stor_journal *j, int err)
{
	if (err != 0 && j->error == 0)
		j->error = err;
}

// "journal %#x zone %#llx/%#x/%#llx offset %#x:" for a zone and offset.
struct prefix {
	char s[128];
	prefix(const stor_journal *j, const stor_journal_zone &z, u32 off)
	{
		snprintf(s, sizeof(s), "journal %#x zone %#llx/%#x/%#llx offset %#x:", j->id,
			 (unsigned long long)z.start, z.pages, (unsigned long long)z.zone_id, off);
	}
};

// Header of a commit block of this journal at `off` of zone `z`.
bool header_matches(const stor_journal *j, const stor_journal_zone &z, u32 off, const u8 *b)
{
	return ruk_load_le64(b + STOR_CB_OFF_MAGIC) == STOR_CB_MAGIC &&
	       ruk_load_le64(b + STOR_CB_OFF_KEY) == j->key &&
	       ruk_load_le64(b + STOR_CB_OFF_ZONE_ID) == z.zone_id &&
	       ruk_load_le32(b + STOR_CB_OFF_OFFSET) == off &&
	       ruk_load_le16(b + STOR_CB_OFF_JOURNAL_ID) == u16(j->id);
}

// Recognises a commit block in a page as read (`head`: the decrypted head of
// the page in a plain journal); returns its plaintext header and list (in
// `scratch` for a plain journal, the page itself otherwise).
const u8 *recognise(stor_journal *j, const stor_journal_zone &z, u32 off, const u8 *page,
		    const u8 *head, u8 *scratch)
{
	const u64 p = z.start + off;
	if (!j->encrypted) {
		// Most pages are data: their decrypted heads rule them out without
		// a pass over the whole page.
		if (!header_matches(j, z, off, head))
			return nullptr;
		memcpy(scratch, page, STOR_PAGE_SIZE);
		return crypto_ctx_decrypt_cb(j->crypto, scratch, p) ? scratch : nullptr;
	}
	if (!header_matches(j, z, off, page))
		return nullptr;
	// Encrypting the plaintext as a data page gives back the page as
	// written, whose tag the block check then verifies.
	iovec v{const_cast<u8 *>(page), STOR_PAGE_SIZE};
	crypto_ctx_encrypt(j->crypto, scratch, nullptr, 1, &v, p);
	return crypto_ctx_decrypt_cb(j->crypto, scratch, p) ? page : nullptr;
}

// Feeds the records of n data pages into the running digest, as the writer
// built them; each page's checksum goes into `slots` when given.
void update_hash(stor_journal *j, u8 *pages, u32 n, u64 first, u32 *slots)
{
	if (n == 0)
		return;
	u8 *rec = j->scan_rec;
	if (j->encrypted) {
		iovec v{pages, size_t(n) * STOR_PAGE_SIZE};
		crypto_ctx_encrypt(j->crypto, pages, rec, 1, &v, first);
		if (slots)
			for (u32 i = 0; i < n; i++)
				slots[i] = ruk_load_le32(rec + size_t(i) * STOR_TAG_SIZE);
		EVP_DigestUpdate(sha(j), rec, size_t(n) * STOR_TAG_SIZE);
		return;
	}
	for (u32 i = 0; i < n; i++) {
		const u8 *p = pages + size_t(i) * STOR_PAGE_SIZE;
		const u32 crc = ruk_crc32(p, STOR_PAGE_SIZE);
		ruk_store_le32(rec + size_t(i) * 8, crc);
		memcpy(rec + size_t(i) * 8 + 4, p + STOR_PAGE_SIZE - 4, 4);
		if (slots)
			slots[i] = crc;
	}
	EVP_DigestUpdate(sha(j), rec, size_t(n) * 8);
}

void chain_append(stor_journal *j, u32 zone, u32 off, u64 end)
{
	if (j->chain_len == j->chain_cap) {
		j->chain_cap = j->chain_cap ? j->chain_cap * 2 : chain_initial;
		j->chain = static_cast<stor_journal_chain_entry *>(
			ruk_realloc_nofail(j->chain, sizeof(stor_journal_chain_entry) * j->chain_cap));
	}
	j->chain[j->chain_len++] = {zone, off, end};
}

const stor_journal_chain_entry *chain_last(const stor_journal *j)
{
	return j->chain_len ? &j->chain[j->chain_len - 1] : nullptr;
}

u32 *slots_of(stor_journal *j, u32 k)
{
	return j->page_cksums ? j->cksums[k] : nullptr;
}

void zero_slots(stor_journal *j, u32 k, u32 from, u32 to)
{
	if (j->page_cksums && to > from)
		memset(j->cksums[k] + from, 0, sizeof(u32) * (to - from));
}

void log_flush_beyond(const stor_journal *j, const char *pre, u64 d, const char *what, u64 seq,
		      u32 zone, u32 off, u32 k);

// A block that cannot follow what came before: one after its zone's end
// marker, of an unknown version, or with a sequence below the next one.
int check_block_order(const stor_journal *j, u32 k, const u8 *b, const char *pre)
{
	if (j->end_marker_zone == s32(k)) {
		RUK_LOG(0, "%s commit block after end marker at %#x", pre, j->last_off);
		return -STOR_ERR_CORRUPT;
	}
	if (b[STOR_CB_OFF_VERSION] != STOR_CB_VERSION) {
		RUK_LOG(0, "%s unknown commit block version %#x", pre, b[STOR_CB_OFF_VERSION]);
		return -STOR_ERR_CORRUPT;
	}
	const u64 base = ruk_load_le64(b + STOR_CB_OFF_BASE);
	if (base >= j->next_seq)
		return 0;
	if (j->last_zone == s32(k)) {
		RUK_LOG(0, "%s commit block sequence %#llx is smaller than %#llx in block at %#x", pre,
			(unsigned long long)base, (unsigned long long)j->next_seq, j->last_off);
	} else {
		const stor_journal_zone &lz = j->zones[j->last_zone];
		RUK_LOG(0,
			"%s commit block sequence %#llx is smaller than %#llx in block at zone "
			"%#llx/%#x/%#llx offset %#x",
			pre, (unsigned long long)base, (unsigned long long)j->next_seq,
			(unsigned long long)lz.start, lz.pages, (unsigned long long)lz.zone_id,
			j->last_off);
	}
	return -STOR_ERR_CORRUPT;
}

// How a block joins the chain.
struct chain_link {
	bool restarting = false; // a discard block: the chain restarts at it
	bool contiguous = false; // it continues the chain
};

// A discard block cuts the chain back to its durable sequence, which must
// end an earlier block. Any other block may not claim more durable than the
// chain holds, and continues the chain when its base is the chain's end.
int link_block(stor_journal *j, u32 k, const u8 *b, const char *pre, chain_link *l)
{
	const u64 base = ruk_load_le64(b + STOR_CB_OFF_BASE);
	const u64 d = ruk_load_le64(b + STOR_CB_OFF_DURABLE);
	const bool first = j->last_zone < 0;
	if (first)
		j->start_seq = base;
	if (ruk_load_le32(b + STOR_CB_OFF_FLAGS) & STOR_CB_FLAG_DISCARD) {
		if (j->start_seq >= d) {
			j->chain_len = 0;
			j->start_seq = d;
		} else {
			while (j->chain_len && chain_last(j)->end_seq > d)
				j->chain_len--;
			if (!j->chain_len || chain_last(j)->end_seq != d) {
				RUK_LOG(0, "%s discard sequence %#llx does not match any previous commit block",
					pre, (unsigned long long)d);
				return -STOR_ERR_CORRUPT;
			}
		}
		l->restarting = true;
		return 0;
	}
	if (first) {
		l->contiguous = true;
		return 0;
	}
	const stor_journal_chain_entry *le = chain_last(j);
	const u64 e = le ? le->end_seq : j->start_seq;
	if (d > e) {
		if (j->next_seq < d)
			log_flush_beyond(j, pre, d, "known", j->next_seq, u32(j->last_zone), j->last_off, k);
		else if (!le)
			RUK_LOG(0, "%s no valid chain found before the commit block", pre);
		else
			log_flush_beyond(j, pre, d, "valid", le->end_seq, le->zone, le->offset, k);
		return -STOR_ERR_CORRUPT;
	}
	l->contiguous = base == e;
	return 0;
}

// Durable data beyond what the chain (or the blocks seen) holds was lost.
void log_flush_beyond(const stor_journal *j, const char *pre, u64 d, const char *what, u64 seq,
		      u32 zone, u32 off, u32 k)
{
	if (zone == k) {
		RUK_LOG(0, "%s flush sequence %#llx is larger than %s sequence %#llx ending at %#x", pre,
			(unsigned long long)d, what, (unsigned long long)seq, off);
		return;
	}
	const stor_journal_zone &z = j->zones[zone];
	RUK_LOG(0,
		"%s flush sequence %#llx is larger than %s sequence %#llx ending at zone "
		"%#llx/%#x/%#llx offset %#x",
		pre, (unsigned long long)d, what, (unsigned long long)seq, (unsigned long long)z.start,
		z.pages, (unsigned long long)z.zone_id, off);
}

// Takes in the commit block `b` found at `off` of zone k: checks its version and
// sequences against the blocks before it, follows a discard, and extends the
// valid chain when its digest matches.
int take_block(stor_journal *j, u32 k, u32 off, const u8 *b)
{
	const stor_journal_zone &z = j->zones[k];
	const prefix pre(j, z, off);
	const u64 base = ruk_load_le64(b + STOR_CB_OFF_BASE);
	const u64 end = base + b[STOR_CB_OFF_COUNT];
	const u64 d = ruk_load_le64(b + STOR_CB_OFF_DURABLE);
	const u32 flags = ruk_load_le32(b + STOR_CB_OFF_FLAGS);
	RUK_LOG(4, "%s transactions %#llx..%#llx, flushed %#llx, flags %#x", pre.s,
		(unsigned long long)base, (unsigned long long)end, (unsigned long long)d, flags);
	if (int err = check_block_order(j, k, b, pre.s))
		return err;
	chain_link l;
	if (int err = link_block(j, k, b, pre.s, &l))
		return err;

	j->last_zone = s32(k);
	j->last_off = off;
	j->next_seq = end;
	if (l.restarting)
		j->chain_valid = 1;
	u8 digest[STOR_CB_DIGEST_SIZE];
	unsigned dlen = 0;
	RUK_BUG_ON(EVP_DigestFinal_ex(sha(j), digest, &dlen) != 1);
	const bool valid = (l.restarting || (l.contiguous && j->chain_valid)) &&
			   memcmp(digest, b + STOR_CB_OFF_DIGEST, STOR_CB_DIGEST_SIZE) == 0;
	if (valid) {
		chain_append(j, k, off, end);
	} else {
		j->chain_valid = 0;
		RUK_LOG(1, "%s chain is not valid", pre.s);
	}
	if (flags & STOR_CB_FLAG_ZONE_END)
		j->end_marker_zone = s32(k);
	sha_restart(j);
	if (!j->chain_valid)
		zero_slots(j, k, j->cksum_pos[k], off);
	j->cksum_pos[k] = off + 1;
	return 0;
}

// Scans zone k for commit blocks up to `limit` in reads of at most 1024 pages.
int scan_zone(stor_journal *j, u32 k, u32 limit)
{
	const stor_journal_zone z = j->zones[k];
	u8 *scratch = j->scan_buf + size_t(scan_pages) * STOR_PAGE_SIZE;
	u32 *slots = slots_of(j, k);
	u8 *heads = j->scan_rec + size_t(scan_pages) * STOR_TAG_SIZE;
	for (u32 off = 0; off < limit;) {
		const u32 n = std::min(scan_pages, limit - off);
		iovec v{j->scan_buf, size_t(n) * STOR_PAGE_SIZE};
		int err = stor_journal_read_data(j, z.start + off, 1, &v, nullptr);
		if (err)
			return err;
		if (!j->encrypted)
			crypto_ctx_decrypt_heads(j->crypto, j->scan_buf, n, header_bytes, z.start + off,
						 heads);
		u32 run = 0; // first page of the data run within this read
		for (u32 i = 0; i < n; i++) {
			u8 *page = j->scan_buf + size_t(i) * STOR_PAGE_SIZE;
			const u8 *b = recognise(j, z, off + i, page, heads + size_t(i) * header_bytes, scratch);
			if (!b)
				continue;
			update_hash(j, j->scan_buf + size_t(run) * STOR_PAGE_SIZE, i - run, z.start + off + run,
				    slots ? slots + off + run : nullptr);
			if (b == page) {
				// The header lives in the read buffer; keep it out of the way.
				memcpy(scratch, page, STOR_PAGE_SIZE);
				b = scratch;
			}
			if ((err = take_block(j, k, off + i, b)))
				return err;
			run = i + 1;
		}
		update_hash(j, j->scan_buf + size_t(run) * STOR_PAGE_SIZE, n - run, z.start + off + run,
			    slots ? slots + off + run : nullptr);
		off += n;
	}
	return 0;
}

// Append-only zones with page checksums: the written part of the
// checksum area must agree with the recomputed checksums. Slots stored as
// 0xFFFFFFFF (no checksum asked for) or 0 (a block page, or a page that an
// earlier analysis found outside the valid chain) are not compared.
int check_cksum_area(stor_journal *j, u32 k, u32 wp)
{
	const stor_journal_zone &z = j->zones[k];
	const u32 c = cksum_pages(z.pages);
	const u32 area = z.pages - c;
	const u32 n = wp - area;
	RUK_BUG_ON(n > scan_pages);
	iovec v{j->scan_buf, size_t(n) * STOR_PAGE_SIZE};
	const int err = j->disk->read(j->disk, z.start + area, 1, &v);
	if (err)
		return err;
	const u32 nslots = std::min(z.pages, n * cksums_per_page);
	for (u32 i = 0; i < nslots; i++) {
		const u32 want = j->cksums[k][i];
		const u32 got = ruk_load_le32(j->scan_buf + size_t(i) * 4);
		if (want == 0 || got == 0 || got == 0xFFFFFFFFu || want == got)
			continue;
		RUK_LOG(0, "%s checksum do not match", prefix(j, z, i).s);
		return -STOR_ERR_CORRUPT;
	}
	return 0;
}

void setup(stor_journal *j, u32 n)
{
	const u32 cap = std::max(n, 3u);
	j->zones_cap = cap;
	j->zones = static_cast<stor_journal_zone *>(ruk_zmalloc_nofail(sizeof(stor_journal_zone) * cap));
	if (j->page_cksums)
		j->cksums = static_cast<u32 **>(ruk_zmalloc_nofail(sizeof(u32 *) * cap));
	j->cksum_pos = static_cast<u32 *>(ruk_zmalloc_nofail(sizeof(u32) * cap));
	// The read buffer and, after it, one scratch page for block checks.
	j->scan_buf = static_cast<u8 *>(stor_page_alloc_nofail(size_t(scan_pages + 1) * STOR_PAGE_SIZE));
	// Page records of one read, then the decrypted page heads of a plain
	// journal.
	j->scan_rec = static_cast<u8 *>(
		ruk_malloc_nofail(size_t(scan_pages) * (STOR_TAG_SIZE + header_bytes)));
	j->saved_sha = EVP_MD_CTX_new();
	RUK_BUG_ON(!j->saved_sha);
	sha_restart(j);
	RUK_BUG_ON(EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX *>(j->saved_sha), sha(j)) != 1);
	j->cur = 0;
	j->cur_off = 0;
}

int analyze_zone(stor_journal *j, u32 k, const stor_journal_zone &in)
{
	stor_journal_zone &z = j->zones[k];
	z = in;
	z.last_seq = 0;
	j->nr_active = k + 1;
	if (j->page_cksums) {
		const size_t len = size_t(cksum_pages(z.pages)) * STOR_PAGE_SIZE;
		j->cksums[k] = static_cast<u32 *>(stor_page_alloc_nofail(len));
		memset(j->cksums[k], 0, len);
	}
	sha_restart(j);
	const bool ao = j->disk->is_append_only(j->disk, z.start);
	const u32 c = j->page_cksums ? cksum_pages(z.pages) : 0;
	u32 limit = z.pages - c;
	u32 wp = z.pages;
	if (ao) {
		const int err = j->disk->get_write_ptr(j->disk, z.start, &wp);
		if (err)
			return err;
		RUK_BUG_ON(wp > z.pages);
		limit = std::min(wp, limit);
	}
	// An empty append-only zone holds nothing: writing continues before it.
	if (!ao || wp > 0) {
		if (limit) {
			const int err = scan_zone(j, k, limit);
			if (err)
				return err;
		}
		if (!ao) {
			zero_slots(j, k, j->cksum_pos[k], limit);
		} else {
			j->cur = k;
			j->cur_off = limit;
			RUK_BUG_ON(EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX *>(j->saved_sha),
							    sha(j)) != 1);
			if (j->page_cksums && wp > limit) {
				const int err = check_cksum_area(j, k, wp);
				if (err)
					return err;
			}
		}
	}
	z.last_seq = j->next_seq;
	// A zone not closed by its end marker breaks the chain for the next
	// zone. An erased append-only zone before any block does not: freeing
	// a journal zone erases it before the zone table drops it, and a crash
	// in between leaves it listed ahead of the zone where the chain starts.
	const bool erased_head = ao && wp == 0 && j->last_zone < 0;
	if (j->end_marker_zone != s32(k) && !erased_head)
		j->chain_valid = 0;
	return 0;
}

// After the scan: where writing resumes.
void choose_append_position(stor_journal *j)
{
	RUK_BUG_ON(EVP_MD_CTX_copy_ex(sha(j), static_cast<EVP_MD_CTX *>(j->saved_sha)) != 1);
	const u32 lz = u32(j->last_zone);
	if (j->cur < lz || (j->cur == lz && j->cur_off == 0)) {
		j->cur = lz;
		j->cur_off = j->last_off + 1;
		sha_restart(j);
	}
	// Move on when the offset leaves no page for the zone's closing block.
	const stor_journal_zone &cz = j->zones[j->cur];
	const u32 room = cz.pages - (j->page_cksums ? cksum_pages(cz.pages) : 0);
	if (j->end_marker_zone == s32(j->cur) || j->cur_off >= room) {
		j->cur++;
		j->cur_off = 0;
		sha_restart(j);
	}
	j->cur_append_only = 0;
	if (j->cur < j->nr_active)
		j->cur_append_only = j->disk->is_append_only(j->disk, j->zones[j->cur].start);
	if (j->cur_off != 0) {
		RUK_BUG_ON(j->cur >= j->nr_active);
		const stor_journal_zone &z = j->zones[j->cur];
		RUK_LOG(2, "journal %#x: appending to%s zone %#llx/%#x/%#llx at offset %#x transaction %#llx",
			j->id, j->cur_append_only ? " append-only" : "", (unsigned long long)z.start,
			z.pages, (unsigned long long)z.zone_id, j->cur_off,
			(unsigned long long)j->next_seq);
	}
	// A restarting block is needed unless writing resumes right after the
	// last chain entry: in its zone, or at the start of the zone after it
	// when that entry closed its zone.
	const stor_journal_chain_entry *le = chain_last(j);
	const bool last_is_entry = le->zone == lz && le->offset == j->last_off;
	const bool follows = j->cur == lz || (j->end_marker_zone == s32(lz) && j->cur == lz + 1);
	j->discard_pending = !(last_is_entry && follows);

	// Zones before the current one are handed over only once the journal is
	// durable past every block they hold, valid or not: a later analysis
	// then starts after them at a block that the new chain reaches.
	j->nr_reopened = std::min(j->cur, j->nr_active);
	for (u32 i = 0; i < j->nr_reopened; i++)
		j->zones[i].last_seq = j->next_seq;
	u8 *blk = j->cur_block;
	memset(blk, 0, STOR_PAGE_SIZE);
	ruk_store_le64(blk + STOR_CB_OFF_BASE, j->next_seq);
	j->cursor = STOR_CB_OFF_LIST;
	j->last_seq = j->next_seq;
	stor_barrier_advance_epoch(&j->barrier, j->next_seq);
	j->durable_seq = le->end_seq;
}

int analyze(stor_journal *j, const stor_journal_zone *zones, u32 n)
{
	setup(j, n);
	for (u32 k = 0; k < n; k++) {
		const int err = analyze_zone(j, k, zones[k]);
		if (err)
			return err;
		// A listed zone without blocks before the last breaks the chain
		// (unless it is an erased head); name it for a failing analysis.
		if (j->last_zone != s32(k) && k + 1 < n)
			RUK_LOG(1, "%s no commit block in this zone", prefix(j, j->zones[k], 0).s);
	}
	if (j->chain_len) {
		choose_append_position(j);
		return 0;
	}
	if (j->last_zone >= 0)
		RUK_LOG(0, "%s no valid chain found before the last commit block",
			prefix(j, j->zones[j->last_zone], j->last_off).s);
	else
		RUK_LOG(0, "journal %#x: no commit blocks found", j->id);
	return -STOR_ERR_CORRUPT;
}

// Before the replay: pads an append-only zone up to its checksum area and
// writes the rest of that area; a zone that is not append-only gets its
// whole checksum area written.
int complete_zone(stor_journal *j, u32 k, bool append_only)
{
	const stor_journal_zone &z = j->zones[k];
	const u32 c = cksum_pages(z.pages);
	const u32 area = z.pages - c;
	u32 wp = area;
	int err = append_only ? j->disk->get_write_ptr(j->disk, z.start, &wp) : 0;
	if (err)
		return err;
	RUK_BUG_ON(wp > z.pages);
	u32 *slots = j->cksums[k];
	while (wp < area) {
		const u32 n = std::min(scan_pages, area - wp);
		u8 *pad = j->scan_buf;
		memset(pad, 0, size_t(n) * STOR_PAGE_SIZE);
		if (j->encrypted) {
			iovec v{pad, size_t(n) * STOR_PAGE_SIZE};
			crypto_ctx_encrypt(j->crypto, pad, j->scan_rec, 1, &v, z.start + wp);
			for (u32 i = 0; i < n; i++)
				slots[wp + i] = ruk_load_le32(j->scan_rec + size_t(i) * STOR_TAG_SIZE);
		} else {
			std::fill(slots + wp, slots + wp + n, STOR_ZERO_PAGE_CRC);
		}
		iovec v{pad, size_t(n) * STOR_PAGE_SIZE};
		if ((err = j->disk->write(j->disk, z.start + wp, 1, &v)))
			return err;
		wp += n;
	}
	iovec v{reinterpret_cast<u8 *>(slots) + size_t(wp - area) * STOR_PAGE_SIZE,
		size_t(z.pages - wp) * STOR_PAGE_SIZE};
	return v.iov_len ? j->disk->write(j->disk, z.start + wp, 1, &v) : 0;
}

// Replays the transactions of one block of the valid chain.
int replay_block(stor_journal *j, const stor_journal_chain_entry &e, stor_journal_replay_cb cb,
		 void *user)
{
	const stor_journal_zone z = j->zones[e.zone];
	const prefix pre(j, z, e.offset);
	u8 *b = j->scan_buf;
	iovec v{b, STOR_PAGE_SIZE};
	int err = j->disk->read(j->disk, z.start + e.offset, 1, &v);
	if (err)
		return err;
	if (!crypto_ctx_decrypt_cb(j->crypto, b, z.start + e.offset) || !header_matches(j, z, e.offset, b) ||
	    b[STOR_CB_OFF_VERSION] != STOR_CB_VERSION ||
	    ruk_load_le64(b + STOR_CB_OFF_BASE) + b[STOR_CB_OFF_COUNT] != e.end_seq) {
		RUK_LOG(0, "%s commit block changed since analysis", pre.s);
		return -STOR_ERR_CORRUPT;
	}
	const u32 count = b[STOR_CB_OFF_COUNT];
	u64 seq = ruk_load_le64(b + STOR_CB_OFF_BASE) + 1;
	u32 pos = STOR_CB_OFF_LIST;
	for (u32 i = 0; i < count; i++, seq++) {
		if (pos + 2 > STOR_CB_OFF_TAG) {
			RUK_LOG(0, "%s transaction list inside commit block is corrupted", pre.s);
			return -STOR_ERR_CORRUPT;
		}
		const u16 len = ruk_load_le16(b + pos);
		if (len != STOR_CB_LARGE) {
			if (len == 0 || pos + 2 + len > STOR_CB_OFF_TAG) {
				RUK_LOG(0, "%s transaction list inside commit block is corrupted", pre.s);
				return -STOR_ERR_CORRUPT;
			}
			if ((err = cb(b + pos + 2, len, seq, user)))
				return err;
			pos += 2 + len;
			continue;
		}
		if (pos + STOR_CB_LARGE_SIZE > STOR_CB_OFF_TAG) {
			RUK_LOG(0, "%s transaction list inside commit block is corrupted", pre.s);
			return -STOR_ERR_CORRUPT;
		}
		const u32 size = ruk_load_le32(b + pos + 2);
		const u32 poff = ruk_load_le32(b + pos + 6);
		const u64 npages = (u64(size) + STOR_PAGE_SIZE - 1) >> STOR_PAGE_SHIFT;
		if (size <= STOR_CB_MAX_INLINE || poff >= e.offset || poff + npages > e.offset) {
			RUK_LOG(0, "%s invalid large transaction offset %#x size %#x", pre.s, poff, size);
			return -STOR_ERR_CORRUPT;
		}
		pos += STOR_CB_LARGE_SIZE;
		std::vector<u32> ck;
		if (j->page_cksums) {
			ck.resize(npages);
			RUK_BUG_ON(!stor_journal_get_cksums(j, z.start + poff, ck.data(), u32(npages)));
		}
		// The block page is read into the scan buffer; the data goes elsewhere.
		auto *data = static_cast<u8 *>(stor_page_alloc_nofail(npages * STOR_PAGE_SIZE));
		iovec dv{data, npages * STOR_PAGE_SIZE};
		err = stor_journal_read_data(j, z.start + poff, 1, &dv, ck.empty() ? nullptr : ck.data());
		if (!err)
			err = cb(data, size, seq, user);
		stor_page_free(data);
		if (err)
			return err;
	}
	return 0;
}

// Zones before the current one that the replay completes: the append-only
// ones, and every one of a journal that seals its zone ends.
bool to_complete(stor_journal *j, u32 k)
{
	return j->page_cksums && (stor::journal_seals_zone_end(j) ||
				  j->disk->is_append_only(j->disk, j->zones[k].start));
}

int replay(stor_journal *j, stor_journal_replay_cb cb, void *user)
{
	// A read-only journal leaves unfinished zones as they are and keeps
	// their checksum buffers: checked reads of their pages find the values.
	const u32 to_finish = j->readonly ? 0 : std::min(j->cur, j->nr_active);
	for (u32 k = 0; k < to_finish; k++)
		if (to_complete(j, k))
			if (int err = complete_zone(j, k, j->disk->is_append_only(j->disk, j->zones[k].start)))
				return err;
	// The list walk reuses the scan buffer's first page; copy the chain
	// entry, since the callback may not touch the journal's chain.
	for (u32 i = 0; i < j->chain_len; i++) {
		const stor_journal_chain_entry e = j->chain[i];
		if (int err = replay_block(j, e, cb, user))
			return err;
	}
	for (u32 k = 0; k < to_finish; k++)
		if (to_complete(j, k)) {
			stor_page_free(j->cksums[k]);
			j->cksums[k] = nullptr;
		}
	return 0;
}

} // namespace

int stor_journal_analyze(stor_journal *j, const stor_journal_zone *zones, u32 n)
{
	RUK_BUG_ON(j->nr_active || j->error);
	const int err = analyze(j, zones, n);
	j->error = err;
	return err;
}

u64 stor_journal_get_max_seq(stor_journal *j)
{
	return j->chain_len ? j->chain[j->chain_len - 1].end_seq : j->start_seq;
}

u64 stor_journal_get_min_seq(stor_journal *j) { return j->start_seq; }

int stor_journal_replay(stor_journal *j, stor_journal_replay_cb cb, void *user)
{
	RUK_BUG_ON(j->chain_len == 0 || j->error);
	const int err = replay(j, cb, user);
	if (err) {
		set_error(j, err);
		return err;
	}
	j->start_seq = stor_journal_get_max_seq(j);
	ruk_free(j->chain);
	j->chain = nullptr;
	j->chain_len = j->chain_cap = 0;
	stor_page_free(j->scan_buf);
	j->scan_buf = nullptr;
	if (!j->readonly)
		stor_journal_start_zone_manager(j);
	return 0;
}
