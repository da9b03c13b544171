// LSM2 life cycle: the status machine and error rule, init, create, open
// read-only or read-write, reopen, superblock saves, close, finish and the
// clean-up after a failure.
//
// Every long operation is one coroutine started by a client call that has
// checked and changed the status; its last act is the status change that
// ends it (lsm2_set_open or the close's), because the status callback may
// finish the instance at once. Asynchronous file and journal operations are
// joined with the pending-operation count (ext_lsm2_int.h).
#include <string.h>

#include <initializer_list>

#include "ext_lsm2_int.h"
#include "journal.h"
#include "ruk/co.h"
#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/mem.h"

namespace {

ext_lsm2 *lsm_of(void *arg)
{
	return static_cast<ext_lsm2 *>(arg);
}

// A level file being opened: the domain record with the level in the low
// bits of its address (records are 8-aligned), kept in the request's word.
void *level_tag(ext_lsm2_domain *dom, u32 level)
{
	static_assert(alignof(ext_lsm2_domain) >= EXT_LSM2_MAX_LEVELS, "the level fits the low bits");
	return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(dom) | level);
}

ext_lsm2_domain *level_tag_domain(void *tag, u32 *level)
{
	const uintptr_t v = reinterpret_cast<uintptr_t>(tag);
	*level = u32(v & (EXT_LSM2_MAX_LEVELS - 1));
	return reinterpret_cast<ext_lsm2_domain *>(v & ~uintptr_t(EXT_LSM2_MAX_LEVELS - 1));
}

void plain_journal(ext_lsm2 *lsm, journal *j)
{
	if (lsm->dp.flags & EXT_LSM2_DP_PLAIN_JOURNAL)
		journal_disable_compression(j);
}

// ---- completions joined by the pending-operation count ----

// A removal: its result does not matter.
void lsm2_fop_complete_co(gio_file_op *op)
{
	ext_lsm2 *lsm = lsm_of(op->wait);
	op->wait = nullptr;
	lsm2_fop_free(op);
	lsm2_pending_done(lsm);
}

// The end of a close joined by the pending-operation count, traced under
// the completion's name.
void close_done(ext_lsm2 *lsm, u32 kind, const char *func)
{
	void *self = lsm;
	if (kind) {
		if (ruk_log_enabled(8))
			ruk_trace(8, func, "%p err=%d", self, kind);
		lsm2_set_error_(lsm, kind, func, __LINE__);
	} else if (ruk_log_enabled(8)) {
		ruk_trace(8, func, "%p", self);
	}
	lsm2_pending_done(lsm);
}

// A close through the file manager.
void lsm2_file_compl_cb(gio_file_op *op)
{
	ext_lsm2 *lsm = lsm_of(op->wait);
	const u32 kind = lsm2_fop_kind(op);
	op->wait = nullptr;
	lsm2_fop_free(op);
	close_done(lsm, kind, __func__);
}

// A journal close.
void lsm2_journal_compl_cb(journal *, void *arg, u32 kind)
{
	close_done(lsm_of(arg), kind, __func__);
}

// A level file opened at open: its reads are marked verified and it becomes
// the level's file.
void lsm2_merged_open_cb(gio_file_op *op)
{
	u32 level;
	ext_lsm2_domain *dom = level_tag_domain(op->wait, &level);
	ext_lsm2 *lsm = lsm2_of_domain(dom);
	const u32 kind = lsm2_fop_kind(op);
	if (kind) {
		RUK_TRACE(0, "%p err=%d (%s)", static_cast<void *>(lsm), kind, ruk_strerror(int(kind)));
		lsm2_set_error(lsm, kind);
	} else {
		LSM2_CHECK(dom->files[level] == nullptr);
		lsm2_wrap_level_file(op->file);
		dom->files[level] = op->file;
		op->file = nullptr;
	}
	op->wait = nullptr;
	lsm2_fop_free(op);
	lsm2_pending_done(lsm);
}

void close_file(ext_lsm2 *lsm, gio_file *file)
{
	gio_file_op *op = lsm2_fop_alloc(lsm, nullptr);
	op->file = file;
	op->done = lsm2_file_compl_cb;
	op->wait = lsm;
	lsm2_pending_add(lsm);
	lsm->params.mgr->close(op);
}

void close_journal(ext_lsm2 *lsm, journal *j)
{
	if (!j || !journal_get_file(j))
		return;
	journal_completion c = {lsm2_journal_compl_cb, lsm};
	lsm2_pending_add(lsm);
	journal_close(j, &c);
}

void close_superblock(ext_lsm2 *lsm)
{
	gio_file *f = lsm->sb_file;
	lsm->sb_file = nullptr;
	if (f)
		close_file(lsm, f);
}

void remove_file(ext_lsm2 *lsm, const lsm2_file_id *id)
{
	gio_file_op *op = lsm2_fop_alloc(lsm, id);
	op->done = lsm2_fop_complete_co;
	op->wait = lsm;
	lsm2_pending_add(lsm);
	lsm->params.mgr->remove(op);
}

void lsm2_journal_remove(ext_lsm2 *lsm, u32 gen)
{
	RUK_TRACE(8, "%p #%u", static_cast<void *>(lsm), gen);
	const lsm2_file_id id = lsm2_file_id_journal(gen);
	remove_file(lsm, &id);
}

void lsm2_merged_remove(ext_lsm2 *lsm, u32 domain, u32 level, u32 gen)
{
	RUK_TRACE(8, "%p [%u] #%u", static_cast<void *>(lsm), level, gen);
	const lsm2_file_id id = lsm2_file_id_level(domain, level, gen);
	remove_file(lsm, &id);
}

