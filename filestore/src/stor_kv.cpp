// Key-value store over zone journals: writes, the LSM page operations, the
// LSM journal's state records and their replay, known-zone accounting and
// the maintenance coroutine that commits and releases journal zones.
#include "stor_kv.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "fs_alloc_tags.h"
#include "ruk/byteorder.h"
#include "ruk/co.h"
#include "ruk/log.h"
#include "ruk/mem.h"

namespace {

// Journal slot 0 always holds this stream: kv_storage_init allocates it before any data journal,
// so its index is 0 and its word in every row is word 0.
constexpr u32 lsm_journal_id = FS_STREAM_LSM_JOURNAL;
// Bytes of one flush or commit-point row: word 0 belongs to the LSM side (a generation in flush
// rows, an LSM record sequence in commit-point rows), word i to journal slot i.
constexpr u32 row_bytes = KV_ROW_WORDS * sizeof(u64);

// Allocation sites with the tags the store reports under.
ruk_alloc_site site_cp_init, site_cp_grow, site_seq, site_gather, site_known;

// Valid only for journals embedded in a kv_journal, that is those created by
// kv_storage_alloc_journal.
kv_journal *slot_of(stor_journal *j) { return ruk_container_of(j, kv_journal, j); }
stor_journal *lsm_journal(kv_storage *kv) { return &kv->journals[0].j; }
// Non-zero once any step failed; writers, zone allocation, maintenance and the release loops all
// test it before acting.
int sticky(kv_storage *kv) { return __atomic_load_n(&kv->db.sticky_err, __ATOMIC_ACQUIRE); }
// Returns whatever lsm_db_set_error returns; commit_data_journals passes that on as its own
// result.
int set_error(kv_storage *kv, int err) { return lsm_db_set_error(&kv->db, err); }
// Rows are stored flat; row 0 holds the limits maintenance applies now, later rows the flush
// records still waiting for their journals to become durable.
u64 *cp_row(kv_storage *kv, u32 r) { return kv->commit_points + u64(r) * KV_ROW_WORDS; }

// ---- Known zones -------------------------------------------------------------

kv_known_zone *zone_of(rb_node *n) { return rb_entry(n, kv_known_zone, node); }
kv_known_zone *scored_of(rb_node *n) { return rb_entry(n, kv_known_zone, score_node); }

// The entry holding `page`, or null.
kv_known_zone *find_zone(kv_journal *kj, u64 page)
{
	// Walks to the entry with the greatest start not above `page`, then checks that `page` lies
	// inside it: with entries 0/64 and 128/64, page 100 finds the first and returns null since 100
	// >= 0 + 64.
	rb_node *n = kj->known.rb_node;
	kv_known_zone *best = nullptr;
	while (n) {
		kv_known_zone *z = zone_of(n);
		if (z->page <= page) {
			best = z;
			n = n->rb_right;
		} else {
			n = n->rb_left;
		}
	}
	return best && page < best->page + best->pages ? best : nullptr;
}

kv_known_zone *insert_zone(kv_journal *kj, u64 page, u32 pages, bool locked)
{
	RUK_BUG_ON(pages == 0);
	// The insertion path passes both start-order neighbours of the new range, so checking the
	// visited entries catches any overlap with the disjoint entries already stored.
	rb_node **link = &kj->known.rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		kv_known_zone *z = zone_of(parent);
		RUK_BUG_ON(page < z->page + z->pages && z->page < page + pages); // overlap
		link = page < z->page ? &parent->rb_left : &parent->rb_right;
	}
	// Zeroed, so usage counts, sequence and tree start at 0 (in no score tree).
	auto *z = static_cast<kv_known_zone *>(
		__ruk_zmalloc(&site_known, KV_TAG_KNOWN, 1, sizeof(kv_known_zone)));
	z->page = page;
	z->pages = pages;
	z->locked = locked;
	rb_link_node(&z->node, parent, link);
	rb_insert_fixup(&kj->known, &z->node);
	return z;
}

// Tree value 1 is A, any other non-zero value B; 0 means the entry is in neither, which unscore
// relies on.
rb_root *score_tree(kv_storage *kv, u8 t) { return t == 1 ? &kv->score_a : &kv->score_b; }

void unscore(kv_storage *kv, kv_known_zone *z)
{
	if (z->tree)
		rb_delete(score_tree(kv, z->tree), &z->score_node);
	z->tree = 0;
}

// LSM zones: an unlocked zone without level-0 pages sits in tree B when it
// holds pages of levels 1-2, else in tree A, by (score, first page).
void rescore(kv_storage *kv, kv_known_zone *z)
{
	unscore(kv, z);
	RUK_BUG_ON(z->used > z->pages);
	// Per-mille free pages, except that an empty zone scores 0: 256 pages with 64 used give
	// 192*1000/256 = 750, with 0 used give 0.
	z->score = z->used ? (z->pages - z->used) * 1000 / z->pages : 0;
	// A locked zone and a zone holding level-0 pages are left in neither tree, so
	// kv_storage_get_lsm_zone_for_gc cannot pick them.
	if (z->locked || z->l0_pages)
		return;
	z->tree = z->l02_pages ? 2 : 1;
	rb_root *root = score_tree(kv, z->tree);
	rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		kv_known_zone *o = scored_of(parent);
		// Equal scores are ordered by first page; starts are unique, so no two entries compare
		// equal.
		const bool left = z->score != o->score ? z->score < o->score : z->page < o->page;
		link = left ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&z->score_node, parent, link);
	rb_insert_fixup(root, &z->score_node);
}

void place(kv_journal *kj, kv_known_zone *z)
{
	// Only LSM-journal zones are scored; data-journal entries only track lock state, usage and
	// sequence.
	if (kj->index == 0)
		rescore(kj->kv, z);
}

void erase_zone(kv_journal *kj, kv_known_zone *z)
{
	// Leaves the score tree first, since the node is freed with the entry.
	unscore(kj->kv, z);
	rb_delete(&kj->known, &z->node);
	ruk_free(z);
}

