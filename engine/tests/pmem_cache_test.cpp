// The persistent-memory write cache in one process: its area validation,
// write-out and reconciliation with the backing disk, against a model.
#include <gtest/gtest.h>

#include "engine_co.h"
#include "pmem_test_support.h"

namespace {

using namespace engine_test;
using PmemCache = CoFixture;

constexpr u32 zone_pages = 8;
constexpr u32 nzones = 16;

// Waits (yielding) until the write-out coroutine has emptied the area.
void drain(CacheRig &r)
{
	for (int i = 0; i < 10000 && r.used_entries(); i++)
		yield();
	ASSERT_EQ(r.used_entries(), 0u);
}

// Writes through the cache land on the backing disk; reads of a range half
// cached, half on disk combine both; the write pointer counts cached pages;
// a reopen after write-out finds an empty, consistent area.
TEST_F(PmemCache, RoundTripThroughCache)
{
	for (bool ao : {false, true}) {
		SCOPED_TRACE(ao);
		stor_disk mem;
		mem_disk_create(&mem, u64(zone_pages) * nzones, zone_pages, ao);
		CacheRig r(&mem, zone_pages, nzones, zone_pages + 3);
		ASSERT_EQ(r.format(), 0);
		stor_disk *d = r.disk();
		for (u32 z = 0; z < 3; z++)
			ASSERT_EQ(d->erase(d, z * zone_pages, zone_pages), 0);
		ASSERT_EQ(write_pages(d, 0, 3), 0);
		ASSERT_EQ(write_pages(d, 3, 5), 0); // fills zone 0: the run closes
		drain(r);
		ASSERT_EQ(write_pages(d, zone_pages, 2), 0);
		ASSERT_EQ(r.used_entries(), 1u); // an open run below a full batch stays
		EXPECT_TRUE(holds(d, 0, zone_pages + 2));
		if (ao) {
			u32 wp = 0;
			ASSERT_EQ(d->get_write_ptr(d, zone_pages, &wp), 0);
			EXPECT_EQ(wp, 2u);
			ASSERT_EQ(mem.get_write_ptr(&mem, zone_pages, &wp), 0);
			EXPECT_EQ(wp, 0u);
		}
		ASSERT_EQ(pmem_cache_write_out(&r.cache), 0);
		EXPECT_EQ(r.used_entries(), 0u);
		EXPECT_TRUE(holds(&mem, 0, zone_pages + 2));
		if (ao) {
			u32 wp = 0;
			ASSERT_EQ(mem.get_write_ptr(&mem, zone_pages, &wp), 0);
			EXPECT_EQ(wp, 2u); // the newest zone stays open
		}
		// The writer resumes in that zone after the write-out.
		ASSERT_EQ(write_pages(d, zone_pages + 2, 6), 0);
		drain(r);
		EXPECT_TRUE(holds(&mem, 0, 2 * zone_pages));
		ASSERT_EQ(r.reopen(), 0);
		ASSERT_EQ(pmem_cache_write_out(&r.cache), 0);
		pmem_cache_fini(&r.cache);
		mem.close(&mem);
	}
}

} // namespace
