// A real LSM database on the fake page store, with the file-store geometry
// of the tests, and helpers to build and apply transactions.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "lsm/lsm_db.h"
#include "lsm_test_support.h"
#include "stor_fs_db.h"

namespace fstest {

constexpr u32 PS = 4096;

using lsmtest::small_options;

struct fs_env {
	lsmtest::fake_store store{PS};
	lsm_cache cache;
	lsm_db db;
	stor_info info{};
	fs_db_reverse_mapping rm;

	explicit fs_env(lsm_options opt = small_options(), u64 cache_bytes = 8 << 20, u32 zones = 64,
			u32 zone_pages = 256)
	{
		lsm_ops o = store.ops();
		lsm_cache_init(&cache, &o, PS, cache_bytes);
		lsm_db_init(&db, &cache, nullptr, &opt);
		info.zones = zones;
		info.zone_size = zone_pages;
		fs_db_reverse_mapping_init(&rm);
	}
	~fs_env()
	{
		lsm_db_fini(&db);
		lsm_cache_fini(&cache);
	}

	int apply(fs_db_transaction &tx)
	{
		u64 seq;
		return tx.nitems ? lsm_db_put_items(&db, tx.items, tx.nitems, &seq) : 0;
	}

	// Builds, applies and frees one write transaction; 0 or an error.
	int write(u64 id, fs_extent e)
	{
		fs_db_transaction tx;
		fs_db_transaction_init(&tx, &db, &info);
		int rc = fs_db_add_extent(id, &e, &tx);
		if (rc == 0)
			rc = fs_db_add_reverse_map(&rm, &e, &tx);
		if (rc == 0)
			rc = apply(tx);
		fs_db_transaction_free(&tx);
		return rc;
	}

	int zero(u64 id, u32 first, u32 pages)
	{
		fs_db_transaction tx;
		fs_db_transaction_init(&tx, &db, &info);
		int rc = fs_db_add_zero_extent(id, first, pages, &tx);
		if (rc == 0)
			rc = fs_db_add_reverse_map(&rm, nullptr, &tx);
		if (rc == 0)
			rc = apply(tx);
		fs_db_transaction_free(&tx);
		return rc;
	}

	int put_raw(u64 lo, u64 hi, const void *v, u32 len)
	{
		lsm_item it{{lo, hi}, v, len};
		return lsm_db_put_item(&db, &it);
	}

	// Every key and value of the tree, by a full scan.
	std::map<std::pair<u64, u64>, std::string> dump(u64 hi_first = 0, u64 hi_last = ~0ull)
	{
		std::map<std::pair<u64, u64>, std::string> m;
		lsm_iter it;
		lsm_iter_init(&it, &db);
		int rc = lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, 0, hi_first, ~0ull, hi_last);
		for (; rc == 1; rc = lsm_iter_lookup_next(&it))
			m[{it.item.key.hi, it.item.key.lo}] =
				std::string(static_cast<const char *>(it.item.val), it.item.len);
		lsm_iter_fini(&it);
		EXPECT_EQ(rc, 0);
		return m;
	}

	// The segment's words, empty when absent.
	std::vector<u64> words(u64 id, u32 seg)
	{
		const fs_db_key k = fsdb::seg_key(id, seg);
		std::vector<u64> w;
		lsm_iter it;
		lsm_iter_init(&it, &db);
		if (lsm_iter_lookup(&it, LSM_ITER_EXACT, k.lo, k.hi, 0, 0) == 1) {
			w.resize(it.item.len / 8);
			memcpy(w.data(), it.item.val, w.size() * 8);
		}
		lsm_iter_fini(&it);
		return w;
	}

	// Usage key of the zone by an exact lookup: -1 when absent.
	s64 usage_key(u32 zone)
	{
		lsm_iter it;
		lsm_iter_init(&it, &db);
		s64 v = -1;
		if (lsm_iter_lookup(&it, LSM_ITER_EXACT, zone, FS_KEY_ZONE_USAGE, 0, 0) == 1) {
			u32 u;
			memcpy(&u, it.item.val, 4);
			v = u;
		}
		lsm_iter_fini(&it);
		return v;
	}
};

} // namespace fstest