// Adds `delta` pages at `level` to an LSM zone, keeping used >= the level
// counts; under the store mutex.
void update_known_zone_usage(kv_storage *kv, kv_known_zone *z, u32 level, s64 delta)
{
	auto add = [](u32 &v, s64 d) {
		const s64 n = s64(v) + d;
		// A count going below zero stops the process instead of being clamped.
		RUK_BUG_ON(n < 0);
		v = u32(n);
	};
	add(z->used, delta);
	// Level-0 pages count in all three totals and levels 1-2 in used and l02_pages, so l0_pages
	// never exceeds l02_pages and neither exceeds used; the last is checked below.
	if (level <= 2)
		add(z->l02_pages, delta);
	if (level == 0)
		add(z->l0_pages, delta);
	RUK_BUG_ON(z->used < z->l02_pages || z->used < z->l0_pages);
	rescore(kv, z);
}

void start_maintenance(kv_storage *kv);

void push_lsm_free(kv_storage *kv, kv_known_zone *z)
{
	// The zone's seq becomes the record's last_seq: release_lsm_zones frees it only once
	// commit-point row 0 word 0 reaches that sequence.
	const stor_journal_zone d{z->page, z->pages, 0, z->seq};
	stor_journal_zone_list_push(&kv->lsm_free, &d);
	start_maintenance(kv);
}

// Under the store mutex; the entry must be locked.
void unlock_zone(kv_journal *kj, kv_known_zone *z)
{
	kv_storage *kv = kj->kv;
	RUK_BUG_ON(!z->locked);
	// An empty zone leaves through its journal: an LSM zone waits on lsm_free for the commit
	// point, a data-journal zone is freed at once; either way the entry stays, locked, in the
	// known tree.
	if (z->used == 0) {
		if (kj->index == 0) {
			push_lsm_free(kv, z);
		} else {
			const stor_journal_zone d{z->page, z->pages, 0, z->seq};
			stor_journal_free_zone(&kj->j, &d);
		}
		return;
	}
	// A data-journal zone still in use is dropped from the table altogether.
	if (kj->index != 0) {
		// The data collector tracks the zone from now on.
		erase_zone(kj, z);
		return;
	}
	// An LSM zone with live pages becomes a collection candidate again.
	z->locked = 0;
	rescore(kv, z);
}

// The zone of an LSM-journal write or punch; the range must lie in it.
kv_known_zone *lsm_zone(kv_storage *kv, u64 page, u32 pages)
{
	kv_known_zone *z = find_zone(&kv->journals[0], page);
	// A range crossing the zone end, or lying in no known zone, stops the process.
	RUK_BUG_ON(!z || page + pages > z->page + z->pages);
	return z;
}

// Puts an LSM zone that fell to 0 used pages on the free list at the LSM
// journal's current sequence; a locked zone goes there when it is unlocked.
void zone_emptied(kv_storage *kv, kv_known_zone *z)
{
	// The release sequence is the LSM journal's current epoch; release_lsm_zones waits until
	// commit-point row 0 word 0 reaches it.
	z->seq = stor_journal_advance_epoch(lsm_journal(kv));
	// A locked zone is pushed by unlock_zone when it is unlocked with used == 0, carrying this
	// seq.
	if (z->locked)
		return;
	// Locking keeps the zone out of the score trees and out of the collector's choice while it
	// waits on lsm_free.
	z->locked = 1;
	unscore(kv, z);
	push_lsm_free(kv, z);
}

// ---- State records ------------------------------------------------------------

// Appends row 0's journal entries to a dump or flush record.
void serialize_seq(kv_storage *kv, bufqueue *q)
{
	ruk::co_mutex_guard l(&kv->mutex);
	// Row 0 is dropped once a newer row exists and the tree's sequence has passed row 0's
	// generation; only one row goes per call, and the check below insists row 0 then matches the
	// tree.
	if (kv->flush_rows > 1 && kv->flush_seq[0][0] < kv->db.seq) {
		memmove(kv->flush_seq[0], kv->flush_seq[1], (kv->flush_rows - 1) * row_bytes);
		kv->flush_rows--;
	}
	RUK_BUG_ON(kv->flush_seq[0][0] != kv->db.seq);
	// Only the data journals' words 1..count-1 are appended; replay reads them back from the
	// record's tail.
	if (kv->count > 1)
		__bufqueue_put_copy(&site_seq, KV_TAG_SEQ, 1, q, &kv->flush_seq[0][1],
				    (kv->count - 1) * sizeof(u64));
}

void grow_commit_points(kv_storage *kv)
{
	// Capacity doubles from the initial single row; the existing rows are copied into the new
	// block.
	if (kv->cp_rows < kv->cp_cap)
		return;
	kv->cp_cap *= 2;
	auto *n = static_cast<u64 *>(__ruk_malloc(&site_cp_grow, KV_TAG_CP_GROW, 1, u64(kv->cp_cap) * row_bytes));
	memcpy(n, kv->commit_points, u64(kv->cp_rows) * row_bytes);
	ruk_free(kv->commit_points);
	kv->commit_points = n;
}

