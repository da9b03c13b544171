// LSM2 writes: the domains' tree callbacks and their defaults, adds, custom
// records, commits with their record completions, and the replay of the
// journals at open.
#include <string.h>

#include "ext_lsm2_int.h"
#include "journal.h"
#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/process.h"

namespace {

// ---- the static tree callbacks: forward to the domain's ----

struct tree_ref {
	// The store, domain index and tree index resolved from an ext_tree, together with that
	// domain's parameters, so each forwarding callback can pass them on to the domain's own
	// callback.
	ext_lsm2 *lsm;
	u8 domain;
	u32 tree; // 0..2
	const ext_lsm2_domain_params *p;
};

// The tree must be an element of its domain's trees array, with user pointing at that domain. The
// tree index is the pointer difference, checked to lie below EXT_LSM2_TREES.
tree_ref tree_of(ext_tree *t)
{
	auto *dom = static_cast<ext_lsm2_domain *>(t->user);
	const ptrdiff_t idx = t - dom->trees;
	LSM2_CHECK(idx >= 0 && idx < EXT_LSM2_TREES);
	ext_lsm2 *lsm = lsm2_of_domain(dom);
	return {lsm, dom->index, u32(idx), &lsm->dp.domains[dom->index]};
}

ext_node *lsm2_ext_alloc(ext_tree *t, const ext_extent *ext, uintptr_t length)
{
	const tree_ref r = tree_of(t);
	// The tree's uintptr_t length is narrowed to u32 for the domain callback.
	return r.p->alloc(r.lsm, r.domain, r.tree, ext, u32(length));
}

void lsm2_ext_trim(ext_tree *t, ext_node *node, const ext_range *cut)
{
	const tree_ref r = tree_of(t);
	r.p->trim(r.lsm, r.domain, r.tree, node, cut);
}

ext_node *lsm2_ext_split(ext_tree *t, ext_node *node, const ext_range *cut)
{
	const tree_ref r = tree_of(t);
	return r.p->split(r.lsm, r.domain, r.tree, node, cut);
}

void lsm2_ext_del(ext_tree *t, ext_node *node)
{
	const tree_ref r = tree_of(t);
	r.p->free(r.lsm, r.domain, r.tree, node);
}

// The journal's owner is the ext_lsm2 store whose records it carries.
ext_lsm2 *owner_of(journal *j)
{
	return static_cast<ext_lsm2 *>(journal_get_owner(j));
}

// ---- record completions ----

void lsm2_ext_commit_cb(journal *j, void *, u32 kind, const void *data, u32 len)
{
	// The node argument may be trimmed or released already by a later
	// commit: the domain comes from the record.
	ext_lsm2 *lsm = owner_of(j);
	LSM2_CHECK(len >= LSM2_REC_EXTENT_MIN);
	// Byte 0 of every record is its type and byte 1 its domain or tag, so the domain is read from
	// the record rather than from the node.
	const u8 domain = static_cast<const u8 *>(data)[1];
	LSM2_CHECK(domain < EXT_LSM2_DOMAINS && lsm->writes_in_flight > 0);
	// A nonzero kind is the failed write's error code and is recorded on the store. A stored
	// record of domain 3 or above sets EXTENDED, which makes the superblock checksum also cover
	// its extension area.
	if (kind)
		lsm2_set_error(lsm, kind);
	else if (domain >= 3)
		lsm->sb.flags |= EXT_LSM2_SB_EXTENDED;
}

void lsm2_features_commit_cb(journal *j, void *, u32 kind, const void *data, u32 len)
{
	ext_lsm2 *lsm = owner_of(j);
	// Only the record built by lsm2_commit_features arrives here, so its mask must still equal the
	// client's features when it completes.
	LSM2_CHECK(len == LSM2_REC_FEATURES_LEN && static_cast<const u8 *>(data)[0] == LSM2_REC_FEATURES);
	if (kind) {
		lsm2_set_error(lsm, kind);
		return;
	}
	u64 mask;
	memcpy(&mask, static_cast<const u8 *>(data) + LSM2_REC_HDR, sizeof mask);
	LSM2_CHECK(mask == lsm->params.features);
	// Applies the mask to sb.features, under the same support check that replay uses.
	lsm2_replay_features(lsm, mask);
}

void lsm2_custom_commit_cb(journal *j, void *, u32 kind, const void *data, u32 len)
{
	ext_lsm2 *lsm = owner_of(j);
	const u8 *rec = static_cast<const u8 *>(data);
	LSM2_CHECK(len >= LSM2_REC_HDR && rec[0] == LSM2_REC_CUSTOM);
	if (kind) {
		lsm2_set_error(lsm, kind);
		return;
	}
	LSM2_CHECK(lsm->params.custom_cb != nullptr);
	// custom_cb gets the tag from byte 1 and the body after the header. A nonzero return refuses
	// the record and becomes RUK_ERR_BADDATA, after a bug report when debug stops are on.
	if (lsm->params.custom_cb(lsm, rec[1], rec + LSM2_REC_HDR, len - LSM2_REC_HDR) == 0)
		return;
	if (lsm2_debug_stops())
		ruk_bug("ext_lsm2", __LINE__, __func__);
	lsm2_set_error(lsm, RUK_ERR_BADDATA);
}

// The closing record of a commit: the commit callback runs whether or not
// the commit failed; the last write out continues a postponed close or
// clean-up.
void lsm2_commit_cb(journal *j, void *ctx, u32 kind, const void *, u32 len)
{
	ext_lsm2 *lsm = owner_of(j);
	RUK_TRACE(7, "%p phy size %llu", static_cast<void *>(lsm), (unsigned long long)journal_get_durable_end(j));
	// This is the zero-length closing record queued by ext_lsm2_commit_, which raised
	// writes_in_flight before queuing it.
	LSM2_CHECK(len == 0 && lsm->writes_in_flight > 0);
	if (kind)
		lsm2_set_error(lsm, kind);
	// commit_cb is called for every commit, failed or not; any error has already been set on the
	// store.
	if (lsm->params.commit_cb)
		lsm->params.commit_cb(lsm, ctx);
	// Each commit adds one to writes_in_flight and its closing record takes it off again. Only the
	// commit that brings the count to 0 continues a postponed close or clean-up.
	if (--lsm->writes_in_flight) {
		// After a failed batch the journal writes nothing until its owner
		// commits again, which fails the commits queued behind it; without
		// that they would never complete and fini would wait for them.
		if (kind)
			journal_commit(j);
		return;
	}
	if (lsm->status == EXT_LSM2_CLOSING)
		lsm2_start_close(lsm);
	else if (lsm->status == EXT_LSM2_FINISHING)
		lsm2_cleanup_failed(lsm);
}

void lsm2_commit_features(ext_lsm2 *lsm)
{
	RUK_TRACE(7, "%p #%llx", static_cast<void *>(lsm), (unsigned long long)lsm->params.features);
	u8 rec[LSM2_REC_FEATURES_LEN];
	lsm2_rec_features_encode(rec, lsm->params.features);
	// Queued in the open transaction ahead of the closing record, so it completes before
	// lsm2_commit_cb does.
	journal_add(lsm->jcurr, rec, sizeof rec, lsm2_features_commit_cb, nullptr);
	lsm->journaled_bytes += sizeof rec;
}

// A payload shorter than the xdata cannot be replayed.
void ext_write_cb(u32 payload_len, u32 xdata_size)
{
	static const ruk_bug_site site = {"ext_lsm2", __func__, __LINE__};
	if (payload_len < xdata_size)
		ruk_bug_cond_at(&site, "payload_len >= xdata_size");
}

// Moves tree 0 of a domain into tree 1, highest offset first, journaling
// each extent; nodes the filter keeps form the new tree 0.
void commit_domain(ext_lsm2 *lsm, ext_lsm2_domain *dom, int (*filter)(ext_lsm2 *, u32, ext_node *))
{
	// p->payload gives the payload length and, optionally, a separate extra buffer. The record
	// takes the extent and xdata from the node and the remaining bytes from extra.
	const ext_lsm2_domain_params *p = &lsm->dp.domains[dom->index];
	ext_tree *t0 = &dom->trees[0];
	ext_tree keep;
	keep.user = dom;
	ext_tree_init(&keep, &lsm2_tree_cb);
	// Taking the last node each time empties tree 0 from its highest offset down. A filter that
	// returns 0 keeps that node out of this commit.
	for (ext_node *n; (n = ext_tree_get_last(t0)) != nullptr;) {
		ext_tree_rm(t0, n);
		if (filter && !filter(lsm, dom->index, n)) {
			ext_tree_add(&keep, n);
			continue;
		}
		const void *extra = nullptr;
		const u32 len = p->payload(lsm, dom->index, 0, n, &extra);
		ext_write_cb(len, p->xdata_size);
		// The node moves to tree 1 and is also the context passed to its record's completion.
		ext_tree_add(&dom->trees[1], n);
		lsm2_rec_hdr hdr;
		journal_iovec iov[3];
		const int count = lsm2_rec_extent_iov(iov, &hdr, dom->index, &n->ext, p->xdata_size, len, extra);
		journal_addv(lsm->jcurr, iov, count, lsm2_ext_commit_cb, n);
		// Counts the record's size as the header-and-extent minimum plus the payload; a payload of
		// 20 adds LSM2_REC_EXTENT_MIN + 20.
		lsm->journaled_bytes += LSM2_REC_EXTENT_MIN + u64(len);
	}
	// Tree 0 is reinitialised and takes over the kept nodes through keep's root; the local keep
	// tree is then dropped.
	ext_tree_init(t0, &lsm2_tree_cb);
	t0->root = keep.root;
}

void ext_lsm2_commit_(ext_lsm2 *lsm, void *ctx, int (*filter)(ext_lsm2 *, u32, ext_node *))
{
	// A commit needs a usable status and a store opened read-write.
	LSM2_CHECK(lsm2_status_usable(lsm->status) && lsm->mode == EXT_LSM2_MODE_RW);
	const u64 before = lsm->journaled_bytes;
	for (ext_lsm2_domain &dom : lsm->domains)
		commit_domain(lsm, &dom, filter);
	journal *j = lsm->jcurr;
	void *self = lsm;
	// No open transaction means nothing was journaled. Nothing is written and writes_in_flight
	// stays unchanged, but commit_cb is still called later from a job on the process.
	if (!journal_has_open_transaction(j)) {
		RUK_TRACE(7, "%p ignored", self);
		if (lsm->params.commit_cb) {
			LSM2_CHECK(lsm->params.process != nullptr);
			ruk_call_in_job2(lsm->params.process, ext_lsm2_commit_notify, lsm, ctx);
		}
		return;
	}
	// A changed feature mask is journaled only together with other records, never on its own.
	if (lsm->params.features != lsm->sb.features)
		lsm2_commit_features(lsm);
	RUK_TRACE(7, "%p %llu bytes added, initial phy size %llu", self,
		  (unsigned long long)(lsm->journaled_bytes - before), (unsigned long long)journal_get_durable_end(j));
	// Raised before the closing record is queued, to match the decrement in lsm2_commit_cb.
	lsm->writes_in_flight++;
	// The closing record carries no data, which lsm2_commit_cb checks through len == 0.
	journal_addv(j, nullptr, 0, lsm2_commit_cb, ctx);
	journal_commit(j);
}

// ---- replay ----

// Adds a replayed extent record to memory tree `tree`; records may lie at
// any alignment, so one that is not aligned is copied first.
void replay_extent(ext_lsm2 *lsm, u32 tree, const lsm2_rec &rec)
{
	static ruk_alloc_site site;
	ext_lsm2_domain *dom = &lsm->domains[rec.arg];
	// The record body is the ext_extent followed by payload_len bytes.
	const u64 need = sizeof(ext_extent) + u64(rec.payload_len);
	const ext_extent *ext = reinterpret_cast<const ext_extent *>(rec.body);
	alignas(ext_extent) u8 local[256];
	void *copy = nullptr;
	// Only a misaligned body is copied. One of up to 256 bytes goes to the stack buffer; a larger
	// one goes to the heap and is freed after the tree has added its node.
	if (reinterpret_cast<uintptr_t>(rec.body) % alignof(ext_extent)) {
		void *dst = need <= sizeof local ? static_cast<void *>(local)
						 : (copy = __ruk_malloc(&site, LSM2_REC_TAG, 1, need));
		memcpy(dst, rec.body, need);
		ext = static_cast<const ext_extent *>(dst);
	}
	ext_tree_add_new_ex(&dom->trees[tree], ext, rec.payload_len);
	if (copy)
		__ruk_free(copy);
	// As in the commit completion, a domain of 3 or above marks the superblock as extended.
	if (rec.arg >= 3)
		lsm->sb.flags |= EXT_LSM2_SB_EXTENDED;
}

void lsm2_j_replay_cb(ext_lsm2 *lsm, u32 tree, const void *data, u32 len)
{
	LSM2_CHECK(lsm->status == EXT_LSM2_OPENING);
	// The per-domain xdata sizes let the decoder check each extent record against its domain's
	// minimum length.
	u32 xdata[EXT_LSM2_DOMAINS];
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++)
		xdata[d] = lsm->dp.domains[d].xdata_size;
	lsm2_rec rec;
	const lsm2_rec_check check = lsm2_rec_decode(data, len, xdata, &rec);
	// Empty records are skipped, and truncated, bad-domain or bad-length ones fail the checks. An
	// unknown type sets RUK_ERR_NOTSUP, and replay continues with the next record.
	if (check == LSM2_REC_EMPTY)
		return;
	LSM2_CHECK(check != LSM2_REC_TRUNCATED);
	LSM2_CHECK(check != LSM2_REC_BAD_DOMAIN);
	LSM2_CHECK(check != LSM2_REC_BAD_LENGTH);
	if (check == LSM2_REC_UNKNOWN) {
		RUK_TRACE(0, "unsupported record type %#x", rec.type);
		lsm2_set_error(lsm, RUK_ERR_NOTSUP);
		return;
	}
	switch (rec.type) {
	case LSM2_REC_EXTENT:
		// A shared-file store merges only its first N domains.
		if ((lsm->dp.flags & EXT_LSM2_DP_SHARED_LEVEL) && rec.arg >= lsm->dp.shared_domains) {
			RUK_TRACE(0, "domain %u is not in the shared level file", rec.arg);
			lsm2_set_error(lsm, RUK_ERR_NOTSUP);
			return;
		}
		replay_extent(lsm, tree, rec);
		return;
	case LSM2_REC_FEATURES:
		lsm2_replay_features(lsm, rec.features);
		return;
	default:
		// A custom record is refused with RUK_ERR_NOTSUP when no custom_cb is set or when
		// custom_cb returns nonzero.
		if (!lsm->params.custom_cb || lsm->params.custom_cb(lsm, rec.arg, rec.body, rec.body_len))
			lsm2_set_error(lsm, RUK_ERR_NOTSUP);
		return;
	}
}

} // namespace

