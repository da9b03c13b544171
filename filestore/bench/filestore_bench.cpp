// Side-by-side costs of the file-store hot paths on a warm tree.
#include "fs_env.h"
#include "region_lock.h"
#include "ruk_bench.h"
#include "stor_io.h"
#include "stor_fs_int.h"
#include "stor_kv.h"

using namespace fstest;
using ruk::bench::compare;

namespace {

constexpr u32 ZP = 256;

void run_all()
{
	lsm_options o = small_options();
	o.arena_bytes = 64 << 20;	// the runs stay few: merges are not scheduled
	fs_env e(o, 64 << 20);

	// Object 1: 64 whole segments, rewritten in turn over zones 1..63.
	auto phys_of = [](u64 i) { return ZP + (i % (63 * 8)) * 32; };
	u64 next = 0;
	for (; next < 64; next++)
		e.write(1, {u32(next % 64) * 32, 32, phys_of(next)});
	// Object 2: 32 segments of one 8-page word each, in zone 0.
	for (u32 s = 0; s < 32; s++)
		e.write(2, {s * 32, 8, u64(s) * 8});
	lsm_db_flush(&e.db);

	// Reads first, before the writes below pile versions into the memory tree.
	fs_extent out[32];
	compare("get_extents", 2000,
		[&] {
			bool more;
			return fs_db_get_extents(&e.db, 2, 0, 1024, out, 32, false, &more);
		},
		[&] {
			const fs_db_key a = fsdb::seg_key(2, 0), b = fsdb::seg_key(2, 31);
			lsm_iter it;
			lsm_iter_init(&it, &e.db);
			u64 sum = 0;
			for (int rc = lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, a.lo, a.hi, b.lo, b.hi);
			     rc == 1;
			     rc = lsm_iter_lookup_next(&it)) {
				u64 w;
				memcpy(&w, it.item.val, 8);
				sum += w;
			}
			lsm_iter_fini(&it);
			return sum;
		});

	// The floor's items: a write of another object, whose four items (its
	// segment, a reverse-map record and two zone usages) it puts under keys
	// that rotate as the transaction's do, in a part of the key space the
	// transaction never touches: object 3 and zones 64 to 127.
	fs_db_transaction pre;
	fs_db_transaction_init(&pre, &e.db, &e.info);
	{
		fs_extent x{0, 32, 0};
		fs_db_add_extent(3, &x, &pre);
		fs_db_reverse_mapping rm;
		fs_db_reverse_mapping_init(&rm);
		fs_db_add_reverse_map(&rm, &x, &pre);
	}
	if (pre.nitems != 3)
		abort();
	compare("tx_write", 2000,
		[&] {
			const u64 i = next++;
			fs_extent x{u32(i % 64) * 32, 32, phys_of(i)};
			fs_db_transaction tx;
			fs_db_transaction_init(&tx, &e.db, &e.info);
			fs_db_add_extent(1, &x, &tx);
			fs_db_add_reverse_map(&e.rm, &x, &tx);
			u64 seq;
			int rc = lsm_db_put_items(&e.db, tx.items, tx.nitems, &seq);
			fs_db_transaction_free(&tx);
			return rc;
		},
		[&](u64 i) {
			const fs_db_key k = fsdb::seg_key(1, u32(i % 64));
			lsm_iter it;
			lsm_iter_init(&it, &e.db);
			int rc = lsm_iter_lookup(&it, LSM_ITER_EXACT, k.lo, k.hi, 0, 0);
			lsm_iter_fini(&it);
			lsm_item its[4] = {pre.items[0], pre.items[1], pre.items[2], pre.items[2]};
			const fs_db_key s = fsdb::seg_key(3, u32(i % 64));
			its[0].key = {s.lo, s.hi};
			its[1].key = {64 * ZP + phys_of(i), FS_KEY_PHYS_SEG};
			its[2].key = {64 + i % 63, FS_KEY_ZONE_USAGE};
			its[3].key = {64 + (i + 1) % 63, FS_KEY_ZONE_USAGE};
			u64 seq;
			return rc + lsm_db_put_items(&e.db, its, 4, &seq);
		});
	fs_db_transaction_free(&pre);

	region_lock_tree lock;
	region_lock_init(&lock);
	ruk_co_mutex m;
	ruk_co_mutex_init(&m);
	compare("region_lock", 100000,
		[&](u64 i) {
			region_lock_req r{};
			r.start = u32(i % 1000);
			r.end = r.start + 4;
			region_lock(&lock, &r);
			region_unlock(&lock, &r);
		},
		[&] {
			ruk_co_mutex_lock(&m);
			ruk_co_mutex_unlock(&m);
		});
}