// Writes a state record into the LSM journal. Without `flush` its sequence
// is the last dump or merge; with it, the record's trailing entries become a
// pending commit point.
int write_transaction(kv_storage *kv, bufqueue *q, u32 flags, bool flush)
{
	const u32 size = u32(bufqueue_size(q));
	void *first = nullptr;
	const u32 head = bufqueue_peek(q, &first);
	u8 *buf = static_cast<u8 *>(first);
	u8 *gathered = nullptr;
	// A queue whose first segment is not the whole record is gathered into one buffer for the
	// journal write.
	if (head != size) {
		gathered = static_cast<u8 *>(__ruk_malloc(&site_gather, KV_TAG_GATHER, 1, size));
		bufqueue_get_copy(q, gathered, size);
		buf = gathered;
	}
	u64 seq = 0;
	int rc = stor_journal_write_transaction(lsm_journal(kv), buf, size, flags, &seq);
	if (!rc) {
		ruk::co_mutex_guard l(&kv->mutex);
		// A dump or merge record becomes the bound advance_limits uses for row 0 word 0 when no
		// later row is pending.
		if (!flush) {
			kv->last_dump_seq = seq;
		} else {
			RUK_BUG_ON(kv->flush_seq[0][0] != kv->db.seq);
			grow_commit_points(kv);
			// The new row pairs the flush record's sequence with the data-journal sequences
			// serialize_seq appended; advance_limits moves row 0 to it once every journal is
			// durable that far.
			u64 *row = cp_row(kv, kv->cp_rows++);
			memset(row, 0, row_bytes);
			row[0] = seq;
			// With 3 journals, for example, the last 16 bytes of the record hold words 1 and 2.
			const u32 tail = (kv->count - 1) * 8;
			for (u32 i = 1; i < kv->count; i++)
				row[i] = ruk_load_le64(buf + size - tail + (i - 1) * 8);
			start_maintenance(kv);
		}
	}
	ruk_free(gathered);
	return rc;
}

// A dump of the whole state; under the tree's completion mutex.
int write_dump(kv_storage *kv, bool flush)
{
	bufqueue q;
	bufqueue_init(&q, 1024);
	// Full tree state followed by row 0's data-journal sequences, the layout replay expects of
	// dump records.
	lsm_serialize_db(&q, &kv->db);
	serialize_seq(kv, &q);
	const int rc = write_transaction(kv, &q, 0, flush);
	bufqueue_clear(&q);
	return rc;
}

// The tree's completion hook for merge (and move, relocation) and flush
// records; a record that would open a fresh zone is replaced by a dump.
int lsm_merge_completed(lsm_db *db, bufqueue *q)
{
	kv_storage *kv = ruk_container_of(db, kv_storage, db);
	void *p = nullptr;
	RUK_BUG_ON(!bufqueue_peek(q, &p));
	const u8 type = *static_cast<u8 *>(p);
	RUK_BUG_ON(type != LSM_RECORD_MERGE && type != LSM_RECORD_FLUSH);
	if (type == LSM_RECORD_FLUSH)
		serialize_seq(kv, q);
	// STOR_JW_NEW_ZONE_FAIL refuses to open a fresh zone; the dump written instead is the record
	// that opens it, so a fresh zone starts with a complete state.
	int rc = write_transaction(kv, q, STOR_JW_NEW_ZONE_FAIL, type == LSM_RECORD_FLUSH);
	// A flush falls back to a dump written with `flush` set, which still adds its commit-point
	// row.
	if (rc == -STOR_ERR_NEW_ZONE)
		rc = write_dump(kv, type == LSM_RECORD_FLUSH);
	return rc;
}

// ---- LSM page operations -----------------------------------------------------

int lsm_read(u32 iovcnt, const struct iovec *iov, u64 page, void *user)
{
	auto *kv = static_cast<kv_storage *>(user);
	return stor_journal_read_data(lsm_journal(kv), page, int(iovcnt), const_cast<iovec *>(iov),
				      nullptr);
}

s64 lsm_write(u32 iovcnt, const struct iovec *iov, u64 *page, u32 level, void *user)
{
	return kv_storage_lsm_write(static_cast<kv_storage *>(user), iovcnt, iov, page, level);
}

int lsm_punch_hole(u64 page, u32 pages, u32 level, void *user)
{
	auto *kv = static_cast<kv_storage *>(user);
	// The record that dropped the run is written under the completion
	// mutex; passing through it puts that record at or below the sequence
	// taken here.
	ruk_co_mutex_lock(&kv->db.completion_mutex);
	ruk_co_mutex_unlock(&kv->db.completion_mutex);
	ruk::co_mutex_guard l(&kv->mutex);
	kv_known_zone *z = lsm_zone(kv, page, pages);
	update_known_zone_usage(kv, z, level, -s64(pages));
	// A punch that empties the zone queues it for release.
	if (z->used == 0)
		zone_emptied(kv, z);
	return 0;
}

void lsm_move(u64 page, u32 pages, u32 from, u32 to, void *user)
{
	auto *kv = static_cast<kv_storage *>(user);
	// Runs only move down the levels.
	RUK_BUG_ON(from >= to);
	ruk::co_mutex_guard l(&kv->mutex);
	kv_known_zone *z = lsm_zone(kv, page, pages);
	auto sub = [](u32 &v, u32 d) {
		RUK_BUG_ON(v < d);
		v -= d;
	};
	// E.g. 8 pages from level 0 to 3 leave used unchanged and take 8 from both l0_pages and
	// l02_pages; from 0 to 1 only l0_pages drops, which may let the zone enter tree B.
	if (from == 0)
		sub(z->l0_pages, pages);
	if (from <= 2 && to > 2)
		sub(z->l02_pages, pages);
	rescore(kv, z);
}

// ---- Zone callback and maintenance ------------------------------------------

int owner_cb(kv_storage *kv, int op, u32 id, stor_journal_zone *z)
{
	// Without an owner callback every op fails with -EINVAL; any negative result becomes the
	// sticky error.
	const int rc = kv->zone_cb ? kv->zone_cb(op, id, z, kv->zone_cb_user) : -EINVAL;
	if (rc < 0)
		set_error(kv, rc);
	return rc;
}

int alloc_zone_cb(int op, u32 id, stor_journal_zone *zone, void *user)
{
	auto *kj = static_cast<kv_journal *>(user);
	kv_storage *kv = kj->kv;
	// A finished zone is queued for commit in finishing order; commit_zones pops from the front.
	if (op == STOR_ZONE_OP_FINISHED) {
		ruk::co_mutex_guard l(&kv->mutex);
		stor_journal_zone_list_push(&kj->commits, zone);
		start_maintenance(kv);
		return 0;
	}
	RUK_BUG_ON(op != STOR_ZONE_OP_ALLOC && op != STOR_ZONE_OP_RELEASE);
	// Allocation and release are refused once the store has failed.
	if (int err = sticky(kv))
		return err;
	return owner_cb(kv, op, id, zone);
}