// ---- status ----

void lsm2_transition_check_failed_(ext_lsm2 *lsm, const char *func, u32 line)
{
	ruk_log(0, "%s:%u: %p unexpected status %s", func, line, static_cast<void *>(lsm),
		ext_lsm2_status_name(lsm->status));
	ruk_bug("ext_lsm2", int(line), __func__);
}

#define lsm2_open_done(lsm) lsm2_set_open_((lsm), __func__, __LINE__)

// ---- superblock ----

// Keeps the superblock file that a create or open (result r) gave, or
// records the failure, traced under the caller's name.
int keep_superblock_file(ext_lsm2 *lsm, gio_file_op *op, s32 r, const char *func)
{
	const u32 kind = r < 0 ? lsm2_fop_kind(op) : 0;
	if (kind) {
		if (ruk_log_enabled(0))
			ruk_trace(0, func, "%p err=%d (%s)", static_cast<void *>(lsm), kind, ruk_strerror(int(kind)));
		lsm2_set_error_(lsm, kind, func, __LINE__);
	} else {
		lsm->sb_file = op->file;
		op->file = nullptr;
	}
	lsm2_fop_free(op);
	return kind ? -1 : 0;
}

int lsm2_superblock_create_co(ext_lsm2 *lsm)
{
	const lsm2_file_id id = lsm2_file_id_super();
	gio_file_op *op = lsm2_fop_alloc(lsm, &id);
	return keep_superblock_file(lsm, op, ruk_gio_co_create(op), __func__);
}

// Read-only in mode 1, read-write in mode 2.
int lsm2_superblock_open_co(ext_lsm2 *lsm)
{
	const lsm2_file_id id = lsm2_file_id_super();
	gio_file_op *op = lsm2_fop_alloc(lsm, &id);
	return keep_superblock_file(lsm, op, ruk_gio_co_open(op, lsm->mode == EXT_LSM2_MODE_RO), __func__);
}

// Writes the superblock; a failure is recorded.
int save_superblock(ext_lsm2 *lsm)
{
	const u32 kind = lsm2_superblock_save_co(lsm);
	if (kind)
		lsm2_set_error(lsm, kind);
	return kind ? -1 : 0;
}

// Reads the superblock straight into the image and applies the size rules.
int lsm2_superblock_read_co(ext_lsm2 *lsm)
{
	memset(&lsm->sb, 0, sizeof lsm->sb);
	gio_io_op *io = lsm2_io_alloc(lsm->sb_file);
	const s64 got = ruk_gio_co_read(io, &lsm->sb, sizeof lsm->sb, 0);
	const u32 kind = got < 0 ? lsm2_io_kind(io) : 0;
	lsm->sb_file->op_free(io);
	void *self = lsm;
	if (kind) {
		RUK_TRACE(0, "%p err=%d (%s)", self, kind, ruk_strerror(int(kind)));
		lsm2_set_error(lsm, kind);
		return -1;
	}
	if (got < EXT_LSM2_SB_SIZE) {
		RUK_TRACE(7, "%p invalid superblock size (%d)", self, int(got));
		lsm2_set_error(lsm, RUK_ERR_BADDATA);
		return -1;
	}
	if ((lsm->sb.flags & EXT_LSM2_SB_EXTENDED) && got < EXT_LSM2_SB_EXT_SIZE) {
		RUK_TRACE(7, "%p invalid extended superblock size (%d)", self, int(got));
		lsm2_set_error(lsm, RUK_ERR_BADDATA);
		return -1;
	}
	lsm2_superblock_clear_ext(&lsm->sb);
	return 0;
}

void lsm2_dump_superblock(ext_lsm2 *lsm)
{
	ext_lsm2_sb *sb = &lsm->sb;
	RUK_TRACE(7, "%p v.%u.%u#%llx %u levels, journal #%u, snapshot #%u", static_cast<void *>(lsm), sb->major,
		  sb->minor, (unsigned long long)sb->features, sb->levels, sb->journal_gen, sb->snapshot_gen);
	const int levels = sb->levels < EXT_LSM2_MAX_LEVELS ? sb->levels : EXT_LSM2_MAX_LEVELS;
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
		const ext_lsm2_domain_sb *ds = ext_lsm2_sb_domain(sb, d);
		for (int l = 0; l < levels; l++)
			RUK_TRACE(ds->root[l] == EXT_BTREE_NO_BLK ? 8 : 7, "{%u} [%d] #%u, root #%llx, size %llu", d, l,
				  ds->generation[l], (unsigned long long)ds->root[l], (unsigned long long)ds->size[l]);
	}
}

// Open steps up to the data parameters: 0 when the journals and levels can
// be opened.
int lsm2_open_superblock(ext_lsm2 *lsm)
{
	if (lsm2_superblock_open_co(lsm) || lsm2_superblock_read_co(lsm))
		return -1;
	lsm2_dump_superblock(lsm);
	const u32 err = lsm2_superblock_validate(&lsm->sb);
	if (err) {
		lsm2_set_error(lsm, err);
		return -1;
	}
	void *self = lsm;
	if ((lsm->sb.features >> 32) & ~(lsm->params.features >> 32)) {
		RUK_TRACE(1, "%p incompatible features - client supports #%llx", self,
			  (unsigned long long)lsm->params.features);
		lsm2_set_error(lsm, RUK_ERR_NOTSUP);
		return -1;
	}
	// A client that counts other levels than the store would merge into a
	// level the superblock does not count, or never read the upper ones.
	const ext_lsm2_data_params *dp = lsm->params.data_params_cb(lsm, &lsm->sb);
	if (!dp || dp->levels != lsm->sb.levels) {
		RUK_TRACE(1, "%p v.%u.%u is not supported", self, lsm->sb.major, lsm->sb.minor);
		lsm2_set_error(lsm, RUK_ERR_NOTSUP);
		return -1;
	}
	ext_lsm2_init_data(lsm, dp);
	return 0;
}

