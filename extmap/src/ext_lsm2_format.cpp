// LSM2 formats: the superblock's checksum and validity rules, block ids, the
// stored form of level blocks, journal records, the data parameters' rules,
// status names and the process-wide flags.
#include <string.h>

#include "ext_lsm2_int.h"
#include "ruk/crc.h"
#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/lz4t.h"

namespace {

// The root value of an empty level.
constexpr u64 kNoRoot = EXT_BTREE_NO_BLK;
// The acceleration passed to LZ4t_compress_fast; higher values compress faster but less tightly.
constexpr int kLz4Acceleration = 17;

// Process-wide flags, read and swapped with relaxed atomics.
u32 g_global_flags;

bool is_pow2(u64 v)
{
	// Zero is not counted as a power of two.
	return v && !(v & (v - 1));
}

// Rule on every level below the number of levels: a level with a size has a
// generation; an empty root goes with size 0, except a domain other than 0
// whose blocks lie in domain 0's file (root, size 0, domain 0 has a size)
// and domain 0's own empty tree in a file shared by others.
u32 validate_levels(ext_lsm2_sb *sb, const char *func)
{
	// Every domain is checked on each level below sb->levels. The generation rule is tested before
	// the pairing of root and size.
	const ext_lsm2_domain_sb *dom0 = ext_lsm2_sb_domain(sb, 0);
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
		const ext_lsm2_domain_sb *ds = ext_lsm2_sb_domain(sb, d);
		for (int l = 0; l < sb->levels; l++) {
			const u64 size = ds->size[l];
			const bool empty = ds->root[l] == kNoRoot;
			if (size && !ds->generation[l]) {
				ruk_trace(7, func, "domain {%u} level %d generation is invalid", d, l);
				return RUK_ERR_BADDATA;
			}
			// A root with a size, or an empty root with size 0, is consistent.
			if (empty == (size == 0))
				continue;
			// A root with size 0 passes for a domain other than 0 only when domain 0 has a size on
			// that level.
			if (!empty && d != 0 && dom0->size[l] != 0)
				continue;
			// An empty root with a nonzero size passes only for domain 0.
			if (empty && d == 0)
				continue;
			ruk_trace(7, func, "domain {%u} level %d has invalid size %llu", d, l, (unsigned long long)size);
			return RUK_ERR_BADDATA;
		}
	}
	return 0;
}

const char *const kStatusNames[] = {"idle",	"creating", "opening", "reopening",
				    "open",	"merging",  "saving",  "closing",
				    "closed",	"failed",   "finishing", "finished"};
static_assert(sizeof(kStatusNames) / sizeof(kStatusNames[0]) == EXT_LSM2_FINISHED + 1, "a name per status");

} // namespace

u32 ext_lsm2_sb_chksum(const ext_lsm2_sb *sb)
{
	const u8 *p = reinterpret_cast<const u8 *>(sb);
	// The CRC covers the bytes before the crc field. With EXTENDED set it continues over the
	// extension area, so changing that flag changes the checksum.
	u32 crc = ruk_crc32(p, EXT_LSM2_SB_CRC_OFF);
	if (sb->flags & EXT_LSM2_SB_EXTENDED)
		crc = ruk_crc32up(crc, p + EXT_LSM2_SB_SIZE, EXT_LSM2_SB_EXT_SIZE - EXT_LSM2_SB_SIZE);
	return crc;
}

void ext_lsm2_sb_set_chksum(ext_lsm2_sb *sb)
{
	sb->crc = ext_lsm2_sb_chksum(sb);
}

bool ext_lsm2_sb_chksum_valid(const ext_lsm2_sb *sb)
{
	const u32 crc = ext_lsm2_sb_chksum(sb);
	if (crc == sb->crc)
		return true;
	RUK_TRACE(7, "invalid checksum: %u, calculated %u", sb->crc, crc);
	return false;
}

