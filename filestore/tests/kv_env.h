// A key-value store on a memory disk with an owner that hands out zones
// from a counter and records every zone operation; and a model of the keys.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lsm/lsm_db.h"
#include "lsm_test_support.h"
#include "stor_io.h"
#include "stor_kv.h"

namespace kvtest {

struct zone_op {
	int op;
	u32 id;
	u64 start;
	u64 last_seq;
};

// The known zone of journal slot `slot` that begins at `page`, or null.
inline kv_known_zone *known(kv_storage *kv, u32 slot, u64 page)
{
	for (rb_node *n = rb_first(&kv->journals[slot].known); n; n = rb_next(n)) {
		auto *z = rb_entry(n, kv_known_zone, node);
		if (z->page == page)
			return z;
	}
	return nullptr;
}

// The store, its disk and its owner. Zones are handed out in order; a
// released zone is erased and handed out again after the fresh ones.
struct kv_env {
	stor_disk own{};
	stor_disk *dk;
	u32 zone_pages;
	u32 next_zone = 0;
	kv_storage kv{};
	bool live = false;
	std::vector<stor_journal *> data;
	std::vector<zone_op> ops;
	std::vector<stor_journal_zone> listed[KV_MAX_JOURNALS]; // zones each journal holds
	lsm_options opt = lsmtest::small_options(4 << 20);

	kv_env(u32 zones, u32 zpages) : dk(&own), zone_pages(zpages) { mem_disk_create(&own, u64(zones) * zpages, zpages, false); }
	// On a disk the caller owns.
	kv_env(stor_disk *d, u32 zpages) : dk(d), zone_pages(zpages) {}
	~kv_env()
	{
		if (dk == &own)
			own.close(&own);
	}

	stor_journal *journal(u32 id)
	{
		if (id == FS_STREAM_LSM_JOURNAL)
			return &kv.journals[0].j;
		for (u32 i = 1; i < kv.count; i++)
			if (kv.journals[i].j.id == id)
				return &kv.journals[i].j;
		ADD_FAILURE() << "unknown journal " << id;
		return nullptr;
	}
	u32 slot(u32 id)
	{
		for (u32 i = 1; i < kv.count; i++)
			if (kv.journals[i].j.id == id)
				return i;
		return 0;
	}

	std::vector<u32> released;
	std::function<void(u32 id, const stor_journal_zone &z)> on_release; // before the erase
	u8 kek[KEK_RECORD_SIZE]{};
	bool have_kek = false;

	stor_journal_zone take()
	{
		u32 k;
		if (u64(next_zone + 1) * zone_pages <= dk->size) {
			k = next_zone++;
		} else {
			EXPECT_FALSE(released.empty()) << "disk full";
			k = released.front();
			released.erase(released.begin());
		}
		return {u64(k) * zone_pages, zone_pages, k, 0};
	}

	static int cb(int op, u32 id, stor_journal_zone *z, void *user)
	{
		auto *e = static_cast<kv_env *>(user);
		stor_journal *j = e->journal(id);
		e->ops.push_back({op, id, op == STOR_ZONE_OP_ALLOC ? 0 : z->start, z->last_seq});
		if (op == STOR_ZONE_OP_ALLOC) {
			*z = e->take();
			e->listed[e->slot(id)].push_back(*z);
			kv_storage_lock_zone(j, z->start, z->pages);
		} else if (op == STOR_ZONE_OP_FINISHED) {
			auto &l = e->listed[e->slot(id)];
			EXPECT_TRUE(!l.empty() && l.front().start == z->start) << "commits come oldest first";
			if (!l.empty())
				l.erase(l.begin());
		} else if (op == STOR_ZONE_OP_RELEASE) {
			if (e->on_release)
				e->on_release(id, stor_journal_zone{z->start, z->pages, z->start / e->zone_pages, 0});
			kv_storage_abort_lock_zone(j, z->start);
			EXPECT_EQ(e->dk->erase(e->dk, z->start, z->pages), 0);
			e->released.push_back(u32(z->start / e->zone_pages));
		}
		return 0;
	}

