// LSM2 merges and the level block writer.
//
// A merge moves extents down one level: into level 0 from memory tree 2
// (the snapshot journal's extents), into level L > 0 from level L - 1. Per
// domain it builds a new B-tree on a worker thread, whose blocks are stamped,
// optionally compressed, packed into one large buffer and written to a new
// level file, then handed to the block cache. One superblock write switches
// every domain to the new levels; the files no longer named are removed
// last.
//
// Durable order (each step waits for the one before it):
// 1. into level 0 without a snapshot journal: the old journal's closing
//    record is durable, then the superblock names it as the snapshot and
//    names the new journal, and only then do the commits held in the new
//    journal go out;
// 2. the new level files are written and fsynced;
// 3. the superblock names them;
// 4. the files it no longer names are closed and removed.
// Whatever step the power fails after, the superblock names complete files
// only; the next read-write open removes what it does not name.
//
// Threads: the coroutine runs on the event loop; only ext_btree_import and
// the save callbacks it calls run on a worker of the process's file-job
// pool, touching the merge state, the blocks read ahead (locked in the cache)
// and the write buffer. The event loop meanwhile serves commits (tree 1 and
// the current journal) and lookups, which read but never change tree 2 and
// the levels being merged.
#include <string.h>

#include <algorithm>
#include <utility>

#include "ext_lsm2_int.h"
#include "journal.h"
#include "ruk/co.h"
#include "ruk/errors.h"
#include "ruk/filejob.h"
#include "ruk/log.h"
#include "ruk/lz4t.h"
#include "ruk/mem.h"
#include "ruk_async_co.h"

