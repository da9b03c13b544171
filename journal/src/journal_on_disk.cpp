// Journal file format: header, sector stamping and check, transaction
// layouts and record lists. Everything works in place on caller buffers.
#include "journal_on_disk.h"

#include <bit>
#include <climits>
#include <cstddef>
#include <cstring>

#include "ruk/byteorder.h"
#include "ruk/crc.h"
#include "ruk/log.h"
#include "ruk/lz4t.h"

static_assert(std::endian::native == std::endian::little, "the format is little-endian");

// The byte-level code below reads and writes these fields at fixed offsets, so any struct change
// that moves a field breaks the file format; these checks make the build fail instead.
static_assert(sizeof(journal_hdr) == 512);
static_assert(offsetof(journal_hdr, crc) == 0);
static_assert(offsetof(journal_hdr, signature) == 4);
static_assert(offsetof(journal_hdr, version) == 20);
static_assert(offsetof(journal_hdr, flags) == 24);
static_assert(offsetof(journal_hdr, zero) == 28);
static_assert(sizeof(journal_sector_hdr) == JOURNAL_SECTOR_HDR);
static_assert(offsetof(journal_sector_hdr, seq) == 0);
// The sector header is seq at byte 0, a three-byte epoch at bytes 1 to 3 (read by sector_epoch)
// and the crc at byte 4.
static_assert(offsetof(journal_sector_hdr, epoch) == 1);
static_assert(offsetof(journal_sector_hdr, crc) == 4);
static_assert(sizeof(JOURNAL_SIGNATURE) == JOURNAL_SIGNATURE_LEN + 1);
// Each sector holds JOURNAL_SECTOR_HDR bytes of header and then payload. A stream offset counts
// only payload bytes, so stream offset q and buffer offset differ by one header per sector passed.
static_assert(JOURNAL_SECTOR_DATA == JOURNAL_SECTOR - JOURNAL_SECTOR_HDR);

namespace {

// The header crc occupies the first 4 bytes and covers the bytes after it, up to JOURNAL_SECTOR.
constexpr u32 kHdrCrcOff = 0;
constexpr u32 kCrcOff = offsetof(journal_sector_hdr, crc);
// The disk length sits right after the first sector's header, at stream offset 0. That is why
// record iteration and the compressed payload header start at stream offset JOURNAL_REC_HDR.
constexpr u32 kDiskLenOff = JOURNAL_SECTOR_HDR;

u8 *bytes(void *p)
{
	return static_cast<u8 *>(p);
}

const u8 *bytes(const void *p)
{
	return static_cast<const u8 *>(p);
}

// Stream bytes of a transaction: 504 per sector, the disk length included.
u32 stream_len(u32 disk_len)
{
	// Only whole sectors count, and each gives up its header. For example, a 4096-byte transaction
	// in 512-byte sectors gives 8 × 504 = 4032 stream bytes.
	return disk_len / JOURNAL_SECTOR * JOURNAL_SECTOR_DATA;
}

// Copies between a contiguous buffer and the sector stream from offset q.
template <typename Copy>
void stream_copy(u32 q, u64 len, Copy copy)
{
	while (len) {
		// Each step copies only up to the end of the current sector's payload, and
		// sector_stream_off then jumps over the next sector's header. For example, q = 500 and len
		// = 10 copy 4 bytes, then 6 bytes from stream offset 504, which is the first payload byte
		// of sector 1.
		u32 in_sector = JOURNAL_SECTOR_DATA - q % JOURNAL_SECTOR_DATA;
		u32 n = len < in_sector ? static_cast<u32>(len) : in_sector;
		copy(sector_stream_off(q), n);
		q += n;
		len -= n;
	}
}

// The slot walk: s runs over the sector starts from sector 1, t down from the
// last 8 bytes, never at a sector start.
template <typename Fn>
void v3_walk(u32 disk_len, Fn fn)
{
	RUK_ASSERT(disk_len % JOURNAL_SECTOR == 0);
	u32 s = JOURNAL_SECTOR;
	// t is computed before the range test, so the disk_len < 8 check guards against t having
	// wrapped around. A transaction of one sector has no sector after the first, so it walks
	// nothing (t = 504 ≤ 512).
	u32 t = disk_len - 8;
	if (disk_len < 8 || t <= JOURNAL_SECTOR)
		return;
	// Each sector start after the first is paired with one tail slot. With 512-byte sectors and
	// disk_len 2048 the pairs are (512, 2040), (1024, 2032) and (1536, 2024), then t = 2016 ≤ s =
	// 2048 stops the walk. A t landing on a sector start (for example 1024) is skipped, because
	// sector_stamp overwrites the first 8 bytes of each sector.
	do {
		fn(s, t);
		t -= 8;
		while (t % JOURNAL_SECTOR == 0)
			t -= 8;
		s += JOURNAL_SECTOR;
	} while (t > s);
}

} // namespace