// Zones of one memory disk handed out in order and never given back; the
// benches write far less than it holds (a full run about 30 zones). Both
// sides of a pair take every other zone of the same disk, so that they write
// alike memory (the first large disk a process creates may be slower to write
// than the second).
struct zone_feed {
	static constexpr u32 zone_pages = 2048;
	stor_disk *disk;
	u32 next;
	kv_storage *kv = nullptr;
	zone_feed(stor_disk *d, u32 first) : disk(d), next(first) {}
	stor_journal_zone take()
	{
		const u32 k = next;
		next += 2;
		if (u64(next) * zone_pages > disk->size)
			abort();
		return {u64(k) * zone_pages, zone_pages, k, 0};
	}
	static int cb(int op, u32 id, stor_journal_zone *z, void *user)
	{
		auto *f = static_cast<zone_feed *>(user);
		if (op == STOR_ZONE_OP_ALLOC) {
			*z = f->take();
			if (f->kv)
				kv_storage_lock_zone(id == FS_STREAM_LSM_JOURNAL ? &f->kv->journals[0].j
										  : &f->kv->journals[1].j,
						     z->start, z->pages);
		} else if (op == STOR_ZONE_OP_RELEASE && f->kv) {
			kv_storage_abort_lock_zone(id == FS_STREAM_LSM_JOURNAL ? &f->kv->journals[0].j
									  : &f->kv->journals[1].j,
						   z->start);
		}
		return 0;
	}
	void format(stor_journal *j)
	{
		const stor_journal_zone z = take();
		if (kv)
			kv_storage_report_zone(j, z.start, z.pages, true);
		if (stor_journal_format(j, &z))
			abort();
	}
};

void keyless(crypto_ctx *c)
{
	u8 rec[KEK_RECORD_SIZE];
	crypto_ctx_init_kek(rec, nullptr, 0);
	crypto_ctx_set_key(c, rec, nullptr, 0);
}

// The store's write paths against their floors on bare journals and trees.
void run_kv()
{
	lsm_options o = small_options();
	o.arena_bytes = 64 << 20; // no flush while timing
	o.cache_bytes = 16 << 20;

	stor_disk disk;
	mem_disk_create(&disk, u64(64) * zone_feed::zone_pages, zone_feed::zone_pages, false);
	zone_feed fa(&disk, 0), fb(&disk, 1);
	kv_storage kv;
	kv_storage_init(&kv, 1, &disk, false, &o);
	fa.kv = &kv;
	kv_storage_set_zone_alloc_cb(&kv, zone_feed::cb, &fa);
	stor_journal *dj = kv_storage_alloc_journal(&kv, FS_STREAM_DATA_JOURNAL, &disk, false, false);
	keyless(&kv.crypto);
	fa.format(&kv.journals[0].j);
	fa.format(dj);
	kv_storage_start(&kv);

	crypto_ctx bc{};
	keyless(&bc);
	stor_journal bj, bl;
	stor_journal_init(&bj, FS_STREAM_DATA_JOURNAL, 1, &disk, &bc, false, false);
	stor_journal_init(&bl, FS_STREAM_LSM_JOURNAL, 1, &disk, &bc, false, false);
	stor_journal_set_zone_alloc_cb(&bj, zone_feed::cb, &fb);
	stor_journal_set_zone_alloc_cb(&bl, zone_feed::cb, &fb);
	fb.format(&bj);
	fb.format(&bl);
	lsmtest::fake_store store{PS};
	lsm_ops ops = store.ops();
	lsm_cache cache;
	lsm_db db;
	lsm_cache_init(&cache, &ops, PS, 16 << 20);
	lsm_db_init(&db, &cache, nullptr, &o);

	u8 rec[24] = {};
	auto item = [&](u64 i) {
		memcpy(rec, &i, 8);
		return lsm_item{{i, 7}, rec + 16, 8};
	};
	compare("kv_write_tx", 2000,
		[&](u64 i) {
			const lsm_item it = item(i);
			u64 seq;
			int rc = kv_storage_write_transaction(dj, rec, sizeof(rec), &it, 1, &seq);
			if (i % 1024 == 1023)
				rc |= stor_journal_commit(dj, seq);
			return rc;
		},
		[&](u64 i) {
			const lsm_item it = item(i);
			u64 seq, gen;
			int rc = stor_journal_write_transaction(&bj, rec, sizeof(rec), 0, &seq);
			rc |= lsm_db_put_items(&db, &it, 1, &gen);
			if (i % 1024 == 1023)
				rc |= stor_journal_commit(&bj, seq);
			return rc;
		});

	// 64-page batches of LSM pages, with the tree flushed and its record
	// reached first: maintenance then has nothing to force while timing.
	stor_journal_commit(dj, ~0ull);
	lsm_db_flush(&kv.db);
	lsm_db_wait_merge(&kv.db);
	stor_journal_commit(&kv.journals[0].j, ~0ull);
	std::vector<u8> pages(64 * PS, 0x5A);
	iovec v{pages.data(), pages.size()};
	compare("kv_lsm_write", 16,
		[&] {
			u64 p;
			return kv_storage_lsm_write(&kv, 1, &v, &p, 3);
		},
		[&] {
			// A fresh zone takes a small record first, as the store's dump.
			const u32 f = STOR_JW_NEW_ZONE_FAIL | STOR_JW_PARTIAL | STOR_JW_NO_CKSUM;
			u64 p;
			int rc = stor_journal_write_data(&bl, 1, &v, f, &p);
			if (rc == -STOR_ERR_NEW_ZONE) {
				const u8 mark[16] = {1};
				stor_journal_write_transaction(&bl, mark, sizeof(mark), 0, &p);
				rc = stor_journal_write_data(&bl, 1, &v, f, &p);
			}
			return rc;
		});

	kv_storage_fini(&kv);
	lsm_db_fini(&db);
	lsm_cache_fini(&cache);
	stor_journal_fini(&bj);
	stor_journal_fini(&bl);
	disk.close(&disk);
}

