// Consistency checks of the file-store key space: each check is one pass over
// the keys it needs, logs every problem it finds at level 0 and then fails
// with -STOR_ERR_FS_CORRUPT; a malformed zone-usage key or extent list fails at once.

#include "stor_fs_check.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "lsm/lsm_bloom.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "stor_eng.h"
#include "stor_fs_int.h"
#include "stor_fs_db.h"

namespace {

// Keeps a key hi's top byte, the part that carries the key type; walk_usage and walk_rmap OR its
// complement into a type value to get the last hi of that type.
constexpr u64 TYPE_MASK = 0xFF00000000000000ull;
constexpr u64 SEG_HI_LAST = 0x7FFFFFFFFFFFFFFFull;
constexpr u64 USAGE_LO_LIMIT = 0xFFFFFFEull;

// Calls f(item) for every key with hi in [hi_first, hi_last] in order; a
// non-zero result of f ends the walk and is returned, else the iterator's.
template <class F>
int walk(lsm_db *db, u64 hi_first, u64 hi_last, F &&f)
{
	lsm_iter it;
	lsm_iter_init(&it, db);
	// The bounds run from (hi_first, lo 0) to (hi_last, lo all-ones), so every lo of each hi in
	// the range is visited; a result of 1 means an item is ready, and any other value ends the
	// loop and is returned.
	int rc = lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, 0, hi_first, ~0ull, hi_last);
	for (; rc == 1; rc = lsm_iter_lookup_next(&it)) {
		const int r = f(it.item);
		if (r) {
			rc = r;
			break;
		}
	}
	lsm_iter_fini(&it);
	return rc;
}

// f(zone, stored usage) for every zone-usage key; -STOR_ERR_FS_CORRUPT on a malformed one.
template <class F>
int walk_usage(const fs_check_target *t, F &&f)
{
	// A usage key needs no bits below the type byte in hi, a zone number in lo below both the
	// limit and t->zones, and a 4-byte value.
	return walk(t->db, FS_KEY_ZONE_USAGE, FS_KEY_ZONE_USAGE | ~TYPE_MASK, [&](const lsm_item &it) {
		const lsm_key k = it.key;
		if ((k.hi & ~TYPE_MASK) || k.lo > USAGE_LO_LIMIT || k.lo >= t->zones || it.len != 4) {
			ruk_log(0, "Corrupted zone usage key {%016llx%016llx}", (unsigned long long)k.hi,
				(unsigned long long)k.lo);
			return -STOR_ERR_FS_CORRUPT;
		}
		u32 used;
		memcpy(&used, it.val, 4);
		f(u32(k.lo), used);
		return 0;
	});
}

// f(segment key, word, zone) for every extent word; -STOR_ERR_FS_CORRUPT on a malformed
// extent list.
template <class F>
int walk_words(const fs_check_target *t, F &&f)
{
	return walk(t->db, 0, SEG_HI_LAST, [&](const lsm_item &it) {
		const lsm_key k = it.key;
		// A value must be whole 8-byte words; words ahead of a bad one in the same value have
		// already been passed to f.
		bool bad = it.len % 8 != 0;
		for (u32 off = 0; !bad && off < it.len; off += 8) {
			u64 w;
			memcpy(&w, static_cast<const u8 *>(it.val) + off, 8);
			const u64 phys = fsdb::word_phys(w);
			const u64 zone = phys / t->zone_pages;
			// An extent must end inside its zone: with 65536 zone pages, phys 131070 and 4 pages
			// gives zone 2, offset 65534, and 65534 + 4 > 65536 is bad.
			bad = zone >= t->zones || phys % t->zone_pages + fsdb::word_pages(w) > t->zone_pages;
			if (!bad)
				f(k, w, u32(zone));
		}
		if (bad) {
			ruk_log(0, "Extent list corrupted for segment {%016llx%016llx}", (unsigned long long)k.hi,
				(unsigned long long)k.lo);
			return -STOR_ERR_FS_CORRUPT;
		}
		return 0;
	});
}

// The walk's error, else -STOR_ERR_FS_CORRUPT when a problem was found, else 0.
int verdict(int rc, bool bad) { return rc ? rc : bad ? -STOR_ERR_FS_CORRUPT : 0; }

int check_zone_types(const fs_check_target *t)
{
	bool bad = false;
	const int rc = walk_usage(t, [&](u32 zone, u32 used) {
		// A zone with zero usage counts as a data journal zone, so it passes whatever type it has.
		const u32 type = used ? t->zone_type(t->user, zone) : u32(FS_ZONE_DATA_JOURNAL);
		if (type < FS_ZONE_DATA_JOURNAL || type > FS_ZONE_DATA) {
			ruk_log(0, "Invalid type %u of data zone %#x", type, zone);
			bad = true;
		}
	});
	return verdict(rc, bad);
}