// ---- journals ----

using journal_bind_fn = int (*)(journal *, gio_file_mgr *, const void *, u32, u32, journal_completion *);

// Binds journal `gen` with journal_open or journal_reopen (`verb`), tracing
// under the caller's name; what: "journal" or "snapshot".
u32 bind_journal(ext_lsm2 *lsm, journal *j, u32 gen, u32 read_only, journal_bind_fn bind, const char *func,
		 const char *verb, const char *what)
{
	void *self = lsm;
	if (ruk_log_enabled(7))
		ruk_trace(7, func, "%p #%u", self, gen);
	const lsm2_file_id id = lsm2_file_id_journal(gen);
	bind(j, lsm->params.mgr, &id, read_only, 0, nullptr);
	const u32 kind = journal_get_error(j);
	if (kind) {
		if (ruk_log_enabled(0))
			ruk_trace(0, func, "%p failed to %s %s err=%u", self, verb, what, kind);
		lsm2_set_error_(lsm, kind, func, __LINE__);
		return kind;
	}
	plain_journal(lsm, j);
	return 0;
}

// In the store's mode.
u32 lsm2_journal_open_co(ext_lsm2 *lsm, journal *j, u32 gen, const char *what)
{
	return bind_journal(lsm, j, gen, lsm->mode == EXT_LSM2_MODE_RO, journal_open, __func__, "open", what);
}

// Read-write.
u32 lsm2_journal_reopen_co(ext_lsm2 *lsm, journal *j, u32 gen, const char *what)
{
	return bind_journal(lsm, j, gen, 0, journal_reopen, __func__, "reopen", what);
}

// Replays a journal into its memory tree and counts its size.
u32 lsm2_journal_replay_co(ext_lsm2 *lsm, journal *j, journal_replay_fn fn, const char *what)
{
	const int r = journal_replay(j, fn, lsm, nullptr);
	if (r) {
		u32 kind = journal_get_error(j);
		if (!kind)
			kind = u32(ruk_errno_to_err(r));
		RUK_TRACE(0, "%p failed to replay %s err=%u", static_cast<void *>(lsm), what, kind);
		lsm2_set_error(lsm, kind);
		return kind;
	}
	lsm->open_journal_size += journal_get_durable_end(j);
	return 0;
}

// Opens the current and the snapshot journal and replays them into trees 1
// and 2. A failure leaves what was opened for fini.
void lsm2_open_journals(ext_lsm2 *lsm)
{
	lsm->jcurr = lsm2_journal_new(lsm);
	const bool curr_open = lsm2_journal_open_co(lsm, lsm->jcurr, lsm->sb.journal_gen, "journal") == 0;
	lsm->open_journal_size = 0;
	if (lsm->sb.snapshot_gen) {
		lsm->jsnap = lsm2_journal_new(lsm);
		if (lsm2_journal_open_co(lsm, lsm->jsnap, lsm->sb.snapshot_gen, "snapshot") == 0 && !lsm->error)
			lsm2_journal_replay_co(lsm, lsm->jsnap, lsm2_jsnap_replay_cb, "snapshot");
	}
	if (!curr_open || lsm->error)
		return;
	lsm2_journal_replay_co(lsm, lsm->jcurr, lsm2_jcurr_replay_cb, "journal");
	RUK_TRACE(7, "%p journals total size %llu", static_cast<void *>(lsm),
		  (unsigned long long)lsm->open_journal_size);
}

// ---- level files ----

void lsm2_merged_open(ext_lsm2 *lsm, ext_lsm2_domain *dom, u32 level, u32 gen)
{
	LSM2_CHECK(gen != 0);
	RUK_TRACE(7, "%p {%u} [%u] #%u", static_cast<void *>(lsm), dom->index, level, gen);
	dom->borrowed[level] = 0;
	const lsm2_file_id id = lsm2_file_id_level(dom->index, level, gen);
	gio_file_op *op = lsm2_fop_alloc(lsm, &id);
	op->done = lsm2_merged_open_cb;
	op->wait = level_tag(dom, level);
	lsm2_pending_add(lsm);
	lsm->params.mgr->open(op, 1);
}

// Sets up every level from the superblock and opens the files that have a
// size; then the levels in domain 0's shared files borrow them.
void lsm2_open_all_co(ext_lsm2 *lsm)
{
	lsm2_pending_start(lsm);
	for (u32 l = 0; l < lsm->dp.levels; l++) {
		for (ext_lsm2_domain &dom : lsm->domains) {
			const ext_lsm2_domain_sb *ds = ext_lsm2_sb_domain(&lsm->sb, dom.index);
			ext_btree_init(&dom.levels[l], ds->root[l], lsm->dp.domains[dom.index].xdata_size, &lsm2_blk_cb);
			if (ds->size[l])
				lsm2_merged_open(lsm, &dom, l, ds->generation[l]);
		}
	}
	lsm2_pending_wait(lsm);
	if (lsm->error)
		return;
	ext_lsm2_domain *dom0 = &lsm->domains[0];
	for (u32 l = 0; l < lsm->dp.levels; l++) {
		for (ext_lsm2_domain &dom : lsm->domains) {
			const ext_lsm2_domain_sb *ds = ext_lsm2_sb_domain(&lsm->sb, dom.index);
			if (ds->root[l] == EXT_BTREE_NO_BLK || ds->size[l])
				continue;
			LSM2_CHECK(dom.index != 0 && dom0->files[l] != nullptr);
			dom.files[l] = dom0->files[l];
			dom.borrowed[l] = 1;
		}
	}
}

