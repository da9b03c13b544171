// The cache mirror's LSM page operations on memory disks: a mirrored write
// of 64 pages against the key-value store's journal write alone, and a read
// from the mirror against the main disk's read slot.
#include <cstring>

#include "fs_instance_env.h"
#include "ruk_bench.h"
#include "stor_fs_int.h"

using ruk::bench::compare;

namespace {

constexpr u32 ZP = 256;
constexpr u32 BATCH = 64;

} // namespace

void run_cache_bench()
{
	fstest::inst_config c;
	c.disk = fstest::disk_kind::mem_plain;
	c.zone_pages = ZP;
	c.zones = 130;
	fstest::instance_env env(c);
	stor_disk cache{};
	mem_disk_create(&cache, u64(110) * ZP, 0, false);
	env.cache = &cache; // the instance closes it
	if (env.create() != 0) {
		printf("lsm_write mirror: skipped (create failed)\n");
		return;
	}
	fs_instance *fs = env.fs;
	const lsm_ops ops = fs->kv.cache.ops;
	u8 *pages = static_cast<u8 *>(stor_page_alloc_nofail(BATCH * STOR_PAGE_SIZE));
	memset(pages, 0x5A, BATCH * STOR_PAGE_SIZE);
	iovec v{pages, BATCH * STOR_PAGE_SIZE};
	u64 last = 0;
	compare("lsm_write mirror vs kv_storage_lsm_write", 4,
		[&] { return ops.write(1, &v, &last, 3, ops.user); },
		[&] {
			u64 p;
			return kv_storage_lsm_write(&fs->kv, 1, &v, &p, 3);
		});

	// The last mirrored batch (or its placed part), read both ways.
	const u64 first = last, n = std::min<u64>(BATCH, ZP - 1 - last % ZP);
	iovec r{pages, n * STOR_PAGE_SIZE};
	stor_disk *d = fs->engine.disk;
	compare("lsm_read mirror vs main disk read", 64,
		[&] { return ops.read(1, &r, first, ops.user); },
		[&] { return d->read(d, first, 1, &r); });
	stor_page_free(pages);
}
