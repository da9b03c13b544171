// Journal file format: sector check, sizes, the slot walk, codec round trips
// against a reference encoder, stops on malformed content, header checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "journal_on_disk.h"
#include "ruk/byteorder.h"
#include "ruk/crc.h"
#include "ruk/log.h"
#include "ruk/lz4t.h"

namespace {

using Bytes = std::vector<u8>;

// Zero-initialises a journal and sets its format before the epoch and next sequence. encode and
// decode later read j.version, j.packed and j.compressed from the result.
journal make_journal(u32 version, u32 flags, u32 epoch = 1, u8 seq = 1)
{
	journal j{};
	journal_set_format(&j, version, flags);
	j.epoch = epoch;
	j.next_seq = seq;
	return j;
}

// ---- sector_verify ----

enum class Mutate { none, all_zero, zero_seq_crc, payload_byte, epoch_byte };

// One row runs sector_verify against a journal at cur_epoch/next_seq on a sector stamped with seq
// and epoch, then checks the returned status and the journal epoch afterwards. A newer sector
// epoch is adopted by the journal.
struct VerifyCase {
	const char *name;
	u32 version; // 0: every version
	u32 cur_epoch;
	u8 next_seq;
	u8 seq;
	u32 epoch;
	s64 first_epoch; // -1: the sector is the transaction's first
	Mutate mutate;
	int expect;
	u32 epoch_after;
};

// Example: "newer epoch adopted" has the journal at epoch 5 and a sector at 9 with the matching
// sequence 3, giving SECTOR_VALID and j.epoch 9. "epoch 1 after 0xFFFFFF" has a sector epoch that
// is older on the 24-bit circle, giving SECTOR_END with the epoch left at 1.
const VerifyCase kVerify[] = {
	{"never written", 0, 5, 3, 0, 0, -1, Mutate::all_zero, SECTOR_END, 5},
	{"zero sector with a CRC", 0, 5, 3, 0, 0, -1, Mutate::zero_seq_crc, SECTOR_CORRUPT, 5},
	{"valid", 0, 5, 3, 3, 5, -1, Mutate::none, SECTOR_VALID, 5},
	{"payload byte changed", 0, 5, 3, 3, 5, -1, Mutate::payload_byte, SECTOR_CORRUPT, 5},
	// Bytes 1..3 lie outside the CRC before 0x13: the changed epoch (6) reads as newer.
	{"epoch byte, v0x10", 0x10, 5, 3, 3, 5, -1, Mutate::epoch_byte, SECTOR_VALID, 6},
	{"epoch byte, v0x11", 0x11, 5, 3, 3, 5, -1, Mutate::epoch_byte, SECTOR_VALID, 6},
	{"epoch byte, v0x12", 0x12, 5, 3, 3, 5, -1, Mutate::epoch_byte, SECTOR_VALID, 6},
	{"epoch byte, v0x13", 0x13, 5, 3, 3, 5, -1, Mutate::epoch_byte, SECTOR_CORRUPT, 5},
	{"epoch byte, v0x14", 0x14, 5, 3, 3, 5, -1, Mutate::epoch_byte, SECTOR_CORRUPT, 5},
	{"older epoch after the tail", 0, 5, 3, 3, 4, -1, Mutate::none, SECTOR_END, 5},
	{"newer epoch adopted", 0, 5, 3, 3, 9, -1, Mutate::none, SECTOR_VALID, 9},
	{"legacy sector, legacy first", 0, 5, 3, 3, 0, 0, Mutate::none, SECTOR_VALID, 5},
	{"legacy sector 0", 0, 5, 3, 3, 0, -1, Mutate::none, SECTOR_VALID, 5},
	{"epoch 0 after an epoch-stamped first", 0, 5, 3, 3, 0, 5, Mutate::none, SECTOR_END, 5},
	{"wrong sequence, epoch 0", 0, 5, 3, 4, 0, 0, Mutate::none, SECTOR_END, 5},
	{"wrong sequence, epoch set", 0, 5, 3, 4, 5, -1, Mutate::none, SECTOR_CORRUPT, 5},
	{"epoch 0xFFFFFF followed by 1", 0, 0xFFFFFF, 3, 3, 1, -1, Mutate::none, SECTOR_VALID, 1},
	{"epoch 1 after 0xFFFFFF", 0, 1, 3, 3, 0xFFFFFF, -1, Mutate::none, SECTOR_END, 1},
	{"sequence 255 followed by 1", 0, 5, 1, 1, 5, -1, Mutate::none, SECTOR_VALID, 5},
	// Epoch 0 is never newer, even at a serial distance above 2^23.
	{"legacy sector, high current epoch", 0, 0x900000, 3, 3, 0, 0, Mutate::none, SECTOR_VALID,
	 0x900000},
	{"epoch 0 after a high epoch", 0, 0x900000, 3, 3, 0, 0x900000, Mutate::none, SECTOR_END,
	 0x900000},
};

// Stamps a sector like the writer, but lets the table ask for epoch 0.
void stamp_any_epoch(u32 version, u8 *s, u8 seq, u32 epoch)
{
	// sector_stamp stops the process on epoch 0 (see the stops table), so stamp with 1. Then
	// overwrite bytes 1..3 with the low 24 bits of the wanted epoch and recompute the checksum in
	// bytes 4..7, so the sector still verifies.
	sector_stamp(version, s, seq, epoch ? epoch : 1);
	s[1] = epoch & 0xff;
	s[2] = (epoch >> 8) & 0xff;
	s[3] = (epoch >> 16) & 0xff;
	ruk_store_le32(s + 4, sector_crc(version, s));
}

TEST(SectorVerify, Table)
{
	// Each row runs under every version from JOURNAL_VERSION_MIN to JOURNAL_VERSION_MAX, or only
	// under its own version when version is non-zero.
	for (const VerifyCase &c : kVerify) {
		for (u32 v = JOURNAL_VERSION_MIN; v <= JOURNAL_VERSION_MAX; v++) {
			if (c.version && c.version != v)
				continue;
			SCOPED_TRACE(std::string(c.name) + " v" + std::to_string(v));
			u8 first[512], sec[512];
			// A non-zero pattern fills the payload, so only the all_zero and zero_seq_crc
			// mutations produce zero bytes there. first is copied before stamping and shares the
			// same payload.
			for (int i = 0; i < 512; i++)
				sec[i] = static_cast<u8>(i * 7 + 1);
			memcpy(first, sec, 512);
			stamp_any_epoch(v, sec, c.seq, c.epoch);
			if (c.first_epoch >= 0)
				stamp_any_epoch(v, first, c.seq, static_cast<u32>(c.first_epoch));
			switch (c.mutate) {
			case Mutate::none:
				break;
			case Mutate::all_zero:
				memset(sec, 0, 512);
				break;
			// Byte 5 lies inside the checksum field. The sector is therefore not all zero and must
			// read as corrupt rather than as never written.
			case Mutate::zero_seq_crc:
				memset(sec, 0, 512);
				sec[5] = 1;
				break;
			case Mutate::payload_byte:
				// Offset 300 is in the payload, which every version's checksum covers.
				sec[300] ^= 0x10;
				break;
			case Mutate::epoch_byte:
				sec[1] ^= 3; // 5 -> 6
				break;
			}
			journal j = make_journal(v, 0, c.cur_epoch, c.next_seq);
			const void *f = c.first_epoch >= 0 ? static_cast<const void *>(first) : sec;
			// The third argument is 4096 in every row.
			EXPECT_EQ(sector_verify(&j, sec, 4096, f), c.expect);
			EXPECT_EQ(j.epoch, c.epoch_after);
		}
	}
}

TEST(SectorVerify, SequenceAndEpochArithmetic)
{
	// Sequence numbers cycle through 1..255 and skip 0: both 255 and 0 step to 1.
	EXPECT_EQ(journal_seq_next(255), 1);
	EXPECT_EQ(journal_seq_next(0), 1);
	EXPECT_EQ(journal_seq_next(7), 8);
	// Epochs cycle through 1..0xFFFFFF, skip 0, and ignore bits above 24. Example: 0x1FFFFFF masks
	// to 0xFFFFFF, whose successor is 1.
	EXPECT_EQ(journal_epoch_next(0xFFFFFF), 1u);
	EXPECT_EQ(journal_epoch_next(0xFFFFFE), 0xFFFFFFu);
	EXPECT_EQ(journal_epoch_next(0x1FFFFFF), 1u); // masked
	// The first argument is older when the forward distance to the second, modulo 2^24, is
	// 1..0x800000. Example: from 0x800005 to 5 is exactly 0x800000, so it is older, while from
	// 0x800004 it is 0x800001, so not older.
	EXPECT_TRUE(journal_epoch_older(4, 5));
	EXPECT_TRUE(journal_epoch_older(0xFFFFFF, 1));
	EXPECT_FALSE(journal_epoch_older(1, 0xFFFFFF));
	EXPECT_FALSE(journal_epoch_older(0x7FFFFF + 5, 5)); // just under half the circle: newer
	EXPECT_TRUE(journal_epoch_older(0x800000 + 5, 5));
}

// ---- sizes ----

TEST(Sizes, Table)
{
	struct Row {
		u64 payload;
		u64 sectors;
	};
	// Each sector carries 504 bytes after its 8-byte header, and the first 4 bytes of the stream
	// hold the disk length. So n sectors hold at most 504n - 4 payload bytes: 500 fits one sector
	// and 501 needs two.
	std::vector<Row> rows = {{0, 1}, {500, 1}, {501, 2}};
	for (u64 n : {1, 2, 7, 8, 9, 100, 2081}) {
		rows.push_back({504 * n - 4, n});
		rows.push_back({504 * n - 3, n + 1});
	}
	for (const Row &r : rows) {
		SCOPED_TRACE(r.payload);
		EXPECT_EQ(journal_tx_sectors(r.payload), r.sectors);
		EXPECT_EQ(journal_tx_disk_len(r.payload, 512), r.sectors * 512);
		// The sector bytes are rounded up to the allocation unit. Example: 9 sectors is 4608
		// bytes, which becomes 8192 with a 4096 unit.
		EXPECT_EQ(journal_tx_disk_len(r.payload, 4096), (r.sectors * 512 + 4095) / 4096 * 4096);
		// Capacity inverts the sector count: r.sectors can hold the payload, and one sector fewer
		// cannot.
		EXPECT_GE(journal_tx_capacity(r.sectors * 512), r.payload);
		if (r.sectors > 1) {
			EXPECT_LT(journal_tx_capacity((r.sectors - 1) * 512), r.payload);
		}
	}
	// 64-bit arithmetic: no wrap near 4 GiB.
	EXPECT_EQ(journal_tx_disk_len(0xFFFFFFFFull, 4096), 4363145216ull);
	// The tested values give a unit of 512 bytes for 0x10 and 4096 for 0x11. Version 0x14 data
	// starts at 4096.
	EXPECT_EQ(journal_unit(0x10), 512u);
	EXPECT_EQ(journal_unit(0x11), 4096u);
	EXPECT_EQ(journal_data_start(0x14), 4096u);
}

// ---- the slot walk ----

struct WalkCheck {
	u32 disk_len;
	// The packed layout stores the disk length at bytes 8..11 and the payload from byte 12.
	u32 payload_end; // 12 + the largest payload
	u32 next_s = JOURNAL_SECTOR;
	// Starts at the maximum so the first t passes the strictly-decreasing check.
	u32 prev_t = ~0u;
	u32 pairs = 0;
	bool ok = true;
};

// Callback for transaction_v3_walk, called once per (s, t) pair. It folds every check into w->ok
// instead of failing at once, so the caller can report the first bad length.
void walk_check(void *arg, u32 s, u32 t)
{
	auto *w = static_cast<WalkCheck *>(arg);
	// s runs over consecutive sector starts; t strictly down, never at a
	// sector start, beyond the payload and above every s (so disjoint).
	w->ok &= s == w->next_s && t < w->prev_t && t % 512 != 0 && t % 8 == 0 &&
		 t >= w->payload_end && s + 8 <= t && t + 8 <= w->disk_len;
	w->next_s += JOURNAL_SECTOR;
	w->prev_t = t;
	w->pairs++;
}

TEST(SlotWalk, PairsUpTo8MiB)
{
	// Covers all 16384 disk lengths from one sector up to 8 MiB in sector steps.
	for (u32 len = 512; len <= (8u << 20); len += 512) {
		WalkCheck w{len, static_cast<u32>(12 + journal_tx_capacity(len))};
		transaction_v3_walk(len, walk_check, &w);
		// Every sector start inside the payload moved.
		u32 inside = (w.payload_end - 1) / 512;
		if (!w.ok || w.pairs < inside) {
			ADD_FAILURE() << "disk length " << len << " pairs " << w.pairs << " inside " << inside;
			// Stops at the first bad length, so one failure does not print thousands of lines.
			break;
		}
	}
}

TEST(SlotWalk, PackStampRepackBytes)
{
	// A fixed seed makes the payload, and any failure, reproducible.
	std::mt19937_64 rng(7);
	Bytes payload(8u << 20);
	for (auto &b : payload)
		b = static_cast<u8>(rng());
	Bytes tx(8u << 20);
	std::vector<u32> lens;
	for (u32 len = 512; len <= (1u << 20); len += 512)
		lens.push_back(len);
	lens.push_back(4u << 20);
	lens.push_back(8u << 20);
	for (u32 len : lens) {
		u32 p = static_cast<u32>(journal_tx_capacity(len));
		ruk_store_le32(&tx[8], len);
		memcpy(&tx[12], payload.data(), p);
		// Zeroes the gap between the payload end and the disk end, since tx is reused across
		// lengths.
		memset(&tx[12 + p], 0, len - 12 - p);
		// Stamping overwrites every sector's first 8 bytes. The payload comes back intact only if
		// pack moved the bytes at sector starts aside beforehand and repack restores them
		// afterwards.
		transaction_v3_pack(tx.data(), len);
		journal_tx_stamp_all(tx.data(), len, 0x14, 9, 77);
		transaction_v3_repack(tx.data(), len);
		if (memcmp(&tx[12], payload.data(), p) != 0) {
			ADD_FAILURE() << "payload lost at disk length " << len;
			break;
		}
	}
}

// ---- codec round trip ----

enum class Coding { plain, lz4, raw };

struct Layout {
	bool packed;
	Coding coding;
};

// The unpacked layout has no raw entry: a C of 0 there stops the process (see the stops table).
const Layout kLayouts[] = {
	{false, Coding::plain}, {false, Coding::lz4}, {true, Coding::plain},
	{true, Coding::lz4},	{true, Coding::raw},
};

// Builds the record list. Each length field counts itself, so "abc" becomes the little-endian
// length 7 followed by the three bytes.
Bytes record_list(const std::vector<std::string> &recs)
{
	Bytes out;
	for (const std::string &r : recs) {
		size_t at = out.size();
		out.resize(at + 4 + r.size());
		ruk_store_le32(&out[at], static_cast<u32>(r.size() + 4));
		memcpy(&out[at + 4], r.data(), r.size());
	}
	return out;
}

// A compressed payload is C (the compressed size, 0 when raw) and R (the list size) as two
// little-endian words, followed by C compressed bytes, or by the R list bytes when C is 0.
Bytes payload_of(const Bytes &list, Coding coding)
{
	if (coding == Coding::plain)
		return list;
	// Sized for either case: the LZ4 bound, or the raw list when that is larger.
	Bytes out(8 + std::max<size_t>(list.size(), LZ4_compressBound(static_cast<int>(list.size()))));
	u32 c = 0;
	if (coding == Coding::lz4) {
		int n = LZ4_compress_default(reinterpret_cast<const char *>(list.data()),
					     reinterpret_cast<char *>(&out[8]), static_cast<int>(list.size()),
					     static_cast<int>(out.size() - 8));
		EXPECT_GT(n, 0);
		c = static_cast<u32>(n);
	} else {
		std::copy(list.begin(), list.end(), out.begin() + 8);
	}
	ruk_store_le32(&out[0], c);
	ruk_store_le32(&out[4], static_cast<u32>(list.size()));
	// Trims to the header plus the bytes actually used. Example: a raw 20-byte list yields 28
	// bytes.
	out.resize(8 + (c ? c : list.size()));
	return out;
}

// Reference encoder of the unpacked layout: fills the sector stream byte by
// byte, then stamps every sector.
Bytes reference_unpacked(const Bytes &payload, u32 disk_len, u32 version, u8 seq, u32 epoch)
{
	Bytes tx(disk_len, 0);
	Bytes stream(4 + payload.size());
	ruk_store_le32(stream.data(), disk_len);
	std::copy(payload.begin(), payload.end(), stream.begin() + 4);
	for (size_t i = 0; i < stream.size(); i++)
		tx[i / 504 * 512 + 8 + i % 504] = stream[i];
	for (u32 off = 0; off < disk_len; off += 512) {
		tx[off] = seq;
		tx[off + 1] = epoch & 0xff;
		tx[off + 2] = (epoch >> 8) & 0xff;
		tx[off + 3] = (epoch >> 16) & 0xff;
		// tx starts zeroed, so the checksum field is still 0 here. From 0x13 the checksum covers
		// all 512 bytes including the header, and before that only the 504 data bytes.
		u32 crc = version >= 0x13 ? ruk_crc32(&tx[off], 512) : ruk_crc32(&tx[off + 8], 504);
		ruk_store_le32(&tx[off + 4], crc);
	}
	return tx;
}

Bytes encode(const journal &j, const Bytes &payload)
{
	u32 disk_len = static_cast<u32>(journal_tx_disk_len(payload.size(), journal_unit(j.version)));
	// 0xEE shows up any byte the writer leaves unwritten, since reference_unpacked starts from
	// zeros and the two are compared byte for byte.
	Bytes tx(disk_len, 0xEE);
	if (j.packed) {
		std::fill(tx.begin(), tx.end(), 0);
		ruk_store_le32(&tx[8], disk_len);
		std::copy(payload.begin(), payload.end(), tx.begin() + 12);
		transaction_v3_pack(tx.data(), disk_len);
		journal_tx_stamp_all(tx.data(), disk_len, j.version, j.next_seq, j.epoch);
		return tx;
	}
	sector_writer w;
	sector_writer_init(&w, tx.data(), disk_len, j.version, j.next_seq, j.epoch);
	// Uneven pieces, as the pipeline copies record by record.
	size_t off = 0;
	// Piece sizes run 1, 4, 13, 40, 121, ..., so pieces cross sector boundaries at varying
	// offsets.
	for (size_t piece = 1; off < payload.size(); piece = piece * 3 + 1) {
		size_t n = std::min(piece, payload.size() - off);
		sector_put(&w, payload.data() + off, n);
		off += n;
	}
	EXPECT_EQ(sector_finish(&w), disk_len);
	return tx;
}

// Replay's reading of one transaction: sector checks, then the records.
std::vector<std::string> decode(journal &j, Bytes &tx)
{
	u32 disk_len = journal_tx_disk_len_get(tx.data());
	u32 unit = journal_unit(j.version);
	journal_tx_check_disk_len(disk_len, unit);
	EXPECT_EQ(disk_len, tx.size());
	for (u32 off = 0; off < disk_len; off += 512)
		EXPECT_EQ(sector_verify(&j, &tx[off], unit + off, tx.data()), SECTOR_VALID) << off;
	std::vector<std::string> out;
	auto take = [&](const journal_rec &r, const void *data) {
		out.emplace_back(static_cast<const char *>(data), r.len);
	};
	// The packed layout is repacked before anything is read, because stamping overwrote the sector
	// starts.
	if (j.packed)
		transaction_v3_repack(tx.data(), disk_len);
	if (j.compressed) {
		journal_cpayload cp;
		journal_cpayload_get(tx.data(), disk_len, j.packed, &cp);
		Bytes copy;
		const void *src = cp.data;
		u32 n = cp.c ? cp.c : cp.r;
		// When no contiguous pointer is returned, the stored bytes (C of them, or R when raw) are
		// gathered out of the sectors into a copy.
		if (!src) {
			copy.resize(n);
			sector_get(tx.data(), disk_len, cp.q, copy.data(), n);
			src = copy.data();
		}
		Bytes list(cp.r);
		if (cp.c)
			journal_decompress(src, cp.c, list.data(), cp.r);
		else
			std::copy_n(static_cast<const u8 *>(src), cp.r, list.begin());
		rec_list_iter it;
		// The true flag marks a decompressed list. The stops table shows that such a list ending
		// early, or leaving a tail shorter than a length field, stops the process.
		rec_list_init(&it, list.data(), cp.r, true);
		journal_rec r;
		while (rec_list_next(&it, &r))
			take(r, r.data);
	} else if (j.packed) {
		rec_list_iter it;
		// An uncompressed packed list is read over the whole capacity, with false, so the zero
		// padding after the last record ends it.
		rec_list_init(&it, &tx[12], static_cast<u32>(journal_tx_capacity(disk_len)), false);
		journal_rec r;
		while (rec_list_next(&it, &r))
			take(r, r.data);
	} else {
		sector_rec_iter it;
		sector_rec_iter_init(&it, tx.data(), disk_len, unit);
		journal_rec r;
		while (record_get(&it, &r)) {
			// A record that crosses a sector header comes back without a data pointer and is
			// copied out with record_copy.
			if (r.data) {
				take(r, r.data);
			} else {
				Bytes copy(r.len);
				record_copy(&it, &r, copy.data());
				take(r, copy.data());
			}
		}
	}
	return out;
}

std::string random_bytes(std::mt19937 &rng, size_t n)
{
	std::string s(n, 0);
	// Compressible: runs of a few symbols.
	for (size_t i = 0; i < n; i++)
		s[i] = static_cast<char>(rng() % 4 == 0 ? rng() : 'a' + i % 7);
	return s;
}

// Records with empty ones, spanning ones, one that ends exactly at a sector
// end and one whose successor's length field is split by a header.
std::vector<std::string> random_records(std::mt19937 &rng)
{
	std::vector<std::string> recs;
	// Starts at 4 because the disk-length field comes first in the stream.
	u32 q = 4; // stream offset of the next length field
	int count = static_cast<int>(rng() % 12);
	for (int i = 0; i < count; i++) {
		size_t len;
		switch (rng() % 6) {
		case 0:
			len = 0;
			break;
		case 1:
			len = 400 + rng() % 3000;
			break;
		case 2: // ends at a sector end
			// Example: with q 4, (4 + 4) % 504 is 8, so len is 496. The record then ends at stream
			// offset 504, or at 1008 with the extra 504.
			len = (504 - (q + 4) % 504) % 504 + 504 * (rng() % 2);
			break;
		case 3: // the next length field starts 2 bytes before a sector end
			// Example: with q 4, (998 - 8) % 504 is 494. The next length field then starts at 502
			// and is split by the header at 504.
			len = (504 + 502 - (q + 4) % 504) % 504;
			break;
		default:
			len = rng() % 120;
		}
		recs.push_back(random_bytes(rng, len));
		q += static_cast<u32>(len + 4);
	}
	return recs;
}

TEST(Codec, RoundTripEveryLayoutAndVersion)
{
	std::mt19937 rng(12345);
	for (int round = 0; round < 60; round++) {
		std::vector<std::string> recs = random_records(rng);
		Bytes list = record_list(recs);
		for (u32 v = JOURNAL_VERSION_MIN; v <= JOURNAL_VERSION_MAX; v++) {
			for (const Layout &l : kLayouts) {
				u32 flags = (l.packed ? JOURNAL_FLAG_PACKED : 0) |
					    (l.coding != Coding::plain ? JOURNAL_FLAG_COMPRESSED : 0);
				// Epoch and sequence are random but never 0, which sector_stamp would refuse.
				journal j = make_journal(v, flags, 1 + rng() % 0xFFFFFF, 1 + rng() % 255);
				SCOPED_TRACE("round " + std::to_string(round) + " v" + std::to_string(v) +
					     " flags " + std::to_string(flags) + " coding " +
					     std::to_string(static_cast<int>(l.coding)));
				Bytes payload = payload_of(list, l.coding);
				Bytes tx = encode(j, payload);
				if (!l.packed) {
					Bytes ref = reference_unpacked(payload, static_cast<u32>(tx.size()), v,
								       j.next_seq, j.epoch);
					// Only unpacked layouts have a reference encoder. Packed layouts are checked
					// through decode alone.
					ASSERT_TRUE(tx == ref);
				}
				ASSERT_EQ(decode(j, tx), recs);
			}
		}
	}
}

// ---- the empty transaction and the header ----

TEST(EmptyTx, DecodesToNothing)
{
	for (u32 v = JOURNAL_VERSION_MIN; v <= JOURNAL_VERSION_MAX; v++) {
		// Flag sets tried with every version, so the empty transaction is decoded under each
		// format.
		for (u32 flags : {0u, 0x1u, 0x3u, 0x10u, 0x11u, 0x13u}) {
			SCOPED_TRACE("v" + std::to_string(v) + " flags " + std::to_string(flags));
			journal j = make_journal(v, flags, 0x123456, 200);
			Bytes tx(journal_unit(v), 0xEE);
			// The empty transaction fills exactly one unit, and its disk-length field says so.
			ASSERT_EQ(journal_create_empty_tx_buff(&j, tx.data()), journal_unit(v));
			EXPECT_EQ(journal_tx_disk_len_get(tx.data()), journal_unit(v));
			if (j.compressed) {
				journal_cpayload cp;
				journal_cpayload_get(tx.data(), journal_unit(v), j.packed, &cp);
				// A compressed empty transaction stores C 1 with R 0, rather than C 0, which the
				// unpacked layout refuses.
				EXPECT_EQ(cp.c, 1u);
				EXPECT_EQ(cp.r, 0u);
			}
			EXPECT_TRUE(decode(j, tx).empty());
		}
	}
}

TEST(Header, BuildAndCheck)
{
	for (u32 v = JOURNAL_VERSION_MIN; v <= JOURNAL_VERSION_MAX; v++) {
		Bytes blk(4096, 0xEE);
		// Flags 0x13 go into the header unchanged and are read back by journal_hdr_flags.
		journal_hdr_build(blk.data(), v, 0x13);
		EXPECT_EQ(journal_chk_hdr(blk.data()), JOURNAL_HDR_OK);
		EXPECT_EQ(journal_hdr_version(blk.data()), v);
		EXPECT_EQ(journal_hdr_flags(blk.data()), 0x13u);
		EXPECT_EQ(std::string(reinterpret_cast<char *>(&blk[4]), 16), "--dev@JOURNAL---");
		// The header checksum sits at bytes 0..3 and covers bytes 4..511. The signature is at
		// 4..19, the version word at 20, the flags word at 24, and zeros follow from 28.
		EXPECT_EQ(ruk_load_le32(blk.data()), ruk_crc32(&blk[4], 508));
		for (size_t i = 28; i < 4096; i++)
			ASSERT_EQ(blk[i], 0) << i;
	}
	struct Row {
		const char *name;
		std::function<void(u8 *)> corrupt;
		int reason;
	};
	// The flags are not range-checked, so changing them is caught only by the checksum. Byte 511
	// is the last covered byte; byte 512 is outside it.
	const Row rows[] = {
		{"signature", [](u8 *b) { b[9] ^= 1; }, JOURNAL_HDR_BAD_SIGNATURE},
		{"version 0x15", [](u8 *b) { ruk_store_le32(b + 20, 0x15); }, JOURNAL_HDR_BAD_VERSION},
		{"version 0x0F", [](u8 *b) { ruk_store_le32(b + 20, 0x0F); }, JOURNAL_HDR_BAD_VERSION},
		{"flags", [](u8 *b) { b[24] ^= 0x4; }, JOURNAL_HDR_BAD_CRC},
		{"CRC", [](u8 *b) { b[2] ^= 0x80; }, JOURNAL_HDR_BAD_CRC},
		{"zero area byte 511", [](u8 *b) { b[511] = 1; }, JOURNAL_HDR_BAD_CRC},
		{"byte 512 is not checked", [](u8 *b) { b[512] = 1; }, JOURNAL_HDR_OK},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		Bytes blk(4096);
		journal_hdr_build(blk.data(), 0x14, 0x13);
		r.corrupt(blk.data());
		EXPECT_EQ(journal_chk_hdr(blk.data()), r.reason);
	}
}

// ---- stops ----

// An uncompressed unpacked transaction of disk_len bytes carrying `payload`.
Bytes unpacked_tx(u32 version, u32 disk_len, const Bytes &payload)
{
	// Writes an uncompressed unpacked transaction at sequence 1 and epoch 1, padded to disk_len.
	Bytes tx(disk_len);
	sector_writer w;
	sector_writer_init(&w, tx.data(), disk_len, version, 1, 1);
	sector_put(&w, payload.data(), payload.size());
	sector_finish(&w);
	return tx;
}

// Drains every record. On malformed content the iterator is expected to stop the process.
void read_all_records(Bytes tx, u32 unit)
{
	sector_rec_iter it;
	sector_rec_iter_init(&it, tx.data(), static_cast<u32>(tx.size()), unit);
	journal_rec r;
	while (record_get(&it, &r)) {
	}
}

TEST(StopsDeathTest, MalformedContent)
{
	// The threadsafe style re-runs the test binary for each death check instead of forking the
	// current process.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct Row {
		const char *name;
		std::function<void()> run;
	};
	const Row rows[] = {
		{"disk length not a multiple of the unit",
		 [] { journal_tx_check_disk_len(4096 + 512, 4096); }},
		{"disk length below the unit", [] { journal_tx_check_disk_len(512, 4096); }},
		{"disk length 0", [] { journal_tx_check_disk_len(0, 512); }},
		{"zero length outside the last unit",
		 [] {
			 // A 600-byte record, then a zero length in the first of two units.
			 Bytes p = record_list({std::string(600, 'x')});
			 // The 600-byte record fills stream bytes 4..607 of an 8192-byte transaction. The zero
			 // padding puts a zero length at 608, inside the first of the two 4096 units.
			 p.resize(5000, 0);
			 read_all_records(unpacked_tx(0x14, 8192, p), 4096);
		 }},
		{"record past its payload",
		 [] {
			 Bytes p(8);
			 // The length 5000 exceeds the whole 4096-byte transaction.
			 ruk_store_le32(p.data(), 5000);
			 read_all_records(unpacked_tx(0x14, 4096, p), 4096);
		 }},
		{"record length below 4",
		 [] {
			 Bytes p(8);
			 // A length of 2 is smaller than the 4-byte length field itself.
			 ruk_store_le32(p.data(), 2);
			 read_all_records(unpacked_tx(0x14, 4096, p), 4096);
		 }},
		{"compressed list shorter than R",
		 [] {
			 Bytes list = record_list({"abc", "de"});
			 // The list now holds 19 bytes, but the zero length at offset 13 ends it before R.
			 list.resize(list.size() + 6, 0); // a zero length ends it early
			 rec_list_iter it;
			 rec_list_init(&it, list.data(), static_cast<u32>(list.size()), true);
			 journal_rec r;
			 while (rec_list_next(&it, &r)) {
			 }
		 }},
		{"compressed list with a tail of 3 bytes",
		 [] {
			 Bytes list = record_list({"abc"});
			 // Leaves 3 bytes after the 7-byte record, too few for a length field.
			 list.resize(list.size() + 3, 7);
			 rec_list_iter it;
			 rec_list_init(&it, list.data(), static_cast<u32>(list.size()), true);
			 journal_rec r;
			 while (rec_list_next(&it, &r)) {
			 }
		 }},
		{"C = 0 in the unpacked layout",
		 [] {
			 Bytes p = payload_of(record_list({"abc"}), Coding::raw);
			 Bytes tx = unpacked_tx(0x14, 4096, p);
			 journal_cpayload cp;
			 journal_cpayload_get(tx.data(), 4096, false, &cp);
		 }},
		{"C beyond the transaction",
		 [] {
			 Bytes p(8);
			 // C of 4089 exceeds what a 4096-byte transaction can hold.
			 ruk_store_le32(p.data(), 4089);
			 ruk_store_le32(p.data() + 4, 10);
			 Bytes tx = unpacked_tx(0x14, 4096, p);
			 journal_cpayload cp;
			 journal_cpayload_get(tx.data(), 4096, false, &cp);
		 }},
		{"decompressed size different from R",
		 [] {
			 Bytes p = payload_of(record_list({"abcabcabc"}), Coding::lz4);
			 Bytes out(100);
			 // Asks for R + 1 bytes, so the decompressed size disagrees with the requested one.
			 journal_decompress(&p[8], ruk_load_le32(&p[0]), out.data(), ruk_load_le32(&p[4]) + 1);
		 }},
		{"stamping with epoch 0",
		 [] {
			 u8 s[512] = {};
			 sector_stamp(0x14, s, 1, 0);
		 }},
		{"payload larger than the disk length",
		 [] {
			 Bytes tx(512);
			 sector_writer w;
			 sector_writer_init(&w, tx.data(), 512, 0x10, 1, 1);
			 // 501 bytes exceed the 500 that one 512-byte sector holds at 0x10.
			 Bytes p(501);
			 sector_put(&w, p.data(), p.size());
		 }},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		// The empty pattern accepts any death message.
		EXPECT_DEATH(r.run(), "");
	}
}

} // namespace