// Removes what an interrupted merge may have left: the previous journal when
// there is no snapshot, and per domain the previous and the next generation
// of each level. Results are ignored.
void lsm2_open_cleanup_co(ext_lsm2 *lsm)
{
	LSM2_CHECK(lsm->status == EXT_LSM2_OPENING || lsm->status == EXT_LSM2_REOPENING);
	lsm2_pending_start(lsm);
	if (!lsm->sb.snapshot_gen)
		lsm2_journal_remove(lsm, lsm2_gen_prev(lsm->sb.journal_gen));
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
		const ext_lsm2_domain_sb *ds = ext_lsm2_sb_domain(&lsm->sb, d);
		for (u32 l = 0; l < lsm->dp.levels && ds->generation[l]; l++)
			lsm2_merged_remove(lsm, d, l, lsm2_gen_prev(ds->generation[l]));
	}
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++) {
		const ext_lsm2_domain_sb *ds = ext_lsm2_sb_domain(&lsm->sb, d);
		for (u32 l = 0; l < lsm->dp.levels; l++) {
			lsm2_merged_remove(lsm, d, l, lsm2_gen_next(ds->generation[l]));
			if (!ds->generation[l])
				break;
		}
	}
	lsm2_pending_wait(lsm);
}

// ---- the operations ----

// Closes the journals and the superblock file, keeping the journal objects
// for a later reopen read-write.
int lsm2_reopen_ro_worker(ext_lsm2 *lsm)
{
	LSM2_CHECK(lsm->status == EXT_LSM2_OPENING || lsm->status == EXT_LSM2_REOPENING);
	LSM2_CHECK(lsm->mode == EXT_LSM2_MODE_RO);
	lsm2_pending_start(lsm);
	close_journal(lsm, lsm->jcurr);
	close_journal(lsm, lsm->jsnap);
	close_superblock(lsm);
	lsm2_pending_wait(lsm);
	return lsm->error ? -1 : 0;
}

void lsm2_build_superblock(ext_lsm2 *lsm)
{
	ext_lsm2_sb *sb = &lsm->sb;
	memset(sb, 0, sizeof *sb);
	memcpy(sb->magic, EXT_LSM2_SB_MAGIC, sizeof sb->magic);
	sb->stat_version = EXT_LSM2_STAT_VERSION;
	sb->journal_gen = 1;
	sb->major = lsm->dp.major;
	sb->minor = lsm->dp.minor;
	sb->levels = lsm->dp.levels;
	sb->features = lsm->params.features;
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++)
		for (u64 &root : ext_lsm2_sb_domain(sb, d)->root)
			root = EXT_BTREE_NO_BLK;
}

void lsm2_create_worker(ext_lsm2 *lsm)
{
	LSM2_CHECK(lsm->status == EXT_LSM2_CREATING);
	lsm2_build_superblock(lsm);
	for (ext_lsm2_domain &dom : lsm->domains)
		for (u32 l = 0; l < lsm->dp.levels; l++)
			ext_btree_init(&dom.levels[l], EXT_BTREE_NO_BLK, lsm->dp.domains[dom.index].xdata_size,
				       &lsm2_blk_cb);
	lsm->jcurr = lsm2_journal_new(lsm);
	if (lsm2_journal_create_open_co(lsm, lsm->jcurr, 1) == 0 && lsm2_superblock_create_co(lsm) == 0)
		save_superblock(lsm);
	lsm2_open_done(lsm);
}

void lsm2_create_co(void *arg)
{
	lsm2_create_worker(lsm_of(arg));
}

void lsm2_open_worker(ext_lsm2 *lsm)
{
	LSM2_CHECK(lsm->status == EXT_LSM2_OPENING);
	if (lsm2_open_superblock(lsm) == 0) {
		lsm2_open_journals(lsm);
		lsm2_open_all_co(lsm);
	}
	if (!lsm->error && lsm->mode == EXT_LSM2_MODE_RO) {
		lsm2_reopen_ro_worker(lsm);
	} else if (!lsm->error) {
		const ext_lsm2_sb *sb = &lsm->sb;
		LSM2_CHECK(sb->major == lsm->dp.major);
		LSM2_CHECK(sb->minor <= lsm->dp.minor);
		if (sb->minor < lsm->dp.minor)
			RUK_TRACE(2, "%p minor version mismatch: opening v.%u.%u, client's v.%u.%u",
				  static_cast<void *>(lsm), sb->major, sb->minor, lsm->dp.major, lsm->dp.minor);
		lsm2_open_cleanup_co(lsm);
	}
	lsm2_open_done(lsm);
}

void lsm2_open_co(void *arg)
{
	lsm2_open_worker(lsm_of(arg));
}