u32 lsm2_superblock_validate(ext_lsm2_sb *sb)
{
	if (memcmp(sb->magic, EXT_LSM2_SB_MAGIC, sizeof sb->magic) != 0) {
		RUK_TRACE(7, "magic is invalid");
		return RUK_ERR_BADDATA;
	}
	// The checksum is checked right after the magic and before any field range.
	if (!ext_lsm2_sb_chksum_valid(sb))
		return RUK_ERR_BADDATA;
	if (sb->stat_version > EXT_LSM2_STAT_VERSION) {
		RUK_TRACE(7, "unsupported LSM stat version: %u", sb->stat_version);
		return RUK_ERR_BADDATA;
	}
	// Stat version 0 is upgraded in memory: the stats are zeroed and the version is set to the
	// current one.
	if (sb->stat_version == 0) {
		RUK_TRACE(7, "resetting LSM stat");
		memset(sb->stats, 0, sizeof sb->stats);
		sb->stat_version = EXT_LSM2_STAT_VERSION;
	}
	if (sb->levels < 1 || sb->levels > EXT_LSM2_MAX_LEVELS) {
		RUK_TRACE(7, "invalid number of levels: %u", sb->levels);
		return RUK_ERR_BADDATA;
	}
	if (sb->journal_gen == 0) {
		RUK_TRACE(7, "journal generation is invalid");
		return RUK_ERR_BADDATA;
	}
	return validate_levels(sb, __func__);
}

void lsm2_superblock_clear_ext(ext_lsm2_sb *sb)
{
	// An extended superblock keeps its extension. Otherwise the extension fields are zeroed and
	// every extension root is set to empty, since the checksum does not cover them.
	if (sb->flags & EXT_LSM2_SB_EXTENDED)
		return;
	memset(sb->reserved3, 0, sizeof sb->reserved3);
	memset(sb->domains_ext, 0, sizeof sb->domains_ext);
	for (ext_lsm2_domain_sb &ds : sb->domains_ext)
		for (u64 &root : ds.root)
			root = kNoRoot;
}

u64 ext_lsm2_blk_off(u64 id)
{
	LSM2_CHECK(id != EXT_BTREE_NO_BLK);
	// In the id, the offset divided by 256 sits from bit 12 up, and the low 8 bits hold the size
	// in units minus one. Example: offset 0x10000 with 2 units gives id 0x100001, and (0x100001 >>
	// 12) << 8 is 0x10000 again.
	return (id >> 12) << 8;
}

u32 ext_lsm2_blk_sz(u64 id)
{
	LSM2_CHECK(id != EXT_BTREE_NO_BLK);
	// The SEGMENTED bit chooses the unit, and the unit count is the low 8 bits plus one.
	const u32 unit = (id & EXT_LSM2_BLK_SEGMENTED) ? EXT_LSM2_BLK_SEG_UNIT : EXT_LSM2_BLK_UNIT;
	return (u32((id & 0xFF) + 1)) * unit;
}

u64 ext_lsm2_blk_id(u64 off, u32 size)
{
	// Keeping offsets below 2^60 keeps (off >> 8) << 12 within 64 bits.
	LSM2_CHECK(off % EXT_LSM2_BLK_SEG_UNIT == 0 && off >> 60 == 0);
	LSM2_CHECK(size % EXT_LSM2_BLK_UNIT == 0 && size >= EXT_LSM2_BLK_UNIT && size <= EXT_LSM2_BLK_MAX);
	return (off >> 8) << 12 | (size / EXT_LSM2_BLK_UNIT - 1);
}

u64 ext_lsm2_blk_id_segmented(u64 off, u32 size)
{
	LSM2_CHECK(off % EXT_LSM2_BLK_SEG_UNIT == 0 && off >> 60 == 0);
	LSM2_CHECK(size % EXT_LSM2_BLK_SEG_UNIT == 0 && size >= EXT_LSM2_BLK_SEG_UNIT &&
		   size <= EXT_LSM2_BLK_SEG_MAX);
	return (off >> 8) << 12 | EXT_LSM2_BLK_SEGMENTED | (size / EXT_LSM2_BLK_SEG_UNIT - 1);
}

u32 lsm2_blk_stamp_room(u32 block_size)
{
	LSM2_CHECK(block_size > EXT_BTREE_HDR_SIZE);
	// Leaves room for the header plus LZ4's worst case for the body, and never less than the block
	// itself.
	const u32 room = EXT_BTREE_HDR_SIZE + u32(LZ4t_compressBound(int(block_size - EXT_BTREE_HDR_SIZE)));
	return room > block_size ? room : block_size;
}

