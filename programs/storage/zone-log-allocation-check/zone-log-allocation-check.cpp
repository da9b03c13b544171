// Runs a zone journal of 8-byte counter records on a storage in a memory disk
// through many close-and-reopen cycles. The zone callback hands out zones
// from one stream, moves committed zones to a second one and, when space runs
// out, frees every second committed zone. Every reopen must replay a run of
// consecutive counter values ending exactly at the last value written.
#include <cstring>
#include <vector>

#include <ruk/co.h>
#include <ruk/cpu.h>
#include <ruk/log.h>
#include <ruk/process.h>
#include <ruk/random.h>
#include <ruk/version.h>

#include <ruk/args.h>
#include "stor_eng.h"
#include "stor_journal.h"

#define CHECK(cond) RUK_CHECK(cond)

namespace {

constexpr u32 journal_id = 1024;
constexpr u16 active_stream = journal_id;
constexpr u16 committed_stream = journal_id + 1;

// The names the zone callback's and the reopen cycle's traces carry.
constexpr char trace_zone_cb[] = "journal_alloc_zone_cb";
constexpr char trace_run[] = "run_test";

ruk_rand_state rs;
stor_disk disk;
stor_engine eng;
crypto_ctx crypto;
u64 counter;

// Erases and frees every second zone of the committed stream. The zones are
// collected first: freeing the zone an iterator stands on ends its walk.
void gc_zones()
{
	stor_zone_stream *s = stor_zones_find_stream(&eng.zones, committed_stream);
	CHECK(s != nullptr);
	RUK_TRACE(7, "\n");
	std::vector<u32> victims;
	stor_zone_iter it;
	int r = stor_zone_first(&eng.zones, s, &it);
	for (u32 i = 0; r == 0; i++, r = stor_zone_next(&eng.zones, &it))
		if (i % 2 == 1)
			victims.push_back(it.zone);
	const u32 zs = eng.info.zone_size;
	for (u32 z : victims) {
		CHECK(disk.erase(&disk, u64(z) * zs, zs) == 0);
		stor_zone_free(&eng.zones, s, z);
	}
	RUK_TRACE(7, "%d zones freed", int(victims.size()));
}

int alloc_zone(stor_journal_zone *zone)
{
	stor_zone_stream *s = stor_zones_find_stream(&eng.zones, active_stream);
	CHECK(s != nullptr);
	u64 id = 0;
	u32 z = stor_stream_allocate(&eng.zones, s, &id);
	if (z == STOR_NO_ZONE) {
		gc_zones();
		z = stor_stream_allocate(&eng.zones, s, &id);
		CHECK(z != STOR_NO_ZONE);
	}
	CHECK(stor_zone_wait_persistent(&eng.zones, z) >= 0);
	const u32 zs = eng.info.zone_size;
	*zone = {u64(z) * zs, zs, id, 0};
	ruk_trace(7, trace_zone_cb, "ALLOC #%#llx gen=%llu", (unsigned long long)zone->start,
		  (unsigned long long)id);
	return 0;
}

int commit_zone(const stor_journal_zone *zone)
{
	ruk_trace(7, trace_zone_cb, "COMMIT #%#llx gen=%llu tx_sn=%llu",
		  (unsigned long long)zone->start, (unsigned long long)zone->zone_id,
		  (unsigned long long)zone->last_seq);
	stor_zone_stream *from = stor_zones_find_stream(&eng.zones, active_stream);
	stor_zone_stream *to = stor_zones_find_stream(&eng.zones, committed_stream);
	CHECK(from != nullptr && to != nullptr);
	const u64 z = zone->start / eng.info.zone_size;
	CHECK(z < eng.info.zones);
	stor_zone_reassign(&eng.zones, to, from, u32(z));
	return 0;
}

} // namespace

static int journal_alloc_zone_cb(int op, u32, stor_journal_zone *zone, void *)
{
	switch (op) {
	case STOR_ZONE_OP_ALLOC:
		return alloc_zone(zone);
	case STOR_ZONE_OP_FINISHED:
		return commit_zone(zone);
	default:
		CHECK(!"unexpected zone operation");
		return -1;
	}
}