namespace {

constexpr u32 kBufBlocks = 128;	       // the write buffer's first capacity, in blocks
constexpr u32 kReadAhead = 64;	       // leaves read ahead per source and round
constexpr u32 kFileAlign = 4096;       // every buffer starts at a multiple in the file
constexpr u32 kSbHead = 48;	       // the superblock bytes a merge copies when it starts

static_assert(sizeof(ext_lsm2_merge_ctx::sb_head) == kSbHead, "the copied superblock header");
static_assert(offsetof(ext_lsm2_sb, snapshot_gen) + sizeof(u32) <= kSbHead, "the header holds the generations");

// ---- where things are ----

ext_lsm2 *lsm2_of_ctx(ext_lsm2_merge_ctx *ctx)
{
	auto *room = reinterpret_cast<ext_lsm2_merge_room *>(ctx) - (ctx->level >> 1);
	return ruk_container_of(room, ext_lsm2, merge);
}

// The instance of a running context (fatal stop otherwise).
ext_lsm2 *get_merging_lsm(ext_lsm2_merge_ctx *ctx)
{
	if (ctx->state != LSM2_MERGE_RUNNING)
		ruk_bug("ext_lsm2", __LINE__, __func__);
	return lsm2_of_ctx(ctx);
}

// A B-tree being built: its domain, its merge state and context.
struct build_ref {
	ext_lsm2 *lsm;
	ext_lsm2_domain *dom;
	lsm2_merge_domain *md;
	ext_lsm2_merge_ctx *ctx;
};

build_ref build_of(ext_btree *bt)
{
	auto *dom = static_cast<ext_lsm2_domain *>(bt->user);
	auto *md = ruk_container_of(bt, lsm2_merge_domain, tree);
	auto *ctx = ruk_container_of(md - dom->index, ext_lsm2_merge_ctx, domains);
	return {lsm2_of_domain(dom), dom, md, ctx};
}

// Level L's generation, journal and snapshot generations as the merge found
// them.
u32 copied_u32(const ext_lsm2_merge_ctx *ctx, size_t off)
{
	u32 v;
	memcpy(&v, ctx->sb_head + off, sizeof v);
	return v;
}

u32 copied_journal_gen(const ext_lsm2_merge_ctx *ctx)
{
	return copied_u32(ctx, offsetof(ext_lsm2_sb, journal_gen));
}

u32 copied_snapshot_gen(const ext_lsm2_merge_ctx *ctx)
{
	return copied_u32(ctx, offsetof(ext_lsm2_sb, snapshot_gen));
}

// The domain whose file and write offset a domain's blocks go to.
lsm2_merge_domain *file_owner(ext_lsm2_merge_ctx *ctx, lsm2_merge_domain *md)
{
	return md->shared ? &ctx->domains[0] : md;
}

// ---- the write buffer ----

u32 stored_length(const ext_btree_blk *b)
{
	return b->compressed_size ? (b->compressed_size + EXT_BTREE_HDR_SIZE + EXT_LSM2_BLK_SEG_UNIT - 1) &
					    ~(EXT_LSM2_BLK_SEG_UNIT - 1)
				  : b->size;
}

void buf_append(lsm2_write_buf *buf, u64 id, u32 stored)
{
	LSM2_CHECK(u64(buf->used) + stored <= buf->capacity);
	if (buf->count == 0)
		buf->first_id = id;
	buf->used += stored;
	buf->count++;
}

void buf_grow(lsm2_write_buf *buf)
{
	LSM2_CHECK(buf->capacity <= 0x7FFFFFFFu);
	buf->capacity *= 2;
	buf->data = ruk_cache_raw_buff_realloc(buf->data, buf->capacity);
}

// Zeroes up to the next multiple of 4096, which counts as used.
void lsm2_merge_add_buff_padding(lsm2_write_buf *buf)
{
	const u32 padded = (buf->used + kFileAlign - 1) & ~(kFileAlign - 1);
	LSM2_CHECK(padded <= buf->capacity);
	memset(static_cast<u8 *>(buf->data) + buf->used, 0, padded - buf->used);
	buf->used = padded;
}

// The checks both save callbacks make; returns the block's file offset and
// allocates the buffer when absent.
u64 save_prepare(const build_ref &r, const ext_btree_blk *blk)
{
	get_merging_lsm(r.ctx);
	LSM2_CHECK(r.md->active);
	LSM2_CHECK(blk->size == r.lsm->dp.block_size);
	lsm2_write_buf *buf = &r.ctx->buf;
	LSM2_CHECK(buf->capacity != 0);
	if (!buf->data)
		buf->data = ruk_cache_raw_buff_alloc(buf->capacity);
	const u64 off = file_owner(r.ctx, r.md)->written + buf->used;
	LSM2_CHECK(off % EXT_LSM2_BLK_SEG_UNIT == 0);
	return off;
}

ext_btree_blk *lsm2_merge_new_blk(ext_btree *bt, u32 is_leaf)
{
	static ruk_alloc_site site;
	const u32 size = build_of(bt).lsm->dp.block_size;
	auto *b = static_cast<ext_btree_blk *>(__ruk_zmalloc(&site, LSM2_MERGE_BLK_TAG, 1, size));
	b->size = size;
	b->rec_size = ext_btree_rec_size(is_leaf, bt->xdata_size);
	b->capacity = (size - EXT_BTREE_HDR_SIZE) / b->rec_size;
	return b;
}

void lsm2_merge_put_blk(ext_btree *, ext_btree_blk *blk)
{
	__ruk_free(blk);
}

int lsm2_merge_save_blk(ext_btree *bt, ext_btree_blk *blk, ruk_async *)
{
	const build_ref r = build_of(bt);
	const u64 off = save_prepare(r, blk);
	lsm2_write_buf *buf = &r.ctx->buf;
	const u32 size = blk->size;
	LSM2_CHECK(u64(buf->used) + size <= buf->capacity);
	LSM2_CHECK(size % EXT_LSM2_BLK_UNIT == 0 && size <= EXT_LSM2_BLK_MAX);
	const u32 stored = lsm2_blk_stamp(blk, off, false, static_cast<u8 *>(buf->data) + buf->used);
	buf_append(buf, blk->id, stored);
	if (u64(buf->used) + size > buf->capacity)
		buf_grow(buf);
	return 0;
}

// Compresses straight into the buffer behind the header's place; a block
// that does not shrink is stored raw, still with a 256-unit id.
int lsm2_merge_save_blk_compressed(ext_btree *bt, ext_btree_blk *blk, ruk_async *)
{
	const build_ref r = build_of(bt);
	const u64 off = save_prepare(r, blk);
	lsm2_write_buf *buf = &r.ctx->buf;
	const u32 size = blk->size;
	const u32 bound = u32(LZ4t_compressBound(int(size - EXT_BTREE_HDR_SIZE)));
	LSM2_CHECK(u64(buf->used) + bound + EXT_BTREE_HDR_SIZE <= buf->capacity);
	u32 lz4_len = 0;
	const u32 stored = lsm2_blk_stamp_ex(blk, off, true, static_cast<u8 *>(buf->data) + buf->used, &lz4_len);
	RUK_TRACE(7, "%u -> %u", size, lz4_len + EXT_BTREE_HDR_SIZE);
	LSM2_CHECK(stored <= size && stored % EXT_LSM2_BLK_SEG_UNIT == 0);
	LSM2_CHECK(stored >= EXT_LSM2_BLK_SEG_UNIT && stored <= EXT_LSM2_BLK_SEG_MAX);
	buf_append(buf, blk->id, stored);
	if (u64(buf->used) + bound + EXT_BTREE_HDR_SIZE > buf->capacity)
		buf_grow(buf);
	return 0;
}

// ---- writing a buffer out ----

// A buffer write being waited for: the completion finds the context right
// in front of the waiter.
struct merge_wait {
	ext_lsm2_merge_ctx *ctx;
	ruk_async waiter;
	u8 domain;
	ruk_co_event ev;
};

void merge_co_wakeup(ruk_async *waiter, u32)
{
	ruk_co_event_signal(&ruk_container_of(waiter, merge_wait, waiter)->ev);
}

// A write that moved fewer bytes than the buffer holds is a failure: the
// level would otherwise be named while its tail is not on disk.
void lsm2_merge_save_blk_complete(gio_io_op *io)
{
	auto *waiter = static_cast<ruk_async *>(io->ctx);
	merge_wait *w = ruk_container_of(waiter, merge_wait, waiter);
	ext_lsm2_merge_ctx *ctx = w->ctx;
	ext_lsm2 *lsm = get_merging_lsm(ctx);
	lsm2_merge_domain *owner = file_owner(ctx, &ctx->domains[w->domain]);
	lsm2_write_buf *buf = &ctx->buf;
	gio_file *file = io->file;
	u32 err = 0;
	if (io->result != s64(buf->used)) {
		err = lsm2_io_kind(io);
		RUK_TRACE(0, "failed: %d", int(err));
		ruk_cache_raw_buff_free(buf->data);
	} else {
		void *data = ruk_cache_raw_buff_realloc(buf->data, buf->used);
		if (ruk_dbg_bugon_enable)
			lsm2_validate_buff(data, buf->used, buf->first_id);
		ruk_cache_raw_buff_put(data, lsm->params.cache, file, buf->used, owner->written);
		owner->written += buf->used;
	}
	buf->data = nullptr;
	buf->count = buf->used = 0;
	file->op_free(io);
	ruk_async_complete(waiter, err);
}

int lsm2_merge_save_buff(ext_lsm2_merge_ctx *ctx, u8 domain)
{
	get_merging_lsm(ctx);
	lsm2_merge_domain *md = &ctx->domains[domain];
	lsm2_merge_domain *owner = file_owner(ctx, md);
	gio_file *file = owner->file;
	LSM2_CHECK(file != nullptr);
	gio_io_op *io = lsm2_io_alloc(file);
	lsm2_write_buf *buf = &ctx->buf;
	LSM2_CHECK(buf->data != nullptr && buf->count != 0 && buf->used != 0);
	RUK_TRACE(8, "%u blocks, %u bytes per block", buf->count, buf->used / buf->count);
	lsm2_merge_add_buff_padding(buf);
	if (ruk_dbg_bugon_enable)
		lsm2_validate_buff(buf->data, buf->used, buf->first_id);
	merge_wait w{};
	w.ctx = ctx;
	w.domain = domain;
	w.waiter.callback = merge_co_wakeup;
	ruk_list_init(&w.waiter.link);
	w.waiter.state = RUK_ASYNC_PENDING;
	ruk_co_event_init(&w.ev);
	io->done = lsm2_merge_save_blk_complete;
	io->ctx = &w.waiter;
	file->write(io, buf->data, buf->used, owner->written);
	while (w.waiter.state == RUK_ASYNC_PENDING) {
		ruk_co_event_wait(&w.ev);
		ruk_co_event_reset(&w.ev);
	}
	if (w.waiter.state == RUK_ASYNC_IDLE)
		return 0;
	LSM2_CHECK(w.waiter.state == RUK_ASYNC_FAILED);
	RUK_TRACE(0, "failed: %d", w.waiter.error);
	return w.waiter.error;
}

// ---- locked reads of the source levels ----

ext_btree_handle *lsm2_merge_get_blk_locked(ext_btree *bt, u64 id, ruk_async *waiter)
{
	return lsm2_get_blk_ex(bt, id, waiter, 1);
}

void lsm2_merge_put_blk_locked(ext_btree_handle *h)
{
	ruk_cache_unlock_blk(reinterpret_cast<ruk_cache_blk *>(h));
}

const ext_blk_array_cb lsm2_merge_array_cb = {lsm2_merge_get_blk_locked, lsm2_merge_put_blk_locked};

// ---- filters handed to the import ----

struct filter_ref {
	ext_lsm2 *lsm;
	u8 domain;
	const ext_lsm2_domain_params *p;
};

filter_ref filter_of(ext_btree *bt)
{
	auto *dom = static_cast<ext_lsm2_domain *>(bt->user);
	ext_lsm2 *lsm = lsm2_of_domain(dom);
	return {lsm, dom->index, &lsm->dp.domains[dom->index]};
}

int lsm2_merge_ext_cb(ext_btree *bt, const ext_extent *e)
{
	const filter_ref r = filter_of(bt);
	if (!r.p->merge_ext)
		return -1;
	r.p->merge_ext(r.lsm, r.domain, e);
	return 0;
}

int lsm2_merge_last_lvl_flt(ext_btree *bt, const ext_extent *e)
{
	const filter_ref r = filter_of(bt);
	if (r.p->merge_ext)
		r.p->merge_ext(r.lsm, r.domain, e);
	if (r.p->last_level_filter)
		return r.p->last_level_filter(r.lsm, r.domain, e);
	return r.p->merge_ext ? 0 : -1;
}

int lsm2_merge_combine_cb(ext_btree *bt, const ext_extent *e, ext_extent *buf, int buf_full)
{
	const filter_ref r = filter_of(bt);
	if (!r.p->combine)
		return -1;
	return r.p->combine(r.lsm, r.domain, build_of(bt).ctx->level, e, buf, buf_full);
}

// ---- file operations of a merge (from its coroutine) ----

u32 lsm2_merge_create_file_co(ext_lsm2 *lsm, u32 domain, u32 level, u32 gen, gio_file **out)
{
	RUK_TRACE(7, "%p creating [%u] #%u", static_cast<void *>(lsm), level, gen);
	const lsm2_file_id id = lsm2_file_id_level(domain, level, gen);
	gio_file_op *op = lsm2_fop_alloc(lsm, &id);
	const u32 kind = ruk_gio_co_create(op) < 0 ? lsm2_fop_kind(op) : 0;
	if (kind) {
		RUK_TRACE(0, "failed: %d", int(kind));
		lsm2_set_error(lsm, kind);
	} else {
		*out = op->file;
		op->file = nullptr;
	}
	lsm2_fop_free(op);
	return kind;
}

u32 lsm2_merge_sync_co(ext_lsm2 *lsm, gio_file *file)
{
	gio_io_op *io = lsm2_io_alloc(file);
	const u32 kind = ruk_gio_co_fsync(io) < 0 ? lsm2_io_kind(io) : 0;
	file->op_free(io);
	if (kind) {
		RUK_TRACE(0, "failed: %d", int(kind));
		lsm2_set_error(lsm, kind);
	}
	return kind;
}

// Drops the file from the cache and closes it: 0 or the error kind.
u32 lsm2_merge_close_co(ext_lsm2 *lsm, gio_file *file)
{
	ruk_cache_file_detach_co(lsm->params.cache, file);
	gio_file_op *op = lsm2_fop_alloc(lsm, nullptr);
	op->file = file;
	const u32 kind = ruk_gio_co_close(op) < 0 ? lsm2_fop_kind(op) : 0;
	lsm2_fop_free(op);
	return kind;
}

u32 remove_co(ext_lsm2 *lsm, const lsm2_file_id &id)
{
	gio_file_op *op = lsm2_fop_alloc(lsm, &id);
	const u32 kind = ruk_gio_co_remove(op) < 0 ? lsm2_fop_kind(op) : 0;
	lsm2_fop_free(op);
	return kind;
}

u32 lsm2_merged_remove_co(ext_lsm2 *lsm, u32 domain, u32 level, u32 gen)
{
	RUK_TRACE(8, "%p [%u] #%u", static_cast<void *>(lsm), level, gen);
	return remove_co(lsm, lsm2_file_id_level(domain, level, gen));
}

u32 lsm2_journal_remove_co(ext_lsm2 *lsm, u32 gen)
{
	RUK_TRACE(8, "%p #%u", static_cast<void *>(lsm), gen);
	return remove_co(lsm, lsm2_file_id_journal(gen));
}

// ---- the snapshot switch ----

// The completion of the empty record that closes the old journal.
void async_co_journal_commit_cb(journal *, void *arg, u32 kind, const void *, u32)
{
	auto *co = static_cast<ruk_async_co *>(arg);
	if (kind)
		RUK_TRACE(0, "failed: %d", int(kind));
	ruk_async_complete(&co->waiter, kind);
}

// Turns the current journal into the snapshot journal and tree 1 into
// tree 2, with commits going on into a new journal whose transactions are
// held until the superblock that names it is durable.
int lsm2_merge_create_snapshot_co(ext_lsm2 *lsm, ext_lsm2_merge_ctx *ctx)
{
	void *self = lsm;
	ctx->new_journal = lsm2_journal_new(lsm);
	const u32 gen = lsm2_gen_next(copied_journal_gen(ctx));
	if (lsm2_journal_create_open_co(lsm, ctx->new_journal, gen)) {
		if (lsm->params.snapshot_cb)
			lsm->params.snapshot_cb(lsm);
		return -1;
	}
	lsm->max_journal_size = std::max(lsm->max_journal_size, journal_get_durable_end(lsm->jcurr));
	journal_set_preexpand_size(ctx->new_journal, lsm->max_journal_size);
	RUK_TRACE(7, "%p", self);
	LSM2_CHECK(lsm->status == EXT_LSM2_MERGING);
	LSM2_CHECK(ctx == lsm2_merge_ctx(lsm, 0) && ctx->state == LSM2_MERGE_RUNNING && ctx->level == 0);
	LSM2_CHECK(lsm->jcurr != nullptr && lsm->jsnap == nullptr);
	lsm->jsnap = lsm->jcurr;
	lsm->jcurr = ctx->new_journal;
	ctx->new_journal = nullptr;
	journal_stop(lsm->jcurr);
	ruk_async_co closing;
	ruk_async_co_init(&closing);
	closing.waiter.state = RUK_ASYNC_PENDING;
	journal_add(lsm->jsnap, nullptr, 0, async_co_journal_commit_cb, &closing);
	journal_commit(lsm->jsnap);
	for (ext_lsm2_domain &dom : lsm->domains) {
		LSM2_CHECK(rb_empty_root(&dom.trees[2].root));
		dom.trees[2].root = dom.trees[1].root;
		dom.trees[1].root = RB_ROOT_INIT;
	}
	ruk_async_co_wait(&closing);
	if (lsm->params.snapshot_cb)
		lsm->params.snapshot_cb(lsm);
	if (closing.waiter.state != RUK_ASYNC_IDLE) {
		const u32 err = u32(closing.waiter.error);
		RUK_TRACE(0, "%p journal closing commit failed with err=%u", self, err);
		journal_unstop(lsm->jcurr);
		lsm2_set_error(lsm, err);
		return -1;
	}
	lsm->sb.snapshot_gen = copied_journal_gen(ctx);
	lsm->sb.journal_gen = gen;
	const u32 kind = lsm2_superblock_save_co(lsm);
	journal_unstop(lsm->jcurr);
	if (kind) {
		lsm2_set_error(lsm, kind);
		return -1;
	}
	RUK_TRACE(7, "%p done", self);
	return 0;
}

// ---- setting up, building, switching ----

bool level_empty(ext_lsm2 *lsm, u32 domain, u32 level)
{
	return ext_lsm2_sb_domain(&lsm->sb, domain)->root[level] == EXT_BTREE_NO_BLK;
}

void lsm2_merge_init_domain(ext_lsm2 *lsm, ext_lsm2_merge_ctx *ctx, u32 d)
{
	const u32 L = ctx->level;
	const bool shared = lsm->dp.flags & EXT_LSM2_DP_SHARED_LEVEL;
	ext_lsm2_domain *dom = &lsm->domains[d];
	lsm2_merge_domain *md = &ctx->domains[d];
	LSM2_CHECK(!md->active && md->file == nullptr);
	md->sb = *ext_lsm2_sb_domain(&lsm->sb, d);
	const u32 xdata = lsm->dp.domains[d].xdata_size;
	md->tree.user = dom;
	ext_btree_init(&md->tree, EXT_BTREE_NO_BLK, xdata,
		       (lsm->dp.flags & EXT_LSM2_DP_COMPRESS) ? &lsm2_merge_blk_compressed_cb : &lsm2_merge_blk_cb);
	ruk_ext_blk_array_init(&md->arrays[0], &dom->levels[L], &lsm2_merge_array_cb);
	ext_src_ops *newer;
	if (L == 0) {
		ext_tree_iter_init(&md->tree_iter, &dom->trees[2]);
		newer = &md->tree_iter.ops;
	} else {
		bool any = false;
		for (u32 i = 0; i < EXT_LSM2_DOMAINS; i++)
			any = any || !level_empty(lsm, i, L - 1);
		LSM2_CHECK(any);
		LSM2_CHECK(shared || !level_empty(lsm, d, L - 1));
		ruk_ext_blk_array_init(&md->arrays[1], &dom->levels[L - 1], &lsm2_merge_array_cb);
		newer = &md->arrays[1].ops;
	}
	extent_merge_iter_init(&md->iter, newer, &md->arrays[0].ops, xdata);
	md->imp = {};
	md->imp.tree = &md->tree;
	md->imp.src = &md->iter.ops;
	md->imp.filter = L + 1 == lsm->dp.levels ? lsm2_merge_last_lvl_flt : lsm2_merge_ext_cb;
	md->imp.combine = lsm2_merge_combine_cb;
	md->active = 1;
}

// The first N domains of a shared-file store; otherwise those with
// something to merge.
void lsm2_merge_choose_domains(ext_lsm2 *lsm, ext_lsm2_merge_ctx *ctx)
{
	const u32 L = ctx->level;
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
		bool take;
		if (lsm->dp.flags & EXT_LSM2_DP_SHARED_LEVEL)
			take = d < lsm->dp.shared_domains;
		else if (L == 0)
			take = !rb_empty_root(&lsm->domains[d].trees[2].root);
		else
			take = !level_empty(lsm, d, L - 1);
		if (take)
			lsm2_merge_init_domain(lsm, ctx, d);
	}
}