// The tree callback table, also given to ext_tree_init in commit_domain. Each entry resolves the
// domain and tree through tree_of and forwards to that domain's parameters.
const ext_tree_cb lsm2_tree_cb = {lsm2_ext_alloc, lsm2_ext_trim, lsm2_ext_split, lsm2_ext_del};

// ---- default domain callbacks ----

ext_node *lsm2_ext_alloc_cb(ext_lsm2 *lsm, u8 domain, u32 tree, const ext_extent *ext, u32 length)
{
	static ruk_alloc_site site;
	LSM2_CHECK(domain < EXT_LSM2_DOMAINS);
	const u32 xdata = lsm->dp.domains[domain].xdata_size;
	// length is either 0 or the domain's xdata size. The node gets room for the extent plus xdata
	// bytes, all copied from ext.
	LSM2_CHECK(length == 0 || length == xdata);
	LSM2_CHECK(tree < EXT_LSM2_TREES);
	auto *n = static_cast<ext_node *>(__ruk_malloc(&site, LSM2_NODE_TAG, 0, sizeof(ext_node) + xdata));
	if (!n)
		ruk_err("allocation failed", "ext_lsm2", __LINE__, __func__);
	memcpy(&n->ext, ext, sizeof(ext_extent) + xdata);
	return n;
}