// Releases LSM zones up to entry 0; under the store mutex. True when any.
bool release_lsm_zones(kv_storage *kv)
{
	bool did = false;
	// lsm_free is popped from its front only while the front's last_seq is covered by row 0 word
	// 0, so the first uncovered zone stops the loop.
	while (!sticky(kv) && kv->lsm_free.count && kv->lsm_free.records[0].last_seq <= cp_row(kv, 0)[0]) {
		stor_journal_zone z = stor_journal_zone_list_pop(&kv->lsm_free);
		RUK_LOG(2, "journal %#x: free zone %#llx/%#x transaction %#llx", lsm_journal_id,
			(unsigned long long)z.start, z.pages, (unsigned long long)z.last_seq);
		// The store mutex is dropped around the owner callback and taken again before the next
		// check.
		ruk::co_mutex_unguard u(&kv->mutex);
		owner_cb(kv, 2, lsm_journal_id, &z);
		did = true;
	}
	return did;
}

// Commits finished zones up to each journal's limit; under the store mutex.
bool commit_zones(kv_storage *kv)
{
	bool did = false;
	for (u32 i = 0; i < kv->count; i++) {
		kv_journal *kj = &kv->journals[i];
		// Journal i's zones commit up to word i of row 0; the first zone beyond that limit holds
		// back those after it.
		while (!sticky(kv) && kj->commits.count && kj->commits.records[0].last_seq <= cp_row(kv, 0)[i]) {
			stor_journal_zone z = stor_journal_zone_list_pop(&kj->commits);
			int rc;
			{
				ruk::co_mutex_unguard u(&kv->mutex);
				// Waits, with the mutex dropped, until writes up to the zone's last sequence have
				// passed the barrier.
				stor_barrier_wait(&kj->j.barrier, z.last_seq);
				RUK_LOG(2, "journal %#x: commit zone %#llx/%#x transaction %#llx", kj->j.id,
					(unsigned long long)z.start, z.pages, (unsigned long long)z.last_seq);
				rc = owner_cb(kv, 1, kj->j.id, &z);
			}
			did = true;
			// A failed commit is sticky, so the loops of this and of the later journals stop.
			if (rc < 0)
				break;
			kv_known_zone *k = find_zone(kj, z.start);
			RUK_BUG_ON(!k || k->page != z.start || k->pages != z.pages);
			// Never lowers a sequence a zone_used report already raised.
			k->seq = std::max(k->seq, z.last_seq);
			unlock_zone(kj, k);
		}
	}
	return did;
}

// With two or more zones waiting in a list, commit the journals up
// to the next commit point or flush the memory tree. False: nothing to force.
bool force_progress(kv_storage *kv)
{
	bool waiting = false;
	for (u32 i = 0; i < kv->count; i++)
		waiting |= kv->journals[i].commits.count >= 2;
	if (!waiting)
		return false;
	// With a pending second row, every journal is committed up to it so advance_limits can take
	// it; the row is copied because the mutex is dropped and rows may move meanwhile.
	if (kv->cp_rows > 1) {
		RUK_LOG(2, "Forcibly committing journals");
		u64 row[KV_ROW_WORDS];
		memcpy(row, cp_row(kv, 1), row_bytes);
		ruk::co_mutex_unguard u(&kv->mutex);
		for (u32 i = 0; i < kv->count && !sticky(kv); i++)
			set_error(kv, stor_journal_commit(&kv->journals[i].j, row[i]));
		return true;
	}
	// Without a pending row, flushing the memory tree writes a flush record that adds one;
	// progress counts only if a row was added.
	RUK_LOG(2, "Forcibly flushing LSM memtry");
	const u32 rows = kv->cp_rows;
	{
		ruk::co_mutex_unguard u(&kv->mutex);
		set_error(kv, lsm_db_flush(&kv->db));
	}
	return kv->cp_rows != rows;
}

void maintenance_co(void *arg)
{
	auto *kv = static_cast<kv_storage *>(arg);
	ruk::co_mutex_guard l(&kv->mutex);
	while (!sticky(kv)) {
		// Snapshot the durable sequences, move row 0 forward, then release and commit what the new
		// row 0 covers.
		u64 committed[KV_MAX_JOURNALS];
		for (u32 i = 0; i < kv->count; i++)
			committed[i] = kv->journals[i].j.durable_seq;
		kv_storage_advance_limits(kv->commit_points, &kv->cp_rows, kv->count, committed,
					  kv->last_dump_seq);
		bool did = release_lsm_zones(kv);
		did |= commit_zones(kv);
		// Ends when a round released or committed nothing and nothing could be forced, or on a
		// sticky error.
		if (!did && !force_progress(kv))
			break;
	}
	// Waiters in kv_storage_wait_maintenance wake on this.
	kv->maint_state = KV_MAINT_IDLE;
	ruk_co_cond_broadcast(&kv->cond);
}

// Under the store mutex.
void start_maintenance(kv_storage *kv)
{
	// Until kv_storage_start the state is not idle, so requests only queue work that start then
	// picks up; while running, no second coroutine is created.
	if (kv->maint_state != KV_MAINT_IDLE || sticky(kv))
		return;
	kv->maint_state = KV_MAINT_RUNNING;
	ruk_co_create(nullptr, maintenance_co, kv);
}

// ---- LSM journal replay ----------------------------------------------------

const char *state_name(u8 type) { return type == LSM_RECORD_DUMP ? "dump" : "flush"; }