int lsm2_merge_create_level_co(ext_lsm2 *lsm, ext_lsm2_merge_ctx *ctx)
{
	const bool shared = lsm->dp.flags & EXT_LSM2_DP_SHARED_LEVEL;
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
		lsm2_merge_domain *md = &ctx->domains[d];
		if (!md->active)
			continue;
		if (shared && d != 0) {
			LSM2_CHECK(ctx->domains[0].file != nullptr);
			md->file = ctx->domains[0].file;
			md->shared = 1;
			continue;
		}
		if (lsm2_merge_create_file_co(lsm, d, ctx->level, lsm2_gen_next(md->sb.generation[ctx->level]),
					      &md->file))
			return -1;
	}
	return 0;
}

// Records and traces a failure of step `what`, traced under the caller's
// name.
int merge_failed(ext_lsm2 *lsm, const char *func, const char *what, int err)
{
	ruk_trace(0, func, "%s failed: %d", what, err);
	lsm2_set_error(lsm, u32(err));
	return -1;
}

// Reads ahead, imports on a worker thread and writes out what the import
// saved, until the domain's merge iterator is exhausted.
int lsm2_merge_build_domain(ext_lsm2 *lsm, ext_lsm2_merge_ctx *ctx, u8 d)
{
	lsm2_merge_domain *md = &ctx->domains[d];
	const u32 used = ctx->level ? 2 : 1;
	static constexpr const char *kBuild[] = {"blk array build #0", "blk array build #1"};
	static constexpr const char *kPreload[] = {"preload #0", "preload #1"};
	for (u32 i = 0; i < used; i++)
		if (const int err = ruk_ext_blk_array_build_co(&md->arrays[i]))
			return merge_failed(lsm, __func__, kBuild[i], err);
	do {
		for (u32 i = 0; i < used; i++)
			if (const int err = ruk_ext_blk_array_preload_co(&md->arrays[i], kReadAhead))
				return merge_failed(lsm, __func__, kPreload[i], err);
		ruk_co_migrate_to_thread(nullptr);
		const int rc = ext_btree_import(&md->imp, nullptr);
		ruk_co_migrate_from_thread();
		if (rc != 0)
			ruk_bug("ext_lsm2", __LINE__, __func__);
		if (ctx->buf.count)
			if (const int err = lsm2_merge_save_buff_co(ctx, d))
				return merge_failed(lsm, __func__, "save buffer", err);
	} while (md->iter.ops.state != EXT_SRC_DONE);
	return 0;
}