// ---- header ----

void journal_hdr_build(void *block, u32 version, u32 flags)
{
	u8 *b = bytes(block);
	// Zeroing the whole block first leaves every field not set below as zero, and the crc then
	// covers those zeros too.
	memset(b, 0, JOURNAL_HDR_BLOCK);
	memcpy(b + offsetof(journal_hdr, signature), JOURNAL_SIGNATURE, JOURNAL_SIGNATURE_LEN);
	ruk_store_le32(b + offsetof(journal_hdr, version), version);
	ruk_store_le32(b + offsetof(journal_hdr, flags), flags);
	// The crc must be stored last, because it covers the signature, version and flags written
	// above.
	ruk_store_le32(b + kHdrCrcOff, ruk_crc32(b + 4, JOURNAL_SECTOR - 4));
}

u32 journal_hdr_version(const void *hdr)
{
	return ruk_load_le32(bytes(hdr) + offsetof(journal_hdr, version));
}

u32 journal_hdr_flags(const void *hdr)
{
	return ruk_load_le32(bytes(hdr) + offsetof(journal_hdr, flags));
}

int journal_chk_hdr(const void *hdr)
{
	const u8 *b = bytes(hdr);
	if (memcmp(b + offsetof(journal_hdr, signature), JOURNAL_SIGNATURE, JOURNAL_SIGNATURE_LEN)) {
		RUK_TRACE(0, "journal: incorrect header signature");
		return JOURNAL_HDR_BAD_SIGNATURE;
	}
	u32 version = journal_hdr_version(hdr);
	// This is one unsigned compare for MIN ≤ version ≤ MAX. A version below MIN wraps to a huge
	// value: with MIN 2, version 1 gives 0xffffffff, which exceeds MAX - MIN.
	if (version - JOURNAL_VERSION_MIN > JOURNAL_VERSION_MAX - JOURNAL_VERSION_MIN) {
		RUK_TRACE(0, "journal: incorrect or unsupported journal version %u", version);
		return JOURNAL_HDR_BAD_VERSION;
	}
	// The checks run in order and return the first failure, so a block with a wrong signature
	// reports the bad signature rather than a crc mismatch.
	if (ruk_crc32(b + 4, JOURNAL_SECTOR - 4) != ruk_load_le32(b + kHdrCrcOff)) {
		RUK_TRACE(0, "journal: incorrect header checksum");
		return JOURNAL_HDR_BAD_CRC;
	}
	return JOURNAL_HDR_OK;
}

void journal_set_format(journal *j, u32 version, u32 flags)
{
	j->version = version;
	j->page_aligned = version > JOURNAL_VERSION_MIN;
	j->compressed = (flags & JOURNAL_FLAG_COMPRESSED) != 0;
	j->compress_optional = (flags & JOURNAL_FLAG_COMPRESS_OPTIONAL) != 0;
	j->packed = (flags & JOURNAL_FLAG_PACKED) != 0;
}

// ---- sectors ----

u8 sector_seq(const void *sector)
{
	return bytes(sector)[0];
}

u32 sector_epoch(const void *sector)
{
	const u8 *b = bytes(sector);
	// The epoch is 24 bits, little-endian, taken from bytes 1 to 3.
	return b[1] | (u32)b[2] << 8 | (u32)b[3] << 16;
}

u32 sector_crc_field(const void *sector)
{
	return ruk_load_le32(bytes(sector) + kCrcOff);
}

u32 sector_crc(u32 version, void *sector)
{
	u8 *b = bytes(sector);
	// Older versions checksum only the payload. From JOURNAL_VERSION_FULL_CRC on, the whole sector
	// is checksummed with its crc field read as zero, which matches sector_stamp.
	if (version < JOURNAL_VERSION_FULL_CRC)
		return ruk_crc32(b + JOURNAL_SECTOR_HDR, JOURNAL_SECTOR_DATA);
	// The stored crc is put back after hashing, so the caller's sector is left byte for byte as it
	// was, even though the pointer is not const.
	u32 saved = ruk_load_le32(b + kCrcOff);
	ruk_store_le32(b + kCrcOff, 0);
	u32 crc = ruk_crc32(b, JOURNAL_SECTOR);
	ruk_store_le32(b + kCrcOff, saved);
	return crc;
}

