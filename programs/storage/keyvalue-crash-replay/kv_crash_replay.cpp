/*
 * Drives one crash-replay round of the key-value store. kv_crash_replay_run seeds a generator,
 * gives each journal slot a first zone, opens the store, formats the journals and writes random
 * transactions, then either flushes and commits the LSM journal or commits every data journal.
 * drop finalises the store and calls the crash hook, and reopen_and_count reopens on the same
 * disk, reports zones, analyses and replays the journals and counts the items. All steps share one
 * crash_run: a zone_list per slot holds the zones handed out and not yet finished, and one counter
 * numbers zones so that zone k starts at page k * zone_pages.
 */
#include "kv_crash_replay.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "ruk/co_sync.h"
#include "ruk/log.h"
#include "ruk/random.h"

namespace {

// Evaluates cond once; on failure it hands a static site with this program's name, the calling
// function and the line to ruk_bug_at, which gives the text the death test matches.
#define CRASH_CHECK(cond) \
	do { \
		if (unlikely(!(cond))) { \
			static const ruk_bug_site crash_site_ = {"keyvalue-crash-replay", __func__, __LINE__}; \
			ruk_bug_at(&crash_site_); \
		} \
	} while (0)

// Zones of one journal slot in allocation order, oldest at index 0; the mutex guards count and
// zones against concurrent callbacks, and at most 16 may be listed at once.
struct zone_list {
	ruk_co_mutex mutex;
	u32 count;
	stor_journal_zone zones[16];
};

struct crash_run {
	const kv_crash_params *p;
	kv_crash_result *r;
	kv_storage kv{};
	u64 key = 0;
	u8 kek[KEK_RECORD_SIZE]{};
	bool encrypted = false;
	// Number of data journals, 1 to 15; slots run 0..n, with slot 0 the LSM journal and slot i + 1
	// data journal i.
	u32 n = 0;
	// Next zone number; it only grows, so a zone number is never handed out twice, even across
	// reopens.
	std::atomic<u64> counter{0};
	zone_list lists[16]{};
	stor_journal *data[15]{};
	// Sequences up to this value are already in the replayed LSM state, so data_journal_replay
	// skips them.
	u64 start_seq = 0;
	// Index of the data journal being replayed, read by data_journal_replay.
	u32 replaying = 0;
	ruk_rand_state rs{};
};

// The journal slot of a stream id: 1 the LSM journal, 4 data journal id & 0xFF.
u32 slot_of(crash_run *c, u32 id)
{
	if (id >> 8 == 1)
		return 0;
	// Any other id, or a data journal index at or past n, is a fatal stop; with n = 3, id 0x402
	// gives slot 3.
	CRASH_CHECK(id >> 8 == 4 && (id & 0xFF) < c->n);
	return (id & 0xFF) + 1;
}

stor_journal *journal(crash_run *c, u32 slot) { return &c->kv.journals[slot].j; }

// Zone callback of the store: ALLOC hands out zone counter++ and appends it to the slot's list,
// FINISHED removes the oldest listed zone, and RELEASE drops the zone's lock; any other op is a
// fatal stop.
int alloc_zone_cb(int op, u32 id, stor_journal_zone *z, void *user)
{
	auto *c = static_cast<crash_run *>(user);
	const u32 s = slot_of(c, id);
	zone_list &l = c->lists[s];
	const u32 zp = c->p->zone_pages;
	if (op == STOR_ZONE_OP_ALLOC) {
		// The atomic counter is shared by all slots, so it is taken outside the list mutex. With
		// zone_pages 256, k = 5 gives start page 1280.
		const u64 k = c->counter.fetch_add(1);
		ruk_co_mutex_lock(&l.mutex);
		// A seventeenth listed zone in one slot would overflow zones[16].
		CRASH_CHECK(l.count < 16);
		l.zones[l.count++] = {k * zp, zp, k, 0};
		*z = l.zones[l.count - 1];
		ruk_co_mutex_unlock(&l.mutex);
		kv_storage_lock_zone(journal(c, s), z->start, zp);
	} else if (op == STOR_ZONE_OP_FINISHED) {
		ruk_co_mutex_lock(&l.mutex);
		// The finishing zone must not be the only one listed, so a slot never ends up with an
		// empty list.
		CRASH_CHECK(l.count >= 2);
		const stor_journal_zone &o = l.zones[0];
		// Commits must come oldest first; any other zone is a fatal stop, as
		// CommitOfAZoneOutOfOrderStops expects.
		CRASH_CHECK(o.start == z->start && o.pages == z->pages && o.zone_id == z->zone_id);
		// count is decremented before the size is taken, so only the remaining entries move down;
		// 3 listed zones leave 2.
		memmove(l.zones, l.zones + 1, sizeof(l.zones[0]) * --l.count);
		ruk_co_mutex_unlock(&l.mutex);
	} else if (op == STOR_ZONE_OP_RELEASE) {
		kv_storage_abort_lock_zone(journal(c, s), z->start);
	} else {
		CRASH_CHECK(false);
	}
	return 0;
}

// Used for the first open and for each reopen, so c->data is replaced each time; data journal i
// gets stream id FS_STREAM_DATA_JOURNAL + i.
void open_store(crash_run *c)
{
	CRASH_CHECK(kv_storage_init(&c->kv, c->key, c->p->disk, false, c->p->opts) == 0);
	kv_storage_set_zone_alloc_cb(&c->kv, alloc_zone_cb, c);
	CRASH_CHECK(crypto_ctx_set_key(&c->kv.crypto, c->kek, nullptr, 0));
	for (u32 i = 0; i < c->n; i++)
		c->data[i] = kv_storage_alloc_journal(&c->kv, FS_STREAM_DATA_JOURNAL + i, c->p->disk,
						      c->encrypted, false);
}

// Reports each listed zone of slot s to its journal as locked (true), before that journal is
// formatted or analysed.
void report_journal_zones(crash_run *c, u32 s)
{
	for (u32 i = 0; i < c->lists[s].count; i++)
		kv_storage_report_zone(journal(c, s), c->lists[s].zones[i].start, c->p->zone_pages, true);
}

// Replay callback for one data-journal record: bytes 0..15 are key lo and hi, the rest the value,
// the layout write_txns writes.
int data_journal_replay(const void *data, u32 size, u64 seq, void *user)
{
	auto *c = static_cast<crash_run *>(user);
	if (seq <= c->start_seq)
		return 0;
	// A key plus at least one value byte, since write_txns never writes an empty value.
	CRASH_CHECK(size >= 17);
	const u8 *p = static_cast<const u8 *>(data);
	lsm_item it{};
	memcpy(&it.key.lo, p, 8);
	memcpy(&it.key.hi, p + 8, 8);
	it.val = p + 16;
	it.len = size - 16;
	CRASH_CHECK(kv_storage_replay_transaction(c->data[c->replaying], &it, 1, seq) == 0);
	return 0;
}

// Writes count one-item transactions, each with a random key, a random 1 to 64 byte value and a
// random data journal, and reports its journal, key and sequence to on_tx.
void write_txns(crash_run *c, u64 count)
{
	// Nine words give 72 bytes, enough for the 64-byte maximum value.
	u64 words[9];
	u8 rec[16 + sizeof(words)];
	for (u64 t = 0; t < count; t++) {
		const lsm_key k{ruk_random(&c->rs), ruk_random(&c->rs)};
		const u32 len = u32(ruk_rand_range(&c->rs, 1, 64));
		for (u64 &w : words)
			w = ruk_random(&c->rs);
		memcpy(rec, &k.lo, 8);
		memcpy(rec + 8, &k.hi, 8);
		memcpy(rec + 16, words, len);
		const lsm_item it{k, rec + 16, len};
		// The range is inclusive, so 0..n-1 can pick each data journal.
		const u32 j = u32(ruk_rand_range(&c->rs, 0, c->n - 1));
		u64 seq = 0;
		CRASH_CHECK(kv_storage_write_transaction(c->data[j], rec, 16 + len, &it, 1, &seq) == 0);
		if (c->p->on_tx)
			c->p->on_tx(c->p->user, j, k, seq);
	}
}

// After the crash: reopens the store, reports the zones no journal lists,
// analyses the journals, replays the LSM journal and then the data journals,
// starts the store and counts its items.
u64 reopen_and_count(crash_run *c)
{
	open_store(c);
	// Every zone number from sweep_from up to the counter that no slot lists is reported unlocked
	// (false) to the LSM journal; with zone_pages 256, zone 3 is reported at page 768.
	for (u64 k = c->p->sweep_from; k < c->counter.load(); k++) {
		bool listed = false;
		for (u32 s = 0; s <= c->n; s++)
			for (u32 i = 0; i < c->lists[s].count; i++)
				listed |= c->lists[s].zones[i].zone_id == k;
		if (!listed)
			kv_storage_report_zone(journal(c, 0), k * c->p->zone_pages, c->p->zone_pages, false);
	}
	for (u32 s = 0; s <= c->n; s++) {
		report_journal_zones(c, s);
		CRASH_CHECK(stor_journal_analyze(journal(c, s), c->lists[s].zones, c->lists[s].count) == 0);
	}
	// Recorded only while r->found is still 0, as during the first reopen; after a first reopen
	// that counted items, the second one leaves max_seq and start unchanged.
	for (u32 i = 0; i < c->n && !c->r->found; i++)
		c->r->max_seq[i] = stor_journal_get_max_seq(c->data[i]);
	// The LSM journal is replayed before the start sequences of the data journals are read.
	CRASH_CHECK(kv_storage_replay_lsm_journal(&c->kv) == 0);
	if (c->p->after_replay)
		c->p->after_replay(c->p->user, &c->kv);
	u64 start[15];
	for (u32 i = 0; i < c->n; i++)
		start[i] = kv_storage_get_start_seq(c->data[i]);
	if (!c->r->found)
		memcpy(c->r->start, start, sizeof(start));
	// c->start_seq and c->replaying tell the callback what to skip and which journal to feed.
	for (u32 i = 0; i < c->n; i++) {
		c->start_seq = start[i];
		c->replaying = i;
		CRASH_CHECK(stor_journal_replay(c->data[i], data_journal_replay, c) == 0);
	}
	kv_storage_start(&c->kv);
	lsm_iter it;
	lsm_iter_init(&it, &c->kv.db);
	u64 n = 0;
	// A full-range lookup; rc 1 is an item, 0 the end, and anything else is a fatal stop.
	int rc = lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, 0, 0, ~0ull, ~0ull);
	for (; rc == 1; rc = lsm_iter_lookup_next(&it))
		n++;
	CRASH_CHECK(rc == 0);
	RUK_LOG(0, "%u items found", unsigned(n));
	lsm_iter_fini(&it);
	return n;
}