	// init, the owner and n data journals (ids 0x400 + 2i), keyless context.
	void open(u32 n, bool readonly = false, bool encrypted = false)
	{
		ASSERT_EQ(kv_storage_init(&kv, 7, dk, readonly, &opt), 0);
		kv_storage_set_zone_alloc_cb(&kv, cb, this);
		data.clear();
		for (u32 i = 0; i < n; i++)
			data.push_back(kv_storage_alloc_journal(&kv, 0x400 + 2 * i, dk, encrypted, false));
		if (!have_kek) {
			ASSERT_TRUE(crypto_ctx_init_kek(kek, nullptr, 0));
		}
		have_kek = true;
		ASSERT_TRUE(crypto_ctx_set_key(&kv.crypto, kek, nullptr, 0));
		live = true;
	}
	// Formats every journal on a fresh zone and starts the store.
	void format_and_start()
	{
		format();
		kv_storage_start(&kv);
	}
	void format()
	{
		for (u32 i = 0; i < kv.count; i++) {
			stor_journal_zone z = take();
			listed[i] = {z};
			kv_storage_report_zone(&kv.journals[i].j, z.start, z.pages, true);
			ASSERT_EQ(stor_journal_format(&kv.journals[i].j, &z), 0);
		}
	}
	// Reopen after fini: unlisted zones below the counter become unlocked
	// LSM zones, listed ones are reported locked and analysed, then the LSM
	// journal and the data journals are replayed. Returns the first error.
	int reopen(u32 n, bool readonly = false, std::vector<u64> skip_report = {}, bool data_replay = true)
	{
		open(n, readonly);
		for (u32 k = 0; k < next_zone; k++) {
			bool in_list = std::find(released.begin(), released.end(), k) != released.end();
			for (auto &l : listed)
				for (auto &z : l)
					in_list |= z.zone_id == k;
			bool skip = false;
			for (u64 s : skip_report)
				skip |= s == k;
			if (!in_list && !skip)
				kv_storage_report_zone(&kv.journals[0].j, u64(k) * zone_pages, zone_pages, false);
		}
		for (u32 i = 0; i < kv.count; i++) {
			for (auto &z : listed[i])
				kv_storage_report_zone(&kv.journals[i].j, z.start, z.pages, true);
			if (int rc = stor_journal_analyze(&kv.journals[i].j, listed[i].data(), u32(listed[i].size())))
				return rc;
		}
		if (int rc = kv_storage_replay_lsm_journal(&kv))
			return rc;
		for (u32 i = 1; i < kv.count && data_replay; i++) {
			start = kv_storage_get_start_seq(&kv.journals[i].j);
			cur_slot = i;
			if (int rc = stor_journal_replay(&kv.journals[i].j, replay_cb, this))
				return rc;
		}
		return 0;
	}
	u64 start = 0;
	static int replay_cb(const void *data, u32 size, u64 seq, void *user)
	{
		auto *e = static_cast<kv_env *>(user);
		if (seq <= e->start)
			return 0;
		EXPECT_GE(size, 17u);
		const u8 *p = static_cast<const u8 *>(data);
		lsm_item it{};
		memcpy(&it.key.lo, p, 8);
		memcpy(&it.key.hi, p + 8, 8);
		it.val = p + 16;
		it.len = size - 16;
		return kv_storage_replay_transaction(&e->kv.journals[e->cur_slot].j, &it, 1, seq);
	}
	u32 cur_slot = 1;

	void close()
	{
		if (live)
			kv_storage_fini(&kv);
		live = false;
	}

	// One item written through data journal i; the record is key + value.
	int put(u32 i, u64 lo, u64 hi, const std::string &val, u64 *seq = nullptr)
	{
		std::vector<u8> rec(16 + val.size());
		memcpy(rec.data(), &lo, 8);
		memcpy(rec.data() + 8, &hi, 8);
		memcpy(rec.data() + 16, val.data(), val.size());
		lsm_item it{{lo, hi}, rec.data() + 16, u32(val.size())};
		u64 s = 0;
		const int rc = kv_storage_write_transaction(data[i], rec.data(), u32(rec.size()), &it, 1, &s);
		if (seq)
			*seq = s;
		return rc;
	}

	// Every key of the tree with its value.
	std::map<std::pair<u64, u64>, std::string> scan()
	{
		std::map<std::pair<u64, u64>, std::string> out;
		lsm_iter it;
		lsm_iter_init(&it, &kv.db);
		int rc = lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, 0, 0, ~0ull, ~0ull);
		while (rc == 1) {
			out[{it.item.key.lo, it.item.key.hi}] =
				std::string(static_cast<const char *>(it.item.val), it.item.len);
			rc = lsm_iter_lookup_next(&it);
		}
		EXPECT_EQ(rc, 0);
		lsm_iter_fini(&it);
		return out;
	}
	// FNV-1a over every page of the disk.
	u64 disk_hash()
	{
		u64 h = 0xcbf29ce484222325ull;
		std::vector<u8> buf(64 * 4096);
		for (u64 p = 0; p < dk->size; p += 64) {
			iovec v{buf.data(), buf.size()};
			EXPECT_EQ(dk->read(dk, p, 1, &v), 0);
			for (u8 b : buf)
				h = (h ^ b) * 0x100000001b3ull;
		}
		return h;
	}
	int count_ops(int op, u32 id) const
	{
		int n = 0;
		for (auto &o : ops)
			n += o.op == op && o.id == id;
		return n;
	}
};

} // namespace kvtest