int lsm_journal_replay(const void *data, u32 size, u64 seq, void *user)
{
	auto *kv = static_cast<kv_storage *>(user);
	const u8 *rec = static_cast<const u8 *>(data);
	const u8 type = rec[0];
	// A merge record has no row tail; while skipping it is ignored, else it is applied and marks
	// the last dump or merge.
	if (type == LSM_RECORD_MERGE) {
		if (kv->skipping) {
			RUK_TRACE(7, "skipping LSM merge");
			return 0;
		}
		if (!lsm_deserialize(&kv->db, rec, size)) {
			RUK_LOG(0, "journal %#x: failed to deserialize LSM merge transaction %#llx", lsm_journal_id,
				(unsigned long long)seq);
			return -STOR_ERR_CORRUPT;
		}
		kv->last_dump_seq = seq;
		return 0;
	}
	if (type == LSM_RECORD_DUMP) {
		// A dump is a complete state, so it ends skipping.
		kv->skipping = false;
	} else if (type == LSM_RECORD_FLUSH) {
		if (kv->skipping) {
			RUK_TRACE(7, "skipping LSM flush");
			return 0;
		}
	} else {
		RUK_LOG(0, "journal %#x: unknown type %#x of LSM transaction %#llx", lsm_journal_id, type,
			(unsigned long long)seq);
		return -STOR_ERR_CORRUPT;
	}
	// The last count-1 u64 words are the data-journal sequences serialize_seq appended.
	const u32 tail = (kv->count - 1) * 8;
	// At least the type byte must precede the tail.
	if (tail >= size) {
		RUK_LOG(0, "journal %#x: invalid size %#x of LSM transaction %#llx", lsm_journal_id, size,
			(unsigned long long)seq);
		return -STOR_ERR_CORRUPT;
	}
	u64 entries[KV_ROW_WORDS] = {};
	for (u32 i = 1; i < kv->count; i++) {
		entries[i] = ruk_load_le64(rec + size - tail + (i - 1) * 8);
		// If a data journal's newest sequence is below the state's entry, the state is skipped,
		// and so is every merge and flush after it until the next dump.
		if (stor_journal_get_max_seq(&kv->journals[i].j) < entries[i]) {
			RUK_TRACE(7, "skipping LSM %s", state_name(type));
			kv->skipping = true;
			return 0;
		}
	}
	if (!lsm_deserialize(&kv->db, rec, size - tail)) {
		RUK_LOG(0, "journal %#x: failed to deserialize LSM %s transaction %#llx", lsm_journal_id,
			state_name(type), (unsigned long long)seq);
		return -STOR_ERR_CORRUPT;
	}
	ruk::co_mutex_guard l(&kv->mutex);
	if (type == LSM_RECORD_DUMP)
		kv->last_dump_seq = seq;
	// flush_seq row 0 keeps the tree's generation with the entries, the commit-point row this
	// record's sequence; both are reset to a single row.
	entries[0] = kv->db.seq;
	memcpy(kv->flush_seq[0], entries, row_bytes);
	kv->flush_rows = 1;
	entries[0] = seq;
	memcpy(cp_row(kv, 0), entries, row_bytes);
	kv->cp_rows = 1;
	return 0;
}

struct extent_walk {
	kv_storage *kv;
	bool outside;
};

void enum_extents_cb(u64 first, u32 pages, lsm_run *run, void *user)
{
	auto *w = static_cast<extent_walk *>(user);
	kv_journal *kj = &w->kv->journals[0];
	// Splits the extent at zone boundaries and counts each piece at its run's level; a piece
	// outside every known zone fails the walk.
	while (pages) {
		kv_known_zone *z = find_zone(kj, first);
		if (!z) {
			RUK_LOG(0, "journal %#x: LSM run extent %#llx/%#x lies outside the known zones",
				lsm_journal_id, (unsigned long long)first, pages);
			w->outside = true;
			return;
		}
		const u32 n = u32(std::min<u64>(pages, z->page + z->pages - first));
		update_known_zone_usage(w->kv, z, run->level, n);
		first += n;
		pages -= n;
	}
}

// After the replay: every unlocked LSM zone without used pages is released.
int release_unused_lsm_zones(kv_storage *kv)
{
	std::vector<stor_journal_zone> out;
	{
		ruk::co_mutex_guard l(&kv->mutex);
		// Collected under the mutex and handed to the owner after it, as the other owner calls
		// also run without the store mutex.
		for (rb_node *n = rb_first(&kv->journals[0].known); n; n = rb_next(n)) {
			kv_known_zone *z = zone_of(n);
			if (z->used || z->locked)
				continue;
			// Locked first so a released zone is never scored or handed to the collector.
			z->locked = 1;
			unscore(kv, z);
			out.push_back({z->page, z->pages, 0, z->seq});
		}
	}
	for (stor_journal_zone &z : out) {
		RUK_LOG(2, "journal %#x: free LSM zone %#llx/%#x", lsm_journal_id, (unsigned long long)z.start,
			z.pages);
		// The first failure stops the loop and becomes the sticky error through owner_cb.
		if (int rc = owner_cb(kv, 2, lsm_journal_id, &z); rc < 0)
			return rc;
	}
	return 0;
}

int replay_lsm_journal(kv_storage *kv)
{
	if (int rc = stor_journal_replay(lsm_journal(kv), lsm_journal_replay, kv))
		return rc;
	// The last applied state must describe the current tree generation.
	RUK_BUG_ON(kv->db.seq != kv->flush_seq[0][0]);
	// Each data journal replays from its row-0 entry, so its oldest record must not be newer than
	// that entry.
	for (u32 i = 1; i < kv->count; i++) {
		const u64 min = stor_journal_get_min_seq(&kv->journals[i].j);
		if (min > kv->flush_seq[0][i]) {
			RUK_LOG(0,
				"journal %#x: minimal transition sequence %#llx is larger than sequence of last LSM state %#llx",
				kv->journals[i].j.id, (unsigned long long)min,
				(unsigned long long)kv->flush_seq[0][i]);
			return -STOR_ERR_CORRUPT;
		}
	}
	// Replay ended while skipping: a fresh dump of the state reached is written and committed so a
	// later replay has a usable state; a read-only store keeps the skip.
	if (kv->skipping && !kv->readonly) {
		if (int rc = write_dump(kv, false))
			return rc;
		if (int rc = stor_journal_commit(lsm_journal(kv), ~0ull))
			return rc;
	}
	// Usage of every known LSM zone is rebuilt from the runs' extents, which also fills the score
	// trees.
	extent_walk w{kv, false};
	{
		ruk::co_mutex_guard l(&kv->mutex);
		lsm_db_enum_extents(&kv->db, enum_extents_cb, &w);
	}
	if (w.outside)
		return -STOR_ERR_CORRUPT;
	return kv->readonly ? 0 : release_unused_lsm_zones(kv);
}

} // namespace