// The zone lists, counter and generator in c are kept for the reopen that follows.
void drop(crash_run *c)
{
	kv_storage_fini(&c->kv);
	if (c->p->crash)
		c->p->crash(c->p->user);
}

} // namespace

void kv_crash_replay_run(const kv_crash_params *p, kv_crash_result *r)
{
	auto *c = new crash_run;
	c->p = p;
	c->r = r;
	*r = {};
	ruk_srandom(&c->rs, p->seed);
	for (zone_list &l : c->lists)
		ruk_co_mutex_init(&l.mutex);
	c->key = ruk_random(&c->rs);
	CRASH_CHECK(crypto_ctx_init_kek(c->kek, nullptr, 0));
	c->encrypted = ruk_random(&c->rs) & 1;
	// With p->journals 0, 1 to 15 journals are picked at random; more than 15 would overflow
	// data[15].
	c->n = p->journals ? p->journals : u32(ruk_rand_range(&c->rs, 1, 15));
	CRASH_CHECK(c->n <= 15);
	r->journals = c->n;

	// A zone for each journal, the store, every journal formatted in its
	// zone, and the store started.
	for (u32 s = 0; s <= c->n; s++) {
		const u64 k = c->counter.fetch_add(1);
		// Zones 0..n go to slots 0..n in turn, so slot s starts with zone s.
		c->lists[s].zones[c->lists[s].count++] = {k * p->zone_pages, p->zone_pages, k, 0};
	}
	open_store(c);
	for (u32 s = 0; s <= c->n; s++) {
		report_journal_zones(c, s);
		CRASH_CHECK(stor_journal_format(journal(c, s), &c->lists[s].zones[0]) == 0);
	}
	kv_storage_start(&c->kv);

	write_txns(c, p->txns);
	// Branch 0 flushes the database and commits only the LSM journal, leaving the data journals
	// uncommitted; branch 1 commits every data journal.
	r->branch = p->branch >= 0 ? p->branch : int(ruk_random(&c->rs) & 1);
	if (r->branch == 0) {
		CRASH_CHECK(lsm_db_flush(&c->kv.db) == 0);
		CRASH_CHECK(stor_journal_commit(journal(c, 0), ~0ull) == 0);
	} else {
		for (u32 i = 0; i < c->n; i++)
			CRASH_CHECK(stor_journal_commit(c->data[i], ~0ull) == 0);
	}
	for (u32 i = 0; i < c->n; i++)
		r->durable[i] = c->data[i]->durable_seq;
	if (p->before_crash)
		p->before_crash(p->user, &c->kv);
	drop(c);
	// c is reused, so the second round writes through the reopened store and the generator
	// continues its sequence.
	r->found = reopen_and_count(c);

	if (p->second_round) {
		write_txns(c, p->second_round);
		for (u32 i = 0; i < c->n; i++)
			CRASH_CHECK(stor_journal_commit(c->data[i], ~0ull) == 0);
		drop(c);
		r->found2 = reopen_and_count(c);
	}
	kv_storage_fini(&c->kv);
	delete c;
}