int lsm2_merge_exec(ext_lsm2 *lsm, ext_lsm2_merge_ctx *ctx)
{
	lsm2_write_buf *buf = &ctx->buf;
	LSM2_CHECK(buf->data == nullptr && buf->capacity == 0);
	buf->count = buf->used = 0;
	buf->capacity = kBufBlocks * lsm->dp.block_size;
	const bool shared = lsm->dp.flags & EXT_LSM2_DP_SHARED_LEVEL;
	for (u8 d = 0; d < EXT_LSM2_DOMAINS; d++) {
		lsm2_merge_domain *md = &ctx->domains[d];
		if (!md->active)
			continue;
		if (lsm2_merge_build_domain(lsm, ctx, d))
			return -1;
		RUK_TRACE(7, "%p {%u} [%u] %u btree levels", static_cast<void *>(lsm), d, ctx->level, md->imp.levels);
		if (shared && d + 1u != lsm->dp.shared_domains)
			continue;
		// Every round writes what its import saved, so the buffer is
		// normally empty by now; an empty buffer is never written.
		if (buf->count)
			if (const int err = lsm2_merge_save_buff_co(ctx, d))
				return merge_failed(lsm, __func__, "save buffer", err);
		if (lsm2_merge_sync_co(lsm, file_owner(ctx, md)->file))
			return -1;
	}
	LSM2_CHECK(buf->data == nullptr && buf->count == 0 && buf->used == 0);
	buf->capacity = 0;
	return 0;
}