// Replay at open: WRITE DATA and WRITE ZERO records turned back into
// key-space transactions, against putting the same items precomputed.
void run_replay()
{
	constexpr u32 N = 4096;
	stor_disk disk{};
	mem_disk_create(&disk, u64(130) * 128, 128, false);
	auto close = disk.close;
	disk.close = [](stor_disk *) {};
	lsm_options o = small_options();
	o.arena_bytes = 64 << 20; // no flush while timing
	const u8 owner[32] = {1};

	std::vector<std::vector<u8>> recs(N);
	for (u32 i = 0; i < N; i++) {
		recs[i].resize(FS_REC_WRITE_DATA_SIZE);
		const u64 id = 1 + i % 16;
		const u32 page = (i * 7) % 4096, pages = 1 + i % 8;
		if (i % 4 == 3)
			recs[i].resize(fs_encode_write_zero(recs[i].data(), id, page, pages));
		else
			fs_encode_write_data(recs[i].data(), id, page, pages, (20 + i % 100) * 128ull + (i * 3) % 100);
	}

	// The items each record stands for, captured on a first instance.
	struct captured {
		std::vector<lsm_key> keys;
		std::vector<std::vector<u8>> vals;
		std::vector<lsm_item> items;
	};
	std::vector<captured> caps(N);
	fs_instance *a = fs_instance_alloc();
	fs_set_disk_zbd(a, &disk);
	if (fs_init(a, owner, nullptr, 0, true, &o))
		abort();
	for (u32 i = 0; i < N; i++) {
		fs_db_transaction tx;
		fs_db_transaction_init(&tx, &a->kv.db, &a->engine.info);
		if (fs_build_transaction(a, recs[i].data(), u32(recs[i].size()), i + 1, &tx))
			abort();
		captured &c = caps[i];
		for (u32 k = 0; k < tx.nitems; k++) {
			const u8 *v = static_cast<const u8 *>(tx.items[k].val);
			c.keys.push_back(tx.items[k].key);
			c.vals.emplace_back(v, v + tx.items[k].len);
		}
		for (u32 k = 0; k < tx.nitems; k++)
			c.items.push_back({c.keys[k], c.vals[k].data(), u32(c.vals[k].size())});
		kv_storage_replay_transaction(a->data_journal, c.items.data(), tx.nitems, i + 1);
		fs_db_transaction_free(&tx);
	}
	fs_instance_free(a);

	fs_instance *b = fs_instance_alloc();
	fs_set_disk_zbd(b, &disk);
	if (fs_init(b, owner, nullptr, 0, true, &o))
		abort();
	b->replay_start = 0;
	u64 seq_a = 0, seq_b = 0;
	compare("fs_replay", N / 4,
		[&] {
			const u32 i = u32(seq_a++ % N);
			return fs_replay_transaction(recs[i].data(), u32(recs[i].size()), seq_a, b);
		},
		[&] {
			const captured &c = caps[seq_b++ % N];
			return kv_storage_replay_transaction(b->data_journal, c.items.data(), u32(c.items.size()), seq_b);
		});
	fs_instance_free(b);
	disk.close = close;
	disk.close(&disk);
}

} // namespace

void run_io_bench();
void run_cache_bench();
void run_stress_mix_bench();
void run_gc_bench();
void run_lsm_gc_bench();

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	lsmtest::run_in_loop(run_all);
	lsmtest::run_in_loop(run_kv);
	lsmtest::run_in_loop(run_replay);
	lsmtest::run_in_loop(run_io_bench);
	lsmtest::run_in_loop(run_cache_bench);
	lsmtest::run_in_loop(run_stress_mix_bench);
	lsmtest::run_in_loop(run_gc_bench);
	lsmtest::run_in_loop(run_lsm_gc_bench);
	return 0;
}