void sector_stamp(u32 version, void *sector, u8 seq, u32 epoch)
{
	// Epoch 0 is not allowed here because sector_verify reads epoch 0 as a legacy sector, and seq
	// 0 with epoch 0 and crc 0 as the end of the log. The epoch must also fit the three header
	// bytes.
	RUK_ASSERT(epoch != 0 && epoch <= JOURNAL_EPOCH_MASK);
	u8 *b = bytes(sector);
	b[0] = seq;
	b[1] = epoch & 0xff;
	b[2] = (epoch >> 8) & 0xff;
	b[3] = (epoch >> 16) & 0xff;
	// The crc field is zeroed before hashing, so that in full-crc mode the bytes hashed are the
	// same ones sector_crc hashes when it verifies.
	ruk_store_le32(b + kCrcOff, 0);
	u32 crc = version < JOURNAL_VERSION_FULL_CRC
			  ? ruk_crc32(b + JOURNAL_SECTOR_HDR, JOURNAL_SECTOR_DATA)
			  : ruk_crc32(b, JOURNAL_SECTOR);
	ruk_store_le32(b + kCrcOff, crc);
}

void sector_epoch_set(const journal *j, void *sector, u8 seq)
{
	sector_stamp(j->version, sector, seq, j->epoch);
}

// The sector is classified in this order: a zero seq, then the crc, then the epoch, then the
// sequence. A sector from a newer epoch is accepted and also moves j->epoch forward, so later
// sectors are judged against the new epoch. A sector from an older epoch reads as the end of the
// log, unless both it and first carry epoch 0 (a legacy journal).
int sector_verify(journal *j, void *sector, s64 off, const void *first)
{
	const long long at = off;
	const u8 seq = sector_seq(sector);
	const u32 e = sector_epoch(sector);
	// An all-zero header is space that was never written, so it ends the log. A zero seq with any
	// other epoch or crc value is damage.
	if (seq == 0) {
		if (e == 0 && sector_crc_field(sector) == 0) {
			RUK_TRACE(7, "journal: zero sector at %lld", at);
			return SECTOR_END;
		}
		RUK_TRACE(0, "journal: invalid zero sector at %lld", at);
		return SECTOR_CORRUPT;
	}
	if (sector_crc(j->version, sector) != sector_crc_field(sector)) {
		RUK_TRACE(0, "journal: sector checksum mismatch at %lld", at);
		return SECTOR_CORRUPT;
	}
	const u32 c = j->epoch;
	// Epoch 0 marks a legacy sector and is never newer than the current
	// epoch, whatever the serial distance.
	if (e != c) {
		if (e == 0 || journal_epoch_older(e, c)) {
			if (e == 0 && sector_epoch(first) == 0) {
				RUK_TRACE(4, "journal: legacy sector at %lld", at);
			} else {
				RUK_TRACE(4, "journal: epoch #%u overwritten by #%u at %lld", e, c, at);
				return SECTOR_END;
			}
		} else {
			RUK_TRACE(8, "journal: epoch #%u -> #%u at %lld", c, e, at);
			j->epoch = e;
		}
	}
	// A seq mismatch counts as corruption only for epoch-stamped sectors. In a legacy sector
	// (epoch 0) it is read as the end of the log.
	if (seq == j->next_seq)
		return SECTOR_VALID;
	if (e != 0) {
		RUK_TRACE(0, "journal: corrupted commit seq %u at %lld, expected %u, epoch #%u", seq, at,
			  j->next_seq, e);
		return SECTOR_CORRUPT;
	}
	RUK_TRACE(1, "journal: bad commit seq %u at %lld, expected %u", seq, at, j->next_seq);
	return SECTOR_END;
}

// ---- sizes ----

u32 journal_tx_disk_len_get(const void *tx)
{
	return ruk_load_le32(bytes(tx) + kDiskLenOff);
}

void journal_tx_check_disk_len(u32 disk_len, u32 unit)
{
	RUK_ASSERT(disk_len % unit == 0);
	RUK_ASSERT(disk_len >= unit);
}