int check_zone_usage(const fs_check_target *t)
{
	u32 *sum = static_cast<u32 *>(ruk_zmalloc_nofail(size_t(t->zones) * 4));
	bool bad = false;
	// First pass sums each zone's pages over all extent words; the second compares them with the
	// stored usage.
	int rc = walk_words(t, [&](lsm_key, u64 w, u32 zone) { sum[zone] += fsdb::word_pages(w); });
	if (rc == 0)
		rc = walk_usage(t, [&](u32 zone, u32 used) {
			if (used != sum[zone]) {
				ruk_log(0, "Invalid usage for zone %#x: stored %u, actual %u", zone, used, sum[zone]);
				bad = true;
			}
			// Zeroing a matched zone's sum leaves non-zero only zones that hold extents but have
			// no usage key, which the loop below reports as stored 0.
			sum[zone] = 0;
		});
	for (u32 z = 0; rc == 0 && z < t->zones; z++)
		if (sum[z]) {
			ruk_log(0, "Invalid usage for zone %#x: stored 0, actual %u", z, sum[z]);
			bad = true;
		}
	ruk_free(sum);
	return verdict(rc, bad);
}

int check_intersections(const fs_check_target *t)
{
	u32 *slice = static_cast<u32 *>(ruk_malloc_nofail(size_t(t->zones) * 4));
	memset(slice, 0xFF, size_t(t->zones) * 4);
	u32 slices = 0;
	// Zones with a usage key get consecutive slice numbers, so the bitmap needs zone_pages bits
	// per used zone rather than per zone.
	int rc = walk_usage(t, [&](u32 zone, u32) { slice[zone] = slices++; });
	const size_t words = (size_t(slices) * t->zone_pages + 63) / 64;
	// At least one word is allocated even when no zone is used.
	u64 *bits = static_cast<u64 *>(ruk_zmalloc_nofail((words ? words : 1) * 8));
	bool bad = false;
	if (rc == 0)
		rc = walk_words(t, [&](lsm_key k, u64 w, u32 zone) {
			// A zone with no usage key got no slice, so its pages have no place in the bitmap.
			if (slice[zone] == FS_NO_ZONE) {
				ruk_log(0, "Zone %#x with zero usage is referenced by segment {%016llx%016llx}", zone,
					(unsigned long long)k.hi, (unsigned long long)k.lo);
				bad = true;
				return;
			}
			const u64 phys = fsdb::word_phys(w);
			// Bit index of the first page: slice 3, 65536 zone pages and phys % zone pages of 10
			// give 3 * 65536 + 10 = 196618.
			const u64 base = u64(slice[zone]) * t->zone_pages + phys % t->zone_pages;
			for (u32 i = 0; i < fsdb::word_pages(w); i++) {
				const u64 b = base + i;
				if (bits[b / 64] & (1ull << (b % 64))) {
					ruk_log(0,
						"Found intersction at physical offset %#llx referenced by segment "
						"{%016llx%016llx}",
						(unsigned long long)((phys + i) * 4096), (unsigned long long)k.hi,
						(unsigned long long)k.lo);
					bad = true;
				}
				// The bit is set even after a clash, so each later reference to the same page is
				// reported too.
				bits[b / 64] |= 1ull << (b % 64);
			}
		});
	ruk_free(bits);
	ruk_free(slice);
	return verdict(rc, bad);
}

// Bloom filter of (segment key, zone) links in 64-byte blocks.
struct link_filter {
	u8 *mem = nullptr;
	u64 blocks = 0;
	u32 probes = 0;

	int map(u64 refs)
	{
		// About 10 bits per reference, rounded to 64 blocks of 512 bits: 32768 refs give 10 * 64 =
		// 640 blocks (40 KiB), capped at 0x10000000 blocks; the probe argument is bits per
		// reference times 1000.
		blocks = std::min<u64>((10 * refs + 32767) / 32768 * 64, 0x10000000);
		probes = lsm::lsm_bloom_num_probes(blocks * 512000 / refs);
		// Anonymous mappings start zero-filled, which the filter needs as its empty state.
		void *p = mmap(nullptr, blocks * 64, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED) {
			ruk_log_syserror(0, errno, "mmap failed");
			return -1;
		}
		mem = static_cast<u8 *>(p);
		return 0;
	}
	~link_filter()
	{
		if (mem)
			munmap(mem, blocks * 64);
	}
	// The key's lo with bits 19-62 mixed with the zone, hashed.
	static u64 hash(lsm_key k, u32 zone)
	{
		constexpr u64 mix_mask = 0x7FFFFFFFFFF80000ull;
		return lsm::lsm_key_hash(k.lo ^ ((u64(zone) << 19) & mix_mask), k.hi);
	}
	// Scales the hash's low 32 bits into [0, blocks), so no modulo is needed; the high 32 bits
	// then choose the bits inside that block.
	u8 *block(u64 h) const { return mem + ((h & 0xFFFFFFFFull) * blocks >> 32) * 64; }
	void add(lsm_key k, u32 zone)
	{
		const u64 h = hash(k, zone);
		lsm::lsm_bloom_add_hash(block(h), u32(h >> 32), probes);
	}
	bool has(lsm_key k, u32 zone) const
	{
		const u64 h = hash(k, zone);
		return lsm::lsm_bloom_lookup_hash(block(h), u32(h >> 32), probes);
	}
};