u32 lsm2_blk_stamp(ext_btree_blk *blk, u64 off, bool compress, void *out)
{
	u32 lz4_len;
	return lsm2_blk_stamp_ex(blk, off, compress, out, &lz4_len);
}

u32 lsm2_blk_stamp_ex(ext_btree_blk *blk, u64 off, bool compress, void *out, u32 *lz4_len)
{
	const u32 B = blk->size;
	LSM2_CHECK(B > EXT_BTREE_HDR_SIZE);
	LSM2_CHECK(blk->flags & EXT_BTREE_SEALED);
	// Only sealed blocks that are neither ad hoc nor index blocks are stamped.
	LSM2_CHECK(!(blk->flags & (EXT_BTREE_AD_HOC | EXT_BTREE_INDEX)));
	const u8 *src = reinterpret_cast<const u8 *>(blk);
	u8 *dst = static_cast<u8 *>(out);
	const u32 body = B - EXT_BTREE_HDR_SIZE;
	u32 stored = B;
	// The LZ4 flag and compressed size are cleared first, so a block stamped again starts from its
	// uncompressed form.
	blk->flags &= ~u32(EXT_BTREE_LZ4);
	blk->compressed_size = 0;
	if (compress) {
		// Compression needs a separate output buffer; the uncompressed path may stamp in place.
		LSM2_CHECK(dst != src);
		const int bound = LZ4t_compressBound(int(body));
		const int n = LZ4t_compress_fast(reinterpret_cast<const char *>(src) + EXT_BTREE_HDR_SIZE,
						 reinterpret_cast<char *>(dst) + EXT_BTREE_HDR_SIZE, int(body), bound,
						 kLz4Acceleration);
		LSM2_CHECK(n >= 1);
		*lz4_len = u32(n);
		// The compressed form is kept only when the header plus output is smaller than the block.
		// The stored size is then rounded up to a multiple of EXT_LSM2_BLK_SEG_UNIT, with zero
		// padding.
		if (u64(n) + EXT_BTREE_HDR_SIZE < B) {
			blk->flags |= EXT_BTREE_LZ4;
			blk->compressed_size = u32(n);
			stored = (u32(n) + EXT_BTREE_HDR_SIZE + EXT_LSM2_BLK_SEG_UNIT - 1) & ~(EXT_LSM2_BLK_SEG_UNIT - 1);
			memset(dst + EXT_BTREE_HDR_SIZE + n, 0, stored - EXT_BTREE_HDR_SIZE - u32(n));
		} else {
			memcpy(dst + EXT_BTREE_HDR_SIZE, src + EXT_BTREE_HDR_SIZE, body);
		}
		// When compression is requested, the id is segmented even if the body was copied
		// uncompressed, in which case stored equals B.
		blk->id = ext_lsm2_blk_id_segmented(off, stored);
	} else {
		if (dst != src)
			memcpy(dst + EXT_BTREE_HDR_SIZE, src + EXT_BTREE_HDR_SIZE, body);
		blk->id = ext_lsm2_blk_id(off, B);
	}
	// The checksum covers the uncompressed block in memory, including the new flags, size and id,
	// with its own field zeroed. The header is copied to out only after this.
	blk->checksum = 0;
	blk->checksum = ruk_crc32(blk, B);
	if (dst != src)
		memcpy(dst, src, EXT_BTREE_HDR_SIZE);
	return stored;
}