// ---- unpacked layout ----

void sector_writer_init(sector_writer *w, void *buf, u32 disk_len, u32 version, u8 seq,
			u32 epoch)
{
	RUK_ASSERT(disk_len >= JOURNAL_SECTOR && disk_len % JOURNAL_SECTOR == 0);
	w->buf = bytes(buf);
	w->disk_len = disk_len;
	// Writing starts after the first sector's header and the disk length. The first header is
	// zeroed here and is filled in only when sector 0 is stamped.
	w->pos = JOURNAL_TX_HDR;
	w->version = version;
	w->epoch = epoch;
	w->seq = seq;
	memset(w->buf, 0, JOURNAL_SECTOR_HDR);
	ruk_store_le32(w->buf + kDiskLenOff, disk_len);
}

void sector_put(sector_writer *w, const void *data, u64 len)
{
	const u8 *src = bytes(data);
	while (len) {
		// A sector is stamped only once the writer moves past it, because its crc needs the full
		// sector. Writing past disk_len aborts on the assertion. The last sector is left for
		// sector_finish.
		if (w->pos % JOURNAL_SECTOR == 0) {
			// Starting a sector: the previous one is complete.
			RUK_ASSERT(w->pos < w->disk_len);
			sector_stamp(w->version, w->buf + w->pos - JOURNAL_SECTOR, w->seq, w->epoch);
			w->pos += JOURNAL_SECTOR_HDR;
		}
		u32 room = JOURNAL_SECTOR - w->pos % JOURNAL_SECTOR;
		u32 n = len < room ? static_cast<u32>(len) : room;
		memcpy(w->buf + w->pos, src, n);
		w->pos += n;
		src += n;
		len -= n;
	}
}

u32 sector_finish(sector_writer *w)
{
	// end rounds pos up to a sector boundary. If pos is already on a boundary, the sector just
	// filled has not been stamped yet and is stamped below. For example, pos 700 in 512-byte
	// sectors gives end 1024: 324 zero bytes, then the sector at 512 is stamped.
	u32 end = (w->pos + JOURNAL_SECTOR - 1) / JOURNAL_SECTOR * JOURNAL_SECTOR;
	RUK_ASSERT(end <= w->disk_len && w->disk_len - end <= 4095);
	memset(w->buf + w->pos, 0, end - w->pos);
	sector_stamp(w->version, w->buf + end - JOURNAL_SECTOR, w->seq, w->epoch);
	// Whole sectors left up to disk_len become zero-payload sectors with the same seq and epoch,
	// so the reader meets valid sectors up to disk_len.
	for (; end < w->disk_len; end += JOURNAL_SECTOR) {
		memset(w->buf + end, 0, JOURNAL_SECTOR);
		sector_stamp(w->version, w->buf + end, w->seq, w->epoch);
	}
	w->pos = end;
	RUK_ASSERT(end == w->disk_len);
	return end;
}

void sector_get(const void *tx, u32 disk_len, u32 q, void *dst, u32 len)
{
	// Reading past the transaction's payload stream aborts on the assertion rather than reading
	// beyond the buffer.
	RUK_ASSERT((u64)q + len <= stream_len(disk_len));
	const u8 *src = bytes(tx);
	u8 *d = bytes(dst);
	stream_copy(q, len, [&](u32 off, u32 n) {
		memcpy(d, src + off, n);
		d += n;
	});
}

// ---- packed layout ----

void transaction_v3_walk(u32 disk_len, void (*fn)(void *arg, u32 s, u32 t), void *arg)
{
	v3_walk(disk_len, [&](u32 s, u32 t) { fn(arg, s, t); });
}

void transaction_v3_pack(void *tx, u32 disk_len)
{
	u8 *b = bytes(tx);
	// The 8 bytes at each sector start are saved into the paired tail slot. journal_tx_stamp_all
	// then overwrites the sector starts with headers, and the data survives in the tail slots.
	v3_walk(disk_len, [b](u32 s, u32 t) { memcpy(b + t, b + s, 8); });
}

void transaction_v3_repack(void *tx, u32 disk_len)
{
	u8 *b = bytes(tx);
	// Swapping each pair is its own inverse. After pack and stamp, it moves the saved data back to
	// the sector starts and the headers into the tail slots, and a second run undoes that.
	v3_walk(disk_len, [b](u32 s, u32 t) {
		u64 x, y;
		memcpy(&x, b + s, 8);
		memcpy(&y, b + t, 8);
		memcpy(b + s, &y, 8);
		memcpy(b + t, &x, 8);
	});
}

