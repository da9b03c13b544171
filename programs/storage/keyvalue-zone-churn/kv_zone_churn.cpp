/*
 * Creates a storage engine on a memory disk, opens the key-value store on it with an LSM journal
 * and 1 to 15 encrypted data journals, and formats each journal in a zone from its engine stream.
 * It then puts every item once and applies random updates, each through a random data journal.
 * alloc_zone_cb ties the store's zones to the engine: an allocation comes from stream id, a
 * committed zone is reassigned to stream id + 1, and a released zone is erased and freed from
 * stream id + 1. At the end every data journal is committed, then the store, engine and disk are
 * closed in that order.
 */
#include "kv_zone_churn.h"

#include <cstring>
#include <vector>

#include "ruk/co_sync.h"
#include "ruk/log.h"
#include "ruk/random.h"
#include "stor_eng.h"
#include "stor_io.h"

namespace {

#define CHURN_CHECK(cond) \
	do { \
		if (unlikely(!(cond))) { \
			static const ruk_bug_site churn_site_ = {"keyvalue-zone-churn", __func__, __LINE__}; \
			ruk_bug_at(&churn_site_); \
		} \
	} while (0)

// The name the trace of the filled store carries.
constexpr char trace_create[] = "create_kv_storage";

struct churn {
	const kv_churn_params *p;
	stor_disk disk{};
	stor_engine eng{};
	kv_storage kv{};
	stor_journal *data[15]{};
	ruk_co_mutex mutex{};
	ruk_rand_state rs{};
	// Number of allocations so far, traced with each ALLOC and COMMIT.
	u64 gen = 0;
};

// id >> 8 = 1: the LSM journal; 4: data journal (id & 0xFF) / 2.
stor_journal *journal_by_stream_id(churn *c, u32 id)
{
	if (id >> 8 == 1)
		return &c->kv.journals[0].j;
	// Data journal i uses stream id FS_STREAM_DATA_JOURNAL + 2 * i, so (id & 0xFF) / 2 gives i
	// back.
	CHURN_CHECK(id >> 8 == 4 && (id & 0xFF) / 2 < c->p->journals);
	return c->data[(id & 0xFF) / 2];
}

stor_zone_stream *stream(churn *c, u32 id)
{
	stor_zone_stream *s = stor_zones_get_stream(&c->eng.zones, u16(id));
	CHURN_CHECK(s);
	return s;
}

int alloc_zone_cb(int op, u32 id, stor_journal_zone *z, void *user)
{
	auto *c = static_cast<churn *>(user);
	const u32 zp = c->p->zone_pages;
	// on_zone sees commits and releases before they act, and allocations after the zone is filled
	// in and locked.
	if (c->p->on_zone && op != STOR_ZONE_OP_ALLOC)
		c->p->on_zone(c->p->user, &c->kv, op, id, z);
	if (op == STOR_ZONE_OP_ALLOC) {
		u64 zid = 0;
		const u32 zone = stor_stream_allocate(&c->eng.zones, stream(c, id), &zid);
		CHURN_CHECK(zone != STOR_NO_ZONE);
		ruk_co_mutex_lock(&c->mutex);
		*z = {u64(zone) * zp, zp, zid, 0};
		kv_storage_lock_zone(journal_by_stream_id(c, id), z->start, zp);
		ruk_co_mutex_unlock(&c->mutex);
		CHURN_CHECK(stor_zone_wait_persistent(&c->eng.zones, zone) >= 0);
		RUK_TRACE(7, "ALLOC #%#llx gen=%llu", (unsigned long long)zone, (unsigned long long)++c->gen);
	} else if (op == STOR_ZONE_OP_FINISHED) {
		RUK_TRACE(7, "COMMIT #%#llx type=%#x gen=%llu tx_sn=%llu", (unsigned long long)(z->start / zp), id,
			  (unsigned long long)c->gen, (unsigned long long)z->last_seq);
		// Moves the zone from stream id to stream id + 1; start 1024 with 512-page zones is zone
		// 2.
		stor_zone_reassign(&c->eng.zones, stream(c, id + 1), stream(c, id), u32(z->start / zp));
	} else if (op == STOR_ZONE_OP_RELEASE) {
		RUK_TRACE(7, "FREE #%#llx type=%#x", (unsigned long long)(z->start / zp), id);
		// The zone is erased before it is freed, so a zone handed out again holds none of its old
		// pages.
		CHURN_CHECK(c->disk.erase(&c->disk, z->start, zp) == 0);
		ruk_co_mutex_lock(&c->mutex);
		stor_zone_free(&c->eng.zones, stream(c, id + 1), u32(z->start / zp));
		kv_storage_abort_lock_zone(journal_by_stream_id(c, id), z->start);
		ruk_co_mutex_unlock(&c->mutex);
	} else {
		CHURN_CHECK(false);
	}
	if (c->p->on_zone && op == STOR_ZONE_OP_ALLOC)
		c->p->on_zone(c->p->user, &c->kv, op, id, z);
	return 0;
}

// Allocates the journal's first zone straight from its stream, reports it locked and formats the
// journal in it; alloc_zone_cb is not involved, so on_zone never sees this allocation.
void journal_format(churn *c, stor_journal *j)
{
	stor_zone_stream *s = stream(c, j->id);
	// Called only so that a missing id + 1 stream is a fatal stop before formatting.
	stream(c, j->id + 1);
	u64 zid = 0;
	const u32 zone = stor_stream_allocate(&c->eng.zones, s, &zid);
	CHURN_CHECK(zone != STOR_NO_ZONE);
	const stor_journal_zone z{u64(zone) * c->p->zone_pages, c->p->zone_pages, zid, 0};
	kv_storage_report_zone(j, z.start, z.pages, true);
	CHURN_CHECK(stor_journal_format(j, &z) == 0);
}

struct item {
	u64 lo, hi, val;
};

// Writes the 24-byte record key lo, key hi, value as one transaction whose item value is the last
// 8 bytes.
void put_kv(churn *c, u32 j, const item &it)
{
	u8 rec[24];
	memcpy(rec, &it.lo, 8);
	memcpy(rec + 8, &it.hi, 8);
	memcpy(rec + 16, &it.val, 8);
	const lsm_item li{{it.lo, it.hi}, rec + 16, 8};
	u64 seq = 0;
	CHURN_CHECK(kv_storage_write_transaction(c->data[j], rec, sizeof(rec), &li, 1, &seq) == 0);
	if (c->p->on_tx)
		c->p->on_tx(c->p->user, j, &li);
}

} // namespace