// ---- Public calls --------------------------------------------------------------

int kv_storage_init(kv_storage *kv, u64 journal_key, stor_disk *disk, bool readonly,
		    const lsm_options *opts)
{
	memset(kv, 0, sizeof(*kv));
	if (!opts)
		opts = &lsm_default_options;
	kv->key = journal_key;
	kv->readonly = readonly;
	ruk_co_mutex_init(&kv->mutex);
	ruk_co_cond_init_mutex(&kv->cond, &kv->mutex);
	// Allocated first, so it gets index 0; it is written without encryption or page checksums.
	kv_storage_alloc_journal(kv, lsm_journal_id, disk, false, false);
	// A read-only store gets only the read op, so the tree cannot write, punch or move pages.
	lsm_ops ops{lsm_read, nullptr, nullptr, nullptr, kv};
	if (!readonly) {
		ops.write = lsm_write;
		ops.punch_hole = lsm_punch_hole;
		ops.move = lsm_move;
	}
	if (int rc = lsm_cache_init(&kv->cache, &ops, 4096, opts->cache_bytes))
		return rc;
	if (int rc = lsm_db_init(&kv->db, &kv->cache, nullptr, opts))
		return rc;
	kv->db.completion = lsm_merge_completed;
	// One zeroed commit-point row and one flush row to start with.
	kv->flush_rows = 1;
	kv->commit_points = static_cast<u64 *>(__ruk_zmalloc(&site_cp_init, KV_TAG_CP_INIT, 1, row_bytes));
	kv->cp_rows = 1;
	kv->cp_cap = 1;
	return 0;
}

void kv_storage_set_zone_alloc_cb(kv_storage *kv, stor_journal_zone_cb cb, void *user)
{
	kv->zone_cb = cb;
	kv->zone_cb_user = user;
}

stor_journal *kv_storage_alloc_journal(kv_storage *kv, u32 id, stor_disk *disk, bool encrypted,
				       bool page_checksums)
{
	// index is the journal's word in every row.
	RUK_BUG_ON(kv->count >= KV_MAX_JOURNALS);
	kv_journal *kj = &kv->journals[kv->count];
	kj->kv = kv;
	kj->index = kv->count++;
	ruk_co_mutex_init(&kj->write_mutex);
	stor_journal_init(&kj->j, id, kv->key, disk, &kv->crypto, encrypted, page_checksums);
	stor_journal_set_zone_alloc_cb(&kj->j, alloc_zone_cb, kj);
	return &kj->j;
}

void kv_storage_start(kv_storage *kv)
{
	ruk::co_mutex_guard l(&kv->mutex);
	RUK_BUG_ON(kv->maint_state != KV_MAINT_NOT_STARTED);
	kv->maint_state = KV_MAINT_IDLE;
	start_maintenance(kv);
}

int kv_storage_write_transaction(stor_journal *j, const void *record, u32 length,
				 const lsm_item *items, u32 count, u64 *seq)
{
	kv_journal *kj = slot_of(j);
	kv_storage *kv = kj->kv;
	if (int err = sticky(kv))
		return err;
	// The write mutex serialises the record write and its application to the tree, so one
	// journal's records reach the tree in sequence order.
	ruk_co_mutex_lock(&kj->write_mutex);
	int rc = stor_journal_write_transaction(j, record, length, 0, seq);
	if (!rc)
		rc = kv_storage_replay_transaction(j, items, count, *seq);
	ruk_co_mutex_unlock(&kj->write_mutex);
	if (rc)
		set_error(kv, rc);
	return rc;
}

int kv_storage_replay_transaction(stor_journal *j, const lsm_item *items, u32 count, u64 seq)
{
	kv_journal *kj = slot_of(j);
	kv_storage *kv = kj->kv;
	u64 gen = 0;
	// gen is the memory-tree generation the items went into.
	if (int rc = lsm_db_put_items(&kv->db, items, count, &gen))
		return rc;
	ruk::co_mutex_guard l(&kv->mutex);
	// Rows are in generation order; a put raises its own generation's row,
	// which is added when missing unless its flush already dropped it.
	u32 r = 0;
	// Rows are kept in generation order: r is the first row whose generation is not older than
	// gen.
	while (r < kv->flush_rows && kv->flush_seq[r][0] < gen)
		r++;
	// A generation older than row 0's was already flushed; nothing is recorded.
	if (r == 0 && kv->flush_seq[0][0] > gen)
		return 0;
	// A missing row is inserted at r, copied from row r-1 (r >= 1 here, since row 0 is not newer);
	// rows of gens 5 and 6 with gen 7 add row 2 copied from row 1.
	if (r == kv->flush_rows || kv->flush_seq[r][0] != gen) {
		RUK_BUG_ON(kv->flush_rows == KV_FLUSH_ROWS);
		memmove(kv->flush_seq[r + 1], kv->flush_seq[r], (kv->flush_rows - r) * row_bytes);
		memcpy(kv->flush_seq[r], kv->flush_seq[r - 1], row_bytes);
		kv->flush_seq[r][0] = gen;
		kv->flush_rows++;
	}
	// Entries only rise.
	u64 &e = kv->flush_seq[r][kj->index];
	e = std::max(e, seq);
	return 0;
}

int kv_storage_put_at_last_seq(stor_journal *j, const lsm_item *items, u32 count, u64 *seq)
{
	kv_journal *kj = slot_of(j);
	kv_storage *kv = kj->kv;
	if (int err = sticky(kv))
		return err;
	ruk::co_mutex_guard l(&kj->write_mutex);
	// The items are recorded at the journal's last written sequence, without a record of their
	// own.
	const u64 last = __atomic_load_n(&j->last_seq, __ATOMIC_ACQUIRE);
	const int rc = kv_storage_replay_transaction(j, items, count, last);
	if (rc)
		set_error(kv, rc);
	else if (seq)
		*seq = last;
	return rc;
}

