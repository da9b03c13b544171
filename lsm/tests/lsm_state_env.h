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
#include "ruk/random.h"

namespace lsmtest {

constexpr u32 STATE_PS = 4096;

// Options under which flushes start no merge: runs stay where the test puts
// them.
inline lsm_options flush_only_options()
{
	lsm_options o = tiny_options(8);
	o.arena_bytes = 1 << 20;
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

inline std::string value_of(u64 k, u32 round, u32 len)
{
	std::string v(len, '\0');
	for (u32 i = 0; i < len; i++)
		v[i] = char('a' + (k * 7 + round + i) % 26);
	return v;
}

struct state_db {
	lsm_cache cache;
	lsm_db db;
	std::vector<record> records;
	int hook_result = 0;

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
		return current->hook_result;
	}

	// Puts keys [base, base + n) with values of several lengths into the
	// tree and the model, then flushes them into one level-0 run.
	void flush_range(u64 base, u64 n, std::map<u64, std::string> &model)
	{
		for (u64 k = base; k < base + n; k++) {
			model[k] = value_of(k, 1, 1 + k % 90);
			lsm_item it{{k, 0}, model[k].data(), u32(model[k].size())};
			ASSERT_EQ(lsm_db_put_item(&db, &it), 0);
		}
		ASSERT_EQ(lsm_db_flush(&db), 0);
	}

	bool apply(const record &r) { return lsm_deserialize(&db, r.data(), u32(r.size())); }

	// The value under the key, "" when absent.
	std::string get(u64 k) { return get_value(&db, k); }

	// Every key the tree holds in order, by a full scan.
	std::map<u64, std::string> scan()
	{
		std::map<u64, std::string> out;
		lsm_iter it;
		lsm_iter_init(&it, &db);
		for (int rc = lsm_iter_lookup(&it, LSM_ITER_FIRST_GE, 0, 0, ~0ull, ~0ull); rc != 0;
		     rc = lsm_iter_lookup_next(&it)) {
			EXPECT_EQ(rc, 1);
			if (rc != 1)
				break;
			out[it.item.key.lo].assign(static_cast<const char *>(it.item.val), it.item.len);
		}
		lsm_iter_fini(&it);
		return out;
	}

	// Puts a run of the tree at another level, as merges never would.
	void place(lsm_run *run, u32 level)
	{
		ruk_co_rwlock_wrlock(&db.level_lock);
		lsm_db_remove_idle_run_locked(&db, run);
		run->level = level;
		lsm_db_insert_run_locked(&db, run);
		ruk_co_rwlock_wrunlock(&db.level_lock);
	}

	// Runs of a level in dump order (level 0 oldest first).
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


using stretch = std::pair<u64, u32>; // first storage page, pages

// The tests' garbage collector: copies stretches of a run's pages (in
// run-page order) to fresh storage and calls lsm_db_relocate_extents. The
// old copies are poisoned when the run switched, the new ones discarded when
// it refused. Its answer.
inline int gc_relocate(fake_store &s, lsm_db *db, lsm_run *run, u32 *level, lsm_key key,
		       const std::vector<stretch> &stretches)
{
	std::vector<lsm_ext_reloc> e;
	for (auto [old, n] : stretches)
		e.push_back({old, s.copy_pages(old, n), n});
	const int rc = lsm_db_relocate_extents(db, run, level, key.lo, key.hi, e.data(), u32(e.size()));
	for (const lsm_ext_reloc &x : e) {
		if (rc)
			s.poison(x.old_page, x.count);
		else
			s.discard(x.new_page, x.count);
	}
	return rc;
}

// A random piece of about every other extent of the run; at least one.
inline std::vector<stretch> pick_stretches(const lsm_run *run, ruk_rand_state *rs)
{
	std::vector<stretch> out;
	lsm_ext_cursor c{run->ext, 0, 0};
	u64 page;
	while (u32 n = lsm_ext_map_next(&c, ~0u, &page)) {
		if (ruk_random(rs) % 2 && !(out.empty() && c.next == run->ext->total))
			continue;
		const u32 off = u32(ruk_rand_range(rs, 0, n - 1));
		out.push_back({page + off, u32(ruk_rand_range(rs, 1, n - off))});
	}
	return out;
}

} // namespace lsmtest