// Each record is the previous value + 1 (any value may come first) and its
// sequence equals its value.
static int journal_replay_counter(const void *data, u32 size, u64 sequence, void *user)
{
	u64 *last = static_cast<u64 *>(user);
	CHECK(size == sizeof(u64));
	u64 v;
	memcpy(&v, data, sizeof(v));
	CHECK(*last == 0 || v == *last + 1);
	CHECK(sequence == v);
	*last = v;
	return 0;
}

namespace {

void setup_journal(stor_journal *j)
{
	CHECK(crypto_ctx_set_key(&crypto, eng.info.kek_record, nullptr, 0));
	u64 key;
	memcpy(&key, eng.info.sid, sizeof(key));
	stor_journal_init(j, journal_id, key, &disk, &crypto, true, false);
	stor_journal_set_zone_alloc_cb(j, journal_alloc_zone_cb, j);
}

void create_storage()
{
	counter = 0;
	u8 rec[KEK_RECORD_SIZE];
	CHECK(crypto_ctx_init_kek(rec, nullptr, 0));
	CHECK(storage_create(&eng, &disk, nullptr, 0, rec) == 0);
	CHECK(eng.cur_slot == 0 && eng.cur_seq == 1);
	stor_journal j;
	setup_journal(&j);
	CHECK(stor_zones_get_stream(&eng.zones, active_stream) != nullptr);
	CHECK(stor_zones_get_stream(&eng.zones, committed_stream) != nullptr);
	stor_journal_zone first;
	CHECK(alloc_zone(&first) == 0);
	CHECK(stor_journal_format(&j, &first) == 0);
	stor_journal_fini(&j);
	storage_close(&eng);
}

// The zones of the active stream, in order.
std::vector<stor_journal_zone> journal_zones()
{
	stor_zone_stream *s = stor_zones_find_stream(&eng.zones, active_stream);
	CHECK(s != nullptr);
	const u32 count = s->list.count;
	ruk_trace(7, trace_run, "%u journal zones", count);
	std::vector<stor_journal_zone> v;
	const u32 zs = eng.info.zone_size;
	stor_zone_iter it;
	for (int r = stor_zone_first(&eng.zones, s, &it); r == 0; r = stor_zone_next(&eng.zones, &it)) {
		CHECK(v.size() < count);
		v.push_back({u64(it.zone) * zs, zs, it.zone_id, 0});
	}
	CHECK(v.size() == count);
	return v;
}

void reopen_cycle()
{
	CHECK(storage_open(&eng, &disk, nullptr) == 0);
	stor_journal j;
	setup_journal(&j);
	std::vector<stor_journal_zone> zones = journal_zones();
	CHECK(stor_journal_analyze(&j, zones.data(), u32(zones.size())) == 0);
	u64 last = 0;
	CHECK(stor_journal_replay(&j, journal_replay_counter, &last) == 0);
	CHECK(last == counter);
	ruk_trace(7, trace_run, "last value %llu", (unsigned long long)last);

	const u32 k = u32(ruk_rand_range(&rs, 0, 22));
	const u32 n = u32(ruk_rand_range(&rs, 0, u64(1) << k));
	ruk_trace(7, trace_run, "adding %u items to journal", n);
	u64 seq = 0;
	for (u32 i = 0; i < n; i++) {
		const u64 v = ++counter;
		CHECK(stor_journal_write_transaction(&j, &v, sizeof(v), 0, &seq) == 0);
	}
	ruk_trace(7, trace_run, "added %u items to journal", n);
	CHECK(stor_journal_commit(&j, j.last_seq) == 0);
	stor_journal_fini(&j);
	if (ruk_rand_range(&rs, 0, 1))
		storage_close(&eng);
	else
		storage_abort(&eng);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	__ruk_log_level = 7;
	ruk_profile_enable(0);
	ruk_srandomdev(&rs);
	mem_disk_create(&disk, 67584, 512, ruk_random(&rs) & 1);
	ruk_check_build_version(RUK_BUILD_VERSION);
	ruk_process proc;
	CHECK(ruk_process_init(&proc) == 0);
	CHECK(ruk_process_start(&proc, "eventloop") == 0);
	ruk_move_to_coroutine(&proc);
	for (int cycle = 0; cycle < 5; cycle++) {
		create_storage();
		for (int i = 0; i < 64; i++)
			reopen_cycle();
	}
	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
	disk.close(&disk);
	return 0;
}