void lsm2_ext_trim_cb(ext_lsm2 *lsm, u8 domain, u32 tree, ext_node *node, const ext_range *cut)
{
	LSM2_CHECK(domain < EXT_LSM2_DOMAINS && tree < EXT_LSM2_TREES);
	ext_tree_trim(&lsm->domains[domain].trees[tree], node, cut);
}

ext_node *lsm2_ext_split_cb(ext_lsm2 *lsm, u8 domain, u32 tree, ext_node *node, const ext_range *cut)
{
	LSM2_CHECK(domain < EXT_LSM2_DOMAINS && tree < EXT_LSM2_TREES);
	return ext_tree_split(&lsm->domains[domain].trees[tree], node, cut);
}

void lsm2_ext_free_cb(ext_lsm2 *, u8 domain, u32, ext_node *node)
{
	LSM2_CHECK(domain < EXT_LSM2_DOMAINS);
	__ruk_free(node);
}

// Reports a payload of exactly the domain's xdata size, with no extra buffer.
u32 lsm2_ext_xdata_cb(ext_lsm2 *lsm, u8 domain, u32, const ext_node *, const void **extra)
{
	LSM2_CHECK(domain < EXT_LSM2_DOMAINS);
	*extra = nullptr;
	return lsm->dp.domains[domain].xdata_size;
}

