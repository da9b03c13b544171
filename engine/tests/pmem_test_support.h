// Helpers of the write-cache tests: an area in ordinary memory, a storage
// record, pages whose bytes are a function of their disk page and a version.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine_test.h"
#include "pmem_cache.h"

namespace engine_test {

inline stor_info pmem_info(u32 zone_pages, u32 zones, u64 sid = 0x5EED)
{
	stor_info info{};
	memcpy(info.sid, &sid, sizeof(sid));
	info.zone_size = zone_pages;
	info.zones = zones;
	return info;
}

// The content of disk page `p` written in version `v`.
inline void fill_page(u8 *to, u64 p, u32 v)
{
	fill_pattern(to, page, p * 131 + v);
}

// A page-aligned buffer holding pages first .. first + n - 1 in version v.
struct Pages {
	PageBuf buf;
	Pages(u64 first, u64 n, u32 v = 0) : buf(n)
	{
		for (u64 i = 0; i < n; i++)
			fill_page(buf.page_at(i), first + i, v);
	}
	iovec vec() { return {buf.data(), buf.size()}; }
};

inline int write_pages(stor_disk *d, u64 first, u64 n, u32 v = 0)
{
	Pages p(first, n, v);
	iovec io = p.vec();
	return d->write(d, first, 1, &io);
}

// Whether pages first .. first + n - 1 of `d` hold version v.
inline ::testing::AssertionResult holds(stor_disk *d, u64 first, u64 n, u32 v = 0)
{
	PageBuf got(n);
	iovec io{got.data(), got.size()};
	if (int r = d->read(d, first, 1, &io))
		return ::testing::AssertionFailure() << "read " << first << ": " << r;
	Pages want(first, n, v);
	for (u64 i = 0; i < n; i++)
		if (memcmp(got.page_at(i), want.buf.page_at(i), page))
			return ::testing::AssertionFailure() << "page " << first + i << " differs";
	return ::testing::AssertionSuccess();
}

// A cache over `backing` with an area of `area_pages` pages.
struct CacheRig {
	stor_info info;
	PageBuf area;
	pmem_cache cache{};
	u64 id = 0;

	CacheRig(stor_disk *backing, u32 zone_pages, u32 zones, u64 area_pages)
		: info(pmem_info(zone_pages, zones)), area(area_pages)
	{
		pmem_cache_init(&cache, backing, &info);
	}
	stor_disk *disk() { return pmem_cache_disk(&cache); }
	int format() { return pmem_cache_format(&cache, area.data(), area.size(), &id); }
	int analyze() { return pmem_cache_analyze(&cache, area.data(), area.size(), id); }
	// fini, then a fresh object over the same area, analysed.
	int reopen()
	{
		pmem_cache_fini(&cache);
		pmem_cache_init(&cache, cache.disk, &info);
		return analyze();
	}
	pmem_entry *entry(u32 i) { return reinterpret_cast<pmem_entry *>(area.page_at(1)) + i; }
	u32 used_entries()
	{
		u32 n = 0;
		for (u32 i = 0; i < PMEM_ENTRIES; i++)
			n += entry(i)->pages != 0;
		return n;
	}
};

} // namespace engine_test