void lsm2_reopen_rw_worker(ext_lsm2 *lsm)
{
	LSM2_CHECK(lsm->status == EXT_LSM2_REOPENING && lsm->mode == EXT_LSM2_MODE_RW);
	if (lsm2_superblock_open_co(lsm) == 0 && save_superblock(lsm) == 0) {
		lsm2_journal_reopen_co(lsm, lsm->jcurr, lsm->sb.journal_gen, "journal");
		if (lsm->jsnap)
			lsm2_journal_reopen_co(lsm, lsm->jsnap, lsm->sb.snapshot_gen, "snapshot");
		lsm2_open_cleanup_co(lsm);
	}
	lsm2_open_done(lsm);
}

void lsm2_reopen_rw_co(void *arg)
{
	lsm2_reopen_rw_worker(lsm_of(arg));
}

void lsm2_reopen_ro_co(void *arg)
{
	ext_lsm2 *lsm = lsm_of(arg);
	lsm2_reopen_ro_worker(lsm);
	lsm2_open_done(lsm);
}

// A merge started during the save owns the status (merging) until it ends;
// a save that outlives every merge finds saving again.
void lsm2_save_worker(ext_lsm2 *lsm)
{
	LSM2_CHECK(lsm->status == EXT_LSM2_SAVING || lsm->status == EXT_LSM2_MERGING);
	save_superblock(lsm);
	LSM2_CHECK(lsm->save_running);
	lsm->save_running = 0;
	if (lsm2_merge_running(lsm)) {
		LSM2_CHECK(lsm->status == EXT_LSM2_MERGING);
		RUK_TRACE(7, "%p merge still running", static_cast<void *>(lsm));
		return;
	}
	lsm2_open_done(lsm);
}

void lsm2_save_co(void *arg)
{
	lsm2_save_worker(lsm_of(arg));
}

void lsm2_close_all_done(ext_lsm2 *lsm)
{
	if (!lsm2_status_busy(lsm->status))
		lsm2_transition_check_failed_(lsm, __func__, __LINE__);
	if (lsm->error) {
		lsm2_set_status(lsm, EXT_LSM2_FAILED);
		return;
	}
	lsm->mode = EXT_LSM2_MODE_NONE;
	lsm2_set_status(lsm, EXT_LSM2_CLOSED);
}

// Closes the journals, the level files (each dropped from the block cache
// first, so that a later file of the same name is never served its blocks)
// and the superblock file.
void lsm2_close_all_co(void *arg)
{
	ext_lsm2 *lsm = lsm_of(arg);
	lsm2_pending_start(lsm);
	close_journal(lsm, lsm->jcurr);
	close_journal(lsm, lsm->jsnap);
	for (ext_lsm2_domain &dom : lsm->domains) {
		for (u32 l = 0; l < EXT_LSM2_MAX_LEVELS; l++) {
			gio_file *f = dom.files[l];
			if (!f)
				continue;
			LSM2_CHECK(l < lsm->dp.levels);
			dom.files[l] = nullptr;
			if (dom.borrowed[l]) {
				dom.borrowed[l] = 0;
				continue;
			}
			ruk_cache_file_detach_co(lsm->params.cache, f);
			close_file(lsm, f);
		}
	}
	close_superblock(lsm);
	lsm2_pending_wait(lsm);
	lsm2_close_all_done(lsm);
}

// ---- finish ----

void lsm2_finilize(ext_lsm2 *lsm)
{
	LSM2_CHECK(lsm->sb_file == nullptr && lsm->writes_in_flight == 0);
	for (journal **j : {&lsm->jcurr, &lsm->jsnap}) {
		if (*j)
			journal_release(*j);
		*j = nullptr;
	}
	for (ext_lsm2_domain &dom : lsm->domains) {
		for (ext_tree &t : dom.trees)
			ext_tree_cleanup(&t);
		for (gio_file *f : dom.files)
			LSM2_CHECK(f == nullptr);
	}
	lsm->mode = EXT_LSM2_MODE_NONE;
	lsm2_set_status(lsm, EXT_LSM2_FINISHED);
}

// Gives the locked blocks of a merge's block arrays back to the cache; an
// array already released has no slots.
void lsm2_merge_release_arrays(ext_lsm2_merge_ctx *ctx)
{
	for (lsm2_merge_domain &md : ctx->domains)
		if (md.active)
			for (ruk_ext_blk_array &a : md.arrays)
				if (a.slots)
					ruk_ext_blk_array_fini(&a);
}

void lsm2_merge_release_state(ext_lsm2_merge_ctx *ctx)
{
	for (lsm2_merge_domain &md : ctx->domains)
		if (md.active)
			lsm2_merge_release_domain(&md);
	memset(static_cast<void *>(ctx), 0, sizeof *ctx);
}

void lsm2_finilize_failed(ext_lsm2 *lsm)
{
	RUK_TRACE(7, "%p", static_cast<void *>(lsm));
	LSM2_CHECK(lsm->pending == 0);
	lsm->sb_file = nullptr;
	for (u32 i = 0; i < 2; i++) {
		ext_lsm2_merge_ctx *ctx = lsm2_merge_ctx(lsm, i);
		if (ctx->new_journal) {
			journal_abort(ctx->new_journal);
			journal_detach(ctx->new_journal);
			journal_release(ctx->new_journal);
			ctx->new_journal = nullptr;
		}
	}
	for (journal *j : {lsm->jcurr, lsm->jsnap}) {
		if (j) {
			journal_abort(j);
			journal_detach(j);
		}
	}
	for (ext_lsm2_domain &dom : lsm->domains) {
		memset(dom.files, 0, sizeof dom.files);
		memset(dom.borrowed, 0, sizeof dom.borrowed);
	}
	for (u32 i = 0; i < 2; i++)
		if (lsm2_merge_ctx(lsm, i)->state != LSM2_MERGE_FREE)
			lsm2_merge_release_state(lsm2_merge_ctx(lsm, i));
	lsm2_finilize(lsm);
}