ruk_co_mutex *kv_storage_write_mutex(stor_journal *j)
{
	return &slot_of(j)->write_mutex;
}

u64 kv_storage_get_start_seq(stor_journal *j)
{
	kv_journal *kj = slot_of(j);
	ruk::co_mutex_guard l(&kj->kv->mutex);
	// A data journal's replay starts from its entry in row 0.
	return kj->kv->flush_seq[0][kj->index];
}

int kv_storage_replay_lsm_journal(kv_storage *kv)
{
	const int rc = replay_lsm_journal(kv);
	if (rc)
		set_error(kv, rc);
	return rc;
}

s64 kv_storage_lsm_write(kv_storage *kv, u32 iovcnt, const struct iovec *iov, u64 *page, u32 level)
{
	stor_journal *lj = lsm_journal(kv);
	// The barrier pin is held across the write and the usage update.
	stor_barrier_node *pin = stor_barrier_lock(&lj->barrier);
	auto *vec = const_cast<iovec *>(iov);
	const u32 flags = STOR_JW_NEW_ZONE_FAIL | STOR_JW_PARTIAL | STOR_JW_NO_CKSUM;
	int rc;
	for (;;) {
		// The loop ends on success, on any other error, or when the retry under the completion
		// mutex needed no dump; after a dump it tries again.
		rc = stor_journal_write_data(lj, int(iovcnt), vec, flags, page);
		if (rc != -STOR_ERR_NEW_ZONE)
			break;
		// A fresh zone must begin with a dump; records are written under
		// the completion mutex so none interleaves.
		ruk_co_mutex_lock(&kv->db.completion_mutex);
		// Another writer may have written the dump meanwhile; retrying under the mutex avoids a
		// second one.
		rc = stor_journal_write_data(lj, int(iovcnt), vec, flags, page);
		const bool dump = rc == -STOR_ERR_NEW_ZONE;
		if (dump)
			rc = write_dump(kv, false);
		ruk_co_mutex_unlock(&kv->db.completion_mutex);
		if (!dump || rc)
			break;
	}
	if (rc > 0) {
		ruk::co_mutex_guard l(&kv->mutex);
		// rc is the bytes placed, possibly fewer than asked; the whole range must lie in one known
		// LSM zone.
		const u32 pages = u32(rc) >> 12;
		update_known_zone_usage(kv, lsm_zone(kv, *page, pages), level, pages);
	}
	stor_barrier_unlock(pin);
	return rc;
}

void kv_storage_report_zone(stor_journal *j, u64 page, u32 pages, bool locked)
{
	kv_journal *kj = slot_of(j);
	ruk::co_mutex_guard l(&kj->kv->mutex);
	// Zones are reported only before maintenance starts.
	RUK_BUG_ON(kj->kv->maint_state != KV_MAINT_NOT_STARTED);
	place(kj, insert_zone(kj, page, pages, locked));
}

void kv_storage_lock_zone(stor_journal *j, u64 page, u32 pages)
{
	kv_journal *kj = slot_of(j);
	ruk::co_mutex_guard l(&kj->kv->mutex);
	// A locked entry is not scored, even on the LSM journal.
	insert_zone(kj, page, pages, true);
}

int kv_storage_try_lock_zone(stor_journal *j, u64 page, u32 pages)
{
	kv_journal *kj = slot_of(j);
	// Data journals only. A known zone returns 0 and must match exactly; a new one is locked with
	// used set to 1, so unlocking erases it rather than freeing it.
	RUK_BUG_ON(kj->index == 0);
	ruk::co_mutex_guard l(&kj->kv->mutex);
	if (kv_known_zone *z = find_zone(kj, page)) {
		RUK_BUG_ON(z->page != page || z->pages != pages);
		return 0;
	}
	insert_zone(kj, page, pages, true)->used = 1;
	return 1;
}

void kv_storage_abort_lock_zone(stor_journal *j, u64 page)
{
	kv_journal *kj = slot_of(j);
	ruk::co_mutex_guard l(&kj->kv->mutex);
	kv_known_zone *z = find_zone(kj, page);
	RUK_BUG_ON(!z || z->page != page || !z->locked);
	erase_zone(kj, z);
}

void kv_storage_unlock_zone(stor_journal *j, u64 page)
{
	kv_journal *kj = slot_of(j);
	ruk::co_mutex_guard l(&kj->kv->mutex);
	kv_known_zone *z = find_zone(kj, page);
	RUK_BUG_ON(!z || z->page != page);
	// A data-journal zone still in use may be unlocked only after a failure.
	RUK_BUG_ON(kj->index != 0 && z->used && !sticky(kj->kv));
	unlock_zone(kj, z);
}

u32 kv_storage_pending_commits(stor_journal *j)
{
	kv_journal *kj = slot_of(j);
	ruk::co_mutex_guard l(&kj->kv->mutex);
	return kj->commits.count;
}

void kv_storage_zone_used(stor_journal *j, const stor_journal_zone *zone, bool used)
{
	kv_journal *kj = slot_of(j);
	RUK_BUG_ON(kj->index == 0);
	// An unused zone first advances the barrier epoch to its last sequence.
	if (!used)
		stor_barrier_advance_epoch(&j->barrier, zone->last_seq);
	{
		ruk::co_mutex_guard l(&kj->kv->mutex);
		kv_known_zone *z = find_zone(kj, zone->start);
		if (z) {
			RUK_BUG_ON(z->page != zone->start || z->pages != zone->pages || !z->locked);
			// Equal sequences apply too: zones reported at open carry 0.
			if (z->seq <= zone->last_seq) {
				z->used = used;
				z->seq = zone->last_seq;
			}
			return;
		}
		// An unknown zone must be unused: it is entered locked with its sequence and freed through
		// its journal after the mutex is dropped.
		RUK_BUG_ON(used);
		insert_zone(kj, zone->start, zone->pages, true)->seq = zone->last_seq;
	}
	stor_journal_free_zone(j, zone);
}

