// LSM2 level reads: the B-tree callbacks of the levels, the block check and
// preparation run once on every block that enters the cache, and the
// verified-read marking of level files.
#include <string.h>

#include "ext_lsm2_int.h"
#include "ruk/crc.h"
#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/lz4t.h"
#include "ruk/mem.h"

namespace {

constexpr const char *kBlkInit = "lsm2_blk_init";
constexpr u32 kMemOnlyFlags = EXT_BTREE_AD_HOC | EXT_BTREE_INDEX;

struct level_ref {
	ext_lsm2 *lsm;
	ext_lsm2_domain *dom;
	u32 level;
};

level_ref level_of(ext_btree *bt)
{
	auto *dom = static_cast<ext_lsm2_domain *>(bt->user);
	const ptrdiff_t level = bt - dom->levels;
	LSM2_CHECK(level >= 0 && level < EXT_LSM2_MAX_LEVELS);
	return {lsm2_of_domain(dom), dom, u32(level)};
}

bool is_pow2(u64 v)
{
	return v && !(v & (v - 1));
}

// The CRC-32C of the block's size bytes with the field taken as 0.
bool crc_matches(ext_btree_blk *b)
{
	const u32 stored = b->checksum;
	b->checksum = 0;
	const u32 crc = ruk_crc32(b, b->size);
	b->checksum = stored;
	return crc == stored;
}

// Where a block read from a level file was, for the traces.
struct blk_at {
	unsigned long long file_id;
	unsigned long long offset;
	u32 size;
};

#define BLK_REJECT(at, fmt, ...) \
	ruk_trace(0, kBlkInit, "Block #%llx@%llu[%u]" fmt, (at).file_id, (at).offset, (at).size, ##__VA_ARGS__)

// The header rules, in order, before anything is allocated from the header:
// false after tracing the first one that fails.
bool header_valid(const ext_btree_blk *b, const blk_at &at)
{
	if (at.size < EXT_BTREE_HDR_SIZE) {
		BLK_REJECT(at, " has invalid size");
		return false;
	}
	if (b->magic != EXT_BTREE_MAGIC) {
		BLK_REJECT(at, " has invalid magic %#llx", (unsigned long long)b->magic);
		return false;
	}
	const u32 cs = b->compressed_size, hs = b->size;
	if (cs == 0 && hs != at.size) {
		BLK_REJECT(at, " has invalid size (expect %u from header)", hs);
		return false;
	}
	if (cs && cs > at.size - EXT_BTREE_HDR_SIZE) {
		BLK_REJECT(at, " has invalid data size %u", cs);
		return false;
	}
	// No writer makes a block above 1 MiB, and a damaged header must not
	// size an allocation.
	if ((cs && u64(hs) < u64(cs) + EXT_BTREE_HDR_SIZE) || !is_pow2(hs) || hs > EXT_LSM2_BLK_MAX) {
		BLK_REJECT(at, " has invalid size %u in header", hs);
		return false;
	}
	if (((b->flags & EXT_BTREE_LZ4) != 0) != (cs != 0) || (b->flags & kMemOnlyFlags)) {
		BLK_REJECT(at, " (data_size=%u) has invalid flags %#x", cs, b->flags);
		return false;
	}
	if (b->id == EXT_BTREE_NO_BLK || ext_lsm2_blk_off(b->id) != at.offset || ext_lsm2_blk_sz(b->id) != at.size) {
		BLK_REJECT(at, " has invalid id %#llx", (unsigned long long)b->id);
		return false;
	}
	if (u64(b->count) > (u64(hs) - EXT_BTREE_HDR_SIZE) / 16) {
		BLK_REJECT(at, " has invalid record count %u", b->count);
		return false;
	}
	return true;
}

// Decompresses a checked compressed block into a new buffer, with room for
// the index when it will get one, and hands that to the cache. Returns the
// new block, or NULL when the data does not decompress to the block's size.
ext_btree_blk *decompress(ruk_cache_blk *cblk, const ext_btree_blk *b, bool index, const blk_at &at)
{
	static ruk_alloc_site site;
	const u32 body = b->size - EXT_BTREE_HDR_SIZE;
	const u64 alloc = u64(b->size) + (index ? 8 + 4 * u64(b->count) : 0);
	void *nb = (ext_lsm2_get_global_flags() & EXT_LSM2_GF_ZERO_BUF) ? __ruk_zmalloc(&site, LSM2_BLK_TAG, 1, alloc)
									 : __ruk_malloc(&site, LSM2_BLK_TAG, 1, alloc);
	memcpy(nb, b, EXT_BTREE_HDR_SIZE);
	const int got = LZ4_decompress_safe(reinterpret_cast<const char *>(b) + EXT_BTREE_HDR_SIZE,
					    static_cast<char *>(nb) + EXT_BTREE_HDR_SIZE, int(b->compressed_size),
					    int(body));
	if (got != int(body)) {
		ruk_trace(0, kBlkInit, "Failed to decompress block #%llx@%llu[%u] (result=%d)", at.file_id, at.offset,
			  at.size, got);
		__ruk_free(nb);
		return nullptr;
	}
	ruk_cache_blk_set_buff(cblk, nb, u32(alloc));
	return static_cast<ext_btree_blk *>(nb);
}

// A rejected block. The first one of a file drops the verified-read marking
// for good and asks the cache to read it again, so that the file's own
// checks run; later ones fail the read.
int reject(gio_file *file)
{
	if (lsm2_debug_stops())
		ruk_bug("ext_lsm2", __LINE__, kBlkInit);
	if (file->op_alloc != lsm2_io_op_alloc)
		return RUK_ERR_BADDATA;
	if (ruk_log_enabled(7))
		ruk_trace(7, kBlkInit, "restarting with checksum verification");
	LSM2_CHECK(file->saved_op_alloc != nullptr);
	file->op_alloc = file->saved_op_alloc;
	return RUK_CACHE_INIT_RESTART;
}

} // namespace

const ext_btree_cb lsm2_blk_cb = {nullptr, nullptr, lsm2_put_blk, lsm2_get_blk};

ext_btree_handle *lsm2_get_blk(ext_btree *bt, u64 id, ruk_async *waiter)
{
	return lsm2_get_blk_ex(bt, id, waiter, 0);
}

ext_btree_handle *lsm2_get_blk_ex(ext_btree *bt, u64 id, ruk_async *waiter, u8 locked)
{
	const level_ref r = level_of(bt);
	const u32 size = ext_lsm2_blk_sz(id);
	if (r.lsm->error) {
		if (waiter)
			ruk_async_fail_now(waiter, r.lsm->error);
		return nullptr;
	}
	LSM2_CHECK(lsm2_status_usable(r.lsm->status));
	gio_file *file = r.dom->files[r.level];
	LSM2_CHECK(file != nullptr);
	ruk_cache_blk *blk =
		ruk_cache_get_blk(r.lsm->params.cache, file, size, ext_lsm2_blk_off(id), waiter, lsm2_blk_init, locked);
	return reinterpret_cast<ext_btree_handle *>(blk);
}

void lsm2_put_blk(ext_btree *, ext_btree_blk *blk)
{
	__ruk_free(blk);
}

int lsm2_blk_init(ruk_cache_blk *cblk, u32 size, u64 offset, gio_file *file)
{
	const blk_at at = {(unsigned long long)file->persistent_id(file), (unsigned long long)offset, size};
	auto *b = static_cast<ext_btree_blk *>(ruk_cache_blk_get_buff(cblk));
	if (!header_valid(b, at))
		return reject(file);
	const u32 gflags = ext_lsm2_get_global_flags();
	if (b->compressed_size) {
		const bool leaf = b->flags & EXT_BTREE_LEAF;
		const bool index = gflags & (leaf ? EXT_LSM2_GF_INDEX_LEAF : EXT_LSM2_GF_INDEX_INT);
		b = decompress(cblk, b, index, at);
		if (!b)
			return reject(file);
		if (!crc_matches(b)) {
			BLK_REJECT(at, " has invalid checksum");
			return reject(file);
		}
		if (index && ext_btree_blk_can_mk_index(b) && !ext_btree_blk_mk_index(b)) {
			ruk_trace(0, kBlkInit, "Failed to make index for %s block #%llx@%llu[%u]", leaf ? "leaf" : "int",
				  at.file_id, at.offset, at.size);
			if (lsm2_debug_stops())
				ruk_bug("ext_lsm2", __LINE__, kBlkInit);
		}
	} else if (!crc_matches(b)) {
		BLK_REJECT(at, " has invalid checksum");
		return reject(file);
	}
	if (gflags & EXT_LSM2_GF_AD_HOC)
		ext_btree_blk_enable_ad_hoc_search(b);
	return RUK_CACHE_INIT_OK;
}

gio_io_op *lsm2_io_op_alloc(gio_file *file)
{
	LSM2_CHECK(file->saved_op_alloc != nullptr);
	gio_io_op *io = file->saved_op_alloc(file);
	if (io)
		io->flags |= GIO_IO_VERIFIED_READ;
	return io;
}

void lsm2_wrap_level_file(gio_file *file)
{
	LSM2_CHECK(file->saved_op_alloc == nullptr);
	file->saved_op_alloc = file->op_alloc;
	file->op_alloc = lsm2_io_op_alloc;
}