// A file of a failed store, once its io requests are gone: closed through
// its manager (the store has failed, the result does not matter) and freed
// by the request with it.
void lsm2_finalize_file_cb(gio_file *file, void *arg)
{
	ext_lsm2 *lsm = lsm_of(arg);
	LSM2_CHECK(lsm->pending > 0);
	gio_file_op *op = lsm2_fop_alloc(lsm, nullptr);
	op->file = file;
	lsm->params.mgr->close(op);
	lsm2_fop_free(op);
	lsm->pending--;
	RUK_TRACE(7, "%p %u ops left pending", static_cast<void *>(lsm), lsm->pending);
	if (lsm->pending == 0)
		lsm2_finilize_failed(lsm);
}

void finalize_file(ext_lsm2 *lsm, gio_file *f)
{
	if (!f)
		return;
	lsm->pending++;
	f->finalize(f, lsm2_finalize_file_cb, lsm);
}

void for_each_level_file(ext_lsm2 *lsm, void (*fn)(ext_lsm2 *lsm, gio_file *f))
{
	for (ext_lsm2_domain &dom : lsm->domains)
		for (u32 l = 0; l < EXT_LSM2_MAX_LEVELS; l++)
			if (dom.files[l] && !dom.borrowed[l])
				fn(lsm, dom.files[l]);
	for (u32 i = 0; i < 2; i++)
		for (lsm2_merge_domain &md : lsm2_merge_ctx(lsm, i)->domains)
			if (md.active && md.file && !md.shared)
				fn(lsm, md.file);
}

// The clean-up of a failed store: the merges' locked blocks go back to the
// cache, every level file leaves the cache, then every open file is
// finalized; the last one continues with lsm2_finilize_failed.
void lsm2_cleanup_failed_co(void *arg)
{
	ext_lsm2 *lsm = lsm_of(arg);
	LSM2_CHECK(lsm->status == EXT_LSM2_FINISHING && lsm->pending == 0);
	for (u32 i = 0; i < 2; i++)
		lsm2_merge_release_arrays(lsm2_merge_ctx(lsm, i));
	for_each_level_file(lsm, [](ext_lsm2 *l, gio_file *f) { ruk_cache_file_detach_co(l->params.cache, f); });
	lsm->pending = 1;
	for (u32 i = 0; i < 2; i++) {
		ext_lsm2_merge_ctx *ctx = lsm2_merge_ctx(lsm, i);
		if (ctx->new_journal)
			finalize_file(lsm, journal_get_file(ctx->new_journal));
	}
	for (journal *j : {lsm->jcurr, lsm->jsnap})
		if (j)
			finalize_file(lsm, journal_get_file(j));
	finalize_file(lsm, lsm->sb_file);
	for_each_level_file(lsm, finalize_file);
	for (u32 i = 0; i < 2; i++) {
		lsm2_write_buf *buf = &lsm2_merge_ctx(lsm, i)->buf;
		if (buf->data)
			ruk_cache_raw_buff_free(buf->data);
		*buf = {};
	}
	if (--lsm->pending == 0)
		lsm2_finilize_failed(lsm);
}

} // namespace

// ---- internal calls ----

// The end of create, open, reopen and save. The generation words become 1
// only when they are still 0: a merge advances them, and a lookup context
// that remembered a generation must see the change it made.
void lsm2_set_open_(ext_lsm2 *lsm, const char *func, u32 line)
{
	if (!lsm2_status_busy(lsm->status))
		lsm2_transition_check_failed_(lsm, func, line);
	if (lsm->error) {
		lsm2_set_status_(lsm, EXT_LSM2_FAILED, func, line);
		return;
	}
	for (ext_lsm2_domain &dom : lsm->domains) {
		if (!dom.all.generation)
			dom.all.generation = 1;
		if (!dom.committed.generation)
			dom.committed.generation = 1;
	}
	lsm2_set_status_(lsm, EXT_LSM2_OPEN, func, line);
}

u32 lsm2_journal_create_open_co(ext_lsm2 *lsm, journal *j, u32 gen)
{
	RUK_TRACE(7, "%p #%u", static_cast<void *>(lsm), gen);
	const lsm2_file_id id = lsm2_file_id_journal(gen);
	u32 kind = journal_create_co(lsm->params.mgr, &id, lsm->params.process);
	if (!kind) {
		journal_open(j, lsm->params.mgr, &id, 0, 0, nullptr);
		kind = journal_get_error(j);
	}
	if (kind) {
		lsm2_set_error(lsm, kind);
		return kind;
	}
	plain_journal(lsm, j);
	return 0;
}

journal *lsm2_journal_new(ext_lsm2 *lsm)
{
	journal *j = journal_allocate(lsm->params.process);
	if (!j)
		ruk_err("allocation failed", "ext_lsm2", __LINE__, __func__);
	journal_set_owner(j, lsm);
	return j;
}

gio_file_op *lsm2_fop_alloc(ext_lsm2 *lsm, const lsm2_file_id *id)
{
	gio_file_mgr *mgr = lsm->params.mgr;
	gio_file_op *op = mgr->op_alloc(mgr, id);
	if (!op)
		ruk_err("allocation failed", "ext_lsm2", __LINE__, __func__);
	return op;
}

void lsm2_fop_free(gio_file_op *op)
{
	op->mgr->op_free(op);
}

