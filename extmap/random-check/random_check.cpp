// The extent-map random check: state, callbacks, validation, tick, lookups.
#include "random_check.h"

#include <getopt.h>
#include <stdio.h>
#include <string.h>

#include "ruk/args.h"
#include "ruk/clock.h"
#include "ruk/cpu.h"
#include "ruk/crc.h"
#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/version.h"

// State of the whole run: options, event loop, file managers, cache, store, model domains, epochs
// and counters. rc_reset rebuilds it from a zero value.
rc_state g_rc;

// Declared ahead of the anonymous namespace because code inside it calls this function, which is
// defined outside it and has external linkage.
void test_validate();

namespace {

constexpr const char *kSource = "extent-map-random-check";
// All-ones root slot. merge_possible treats any other value in a superblock root as a tree that
// can be merged from.
constexpr u64 kNoRoot = ~u64(0);

// A broken expectation: a stop naming the program and the step.
#define RC_CHECK(cond) \
	do { \
		if (unlikely(!(cond))) { \
			static const ruk_bug_site site_ = {kSource, __func__, __LINE__}; \
			ruk_bug_cond_at(&site_, #cond); \
		} \
	} while (0)

// Byte model of each domain, reached through rc_domain.content. Truncation and rc_reset keep every
// byte at or above a domain's size at zero.
u8 g_content[RC_DOMAINS][RC_SPACE];

// Allocations under the program's fixed tags.
void *rc_zalloc(ruk_alloc_site *site, const char *tag, size_t n)
{
	return __ruk_zmalloc(site, tag, 1, n);
}

u64 rnd()
{
	return ruk_random(&g_rc.rnd);
}

ext_lsm2 *lsm()
{
	return &g_rc.lsm;
}

const rc_xdata *xd(const ext_extent *e)
{
	// Reads the extent's xdata as rc_xdata: value, domain, checksum and epoch. data_params_cb
	// sizes every domain's xdata to match.
	return reinterpret_cast<const rc_xdata *>(e->xdata);
}

const ext_extent *as_ext(const rc_extent *e)
{
	return reinterpret_cast<const ext_extent *>(e);
}

bool store_busy_or_open()
{
	const u32 s = lsm()->status;
	return s == EXT_LSM2_OPEN || s == EXT_LSM2_MERGING || s == EXT_LSM2_SAVING;
}

// ---- model trees ----

ext_node *model_alloc(ext_tree *, const ext_extent *ext, uintptr_t)
{
	static ruk_alloc_site site;
	// Each node has room for an rc_xdata after ext_node, so the copy below brings the whole
	// rc_extent in: range and xdata.
	auto *n = static_cast<ext_node *>(rc_zalloc(&site, "extent-map-random-check:203", sizeof(ext_node) + sizeof(rc_xdata)));
	memcpy(&n->ext, ext, sizeof(rc_extent));
	return n;
}

void model_free(ext_tree *, ext_node *node)
{
	ruk_free(node);
}

// Model trees use the library's trim and split, but allocate and free their nodes here.
const ext_tree_cb kModelCb = {model_alloc, ext_tree_trim, ext_tree_split, model_free};

void model_add(u32 d, const rc_extent &e)
{
	ext_tree_add_new_ex(&g_rc.dom[d].tree, as_ext(&e), 0);
}

// Checksum and epoch are given only for the zero-length terminators written by commit. Data
// extents and truncation terminators keep them at 0.
rc_extent make_ext(u32 d, u64 off, u64 len, u8 value, u32 checksum = 0, u64 epoch = 0)
{
	rc_extent e{};
	e.offset = off;
	e.length = len;
	e.x.value = value;
	e.x.domain = u8(d);
	e.x.checksum = checksum;
	e.x.epoch = epoch;
	return e;
}

// ---- file managers ----

u64 name_persistent_id(gio_file *f)
{
	const char *name = reinterpret_cast<ruk_local_file *>(f)->name;
	// The cache identity is the CRC64 of the local file name, so the same name always maps to the
	// same identity. The open hook installs this on every opened file.
	return ruk_crc64(0, name, strlen(name));
}

void test_init_file_hook(gio_file_mgr *, gio_file *f)
{
	f->persistent_id = name_persistent_id;
}

gio_file_op *op_alloc_real_path(gio_file_mgr *, const void *identity)
{
	// Maps an LSM file identity to a local name: super file, level file by domain, level and
	// generation, or journal by generation. A null identity passes through unchanged. An unknown
	// type is a bug stop.
	gio_file_mgr *real = &g_rc.local.gio;
	if (!identity)
		return ruk_local_file_op_alloc(real, nullptr);
	const auto *id = static_cast<const lsm2_file_id *>(identity);
	char name[32];
	switch (id->type) {
	case LSM2_FILE_SUPER:
		snprintf(name, sizeof(name), "lsm.super");
		break;
	case LSM2_FILE_LEVEL:
		snprintf(name, sizeof(name), "lsm_%u.l%u.%u", unsigned(id->domain), unsigned(id->level),
			 unsigned(id->generation));
		break;
	case LSM2_FILE_JOURNAL:
		snprintf(name, sizeof(name), "lsm.j.%u", unsigned(id->generation));
		break;
	default:
		ruk_bug(kSource, __LINE__, "op_alloc_translated");
	}
	return ruk_local_file_op_alloc(real, name);
}

void test_file_release(gio_file *file)
{
	// Finishes the sync IO wrapper, then hands the file to the local manager's own release, which
	// rc_setup saved.
	ruk_sync_io_file_fini(reinterpret_cast<ruk_sync_io_file *>(file));
	g_rc.local_release(file);
}

// ---- LSM parameters ----

int lsm2_extent_filter(ext_lsm2 *, u8, const ext_extent *ext)
{
	// Returns -1 for a data extent of value 0 (zero bytes, read like a hole) and 0 otherwise.
	// Zero-length terminators always get 0.
	return ext->length != 0 && xd(ext)->value == 0 ? -1 : 0;
}

const ext_lsm2_data_params *data_params_cb(ext_lsm2 *, const ext_lsm2_sb *)
{
	// Built once on first use, then returned for every superblock: three levels, 4096-byte blocks,
	// and per domain rc_xdata-sized xdata with the filter above.
	static ext_lsm2_data_params dp = [] {
		ext_lsm2_data_params p{};
		p.major = 1;
		p.minor = 0;
		p.levels = 3;
		p.flags = 0;
		p.block_size = 4096;
		for (auto &d : p.domains) {
			d.xdata_size = sizeof(rc_xdata);
			d.last_level_filter = lsm2_extent_filter;
		}
		return p;
	}();
	return &dp;
}

void start_test();
void start_validation();
void write_epoch();

void lsm2_status_cb(ext_lsm2 *l)
{
	ruk_log(2, "%s -> %s", ext_lsm2_status_name(l->prev_status), ext_lsm2_status_name(l->status));
	switch (l->status) {
	case EXT_LSM2_OPEN:
		// After a create, a verify-only run closes at once. After an open of an existing store,
		// the content is validated first and the test starts afterwards.
		if (l->prev_status == EXT_LSM2_CREATING) {
			if (g_rc.opt.verify)
				ext_lsm2_close(l);
			else
				start_test();
		} else if (l->prev_status == EXT_LSM2_OPENING) {
			start_validation();
		}
		break;
	case EXT_LSM2_CLOSED:
		ext_lsm2_fini(l);
		break;
	case EXT_LSM2_FAILED:
		ruk_log(2, "error %s in %s state", ruk_strerror(int(l->error)), ext_lsm2_status_name(l->prev_status));
		// Records the first failure not caused by rc_simulate_error. rc_exit_status turns it into
		// exit status 1.
		if (!g_rc.simulated && !g_rc.real_error)
			g_rc.real_error = l->error;
		ext_lsm2_fini(l);
		break;
	case EXT_LSM2_FINISHED:
		// While an epoch write is in flight, test_write_epoch_done ends the loop instead.
		if (!g_rc.epoch_writing)
			ruk_process_terminate(&g_rc.proc);
		break;
	default:
		break;
	}
}

void lsm2_commit_cb(ext_lsm2 *l, void *ctx)
{
	// The context is the u64 that commit() allocated. Epochs must commit in increasing order. The
	// context is freed whether or not the commit succeeded.
	const u64 epoch = *static_cast<u64 *>(ctx);
	RC_CHECK(epoch > g_rc.committed_epoch);
	if (l->error == 0) {
		ruk_log(2, "committed epoch=%llu", (unsigned long long)epoch);
		g_rc.committed_epoch = epoch;
		if (!g_rc.epoch_writing)
			write_epoch();
	}
	ruk_free(ctx);
}

// ---- the epoch file ----

void test_write_epoch_done(journal *, void *, u32 kind)
{
	// Any epoch-file write error is fatal. If a newer epoch was committed during this write, it is
	// written next, so the file never runs ahead of the committed epoch.
	if (kind)
		ruk_fatal("error %s on writing epoch", ruk_strerror(int(kind)));
	RC_CHECK(g_rc.epoch_writing);
	RC_CHECK(g_rc.file_epoch <= g_rc.committed_epoch);
	g_rc.epoch_writing = 0;
	if (lsm()->status == EXT_LSM2_FINISHED)
		ruk_process_terminate(&g_rc.proc);
	else if (g_rc.committed_epoch > g_rc.file_epoch)
		write_epoch();
}

// Only one write may be in flight. The buffer lives in g_rc so it stays valid until completion.
// Validation later requires the store's epoch to be at least the epoch in this file.
void write_epoch()
{
	RC_CHECK(!g_rc.epoch_writing);
	RC_CHECK(g_rc.epoch_file != nullptr);
	g_rc.epoch_writing = 1;
	g_rc.file_epoch = g_rc.committed_epoch;
	g_rc.epoch_buf = g_rc.file_epoch;
	g_rc.epoch_done = {test_write_epoch_done, nullptr};
	journal_write_fsync(g_rc.epoch_file, 0, &g_rc.epoch_buf, sizeof(g_rc.epoch_buf), &g_rc.proc,
			    &g_rc.epoch_done);
}

// ---- validation ----

struct validate_ctx {
	// lookup_resume casts the waiter pointer back to the enclosing context, which relies on this
	// member coming first.
	ext_mtree_ctx ctx; // first: its waiter is the context's
	ext_btree_cursor cursors[3];
	int domain;
	// pos is the next byte the walk must cover. chksum and epoch are copied from the domain's
	// terminator.
	s64 size; // -1: not known yet
	u64 pos;
	u32 chksum;
	u64 epoch;
};

validate_ctx *g_val;

void test_validate_cb(ruk_async *w, u32 error);

void reset_validate_ctx(int domain)
{
	// Zeroing leaves the waiter idle, as queuing it requires. Cursors, callback and an empty link
	// are then reattached.
	memset(g_val, 0, sizeof(*g_val));
	g_val->ctx.cursors = g_val->cursors;
	g_val->ctx.waiter.callback = test_validate_cb;
	ruk_list_init(&g_val->ctx.waiter.link);
	g_val->domain = domain;
	g_val->size = -1;
}

void start_validation()
{
	static ruk_alloc_site site;
	g_val = static_cast<validate_ctx *>(rc_zalloc(&site, "extent-map-random-check:442", sizeof(validate_ctx)));
	reset_validate_ctx(0);
	test_validate();
}

} // namespace

// Runs the validation of the current domain as far as it goes without
// waiting; the waiter's callback resumes it.
void test_validate()
{
	// Each pass validates the domain in g_val. A pending read returns; the callback re-enters and
	// repeats the interrupted lookup. The loop ends when g_val is cleared.
	while (g_val) {
		validate_ctx *v = g_val;
		const u32 d = u32(v->domain);
		rc_domain *dom = &g_rc.dom[d];
		ext_mtree *m = &lsm()->domains[d].all;
		if (v->size < 0) {
			v->ctx.generation = 0;
			const ext_extent *t = ext_mtree_find_terminator(m, &v->ctx);
			if (t) {
				RC_CHECK(t->length == 0);
				RC_CHECK(xd(t)->value == 0);
				RC_CHECK(xd(t)->domain == d);
				RC_CHECK(t->offset <= RC_SPACE);
				v->size = s64(t->offset);
				v->chksum = xd(t)->checksum;
				v->epoch = xd(t)->epoch;
				// The terminator goes into the model so that later terminator lookups find it as
				// the tree's last node.
				model_add(d, *reinterpret_cast<const rc_extent *>(t));
				RUK_TRACE(7, "{%u} [%u] #%llu %#x", d, unsigned(v->size), (unsigned long long)v->epoch, v->chksum);
			} else if (v->ctx.waiter.state == RUK_ASYNC_PENDING) {
				return;
			} else if (v->ctx.waiter.state == RUK_ASYNC_FAILED) {
				// A read that failed at once is not an empty domain.
				ruk_fatal("IO error on validation");
			} else {
				// Idle with no terminator: the domain is empty.
				v->size = 0;
			}
		}
		// Each extent found fills the model from out.offset to its end and moves pos past it.
		// Example: size 100, pos 0, out [10+20] sets bytes 10..29, and the next search covers 30
		// with length 70. Skipped bytes stay zero, like holes.
		while (v->pos < u64(v->size)) {
			v->ctx.generation = 0;
			const ext_range r = {v->pos, u64(v->size) - v->pos};
			ext_range out{};
			const ext_extent *e = ext_mtree_find_range(m, &v->ctx, &r, &out);
			if (!e) {
				if (v->ctx.waiter.state == RUK_ASYNC_PENDING)
					return;
				if (v->ctx.waiter.state == RUK_ASYNC_FAILED)
					ruk_fatal("IO error on validation");
				break; // the rest is a hole
			}
			const rc_xdata *x = xd(e);
			RC_CHECK(x->domain == d);
			RC_CHECK(out.length != 0);
			RC_CHECK(out.offset + out.length > v->pos);
			RC_CHECK(out.offset + out.length <= u64(v->size));
			memset(dom->content + out.offset, x->value, out.length);
			v->pos = out.offset + out.length;
			RUK_TRACE(7, "{%u} [%u+%u] %#x #%llu %#x", d, unsigned(out.offset), unsigned(out.length), x->value,
				  (unsigned long long)x->epoch, x->checksum);
			// No extent may be newer than the epoch its domain's terminator carries.
			RC_CHECK(x->epoch <= v->epoch);
			model_add(d, make_ext(d, out.offset, out.length, x->value));
		}
		const u32 size = u32(v->size);
		// commit() stored the CRC32 of the content up to the size, so the rebuilt bytes must hash
		// to the same value.
		const u32 actual = ruk_crc32(dom->content, size);
		ruk_log(2, "{%d} validating done, size=%u, epoch=%llu, chksum=%#x, actual=%#x", v->domain, size,
			(unsigned long long)v->epoch, v->chksum, actual);
		RC_CHECK(v->chksum == actual);
		dom->size = size;
		if (v->epoch != g_rc.epoch) {
			// The first domain with a non-zero epoch sets g_rc.epoch. For example, epochs 7 then 7
			// pass, while 7 then 5 stop.
			RC_CHECK(g_rc.epoch == 0); // every domain carries the same epoch
			g_rc.epoch = v->epoch;
		}
		if (v->domain + 1 < RC_DOMAINS) {
			reset_validate_ctx(v->domain + 1);
			continue;
		}
		// A commit that completed before the last run ended is missing.
		RC_CHECK(g_rc.epoch >= g_rc.file_epoch);
		ruk_free(g_val);
		g_val = nullptr;
		if (g_rc.opt.verify)
			ext_lsm2_close(lsm());
		else
			start_test();
	}
}

namespace {

void test_validate_cb(ruk_async *w, u32 error)
{
	if (w->state == RUK_ASYNC_FAILED)
		ruk_fatal("error %s on verification", ruk_strerror(int(error)));
	RC_CHECK(w->state == 0);
	test_validate();
}

void start_test()
{
	// Arms the tick. The start time feeds the time limit. Raising the epoch makes the next commit
	// newer than the validated one, as lsm2_commit_cb demands.
	mod_timer(&g_rc.timer, 1);
	g_rc.start_ms = get_abs_time_ms();
	g_rc.epoch++;
}

// ---- lookups ----

struct lookup_ctx {
	ext_mtree_ctx ctx; // first: its waiter is the context's
	ext_btree_cursor cursors[3];
	u32 domain;
	ext_range range;
};

void end_lookup(lookup_ctx *c)
{
	RC_CHECK(g_rc.lookups != 0);
	// g_rc.lookups counts the lookups in flight; the tick uses it to throttle new ones.
	g_rc.lookups--;
	ruk_free(c);
}

// A failed read, at once or through the waiter: the store fails, nothing
// stops.
void lookup_failed(lookup_ctx *c, bool eof)
{
	// The store is set to fail with a retry error; this is not a check failure. A finished store
	// is left alone.
	ruk_log(2, eof ? "error %s on lookup eof" : "error %s on lookup", ruk_strerror(c->ctx.waiter.error));
	if (lsm()->status != EXT_LSM2_FINISHED)
		ext_lsm2_set_error(lsm(), RUK_ERR_RETRY);
	end_lookup(c);
}

ext_node *model_first(u32 d, const ext_range &r)
{
	return ext_tree_find_range(&g_rc.dom[d].tree, &r);
}

void range_lookup(lookup_ctx *c)
{
	const u32 d = c->domain;
	ext_range p{};
	// The found extent is compared with the model over p, the part of the range it answers for.
	const ext_extent *e = ext_mtree_find_range(&lsm()->domains[d].all, &c->ctx, &c->range, &p);
	if (e) {
		RC_CHECK(ext_overlap(e->offset, e->length, c->range.offset, c->range.length));
		RC_CHECK(e->offset <= g_rc.dom[d].size);
		// A zero-valued extent reads as a hole, so the model must hold nothing there or zeros.
		if (xd(e)->value == 0) {
			const ext_node *n = model_first(d, c->range);
			RC_CHECK(!n || xd(&n->ext)->value == 0);
		} else {
			const ext_node *n = model_first(d, p);
			RC_CHECK(n != nullptr);
			RC_CHECK(xd(&n->ext)->value == xd(e)->value);
			RC_CHECK(n->ext.offset <= p.offset);
			// A model terminator (length 0) may end before p does. A data node must reach p's last
			// byte.
			RC_CHECK(n->ext.length == 0 || ext_extent_last(&n->ext) >= ext_range_last(&p));
		}
	} else {
		const s32 st = c->ctx.waiter.state;
		// The callback retries the whole lookup from the start.
		if (st == RUK_ASYNC_PENDING)
			return;
		if (st == RUK_ASYNC_FAILED)
			return lookup_failed(c, false);
		RC_CHECK(st == 0);
		const ext_node *n = model_first(d, c->range);
		RC_CHECK(!n || xd(&n->ext)->value == 0);
	}
	end_lookup(c);
}

void terminator_lookup(lookup_ctx *c)
{
	const u32 d = c->domain;
	const ext_extent *e = ext_mtree_find_terminator(&lsm()->domains[d].all, &c->ctx);
	if (e) {
		RC_CHECK(e->length == 0);
		// The store's terminator must sit at the model size, and the model's last node must be a
		// terminator there too.
		RC_CHECK(e->offset == g_rc.dom[d].size);
		const ext_node *last = ext_tree_get_last(&g_rc.dom[d].tree);
		RC_CHECK(last && last->ext.length == 0 && last->ext.offset == g_rc.dom[d].size);
	} else {
		const s32 st = c->ctx.waiter.state;
		if (st == RUK_ASYNC_PENDING)
			return;
		if (st == RUK_ASYNC_FAILED)
			return lookup_failed(c, true);
		RC_CHECK(st == 0);
		// Idle with no terminator means the domain was never given a size.
		RC_CHECK(g_rc.dom[d].size == 0);
	}
	end_lookup(c);
}

void lookup_resume(ruk_async *w, bool eof)
{
	auto *c = reinterpret_cast<lookup_ctx *>(w);
	// Once the store has left the open, merging and saving states, the lookup is dropped without
	// any check.
	if (!store_busy_or_open())
		return end_lookup(c);
	if (w->state == RUK_ASYNC_FAILED)
		return lookup_failed(c, eof);
	RC_CHECK(w->state == 0);
	if (eof)
		terminator_lookup(c);
	else
		range_lookup(c);
}

void test_lookup_cb(ruk_async *w, u32)
{
	lookup_resume(w, false);
}

void test_terminator_cb(ruk_async *w, u32)
{
	lookup_resume(w, true);
}

// ---- the tick ----

u32 random_extent_size(u32 d, u32 offset)
{
	// Returns a length from 1 up to the bytes left before the size. When at most 1022 are left it
	// is uniform. Otherwise the low 10 bits give 1..1023, and a zero (1 in 1024) allows any length
	// up to the rest. Example: size 5000, offset 1000, r 512 gives 512.
	RC_CHECK(offset < g_rc.dom[d].size);
	const u32 rest = g_rc.dom[d].size - offset;
	if (rest <= 1022)
		return u32(1 + rnd() % rest);
	const u32 r = u32(rnd() & 1023);
	return r ? r : u32(1 + rnd() % rest);
}

void truncate_domain(u32 d)
{
	rc_domain *dom = &g_rc.dom[d];
	// The new size is 0..RC_SPACE-1. Bytes beyond it are zeroed, and a grown domain's new bytes
	// are already zero.
	const u32 size = u32(rnd() % RC_SPACE);
	ruk_log(2, "truncate {%u} to %u", d, size);
	if (size < dom->size)
		memset(dom->content + size, 0, dom->size - size);
	dom->size = size;
	const rc_extent t = make_ext(d, size, 0, 0);
	ext_lsm2_add(lsm(), u8(d), as_ext(&t));
	model_add(d, t);
}

void test_add_extent(u32 d)
{
	rc_domain *dom = &g_rc.dom[d];
	const u32 off = u32(rnd() % dom->size);
	// Values are 1..255, so they never look like a hole or a truncation.
	const u8 value = u8(1 + rnd() % 255);
	const u32 len = random_extent_size(d, off);
	RC_CHECK(value != 0 && len != 0 && u64(off) + len <= dom->size);
	memset(dom->content + off, value, len);
	const rc_extent e = make_ext(d, off, len, value);
	RUK_TRACE(7, "{%u} [%u+%u] = %#x", d, off, len, value);
	ext_lsm2_add(lsm(), u8(d), as_ext(&e));
	model_add(d, e);
}

void commit()
{
	static ruk_alloc_site site;
	// Freed by lsm2_commit_cb.
	auto *ctx = static_cast<u64 *>(rc_zalloc(&site, "extent-map-random-check:683", sizeof(u64)));
	*ctx = g_rc.epoch;
	ruk_log(2, "committing epoch=%llu", (unsigned long long)g_rc.epoch);
	for (u32 d = 0; d < RC_DOMAINS; d++) {
		rc_domain *dom = &g_rc.dom[d];
		const u32 sum = ruk_crc32(dom->content, dom->size);
		ruk_log(2, "{%u} epoch=%llu chksum=%#x", d, (unsigned long long)g_rc.epoch, sum);
		// The terminator carries the CRC32 and epoch that validation checks after a restart.
		const rc_extent t = make_ext(d, dom->size, 0, 0, sum, g_rc.epoch);
		RUK_TRACE(7, "{%u} [%u+%u] = %#x #%llu %#x", d, dom->size, 0u, 0u, (unsigned long long)g_rc.epoch, sum);
		ext_lsm2_add(lsm(), u8(d), as_ext(&t));
		model_add(d, t);
	}
	ext_lsm2_commit(lsm(), ctx);
	g_rc.epoch++;
}

bool merge_possible(u32 level)
{
	// Level 0 is mergeable when a domain's trees[1] or trees[2] is non-empty. Any other level is
	// mergeable when a superblock root of the level below it is set.
	for (u32 d = 0; d < RC_DOMAINS; d++) {
		const ext_lsm2_domain *dom = &lsm()->domains[d];
		if (level == 0) {
			if (ext_tree_get_first(&dom->trees[1]) || ext_tree_get_first(&dom->trees[2]))
				return true;
		} else if (ext_lsm2_sb_domain(&lsm()->sb, d)->root[level - 1] != kNoRoot) {
			return true;
		}
	}
	return false;
}

} // namespace

void rc_start_lookup(u32 d, int terminator, const ext_range *r)
{
	static ruk_alloc_site range_site, eof_site;
	// Zeroed, so the waiter starts idle. The first attempt runs at once and may finish, or wait
	// for its callback. A terminator lookup leaves the range zero.
	auto *c = static_cast<lookup_ctx *>(terminator
						    ? rc_zalloc(&eof_site, "extent-map-random-check:674", sizeof(lookup_ctx))
						    : rc_zalloc(&range_site, "extent-map-random-check:628", sizeof(lookup_ctx)));
	c->ctx.cursors = c->cursors;
	c->ctx.waiter.callback = terminator ? test_terminator_cb : test_lookup_cb;
	ruk_list_init(&c->ctx.waiter.link);
	c->domain = d;
	if (r)
		c->range = *r;
	g_rc.lookups++;
	if (terminator)
		terminator_lookup(c);
	else
		range_lookup(c);
}

void rc_simulate_error(void)
{
	ruk_log(2, "simulating error");
	// Only a failure that starts here counts as simulated. If an error is already pending, the
	// flag stays as it was.
	if (lsm()->error == 0)
		g_rc.simulated = 1;
	ext_lsm2_set_error(lsm(), RUK_ERR_RETRY);
}

void rc_timer_work(void *)
{
	// Rearmed first so that ticks continue after the early return below.
	mod_timer(&g_rc.timer, 1);
	ext_lsm2 *l = lsm();
	const bool rw = l->mode == EXT_LSM2_MODE_RW;
	// When open, 1 tick in 64 reopens the store in the other mode.
	if (l->status == EXT_LSM2_OPEN && (rnd() & 63) == 0) {
		ext_lsm2_reopen(l, rw ? EXT_LSM2_MODE_RO : EXT_LSM2_MODE_RW);
		return;
	}
	if (store_busy_or_open()) {
		const u32 d = u32(rnd() % RC_DOMAINS);
		// In RW mode: truncate an empty domain, or any domain 1 time in 256. Add an extent to a
		// non-empty one. Commit or start a merge 1 time in 1024 each.
		if (rw && (g_rc.dom[d].size == 0 || (rnd() & 255) == 0))
			truncate_domain(d);
		if (rw && g_rc.dom[d].size > 0)
			test_add_extent(d);
		if (rw && (rnd() & 1023) == 0)
			commit();
		if (rw && l->status != EXT_LSM2_MERGING && (rnd() & 1023) == 0) {
			const u32 level = u32(rnd() % 3);
			if (merge_possible(level)) {
				ruk_log(2, "start merging to level [%u]", level);
				ext_lsm2_merge(l, level);
			}
		}
		const u32 n = g_rc.lookups;
		// With n lookups in flight, a new one starts with chance 1 in 2^n. For example, n=2 gives
		// mask 3, so 1 in 4. None starts at 4.
		if (n <= 3 && (rnd() & ((1u << n) - 1)) == 0) {
			if ((rnd() & 255) != 0) {
				ext_range r;
				// Offset is 0..RC_SPACE-1 and length is 1..RC_SPACE-offset, so the range stays
				// inside the space. 1 lookup in 256 asks for the terminator instead.
				r.offset = rnd() % RC_SPACE;
				r.length = 1 + rnd() % (RC_SPACE - r.offset);
				rc_start_lookup(d, 0, &r);
			} else {
				rc_start_lookup(d, 1, nullptr);
			}
		}
	}
	if (g_rc.opt.sim_errors && l->status != EXT_LSM2_FINISHED && (rnd() & 255) == 0)
		rc_simulate_error();
	// Past the limit, -a stops fatally. -t closes the store, retried on each tick until it is open
	// to close.
	if (g_rc.opt.limit_sec && g_rc.start_ms + u64(g_rc.opt.limit_sec) * 1000 < get_abs_time_ms()) {
		if (g_rc.opt.limit_fatal)
			ruk_fatal("timed out (%u sec)", g_rc.opt.limit_sec);
		if (l->status == EXT_LSM2_OPEN) {
			ruk_log(2, "timed out (%u sec)", g_rc.opt.limit_sec);
			ext_lsm2_close(l);
		}
	}
}

void rc_start(void *)
{
	if (g_rc.opt.create)
		ext_lsm2_create(lsm());
	else
		ext_lsm2_open(lsm(), int(1 + (rnd() & 1)));
}

void rc_reset(void)
{
	// The content is zeroed below the old size before the state, and so the size, is reset.
	// Content pointers are then rebound and trees re-initialized.
	for (u32 d = 0; d < RC_DOMAINS; d++) {
		if (g_rc.dom[d].tree.cb)
			ext_tree_cleanup(&g_rc.dom[d].tree);
		// Only bytes below the size are ever non-zero.
		memset(g_content[d], 0, g_rc.dom[d].size);
	}
	g_rc = rc_state{};
	g_val = nullptr;
	g_rc.opt.log_level = 2;
	for (u32 d = 0; d < RC_DOMAINS; d++) {
		g_rc.dom[d].content = g_content[d];
		ext_tree_init(&g_rc.dom[d].tree, &kModelCb);
	}
}

namespace {

// The fatal stop for a bad value of `option`, naming it and the value.
RUK_NORETURN void refuse_value(const char *option)
{
	char why[128];
	ruk_fatal("%s", arg_refusal(why, sizeof(why), option, optarg));
}

} // namespace

void rc_parse_options(int argc, char **argv)
{
	rc_options *o = &g_rc.opt;
	int c;
	// Resetting optind lets the options be parsed again in one process.
	optind = 1;
	// -d log level, -l log file, -n create, -v verify only, -a/-t time limit in seconds (-a is
	// fatal), -e simulated errors, -s seed.
	while ((c = getopt(argc, argv, "d:l:nva:t:es:")) != -1) {
		switch (c) {
		case 'd':
			if (!arg_log_level(optarg, &o->log_level))
				refuse_value("-d");
			break;
		case 'l':
			o->log_file = optarg;
			break;
		case 'n':
			o->create = 1;
			break;
		case 'v':
			o->verify = 1;
			break;
		case 'a':
		case 't':
			if (!arg_number(optarg, &o->limit_sec))
				refuse_value(c == 'a' ? "-a" : "-t");
			o->limit_fatal = c == 'a';
			break;
		case 'e':
			o->sim_errors = 1;
			break;
		case 's':
			if (!arg_number(optarg, &o->seed))
				refuse_value("-s");
			o->have_seed = 1;
			break;
		default:
			ruk_fatal("unknown option");
		}
	}
	if (optind < argc)
		ruk_fatal("junk in command line");
	ruk_set_log_level(o->log_level);
	if (o->log_file && ruk_set_logfile(o->log_file) != 0)
		ruk_fatal("failed to open log file");
}

void rc_setup(void)
{
	ruk_set_log_level(2);
	ruk_profile_enable(0);
	ruk_check_build_version("7.27.314");
	if (ruk_process_init(&g_rc.proc) != 0)
		ruk_fatal("failed to initialize event loop");
	if (ruk_local_file_mgr_init(&g_rc.local, &g_rc.proc, 1) != 0)
		ruk_fatal("failed to initialize file IO");
	g_rc.local.open_hook = test_init_file_hook;
	// The store gets a copy of the local manager with name translation and a release that finishes
	// the sync wrapper. The original release is kept for test_file_release.
	g_rc.lsm_mgr = g_rc.local.gio;
	g_rc.local_release = g_rc.local.gio.release;
	g_rc.lsm_mgr.op_alloc = op_alloc_real_path;
	g_rc.lsm_mgr.release = test_file_release;
	// 2048 descriptors, 64 KiB each for blocks and buffers, no cold limits, 8 KiB readahead and
	// 128 KiB large readahead.
	const ruk_cache_params cp = {.blocks = 2048,
				     .block_limit = 65536,
				     .buffer_limit = 65536,
				     .cold_block_limit = 0,
				     .cold_buffer_limit = 0,
				     .readahead = 8192,
				     .large_readahead = 131072};
	ruk_cache_init(&g_rc.cache, &cp);
	for (u32 d = 0; d < RC_DOMAINS; d++)
		ext_tree_init(&g_rc.dom[d].tree, &kModelCb);
}

namespace {

void open_epoch_file()
{
	gio_file_mgr *m = &g_rc.local.gio;
	// Opened through the local manager directly, so the name is used as is.
	gio_file_op *op = m->op_alloc(m, "lsm.epoch");
	if (!op)
		ruk_err("allocation failed", kSource, __LINE__, "open_epoch_file");
	if (g_rc.opt.create)
		m->create(op);
	else
		m->open(op, 0);
	if (op->result < 0)
		ruk_fatal(g_rc.opt.create ? "failed to create epoch file" : "failed to open epoch file");
	g_rc.epoch_file = op->file;
	// Cleared so that freeing the op, which frees a file it holds, leaves the opened file alone.
	op->file = nullptr;
	m->op_free(op);
}

void read_epoch_file()
{
	gio_file *f = g_rc.epoch_file;
	gio_io_op *io = f->op_alloc(f);
	if (!io)
		ruk_err("allocation failed", kSource, __LINE__, "read_epoch_file");
	u64 epoch = 0;
	f->read(io, &epoch, sizeof(epoch), 0);
	if (io->result < 0)
		ruk_fatal("failed to read epoch file");
	// An empty file leaves file_epoch at 0. A short read is a stop.
	if (io->result == 0) {
		ruk_log(1, "epoch file is empty");
	} else {
		RC_CHECK(io->result == sizeof(epoch));
		ruk_log(2, "epoch=%llu", (unsigned long long)epoch);
		g_rc.file_epoch = epoch;
	}
	f->op_free(io);
}

// The run opened the epoch file, so it closes and frees it when it ends.
void close_epoch_file()
{
	gio_file_mgr *m = &g_rc.local.gio;
	gio_file_op *op = m->op_alloc(m, nullptr);
	if (!op)
		ruk_err("allocation failed", kSource, __LINE__, "close_epoch_file");
	op->file = g_rc.epoch_file;
	g_rc.epoch_file = nullptr;
	m->close(op);
	if (op->result < 0)
		ruk_fatal("failed to close epoch file");
	m->op_free(op); // frees the closed file too
}

} // namespace

void rc_prepare(void)
{
	u64 seed = g_rc.opt.seed;
	// An explicit -s seed is used as given; otherwise one is drawn from urandom. Either way it is
	// logged, so a run can be repeated with -s.
	if (!g_rc.opt.have_seed && ruk_get_urandom(&seed, sizeof(seed)) != 0)
		ruk_fatal("can't generate seed");
	ruk_srandom(&g_rc.rnd, seed);
	ruk_log(2, "using seed %llu", (unsigned long long)seed);
	open_epoch_file();
	if (!g_rc.opt.create)
		read_epoch_file();
	g_rc.params.process = &g_rc.proc;
	g_rc.params.mgr = &g_rc.lsm_mgr;
	g_rc.params.cache = &g_rc.cache;
	g_rc.params.status_cb = lsm2_status_cb;
	g_rc.params.commit_cb = lsm2_commit_cb;
	g_rc.params.data_params_cb = data_params_cb;
	ext_lsm2_init(&g_rc.lsm, &g_rc.params);
	ruk_job_init(&g_rc.proc, &g_rc.start_job, rc_start, nullptr);
	init_timer(&g_rc.proc, &g_rc.timer, rc_timer_work, nullptr);
	// rc_start runs on the loop. The timer is only armed later, by start_test.
	ruk_job_wakeup(&g_rc.start_job);
}

void rc_finish(void)
{
	close_epoch_file();
	ruk_local_file_mgr_fini(&g_rc.local);
}

int rc_exit_status(void)
{
	// The exit status is 1 only when the store failed for a reason other than a simulated error.
	if (!g_rc.real_error)
		return 0;
	ruk_log(0, "store failed (error %s)", ruk_strerror(int(g_rc.real_error)));
	return 1;
}