// ---- the calls ----

ext_node *ext_lsm2_add(ext_lsm2 *lsm, u8 domain, const ext_extent *ext)
{
	// Only tree 0 in memory changes; the next commit journals the extent. A shared-level store
	// accepts only its first shared_domains domains, the same rule that replay enforces.
	LSM2_CHECK(domain < EXT_LSM2_DOMAINS);
	LSM2_CHECK(!(lsm->dp.flags & EXT_LSM2_DP_SHARED_LEVEL) || domain < lsm->dp.shared_domains);
	return ext_tree_add_new_ex(&lsm->domains[domain].trees[0], ext, 0);
}

void ext_lsm2_add_custom_tag(ext_lsm2 *lsm, u8 tag, const void *data, u32 length)
{
	LSM2_CHECK(lsm2_status_usable(lsm->status) && lsm->mode == EXT_LSM2_MODE_RW);
	LSM2_CHECK(lsm->params.custom_cb != nullptr);
	// The header holds the custom type, the caller's tag and 0, and the data follows it directly.
	const lsm2_rec_hdr hdr = {LSM2_REC_CUSTOM, tag, 0};
	const journal_iovec iov[2] = {{&hdr, LSM2_REC_HDR}, {data, length}};
	// Journaled at once in the current journal, and written out by the next commit.
	journal_addv(lsm->jcurr, iov, 2, lsm2_custom_commit_cb, nullptr);
	lsm->journaled_bytes += LSM2_REC_HDR + u64(length);
}