// f(record key, entry) for every physical-segment entry; -STOR_ERR_FS_CORRUPT on a record
// of a wrong length.
template <class F>
int walk_rmap(const fs_check_target *t, F &&f)
{
	return walk(t->db, FS_KEY_PHYS_SEG, FS_KEY_PHYS_SEG | ~TYPE_MASK, [&](const lsm_item &it) {
		if (it.len % sizeof(fs_rmap_entry) || it.len > FS_RMAP_VALUE_MAX_BYTES) {
			ruk_log(0, "Corrupted physical segment key {%016llx%016llx}",
				(unsigned long long)it.key.hi, (unsigned long long)it.key.lo);
			return -STOR_ERR_FS_CORRUPT;
		}
		for (u32 off = 0; off < it.len; off += sizeof(fs_rmap_entry)) {
			fs_rmap_entry e;
			memcpy(&e, static_cast<const u8 *>(it.val) + off, sizeof e);
			f(it.key, e);
		}
		return 0;
	});
}

int check_reverse_map(const fs_check_target *t)
{
	// Starts at 1 so the division by refs in map() never sees zero.
	u64 refs = 1;
	int rc = walk_rmap(t, [&](lsm_key, const fs_rmap_entry &e) { refs += u64(e.n) + 1; });
	if (rc)
		return rc;
	link_filter filter;
	if (filter.map(refs))
		return -1;
	rc = walk_rmap(t, [&](lsm_key rec, const fs_rmap_entry &e) {
		// The zone comes from the record key's lo, matching walk_words, which takes it from the
		// word's physical page.
		const u32 zone = u32(rec.lo / t->zone_pages);
		for (u32 i = 0; i <= e.n; i++) {
			const u64 lo = e.lo + i;
			// Each entry covers e.n + 1 consecutive segment keys starting at (e.hi, e.lo); when lo
			// wraps past all-ones, hi gains the carry.
			filter.add({lo, e.hi + (lo < e.lo)}, zone);
		}
	});
	bool bad = false;
	if (rc == 0)
		rc = walk_words(t, [&](lsm_key k, u64, u32 zone) {
			// A Bloom filter gives no false negatives, so every link reported missing is missing,
			// though a missing one may pass unseen.
			if (!filter.has(k, zone)) {
				ruk_log(0, "Reverse link to segment {%016llx%016llx} is missing in zone %#x",
					(unsigned long long)k.hi, (unsigned long long)k.lo, zone);
				bad = true;
			}
		});
	return verdict(rc, bad);
}

} // namespace

int fs_check_keyspace(const fs_check_target *t)
{
	// Runs in this order, and the first check that fails ends the run with its result.
	for (auto check : {check_zone_types, check_zone_usage, check_intersections, check_reverse_map})
		if (const int rc = check(t))
			return rc;
	return 0;
}

int fs_dump_keyspace_stats(u32 level, lsm_db *db)
{
	// Segment, physical segment, zone usage, metadata.
	u64 count[4] = {}, bytes[4] = {};
	const int rc = walk(db, 0, ~0ull, [&](const lsm_item &it) {
		const u32 type = fsdb::key_type(it.key.hi);
		// Types below 0x80 are segments; 0x80, 0x81 and 0x82 map to slots 1 to 3, and any higher
		// type ends the walk.
		const u32 slot = type < 0x80 ? 0 : type - 0x80 + 1;
		if (slot > 3) {
			ruk_log(0, "Unknown key type {%016llx%016llx}", (unsigned long long)it.key.hi,
				(unsigned long long)it.key.lo);
			return -STOR_ERR_FS_CORRUPT;
		}
		count[slot]++;
		bytes[slot] += it.len;
		return 0;
	});
	const auto ull = [](u64 v) { return (unsigned long long)v; };
	const int lv = int(level);
	// Counts are logged even after a failed walk, then covering only the keys before the failure.
	ruk_log(lv, "------- LSM KEYS STATISTICS -------");
	ruk_log(lv, "Segment:    %llu (%llu bytes)", ull(count[0]), ull(bytes[0]));
	ruk_log(lv, "Phys. seg.: %llu (%llu bytes)", ull(count[1]), ull(bytes[1]));
	ruk_log(lv, "Zones:      %llu (%llu bytes)", ull(count[2]), ull(bytes[2]));
	ruk_log(lv, "Meta:       %llu (%llu bytes)", ull(count[3]), ull(bytes[3]));
	ruk_log(lv, "Total:      %llu (%llu bytes)", ull(count[0] + count[1] + count[2] + count[3]),
		ull(bytes[0] + bytes[1] + bytes[2] + bytes[3]));
	ruk_log(lv, "-----------------------------------");
	return rc;
}