// Names the new levels in the in-memory superblock and makes the domains
// read them; the merge state keeps the files they replace.
void lsm2_merge_commit_co(ext_lsm2 *lsm, ext_lsm2_merge_ctx *ctx)
{
	const u32 L = ctx->level;
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
		lsm2_merge_domain *md = &ctx->domains[d];
		if (!md->active)
			continue;
		LSM2_CHECK(md->file != nullptr);
		LSM2_CHECK(!md->shared || d != 0);
		ext_lsm2_domain *dom = &lsm->domains[d];
		ext_lsm2_domain_sb *ds = ext_lsm2_sb_domain(&lsm->sb, d);
		const u32 xdata = lsm->dp.domains[d].xdata_size;
		ds->size[L] = md->shared ? 0 : md->written;
		ds->generation[L] = lsm2_gen_next(file_owner(ctx, md)->sb.generation[L]);
		ds->root[L] = md->tree.root;
		ext_btree_init(&dom->levels[L], md->tree.root, xdata, &lsm2_blk_cb);
		std::swap(dom->files[L], md->file);
		std::swap(dom->borrowed[L], md->shared);
		if (L == 0) {
			ext_tree_cleanup(&dom->trees[2]);
		} else {
			ds->generation[L - 1] = lsm2_gen_next(md->sb.generation[L - 1]);
			ds->size[L - 1] = 0;
			ds->root[L - 1] = EXT_BTREE_NO_BLK;
			ext_btree_init(&dom->levels[L - 1], EXT_BTREE_NO_BLK, xdata, &lsm2_blk_cb);
		}
		dom->all.generation = lsm2_gen_next(dom->all.generation);
		dom->committed.generation = lsm2_gen_next(dom->committed.generation);
	}
	if (L == 0)
		lsm->sb.snapshot_gen = 0;
}