void ext_lsm2_commit(ext_lsm2 *lsm, void *ctx)
{
	ext_lsm2_commit_(lsm, ctx, nullptr);
}

// The filter returns nonzero for nodes to commit now; nodes it returns 0 for stay in tree 0.
void ext_lsm2_commit_partial(ext_lsm2 *lsm, void *ctx, int (*filter)(ext_lsm2 *lsm, u32 domain, ext_node *node))
{
	ext_lsm2_commit_(lsm, ctx, filter);
}

// Runs from a job when a commit had nothing to write; commit_cb was checked to be set before the
// job was queued.
void ext_lsm2_commit_notify(void *lsm, void *ctx)
{
	ext_lsm2 *l = static_cast<ext_lsm2 *>(lsm);
	l->params.commit_cb(l, ctx);
}

void lsm2_replay_features(ext_lsm2 *lsm, u64 mask)
{
	void *self = lsm;
	const unsigned long long old = lsm->sb.features, m = mask;
	// Only the high 32 bits of the mask must all be supported by the client; low bits are accepted
	// as they are. Example: client features 0x1 and mask 0x100000001 compare high bits 0x1 against
	// 0x0, so the mask is rejected and sb.features stays unchanged.
	if ((mask >> 32) & ~(lsm->params.features >> 32)) {
		RUK_TRACE(1, "%p #%llx -> #%llx rejected, client supports #%llx", self, old, m,
			  (unsigned long long)lsm->params.features);
		lsm2_set_error(lsm, RUK_ERR_NOTSUP);
		return;
	}
	RUK_TRACE(7, "%p #%llx -> #%llx", self, old, m);
	lsm->sb.features = mask;
}

void lsm2_jcurr_replay_cb(journal *j, void *arg, const void *data, u32 len)
{
	ext_lsm2 *lsm = static_cast<ext_lsm2 *>(arg);
	// Records from the current journal go to tree 1, and those from the snapshot journal go to
	// tree 2.
	LSM2_CHECK(j == lsm->jcurr);
	lsm2_j_replay_cb(lsm, 1, data, len);
}

void lsm2_jsnap_replay_cb(journal *j, void *arg, const void *data, u32 len)
{
	ext_lsm2 *lsm = static_cast<ext_lsm2 *>(arg);
	LSM2_CHECK(j == lsm->jsnap);
	lsm2_j_replay_cb(lsm, 2, data, len);
}
