// Side-by-side costs of the file-store hot paths on a warm tree.
#include "fs_env.h"
#include "region_lock.h"
#include "ruk_bench.h"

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
			for (int rc = lsm_iter_lookup(&it, 1, a.lo, a.hi, b.lo, b.hi); rc == 1;
			     rc = lsm_iter_lookup_next(&it)) {
				u64 w;
				memcpy(&w, it.item.val, 8);
				sum += w;
			}
			lsm_iter_fini(&it);
			return sum;
		});

	// The floor's items: a write of another object, so that putting them
	// again and again leaves object 1 and its zones alone.
	fs_db_transaction pre;
	fs_db_transaction_init(&pre, &e.db, &e.info);
	{
		fs_extent x{0, 32, 0};
		fs_db_add_extent(3, &x, &pre);
		fs_db_reverse_mapping rm;
		fs_db_reverse_mapping_init(&rm);
		fs_db_add_reverse_map(&rm, &x, &pre);
	}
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
			int rc = lsm_iter_lookup(&it, 0, k.lo, k.hi, 0, 0);
			lsm_iter_fini(&it);
			u64 seq;
			return rc + lsm_db_put_items(&e.db, pre.items, pre.nitems, &seq);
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

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	lsmtest::run_in_loop(run_all);
	return 0;
}