void lsm2_merge_update_stat(ext_lsm2 *lsm, u32 L)
{
	if (L >= 3)
		return;
	if (L > 0)
		lsm->sb.stats[L - 1] = {};
	ext_lsm2_merge_stat *st = &lsm->sb.stats[L];
	u64 size = 0;
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++)
		size += ext_lsm2_sb_domain(&lsm->sb, d)->size[L];
	st->merges++;
	st->size_sum += size;
	RUK_TRACE(7, "level #%u %u-th merge, size %llu, mean %llu", L, st->merges, (unsigned long long)size,
		  (unsigned long long)(st->size_sum / st->merges));
}

// ---- after the switch ----

// Closes and removes the level L - 1 files that the merge emptied.
void lsm2_merge_remove_sources(ext_lsm2 *lsm, ext_lsm2_merge_ctx *ctx, u32 *err)
{
	void *self = lsm;
	const u32 L = ctx->level;
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
		if (!ctx->domains[d].active)
			continue;
		ext_lsm2_domain *dom = &lsm->domains[d];
		gio_file *f = std::exchange(dom->files[L - 1], nullptr);
		const u8 borrowed = std::exchange(dom->borrowed[L - 1], 0);
		if (!f || borrowed)
			continue;
		if (const u32 kind = lsm2_merge_close_co(lsm, f)) {
			RUK_TRACE(0, "%p source close failed with err=%u", self, kind);
			*err = *err ? *err : kind;
		}
		if (const u32 kind = lsm2_merged_remove_co(lsm, d, L - 1, ctx->domains[d].sb.generation[L - 1])) {
			RUK_TRACE(0, "%p source remove failed with err=%u", self, kind);
			*err = *err ? *err : kind;
		}
	}
}