void kv_storage_lsm_zone_usage_up(kv_storage *kv, u64 page, u32 level, s32 pages)
{
	ruk::co_mutex_guard l(&kv->mutex);
	kv_known_zone *z = find_zone(&kv->journals[0], page);
	RUK_BUG_ON(!z);
	update_known_zone_usage(kv, z, level, pages);
	// A give-back that empties a committed zone releases it.
	if (pages < 0 && z->used == 0 && !z->locked)
		zone_emptied(kv, z);
}

bool kv_storage_get_lsm_zone_for_gc(kv_storage *kv, u32 min_score_a, u32 min_score_b, u64 *page)
{
	ruk::co_mutex_guard l(&kv->mutex);
	kv_known_zone *z = nullptr;
	// Tree A's best (highest score, then highest first page) is tried first, tree B only when that
	// is below its minimum: A's best at 600 with min_score_a 750 falls to B.
	if (rb_node *n = rb_last(&kv->score_a); n && scored_of(n)->score >= min_score_a)
		z = scored_of(n);
	else if (rb_node *m = rb_last(&kv->score_b); m && scored_of(m)->score >= min_score_b)
		z = scored_of(m);
	if (!z)
		return false;
	RUK_BUG_ON(z->locked || z->l0_pages);
	// Out of its tree and locked, so it is handed out once; kv_storage_unlock_zone later rescores
	// or releases it.
	unscore(kv, z);
	z->locked = 1;
	*page = z->page;
	return true;
}

namespace {

// Makes every data journal durable up to its last record.
int commit_data_journals(kv_storage *kv)
{
	if (int err = sticky(kv))
		return err;
	// ~0ull commits each data journal as far as it was written.
	for (u32 i = 1; i < kv->count; i++)
		if (int rc = stor_journal_commit(&kv->journals[i].j, ~0ull))
			return set_error(kv, rc);
	return 0;
}

} // namespace

void kv_storage_wait_maintenance(kv_storage *kv)
{
	ruk::co_mutex_guard l(&kv->mutex);
	while (kv->maint_state == KV_MAINT_RUNNING)
		ruk_co_cond_wait(&kv->cond);
}

int kv_storage_commit_finished(kv_storage *kv)
{
	// Order: data journals durable, memory tree flushed (adding a commit-point row), LSM journal
	// durable, then one maintenance run that can use all three.
	if (int rc = commit_data_journals(kv))
		return rc;
	if (int rc = lsm_db_flush(&kv->db))
		return set_error(kv, rc);
	if (int rc = stor_journal_commit(lsm_journal(kv), ~0ull))
		return set_error(kv, rc);
	{
		ruk::co_mutex_guard l(&kv->mutex);
		start_maintenance(kv);
	}
	kv_storage_wait_maintenance(kv);
	return sticky(kv);
}

int kv_storage_shutdown(kv_storage *kv)
{
	if (int rc = commit_data_journals(kv))
		return rc;
	// Flush and merge errors go sticky and skip the final LSM commit, but maintenance is still
	// awaited.
	set_error(kv, lsm_db_flush(&kv->db));
	set_error(kv, lsm_db_wait_merge(&kv->db));
	if (!sticky(kv))
		set_error(kv, stor_journal_commit(lsm_journal(kv), ~0ull));
	kv_storage_wait_maintenance(kv);
	return sticky(kv);
}

void kv_storage_stop(kv_storage *kv)
{
	// The stopping error ends maintenance and refuses further writes and zone ops.
	set_error(kv, -RUK_ERR_STOPPING);
	kv_storage_wait_maintenance(kv);
	lsm_db_wait_merge(&kv->db);
}

namespace {

void fini_journal(kv_journal *kj)
{
	stor_journal_fini(&kj->j);
	while (rb_node *n = rb_first(&kj->known))
		erase_zone(kj, zone_of(n));
	ruk_free(kj->commits.records);
	kj->commits = {};
}

} // namespace

void kv_storage_fini(kv_storage *kv)
{
	set_error(kv, -RUK_ERR_STOPPING);
	kv_storage_wait_maintenance(kv);
	// Data journals go first; the tree and cache, whose read op reads through journal 0, are
	// finished before journal 0.
	for (u32 i = 1; i < kv->count; i++)
		fini_journal(&kv->journals[i]);
	lsm_db_fini(&kv->db);
	lsm_cache_fini(&kv->cache);
	fini_journal(&kv->journals[0]);
	ruk_free(kv->commit_points);
	kv->commit_points = nullptr;
	ruk_free(kv->lsm_free.records);
	kv->lsm_free = {};
}

void kv_storage_advance_limits(u64 *rows, u32 *nrows, u32 count, const u64 *committed,
			       u64 last_dump_seq)
{
	// A row is reached when every journal's durable sequence is at least its word.
	auto reached = [&](u32 r) {
		for (u32 i = 0; i < count; i++)
			if (committed[i] < rows[r * KV_ROW_WORDS + i])
				return false;
		return true;
	};
	u32 k = 0; // newest reached row
	// k ends at the newest reached row; the rows before it are dropped.
	while (k + 1 < *nrows && reached(k + 1))
		k++;
	if (k) {
		const u64 old = rows[0];
		memmove(rows, rows + k * KV_ROW_WORDS, (*nrows - k) * row_bytes);
		*nrows -= k;
		// Only word 0 survives from the old row 0, so it never moves back.
		rows[0] = std::max(rows[0], old);
	}
	// Word 0 then follows the LSM durable sequence, capped below the next pending row's sequence
	// or, without one, at the last dump or merge: rows {10,..},{20,..}, committed {25,..} reaching
	// row 1 and last_dump_seq 22 give word 0 = max(20,10) = 20, then max(20, min(25,22)) = 22.
	const u64 bound = *nrows > 1 ? rows[KV_ROW_WORDS] - 1 : last_dump_seq;
	rows[0] = std::max(rows[0], std::min(committed[0], bound));
}