void kv_zone_churn_run(const kv_churn_params *p)
{
	auto *c = new churn;
	c->p = p;
	// More than 15 journals would overflow data[15].
	CHURN_CHECK(p->journals >= 1 && p->journals <= 15);
	ruk_srandom(&c->rs, p->seed);
	ruk_co_mutex_init(&c->mutex);
	mem_disk_create(&c->disk, p->disk_pages, p->zone_pages, p->append_only);
	std::vector<item> items(p->items);
	// Item i has hi = i, so keys stay distinct even if random lo values repeat.
	for (u32 i = 0; i < p->items; i++)
		items[i] = {ruk_random(&c->rs), i, ruk_random(&c->rs)};

	u8 kek[KEK_RECORD_SIZE];
	CHURN_CHECK(crypto_ctx_init_kek(kek, nullptr, 0));
	CHURN_CHECK(storage_create(&c->eng, &c->disk, nullptr, 0, nullptr) == 0);
	CHURN_CHECK(c->eng.cur_slot == 0 && c->eng.cur_seq == 1);
	u64 key;
	// The store's key is the first 8 bytes of the engine's sid.
	memcpy(&key, c->eng.info.sid, 8);
	CHURN_CHECK(kv_storage_init(&c->kv, key, c->eng.disk, false, p->opts) == 0);
	kv_storage_set_zone_alloc_cb(&c->kv, alloc_zone_cb, c);
	CHURN_CHECK(crypto_ctx_set_key(&c->kv.crypto, kek, nullptr, 0));
	for (u32 i = 0; i < p->journals; i++)
		c->data[i] = kv_storage_alloc_journal(&c->kv, FS_STREAM_DATA_JOURNAL + 2 * i, c->eng.disk, true, false);
	// The LSM journal is formatted first, and all journals before the store starts.
	journal_format(c, &c->kv.journals[0].j);
	for (u32 i = 0; i < p->journals; i++)
		journal_format(c, c->data[i]);
	kv_storage_start(&c->kv);

	ruk_trace(7, trace_create, "creating kv set");
	for (const item &it : items)
		put_kv(c, u32(ruk_rand_range(&c->rs, 0, p->journals - 1)), it);
	RUK_TRACE(7, "updating kv set");
	for (u64 n = 0; n < p->updates; n++) {
		item &it = items[ruk_rand_range(&c->rs, 0, p->items - 1)];
		const u32 j = u32(ruk_rand_range(&c->rs, 0, p->journals - 1));
		it.val = ruk_random(&c->rs);
		put_kv(c, j, it);
	}
	// at_end sees the store before the final commits.
	if (p->at_end)
		p->at_end(p->user, &c->kv);
	RUK_TRACE(7, "flushing");
	for (u32 i = 0; i < p->journals; i++)
		CHURN_CHECK(stor_journal_commit(c->data[i], ~0ull) == 0);
	kv_storage_fini(&c->kv);
	CHURN_CHECK(storage_close(&c->eng) == 0);
	c->disk.close(&c->disk);
	delete c;
}