// Closes, releases and removes the snapshot journal that a merge into
// level 0 emptied.
void lsm2_merge_remove_snapshot(ext_lsm2 *lsm, ext_lsm2_merge_ctx *ctx, u32 *err)
{
	void *self = lsm;
	LSM2_CHECK(lsm->jsnap != nullptr);
	journal *j = std::exchange(lsm->jsnap, nullptr);
	RUK_TRACE(7, "%p phy size merged %llu", self, (unsigned long long)journal_get_durable_end(j));
	journal_close(j, nullptr);
	if (const u32 kind = journal_get_error(j)) {
		RUK_TRACE(0, "%p snapshot close failed with err=%u", self, kind);
		*err = *err ? *err : kind;
	}
	journal_release(j);
	const u32 gen = copied_snapshot_gen(ctx) ? copied_snapshot_gen(ctx) : copied_journal_gen(ctx);
	lsm2_journal_remove_co(lsm, gen);
}

void lsm2_merge_cleanup_co(ext_lsm2 *lsm, ext_lsm2_merge_ctx *ctx)
{
	void *self = lsm;
	const u32 L = ctx->level;
	u32 err = 0;
	for (lsm2_merge_domain &md : ctx->domains)
		if (md.active)
			lsm2_merge_release_domain(&md);
	if (L > 0)
		lsm2_merge_remove_sources(lsm, ctx, &err);
	else
		lsm2_merge_remove_snapshot(lsm, ctx, &err);
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
		lsm2_merge_domain *md = &ctx->domains[d];
		gio_file *f = std::exchange(md->file, nullptr);
		if (!md->active || !f || md->shared)
			continue;
		if (const u32 kind = lsm2_merge_close_co(lsm, f)) {
			RUK_TRACE(0, "%p old level close failed with err=%u", self, kind);
			err = err ? err : kind;
		}
		if (const u32 kind = lsm2_merged_remove_co(lsm, d, L, md->sb.generation[L]))
			RUK_TRACE(0, "%p old level remove failed with err=%u", self, kind);
	}
	if (err) {
		lsm2_set_error(lsm, err);
		ctx->state = LSM2_MERGE_FAILED;
		return;
	}
	memset(static_cast<void *>(ctx), 0, sizeof *ctx);
}

// The last merge to end sets open or failed; a save that is still running
// gets the status back and ends it.
void lsm2_merge_done(ext_lsm2 *lsm)
{
	LSM2_CHECK(lsm->status == EXT_LSM2_MERGING);
	if (lsm2_merge_running(lsm)) {
		RUK_TRACE(7, "%p still merging", static_cast<void *>(lsm));
		return;
	}
	if (lsm->save_running) {
		lsm2_set_status(lsm, EXT_LSM2_SAVING);
		return;
	}
	lsm2_set_open_(lsm, __func__, __LINE__);
}

// Every step up to the superblock write; -1 after a failure, which is
// recorded.
int lsm2_merge_steps(ext_lsm2 *lsm, ext_lsm2_merge_ctx *ctx)
{
	if (ctx->level == 0) {
		if (lsm->jsnap) {
			RUK_TRACE(7, "%p using old snapshot", static_cast<void *>(lsm));
			if (lsm->params.snapshot_cb)
				lsm->params.snapshot_cb(lsm);
		} else if (lsm2_merge_create_snapshot_co(lsm, ctx)) {
			return -1;
		}
	}
	lsm2_merge_choose_domains(lsm, ctx);
	if (lsm2_merge_create_level_co(lsm, ctx) || lsm2_merge_exec(lsm, ctx))
		return -1;
	LSM2_CHECK(ctx->buf.data == nullptr && ctx->buf.capacity == 0);
	LSM2_CHECK(lsm->status == EXT_LSM2_MERGING);
	lsm2_merge_commit_co(lsm, ctx);
	lsm2_merge_update_stat(lsm, ctx->level);
	if (const u32 kind = lsm2_superblock_save_co(lsm)) {
		lsm2_set_error(lsm, kind);
		return -1;
	}
	return 0;
}