enum lsm2_rec_check lsm2_rec_decode(const void *data, u32 len, const u32 xdata_size[EXT_LSM2_DOMAINS],
				    lsm2_rec *out)
{
	if (len == 0)
		return LSM2_REC_EMPTY;
	if (len < LSM2_REC_HDR)
		return LSM2_REC_TRUNCATED;
	const u8 *p = static_cast<const u8 *>(data);
	*out = {};
	out->type = p[0];
	out->arg = p[1];
	out->body = p + LSM2_REC_HDR;
	out->body_len = len - LSM2_REC_HDR;
	switch (out->type) {
	case LSM2_REC_EXTENT:
		if (out->arg >= EXT_LSM2_DOMAINS)
			return LSM2_REC_BAD_DOMAIN;
		// An extent record must hold at least the minimum plus its domain's xdata, and payload_len
		// is everything past the minimum.
		if (u64(len) < u64(LSM2_REC_EXTENT_MIN) + xdata_size[out->arg])
			return LSM2_REC_BAD_LENGTH;
		out->payload_len = len - LSM2_REC_EXTENT_MIN;
		return LSM2_REC_OK;
	case LSM2_REC_FEATURES:
		if (len != LSM2_REC_FEATURES_LEN)
			return LSM2_REC_BAD_LENGTH;
		memcpy(&out->features, out->body, sizeof out->features);
		return LSM2_REC_OK;
	// Custom records accept a body of any length.
	case LSM2_REC_CUSTOM:
		return LSM2_REC_OK;
	default:
		return LSM2_REC_UNKNOWN;
	}
}

int lsm2_rec_extent_iov(journal_iovec iov[3], lsm2_rec_hdr *hdr, u8 domain, const ext_extent *ext, u32 xdata_size,
			u32 payload_len, const void *extra)
{
	LSM2_CHECK(domain < EXT_LSM2_DOMAINS && payload_len >= xdata_size);
	*hdr = {LSM2_REC_EXTENT, domain, 0};
	iov[0] = {hdr, LSM2_REC_HDR};
	// Without extra, the node's extent and whole payload are contiguous. Otherwise the extent and
	// xdata come from ext and the rest from extra. Example: xdata 8 and payload 20 give iov[1] of
	// extent plus 8 bytes and iov[2] of 12 bytes.
	if (!extra) {
		iov[1] = {ext, sizeof(ext_extent) + u64(payload_len)};
		return 2;
	}
	iov[1] = {ext, sizeof(ext_extent) + u64(xdata_size)};
	iov[2] = {extra, u64(payload_len - xdata_size)};
	return 3;
}

void lsm2_rec_features_encode(u8 out[LSM2_REC_FEATURES_LEN], u64 mask)
{
	const lsm2_rec_hdr hdr = {LSM2_REC_FEATURES, 0, 0};
	memcpy(out, &hdr, sizeof hdr);
	// The mask is copied in native byte order, the same way lsm2_rec_decode reads it back.
	memcpy(out + LSM2_REC_HDR, &mask, sizeof mask);
}

void lsm2_validate_data_params(const ext_lsm2_data_params *dp)
{
	const u32 bs = dp->block_size;
	LSM2_CHECK(dp->levels >= 1 && dp->levels <= EXT_LSM2_MAX_LEVELS);
	// The block size must be a power of two and a multiple of the unit, at most EXT_LSM2_BLK_MAX,
	// and no more than the segmented maximum when compression is on.
	LSM2_CHECK(bs % EXT_LSM2_BLK_UNIT == 0 && is_pow2(bs));
	LSM2_CHECK(bs <= EXT_LSM2_BLK_MAX);
	LSM2_CHECK(!(dp->flags & EXT_LSM2_DP_COMPRESS) || bs <= EXT_LSM2_BLK_SEG_MAX);
	for (const ext_lsm2_domain_params &d : dp->domains)
		LSM2_CHECK(u64(bs) >= (u64(d.xdata_size) + 28) * 16);
	LSM2_CHECK(!(dp->flags & EXT_LSM2_DP_SHARED_LEVEL) ||
		   (dp->shared_domains >= 1 && dp->shared_domains <= EXT_LSM2_DOMAINS));
}

const char *ext_lsm2_status_name(u32 status)
{
	LSM2_CHECK(status <= EXT_LSM2_FINISHED);
	return kStatusNames[status];
}

u32 ext_lsm2_get_global_flags(void)
{
	return __atomic_load_n(&g_global_flags, __ATOMIC_RELAXED);
}

void ext_lsm2_set_global_flags(u32 flags)
{
	// The exchange returns the old flags so the trace can show them.
	const u32 old = __atomic_exchange_n(&g_global_flags, flags, __ATOMIC_RELAXED);
	RUK_TRACE(7, "%#x -> %#x", old, flags);
}
