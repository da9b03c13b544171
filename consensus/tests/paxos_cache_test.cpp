// Paxos value cache: limits, eviction order against a simple model, the
// default size, and snapshot restore.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>

#include "paxos_cache.h"

namespace {

constexpr u64 MiB = 1ull << 20;
constexpr u64 GiB = 1ull << 30;

struct Pool {
	snap_pool *pool = snap_pool_create();
	~Pool() { snap_pool_free(pool); }
};

std::string value_of(const paxos_cache_entry *e)
{
	return std::string(reinterpret_cast<const char *>(e->value), e->len);
}

paxos_cache_entry *push(paxos_cache *c, u64 round, const std::string &v)
{
	return paxos_cache_push(c, round, (u32)v.size(), v.data());
}

TEST(PaxosCache, DefaultSizeByMemory)
{
	const struct {
		u64 gib, mib;
	} table[] = {{1, 32}, {4, 32}, {5, 36}, {12, 64}, {13, 66}, {64, 168}};
	for (auto t : table)
		EXPECT_EQ(paxos_cache_default_size_for(t.gib * GiB + GiB / 2), t.mib * MiB) << t.gib;
}

TEST(PaxosCache, LimitsAndEviction)
{
	Pool p;
	paxos_cache *c = paxos_cache_alloc(p.pool, 256);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->max_entries, 2);
	// A 256-byte cache holds at most 2 entries, lowest round evicted first.
	for (u64 r = 1; r <= 5; r++)
		ASSERT_NE(push(c, r, "v" + std::to_string(r)), nullptr);
	EXPECT_EQ(c->count, 2);
	EXPECT_EQ(paxos_cache_find(c, 3), nullptr);
	ASSERT_NE(paxos_cache_find(c, 4), nullptr);
	EXPECT_EQ(value_of(paxos_cache_find(c, 5)), "v5");
	// A value larger than the limit empties the cache and is kept.
	std::string big(1000, 'b');
	ASSERT_NE(push(c, 9, big), nullptr);
	EXPECT_EQ(c->count, 1);
	EXPECT_EQ(c->size, 1000u);
	EXPECT_EQ(value_of(paxos_cache_find(c, 9)), big);
	// An empty value is a value.
	ASSERT_NE(push(c, 10, ""), nullptr);
	ASSERT_NE(paxos_cache_find(c, 10), nullptr);
	EXPECT_EQ(paxos_cache_find(c, 10)->len, 0u);
	// Below the default the limit stays; above it the cache grows.
	paxos_cache_set_max_size(c, 100);
	EXPECT_EQ(c->max_size, 256u);
	paxos_cache_set_max_size(c, 4096);
	EXPECT_EQ(c->max_size, 4096u);
	EXPECT_EQ(c->max_entries, 32);
	for (u64 r = 20; r < 60; r++)
		push(c, r, std::string(100, 'x'));
	EXPECT_EQ(c->count, 32);
	// Back to the default: evicted to the lower limits.
	paxos_cache_set_max_size(c, 0);
	EXPECT_EQ(c->max_size, 256u);
	EXPECT_LT(c->count, 2);
	EXPECT_LE(c->size, 256u);
	ASSERT_NE(paxos_cache_find(c, 59), nullptr);
	paxos_cache_free(c);
	EXPECT_EQ(p.pool->nr_objects, 0);
}

// Random pushes against a model that keeps the highest rounds within both
// limits.
TEST(PaxosCache, MatchesModel)
{
	Pool p;
	std::mt19937_64 rng(6106);
	paxos_cache *c = paxos_cache_alloc(p.pool, 2048); // 16 entries
	std::map<u64, std::string> model;
	u64 bytes = 0;
	for (u64 r = 1; r <= 3000; r++) {
		std::string v(rng() % 300, char('a' + r % 26));
		if (!model.empty() && (int)model.size() >= c->max_entries) {
			bytes -= model.begin()->second.size();
			model.erase(model.begin());
		}
		while (!model.empty() && bytes + v.size() > c->max_size) {
			bytes -= model.begin()->second.size();
			model.erase(model.begin());
		}
		model[r] = v;
		bytes += v.size();
		push(c, r, v);
		ASSERT_EQ(c->count, (int)model.size()) << r;
		ASSERT_EQ(c->size, bytes);
	}
	for (auto &[r, v] : model) {
		paxos_cache_entry *e = paxos_cache_find(c, r);
		ASSERT_NE(e, nullptr) << r;
		EXPECT_EQ(value_of(e), v);
	}
	EXPECT_EQ(p.pool->nr_objects, c->count);
	paxos_cache_free(c);
}

void collect(const snap_rec_hdr *rec, u32 size, void *arg)
{
	auto *recs = static_cast<std::vector<std::vector<u8>> *>(arg);
	auto *b = reinterpret_cast<const u8 *>(rec);
	recs->emplace_back(b, b + size);
}

TEST(PaxosCache, SnapshotRestore)
{
	std::map<u64, std::string> at_snapshot;
	std::vector<std::vector<u8>> recs;
	{
		Pool p;
		paxos_cache *c = paxos_cache_alloc(p.pool, 4096);
		for (u64 r = 100; r < 120; r++)
			push(c, r, std::string(r % 7 * 10, char(r)));
		for (u64 r = 100; r < 120; r++)
			at_snapshot[r] = value_of(paxos_cache_find(c, r));
		snap_snapshot *s = snap_pool_snapshot_create(p.pool);
		ASSERT_NE(s, nullptr);
		// Traffic goes on while the snapshot is walked step by step.
		u64 next = 120;
		while (snap_pool_snapshot_iterate_next(s, collect, &recs))
			push(c, next++, std::string(200, 'n'));
		snap_pool_snapshot_release(s);
		paxos_cache_free(c);
	}
	Pool p;
	paxos_cache *c = paxos_cache_alloc(p.pool, 4096);
	for (const auto &rec : recs)
		ASSERT_EQ(snap_pool_deserialize_one(p.pool, rec.data(), (u32)rec.size()), 0);
	ASSERT_EQ(c->count, (int)at_snapshot.size());
	for (auto &[r, v] : at_snapshot)
		EXPECT_EQ(value_of(paxos_cache_find(c, r)), v) << r;
	paxos_cache_free(c);
}

TEST(PaxosCache, RestoreWithWrongSizeStops)
{
	Pool p;
	paxos_cache *c = paxos_cache_alloc(p.pool, 4096);
	u8 rec[4 + 12 + 3] = {};
	s16 type = PAXOS_CACHE_OBJTYPE;
	memcpy(rec, &type, 2);
	u32 len = 4; // one more than the record holds
	memcpy(rec + 4 + 8, &len, 4);
	EXPECT_DEATH(snap_pool_deserialize_one(p.pool, rec, sizeof(rec)), "entry_state_hdr == size");
	paxos_cache_free(c);
}

} // namespace