// A failure leaves the context failed with its state for the failure
// clean-up that fini runs.
int lsm2_merge_worker(ext_lsm2_merge_ctx *ctx)
{
	ext_lsm2 *lsm = get_merging_lsm(ctx);
	LSM2_CHECK(lsm->status == EXT_LSM2_MERGING);
	LSM2_CHECK(ctx->new_journal == nullptr);
	memcpy(ctx->sb_head, &lsm->sb, kSbHead);
	int rc = 0;
	if (lsm2_merge_steps(lsm, ctx)) {
		ctx->state = LSM2_MERGE_FAILED;
		rc = -1;
	} else {
		lsm2_merge_cleanup_co(lsm, ctx);
	}
	lsm2_merge_done(lsm);
	return rc;
}

void lsm2_merge_co(void *arg)
{
	lsm2_merge_worker(static_cast<ext_lsm2_merge_ctx *>(arg));
}

} // namespace

const ext_btree_cb lsm2_merge_blk_cb = {lsm2_merge_new_blk, lsm2_merge_save_blk, lsm2_merge_put_blk, nullptr};
const ext_btree_cb lsm2_merge_blk_compressed_cb = {lsm2_merge_new_blk, lsm2_merge_save_blk_compressed,
						   lsm2_merge_put_blk, nullptr};

int lsm2_merge_save_buff_co(ext_lsm2_merge_ctx *ctx, u8 domain)
{
	return lsm2_merge_save_buff(ctx, domain);
}

void lsm2_validate_buff(const void *data, u32 used, u64 first_id)
{
	const u8 *p = static_cast<const u8 *>(data);
	for (u32 pos = 0; used - pos >= sizeof(u64);) {
		u64 magic;
		memcpy(&magic, p + pos, sizeof magic);
		if (magic == 0)
			break;
		LSM2_CHECK(magic == EXT_BTREE_MAGIC && used - pos >= EXT_BTREE_HDR_SIZE);
		ext_btree_blk hdr;
		memcpy(&hdr, p + pos, sizeof hdr);
		LSM2_CHECK(pos != 0 || hdr.id == first_id);
		LSM2_CHECK(stored_length(&hdr) <= used - pos);
		pos += stored_length(&hdr);
	}
}

ext_lsm2_merge_ctx *get_merge_ctx(ext_lsm2 *lsm, u32 level)
{
	LSM2_CHECK(level < EXT_LSM2_MAX_LEVELS);
	return lsm2_merge_ctx(lsm, level >> 1);
}

bool lsm2_merge_running(ext_lsm2 *lsm)
{
	return lsm2_merge_ctx(lsm, 0)->state == LSM2_MERGE_RUNNING ||
	       lsm2_merge_ctx(lsm, 1)->state == LSM2_MERGE_RUNNING;
}

void lsm2_merge_release_domain(lsm2_merge_domain *md)
{
	extent_merge_iter_fini(&md->iter);
	if (md->imp.tree)
		ext_btree_imp_cursor_fini(&md->imp);
	md->imp = {};
	for (ruk_ext_blk_array &a : md->arrays)
		if (a.slots)
			ruk_ext_blk_array_fini(&a);
}

// Merges into levels 0 and 1 use context 0, 2 and 3 context 1; the other
// context must be free or at least two levels away, and a failed one blocks.
ruk_co *ext_lsm2_merge(ext_lsm2 *lsm, u32 level)
{
	RUK_TRACE(7, "%p #%u", static_cast<void *>(lsm), level);
	LSM2_CHECK(lsm2_status_usable(lsm->status));
	LSM2_CHECK(lsm->mode == EXT_LSM2_MODE_RW);
	LSM2_CHECK(level < lsm->dp.levels);
	ext_lsm2_merge_ctx *ctx = get_merge_ctx(lsm, level);
	const ext_lsm2_merge_ctx *other = lsm2_merge_ctx(lsm, (level >> 1) ^ 1);
	LSM2_CHECK(ctx->state == LSM2_MERGE_FREE);
	if (level <= 1)
		LSM2_CHECK(other->state == LSM2_MERGE_FREE ||
			   (other->state == LSM2_MERGE_RUNNING && other->level >= level + 2));
	else
		LSM2_CHECK(other->state == LSM2_MERGE_FREE ||
			   (other->state == LSM2_MERGE_RUNNING && other->level + 2 <= level));
	ctx->state = LSM2_MERGE_RUNNING;
	ctx->level = level;
	if (lsm->status != EXT_LSM2_MERGING)
		lsm2_set_status(lsm, EXT_LSM2_MERGING);
	return ruk_co_create(nullptr, lsm2_merge_co, ctx);
}