// The error kind of a finished file request (a failure always has one).
u32 lsm2_fop_kind(gio_file_op *op)
{
	if (op->result >= 0)
		return 0;
	const u32 kind = op->mgr->get_error(op);
	return kind ? kind : u32(RUK_ERR_IO);
}

gio_io_op *lsm2_io_alloc(gio_file *f)
{
	gio_io_op *io = f->op_alloc(f);
	if (!io)
		ruk_err("allocation failed", "ext_lsm2", __LINE__, __func__);
	return io;
}

// The error kind of an io request that failed or moved fewer bytes than asked.
u32 lsm2_io_kind(gio_io_op *io)
{
	const u32 kind = io->file->get_error(io);
	return kind ? kind : u32(RUK_ERR_IO);
}

void lsm2_set_status_(ext_lsm2 *lsm, u32 status, const char *func, u32 line)
{
	const u32 old = lsm->status;
	LSM2_CHECK(status != old);
	// Merges and saves overlap and hand the status to each other; the last
	// to end moves a store with an error to failed.
	LSM2_CHECK(status > EXT_LSM2_FAILED || (lsm->error != 0) == (status == EXT_LSM2_FAILED) ||
		   status == EXT_LSM2_MERGING || status == EXT_LSM2_SAVING);
	RUK_LOG(7, "%s:%u: %p %s -> %s", func, line, static_cast<void *>(lsm), ext_lsm2_status_name(old),
		ext_lsm2_status_name(status));
	lsm->prev_status = old;
	lsm->status = status;
	if (lsm->params.status_cb)
		lsm->params.status_cb(lsm);
}

void lsm2_set_error_(ext_lsm2 *lsm, u32 err, const char *func, u32 line)
{
	LSM2_CHECK(err != 0 && lsm->status != EXT_LSM2_FINISHED);
	RUK_LOG(7, "%s:%u: %p err=%d (%s) in %s state", func, line, static_cast<void *>(lsm), int(err),
		ruk_strerror(int(err)), ext_lsm2_status_name(lsm->status));
	if (lsm->error) {
		RUK_TRACE(7, "err %d (%s) is already set", int(lsm->error), ruk_strerror(int(lsm->error)));
		return;
	}
	lsm->error = err;
	if (!lsm2_status_busy(lsm->status) && lsm->status != EXT_LSM2_FAILED)
		lsm2_set_status_(lsm, EXT_LSM2_FAILED, func, line);
}

void lsm2_pending_start(ext_lsm2 *lsm)
{
	LSM2_CHECK(lsm->pending == 0);
	lsm->pending = 1;
	ruk_co_event_reset(&lsm->pending_ev);
}

void lsm2_pending_add(ext_lsm2 *lsm)
{
	LSM2_CHECK(lsm->pending > 0);
	lsm->pending++;
}

void lsm2_pending_done(ext_lsm2 *lsm)
{
	LSM2_CHECK(lsm->pending > 0);
	if (--lsm->pending == 0)
		ruk_co_event_signal(&lsm->pending_ev);
}

void lsm2_pending_wait(ext_lsm2 *lsm)
{
	LSM2_CHECK(lsm->pending > 0);
	if (--lsm->pending != 0)
		ruk_co_event_wait(&lsm->pending_ev);
	LSM2_CHECK(lsm->pending == 0);
}

// The image is copied first: a commit may set the extended flag while the
// write is in flight, and a failed write must leave the image as it was.
u32 lsm2_superblock_save_co(ext_lsm2 *lsm)
{
	static ruk_alloc_site site;
	gio_file *f = lsm->sb_file;
	LSM2_CHECK(f != nullptr);
	auto *copy = static_cast<ext_lsm2_sb *>(__ruk_malloc(&site, LSM2_SB_BUF_TAG, 1, sizeof(ext_lsm2_sb)));
	memcpy(static_cast<void *>(copy), &lsm->sb, sizeof *copy);
	ext_lsm2_sb_set_chksum(copy);
	const u32 len = ext_lsm2_sb_size(copy);
	gio_io_op *io = lsm2_io_alloc(f);
	u32 kind = 0;
	if (ruk_gio_co_write(io, copy, len, 0) != s64(len)) {
		kind = lsm2_io_kind(io);
		RUK_TRACE(7, "%p write failed with err=%u", static_cast<void *>(lsm), kind);
	} else if (ruk_gio_co_fsync(io) < 0) {
		kind = lsm2_io_kind(io);
		RUK_TRACE(7, "%p fsync failed with err=%u", static_cast<void *>(lsm), kind);
	}
	f->op_free(io);
	__ruk_free(copy);
	return kind;
}

void lsm2_start_close(ext_lsm2 *lsm)
{
	ruk_co_create(nullptr, lsm2_close_all_co, lsm);
}

void lsm2_cleanup_failed(ext_lsm2 *lsm)
{
	RUK_TRACE(7, "%p", static_cast<void *>(lsm));
	LSM2_CHECK(lsm->pending == 0);
	ruk_co_create(nullptr, lsm2_cleanup_failed_co, lsm);
}

// ---- the client's calls ----

void ext_lsm2_init(ext_lsm2 *lsm, const ext_lsm2_params *p)
{
	LSM2_CHECK(p->mgr != nullptr && p->cache != nullptr && p->data_params_cb != nullptr);
	memset(static_cast<void *>(lsm), 0, sizeof *lsm);
	lsm->params = *p;
	ruk_co_event_init(&lsm->pending_ev);
}

