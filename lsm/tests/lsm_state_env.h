// A database over the fake page store whose hook keeps every record, with a
// std::map model of its contents; shared by the state-record and relocation
// tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lsm/lsm_db.h"
#include "lsm_db_int.h"
#include "lsm_test_support.h"

namespace lsmtest {

constexpr u32 STATE_PS = 4096;

// Small options: a tiny arena, 4-page merge outputs, small level budgets.
inline lsm_options tiny_options(u32 trigger)
{
	lsm_options o = lsm_default_options;
	o.arena_bytes = 16 << 10;
	o.batch_bytes = 4 * STATE_PS;
	o.merge_output_bytes = 4 * STATE_PS;
	o.l0_trigger = trigger;
	o.l0_stall = 8;
	o.level1_bytes = 8 * STATE_PS;
	o.level_ratio = 2000;
	o.max_merges = 2;
	return o;
}

using record = std::vector<u8>;

inline record queue_bytes(bufqueue *q)
{
	record r(q->total);
	bufqueue_get_copy(q, r.data(), u32(r.size()));
	return r;
}

inline record dump_of(lsm_db *db)
{
	bufqueue q;
	bufqueue_init(&q, 0);
	lsm_serialize_db(&q, db);
	record r = queue_bytes(&q);
	bufqueue_clear(&q);
	return r;
}

struct state_db {
	lsm_cache cache;
	lsm_db db;
	std::vector<record> records;

	state_db(fake_store &store, const lsm_options &opt, bool hooked)
	{
		lsm_ops o = store.ops();
		lsm_cache_init(&cache, &o, STATE_PS, 4 << 20);
		lsm_db_init(&db, &cache, nullptr, &opt);
		if (hooked) {
			current = this;
			db.completion = hook;
		}
	}
	~state_db()
	{
		lsm_db_fini(&db);
		lsm_cache_fini(&cache);
		if (current == this)
			current = nullptr;
	}
	state_db(const state_db &) = delete;
	state_db &operator=(const state_db &) = delete;

	static inline state_db *current = nullptr;
	static int hook(lsm_db *, bufqueue *q)
	{
		current->records.push_back(queue_bytes(q));
		return 0;
	}

	bool apply(const record &r) { return lsm_deserialize(&db, r.data(), u32(r.size())); }

	// The value under the key, "" when absent.
	std::string get(u64 k)
	{
		lsm_iter it;
		lsm_iter_init(&it, &db);
		int rc = lsm_iter_lookup(&it, 0, k, 0, 0, 0);
		EXPECT_GE(rc, 0) << "key " << k;
		std::string v;
		if (rc == 1)
			v.assign(static_cast<const char *>(it.item.val), it.item.len);
		lsm_iter_fini(&it);
		return v;
	}

	// Every key the tree holds in order, by a full scan.
	std::map<u64, std::string> scan()
	{
		std::map<u64, std::string> out;
		lsm_iter it;
		lsm_iter_init(&it, &db);
		for (int rc = lsm_iter_lookup(&it, 1, 0, 0, ~0ull, ~0ull); rc != 0; rc = lsm_iter_lookup_next(&it)) {
			EXPECT_EQ(rc, 1);
			if (rc != 1)
				break;
			out[it.item.key.lo].assign(static_cast<const char *>(it.item.val), it.item.len);
		}
		lsm_iter_fini(&it);
		return out;
	}

	// Runs of every level in dump order (level 0 oldest first).
	std::vector<lsm_run *> runs(u32 level)
	{
		std::vector<lsm_run *> out;
		if (level == 0) {
			for (ruk_list_head *p = db.l0.prev; p != &db.l0; p = p->prev)
				out.push_back(ruk_list_entry(p, lsm_run, link.list));
		} else {
			for (rb_node *n = rb_first(&db.levels[level].keys); n; n = rb_next(n))
				out.push_back(lsm::tree_run(n));
		}
		return out;
	}
};

// The model's view: deleted keys are absent.
inline std::map<u64, std::string> live_items(const std::map<u64, std::string> &model)
{
	std::map<u64, std::string> out;
	for (const auto &[k, v] : model)
		if (!v.empty())
			out[k] = v;
	return out;
}

inline std::string value_of(u64 k, u32 round, u32 len)
{
	std::string v(len, '\0');
	for (u32 i = 0; i < len; i++)
		v[i] = char('a' + (k * 7 + round + i) % 26);
	return v;
}

} // namespace lsmtest