void journal_tx_stamp_all(void *tx, u32 disk_len, u32 version, u8 seq, u32 epoch)
{
	RUK_ASSERT(disk_len % JOURNAL_SECTOR == 0);
	// Every sector gets the same seq and epoch, sector 0 included.
	for (u32 off = 0; off < disk_len; off += JOURNAL_SECTOR)
		sector_stamp(version, bytes(tx) + off, seq, epoch);
}

// ---- records ----

void rec_list_init(rec_list_iter *it, const void *buf, u32 len, bool exact)
{
	it->buf = bytes(buf);
	it->len = len;
	it->pos = 0;
	it->exact = exact;
}

int rec_list_next(rec_list_iter *it, journal_rec *rec)
{
	u32 left = it->len - it->pos;
	// A record starts with a 4-byte length that counts its own JOURNAL_REC_HDR. A zero length, or
	// fewer than JOURNAL_REC_HDR bytes left, ends the list.
	u32 l = left >= JOURNAL_REC_HDR ? ruk_load_le32(it->buf + it->pos) : 0;
	if (l == 0) {
		// A compressed list must fill its raw length exactly.
		RUK_ASSERT(!it->exact || it->pos == it->len);
		return 0;
	}
	// A length shorter than its own header, or longer than the bytes left, aborts on the assertion
	// instead of reading out of range.
	RUK_ASSERT(l >= JOURNAL_REC_HDR && l <= left);
	rec->data = it->buf + it->pos + JOURNAL_REC_HDR;
	rec->len = l - JOURNAL_REC_HDR;
	rec->q = 0;
	it->pos += l;
	return 1;
}

void sector_rec_iter_init(sector_rec_iter *it, const void *tx, u32 disk_len, u32 unit)
{
	RUK_ASSERT(disk_len >= unit && disk_len % unit == 0 && unit % JOURNAL_SECTOR == 0);
	it->tx = bytes(tx);
	it->disk_len = disk_len;
	it->unit = unit;
	it->q = JOURNAL_REC_HDR; // after the disk length
	it->qend = stream_len(disk_len);
}

int record_get(sector_rec_iter *it, journal_rec *rec)
{
	// Fewer than JOURNAL_REC_HDR stream bytes left means the list ends without a length to read.
	if (it->qend - it->q < JOURNAL_REC_HDR)
		return 0;
	u8 lb[JOURNAL_REC_HDR];
	// The length is copied through the stream, because its 4 bytes may straddle a sector header.
	sector_get(it->tx, it->disk_len, it->q, lb, JOURNAL_REC_HDR);
	u32 l = ruk_load_le32(lb);
	if (l == 0) {
		// The writer zero-fills only the tail of the last unit.
		RUK_ASSERT(sector_stream_off(it->q) > it->disk_len - it->unit);
		// Jumping q to qend makes every later call return 0 straight away.
		it->q = it->qend;
		return 0;
	}
	RUK_ASSERT(l >= JOURNAL_REC_HDR && l <= it->qend - it->q);
	u32 q = it->q + JOURNAL_REC_HDR;
	u32 len = l - JOURNAL_REC_HDR;
	rec->len = len;
	rec->q = q;
	// A direct pointer is given only when the payload lies within one sector's payload. For
	// example, q = 500 and len = 10 spans sectors 0 and 1 (500/504 = 0, 509/504 = 1), so data is
	// null and the caller must use record_copy with rec->q.
	bool one_sector = len == 0 || q / JOURNAL_SECTOR_DATA == (q + len - 1) / JOURNAL_SECTOR_DATA;
	rec->data = one_sector ? it->tx + sector_stream_off(q) : nullptr;
	it->q += l;
	return 1;
}

void record_copy(const sector_rec_iter *it, const journal_rec *rec, void *dst)
{
	sector_get(it->tx, it->disk_len, rec->q, dst, rec->len);
}

// ---- compressed payloads ----