void ext_lsm2_init_data(ext_lsm2 *lsm, const ext_lsm2_data_params *dp)
{
	lsm2_validate_data_params(dp);
	lsm->dp = *dp;
	for (u8 d = 0; d < EXT_LSM2_DOMAINS; d++) {
		ext_lsm2_domain_params *p = &lsm->dp.domains[d];
		if (!p->alloc)
			p->alloc = lsm2_ext_alloc_cb;
		if (!p->trim)
			p->trim = lsm2_ext_trim_cb;
		if (!p->split)
			p->split = lsm2_ext_split_cb;
		if (!p->free)
			p->free = lsm2_ext_free_cb;
		if (!p->payload)
			p->payload = lsm2_ext_xdata_cb;
		ext_lsm2_domain *dom = &lsm->domains[d];
		dom->index = d;
		for (ext_tree &t : dom->trees) {
			t.user = dom;
			ext_tree_init(&t, &lsm2_tree_cb);
		}
		for (ext_btree &bt : dom->levels) {
			bt.user = dom;
			ext_btree_init(&bt, EXT_BTREE_NO_BLK, p->xdata_size, &lsm2_blk_cb);
		}
		dom->all = {dom->trees, dom->levels, EXT_LSM2_TREES, dp->levels, 0};
		dom->committed = {dom->trees + 1, dom->levels, EXT_LSM2_TREES - 1, dp->levels, 0};
	}
}

ruk_co *ext_lsm2_create(ext_lsm2 *lsm)
{
	LSM2_CHECK(lsm->status == EXT_LSM2_IDLE && lsm->mode == EXT_LSM2_MODE_NONE);
	const ext_lsm2_data_params *dp = lsm->params.data_params_cb(lsm, nullptr);
	LSM2_CHECK(dp != nullptr);
	ext_lsm2_init_data(lsm, dp);
	lsm->mode = EXT_LSM2_MODE_RW;
	lsm2_set_status(lsm, EXT_LSM2_CREATING);
	return ruk_co_create(nullptr, lsm2_create_co, lsm);
}

ruk_co *ext_lsm2_open(ext_lsm2 *lsm, int mode)
{
	LSM2_CHECK(lsm->status == EXT_LSM2_IDLE && lsm->mode == EXT_LSM2_MODE_NONE);
	LSM2_CHECK(mode == EXT_LSM2_MODE_RO || mode == EXT_LSM2_MODE_RW);
	lsm->mode = u32(mode);
	lsm2_set_status(lsm, EXT_LSM2_OPENING);
	return ruk_co_create(nullptr, lsm2_open_co, lsm);
}

void ext_lsm2_reopen(ext_lsm2 *lsm, int mode)
{
	RUK_TRACE(7, "%p %s", static_cast<void *>(lsm), mode == EXT_LSM2_MODE_RO ? "ro" : "rw");
	LSM2_CHECK(lsm->status == EXT_LSM2_OPEN);
	LSM2_CHECK(mode == EXT_LSM2_MODE_RO || mode == EXT_LSM2_MODE_RW);
	LSM2_CHECK(u32(mode) != lsm->mode);
	lsm->mode = u32(mode);
	lsm2_set_status(lsm, EXT_LSM2_REOPENING);
	ruk_co_create(nullptr, mode == EXT_LSM2_MODE_RW ? lsm2_reopen_rw_co : lsm2_reopen_ro_co, lsm);
}

void ext_lsm2_save_super_block(ext_lsm2 *lsm)
{
	RUK_TRACE(7, "%p", static_cast<void *>(lsm));
	LSM2_CHECK(lsm->status == EXT_LSM2_OPEN);
	// A read-only store has closed its superblock file.
	LSM2_CHECK(lsm->mode == EXT_LSM2_MODE_RW);
	lsm->save_running = 1;
	lsm2_set_status(lsm, EXT_LSM2_SAVING);
	ruk_co_create(nullptr, lsm2_save_co, lsm);
}

void ext_lsm2_close(ext_lsm2 *lsm)
{
	RUK_TRACE(7, "%p", static_cast<void *>(lsm));
	LSM2_CHECK(lsm->status == EXT_LSM2_OPEN);
	// Custom records must be committed before the journal can be released.
	LSM2_CHECK(!lsm->jcurr || !journal_has_open_transaction(lsm->jcurr));
	lsm2_set_status(lsm, EXT_LSM2_CLOSING);
	if (lsm->writes_in_flight) {
		RUK_TRACE(7, "%p postponed due to %u writes still in progress", static_cast<void *>(lsm),
			  lsm->writes_in_flight);
		return;
	}
	lsm2_start_close(lsm);
}

void ext_lsm2_fini(ext_lsm2 *lsm)
{
	RUK_TRACE(7, "%p in %s state", static_cast<void *>(lsm), ext_lsm2_status_name(lsm->status));
	LSM2_CHECK(lsm->status == EXT_LSM2_IDLE || lsm->status == EXT_LSM2_CLOSED || lsm->status == EXT_LSM2_FAILED);
	if (lsm->status != EXT_LSM2_FAILED) {
		lsm2_finilize(lsm);
		return;
	}
	lsm2_set_status(lsm, EXT_LSM2_FINISHING);
	if (lsm->writes_in_flight) {
		RUK_TRACE(7, "%p postponed due to %u writes still in progress", static_cast<void *>(lsm),
			  lsm->writes_in_flight);
		return;
	}
	lsm2_cleanup_failed(lsm);
}

void ext_lsm2_set_error(ext_lsm2 *lsm, int err)
{
	lsm2_set_error(lsm, u32(err));
}