void journal_cpayload_get(const void *tx, u32 disk_len, bool packed, journal_cpayload *cp)
{
	RUK_ASSERT(disk_len >= JOURNAL_SECTOR && disk_len % JOURNAL_SECTOR == 0);
	const u64 room = journal_tx_capacity(disk_len) - JOURNAL_CPAYLOAD_HDR;
	const u8 *b = bytes(tx);
	// The packed layout holds the payload contiguously from JOURNAL_TX_HDR, so data points there
	// directly. A zero compressed length c means a raw payload of r bytes, which is why the room
	// check takes r in that case.
	if (packed) {
		cp->c = ruk_load_le32(b + JOURNAL_TX_HDR);
		cp->r = ruk_load_le32(b + JOURNAL_TX_HDR + 4);
		RUK_ASSERT((cp->c ? cp->c : cp->r) <= room);
		cp->data = b + JOURNAL_TX_HDR + JOURNAL_CPAYLOAD_HDR;
		cp->q = 0;
		return;
	}
	u8 h[JOURNAL_CPAYLOAD_HDR];
	// In the unpacked layout the payload header follows the disk length in the stream and may
	// cross a sector header, so it is read through sector_get.
	sector_get(tx, disk_len, JOURNAL_REC_HDR, h, sizeof(h));
	cp->c = ruk_load_le32(h);
	cp->r = ruk_load_le32(h + 4);
	RUK_ASSERT(cp->c != 0); // raw payloads exist only in the packed layout
	RUK_ASSERT(cp->c <= room);
	cp->q = JOURNAL_REC_HDR + JOURNAL_CPAYLOAD_HDR;
	// data points into the buffer only when the whole compressed payload stays inside sector 0.
	// Otherwise it is null, and cp->q gives the stream offset to copy from.
	bool in_sector0 = cp->q + cp->c <= JOURNAL_SECTOR_DATA;
	cp->data = in_sector0 ? b + JOURNAL_TX_HDR + JOURNAL_CPAYLOAD_HDR : nullptr;
}

void journal_decompress(const void *src, u32 c, void *dst, u32 r)
{
	// LZ4 takes int lengths, so sizes above INT_MAX cannot be converted.
	RUK_ASSERT(c <= INT_MAX && r <= INT_MAX);
	char dummy;
	// When no output is expected (r == 0), LZ4 is given a local byte instead of the caller's dst.
	int got = LZ4_decompress_safe(static_cast<const char *>(src), r ? static_cast<char *>(dst) : &dummy,
				      static_cast<int>(c), static_cast<int>(r));
	// The payload must decompress to exactly r bytes. A negative LZ4 result (malformed input) or a
	// short one aborts.
	RUK_ASSERT(got >= 0 && static_cast<u32>(got) == r);
}

// ---- the empty transaction ----

u32 journal_create_empty_tx_buff(const journal *j, void *buf)
{
	// The empty transaction takes one unit, and buf must hold at least that many bytes. It carries
	// the journal's next_seq and current epoch.
	const u32 unit = journal_unit(j->version);
	u8 payload[JOURNAL_CPAYLOAD_HDR + JOURNAL_EMPTY_LZ4_MAX];
	u32 plen = 0;
	// A compressed journal stores the LZ4 output of zero input bytes with raw length 0. Otherwise
	// plen stays 0 and no payload is written.
	if (j->compressed) {
		char none = 0;
		int c = LZ4_compress_default(&none, reinterpret_cast<char *>(payload) + JOURNAL_CPAYLOAD_HDR,
					     0, JOURNAL_EMPTY_LZ4_MAX);
		RUK_ASSERT(c >= 0);
		ruk_store_le32(payload, static_cast<u32>(c));
		ruk_store_le32(payload + 4, 0);
		plen = JOURNAL_CPAYLOAD_HDR + static_cast<u32>(c);
	}
	if (j->packed) {
		// The packed build follows the same order as any packed transaction: zero the unit, store
		// the disk length, copy the payload, save the sector starts with transaction_v3_pack, and
		// only then stamp.
		u8 *b = bytes(buf);
		memset(b, 0, unit);
		ruk_store_le32(b + kDiskLenOff, unit);
		memcpy(b + JOURNAL_TX_HDR, payload, plen);
		transaction_v3_pack(b, unit);
		journal_tx_stamp_all(b, unit, j->version, j->next_seq, j->epoch);
		return unit;
	}
	sector_writer w;
	sector_writer_init(&w, buf, unit, j->version, j->next_seq, j->epoch);
	sector_put(&w, payload, plen);
	return sector_finish(&w);
}
