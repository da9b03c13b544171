// The min-heap and the hash containers against std:: models under long random
// operation sequences: any relinking or probing fault shows as a structure
// that no longer matches the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ruk/hash.h"
#include "ruk/minheap.h"

namespace {

// --- min-heap ---

struct heap_entry {
	mh_node node;
	u64 key;
	int id;
	bool in_heap;
};

int cmp_entries(const mh_node *a, const mh_node *b)
{
	const u64 ka = ruk_container_of(a, heap_entry, node)->key;
	const u64 kb = ruk_container_of(b, heap_entry, node)->key;
	return ka < kb ? -1 : ka > kb;
}

// Walks the tree by level-order position: the shape must be complete with
// exactly `count` nodes, parent links right, no child smaller than its
// parent, and `last` the node at position count.
void verify_heap(const mh_heap &h)
{
	if (h.count == 0) {
		ASSERT_EQ(h.root, nullptr);
		ASSERT_EQ(h.last, nullptr);
		return;
	}
	ASSERT_NE(h.root, nullptr);
	ASSERT_EQ(h.root->parent, nullptr);
	std::vector<std::pair<const mh_node *, u64>> queue{{h.root, 1}};
	for (size_t i = 0; i < queue.size(); i++) {
		const auto [n, pos] = queue[i];
		ASSERT_LE(pos, h.count) << "tree not complete";
		for (const mh_node *c : {n->left, n->right}) {
			if (!c)
				continue;
			ASSERT_EQ(c->parent, n) << "wrong parent link";
			ASSERT_GE(cmp_entries(c, n), 0) << "child smaller than its parent";
			queue.push_back({c, 2 * pos + (c == n->right)});
		}
	}
	ASSERT_EQ(queue.size(), h.count);
	ASSERT_EQ(h.last, mh_node_at(&h, h.count));
	ASSERT_EQ(h.last, queue.back().first);
}

TEST(MinHeap, MatchesModel)
{
	enum { kEntries = 200, kOps = 100000 };
	std::mt19937_64 rng(53);
	std::vector<heap_entry> e(kEntries);
	std::multiset<std::pair<u64, int>> model;
	mh_heap h;
	mh_init(&h, cmp_entries);
	for (int i = 0; i < kEntries; i++)
		e[i].id = i;
	auto pick = [&](bool in) -> heap_entry * {
		for (int tries = 0; tries < 4 * kEntries; tries++) {
			heap_entry &x = e[rng() % kEntries];
			if (x.in_heap == in)
				return &x;
		}
		return nullptr;
	};
	for (int op = 0; op < kOps; op++) {
		const int kind = rng() % 5;
		heap_entry *x = pick(kind != 0);
		if (!x)
			continue;
		SCOPED_TRACE("op " + std::to_string(op) + " kind " + std::to_string(kind));
		switch (kind) {
		case 0: // insert; keys from a small range so that ties are frequent
			x->key = rng() % 16;
			mh_insert(&h, &x->node);
			model.insert({x->key, x->id});
			x->in_heap = true;
			break;
		case 1: // delete any member, the root included
		case 2: // pop the minimum
			if (kind == 2)
				x = ruk_container_of(h.root, heap_entry, node);
			mh_delete(&h, &x->node);
			model.erase(model.find({x->key, x->id}));
			x->in_heap = false;
			break;
		case 3: // re-weigh up or down
		case 4: {
			model.erase(model.find({x->key, x->id}));
			const u64 d = 1 + rng() % 4;
			x->key = kind == 3 ? (x->key > d ? x->key - d : 0) : x->key + d;
			model.insert({x->key, x->id});
			mh_reweigh_node(&h, &x->node);
			break;
		}
		}
		ASSERT_NO_FATAL_FAILURE(verify_heap(h));
		ASSERT_EQ(h.count, model.size());
		if (h.count) {
			ASSERT_EQ(ruk_container_of(h.root, heap_entry, node)->key, model.begin()->first);
		}
	}
}

// Keys 1, 2, 0: the root is the 0 entry, the last the 1 entry; popping all
// gives the keys in order and leaves an empty heap.
TEST(MinHeap, SmallHeapShapeAndDrain)
{
	heap_entry e[3] = {};
	e[0].key = 1, e[1].key = 2, e[2].key = 0;
	mh_heap h;
	mh_init(&h, cmp_entries);
	for (heap_entry &x : e)
		mh_insert(&h, &x.node);
	EXPECT_EQ(h.root, &e[2].node);
	EXPECT_EQ(h.last, &e[0].node);
	for (u64 want = 0; want < 3; want++) {
		ASSERT_EQ(ruk_container_of(h.root, heap_entry, node)->key, want);
		mh_delete(&h, h.root);
		ASSERT_NO_FATAL_FAILURE(verify_heap(h));
	}
	EXPECT_EQ(h.count, 0u);
}

// --- hash containers ---

// One container behind a common face, so that one model test drives all four.
// Values are u64; the set stores none and reports 0.
struct hash_face {
	virtual ~hash_face() = default;
	virtual bool has_flags() const { return true; }
	virtual void init(u64 initial_size, u32 flags) = 0;
	virtual void fini() = 0;
	virtual void set(u64 key, u64 value) = 0; // add or overwrite
	virtual const u64 *get(u64 key) = 0;	  // the value (set: the key), or NULL
	virtual bool del(u64 key) = 0;
	virtual std::vector<std::pair<u64, u64>> items() = 0;
	virtual u64 count() const = 0;
	virtual u64 table_size() const = 0;
	virtual bool stores_values() const { return true; }
};

struct set_face : hash_face {
	ruk_hash_set s;
	void init(u64 n, u32 f) override { ruk_hash_set_init(&s, n, f); }
	void fini() override { ruk_hash_set_fini(&s); }
	void set(u64 k, u64) override { ruk_hash_set_add(&s, k); }
	const u64 *get(u64 k) override
	{
		static u64 zero;
		return ruk_hash_set_has(&s, k) ? &zero : nullptr;
	}
	bool del(u64 k) override { return ruk_hash_set_del(&s, k); }
	std::vector<std::pair<u64, u64>> items() override
	{
		std::vector<std::pair<u64, u64>> v;
		for (const u64 *k = ruk_hash_set_next(&s, nullptr); k; k = ruk_hash_set_next(&s, k))
			v.push_back({*k, 0});
		return v;
	}
	u64 count() const override { return s.count; }
	u64 table_size() const override { return s.table_size; }
	bool stores_values() const override { return false; }
};

// Two value words {v, ~v}: a mix-up of words or entries shows.
struct map_face : hash_face {
	ruk_hash_map m;
	void init(u64 n, u32 f) override { ruk_hash_map_init(&m, 2, n, f); }
	void fini() override { ruk_hash_map_fini(&m); }
	void set(u64 k, u64 v) override
	{
		const u64 w[2] = {v, ~v};
		ruk_hash_map_set(&m, k, w);
	}
	const u64 *get(u64 k) override
	{
		const u64 *w = ruk_hash_map_get(&m, k);
		EXPECT_TRUE(!w || w[1] == ~w[0]) << "value words mixed up";
		return w;
	}
	bool del(u64 k) override { return ruk_hash_map_del(&m, k); }
	std::vector<std::pair<u64, u64>> items() override
	{
		std::vector<std::pair<u64, u64>> v;
		for (auto *e = ruk_hash_map_next(&m, nullptr); e; e = ruk_hash_map_next(&m, e)) {
			EXPECT_EQ(e->value[1], ~e->value[0]);
			v.push_back({e->key, e->value[0]});
		}
		return v;
	}
	u64 count() const override { return m.count; }
	u64 table_size() const override { return m.table_size; }
};

struct table_face : hash_face {
	ruk_hash_table t;
	void init(u64 n, u32 f) override { ruk_hash_table_init(&t, n, f); }
	void fini() override { ruk_hash_table_fini(&t); }
	void set(u64 k, u64 v) override
	{
		const bool was = ruk_hash_table_has(&t, k);
		EXPECT_EQ(ruk_hash_table_set(&t, k, v), !was);
	}
	const u64 *get(u64 k) override
	{
		// get_def must agree with has for both defaults.
		const u64 a = ruk_hash_table_get_def(&t, k, 0), b = ruk_hash_table_get_def(&t, k, ~0ULL);
		if (!ruk_hash_table_has(&t, k)) {
			EXPECT_EQ(a, 0u);
			EXPECT_EQ(b, ~0ULL);
			return nullptr;
		}
		EXPECT_EQ(a, b);
		last_ = a;
		return &last_;
	}
	bool del(u64 k) override { return ruk_hash_table_del(&t, k); }
	std::vector<std::pair<u64, u64>> items() override
	{
		std::vector<std::pair<u64, u64>> v;
		ruk_hash_table_iter it;
		for (bool ok = ruk_hash_table_first(&t, &it); ok; ok = ruk_hash_table_next(&t, &it))
			v.push_back({it.cur->key, it.cur->value});
		return v;
	}
	u64 count() const override { return t.count; }
	u64 table_size() const override { return t.table_size; }
	u64 last_ = 0;
};

struct simple_face : hash_face {
	ruk_hash_map_simple m;
	bool has_flags() const override { return false; }
	void init(u64, u32) override { ruk_hash_map_simple_init(&m); }
	void fini() override { ruk_hash_map_simple_fini(&m); }
	void set(u64 k, u64 v) override { ruk_hash_map_simple_set(&m, k, &v); }
	const u64 *get(u64 k) override { return static_cast<const u64 *>(ruk_hash_map_simple_get(&m, k)); }
	bool del(u64 k) override { return ruk_hash_map_simple_del(&m, k); }
	std::vector<std::pair<u64, u64>> items() override
	{
		std::vector<std::pair<u64, u64>> v;
		for (auto *e = ruk_hash_map_simple_next(&m, nullptr); e; e = ruk_hash_map_simple_next(&m, e))
			v.push_back({e->key, e->value});
		return v;
	}
	u64 count() const override { return m.count; }
	u64 table_size() const override { return m.table_size; }
};

using face_maker = std::unique_ptr<hash_face> (*)();

struct hash_param {
	const char *name;
	face_maker make;
};

class HashContainers : public ::testing::TestWithParam<hash_param> {};

// Keys that break weak hashing or sentinel schemes, then random ones.
std::vector<u64> key_universe(std::mt19937_64 &rng)
{
	std::vector<u64> keys = {0, ~0ULL, 1, ~0ULL - 1};
	for (u64 i = 1; i <= 3000; i++) {
		keys.push_back(i << 32);
		keys.push_back(3 * i);
		keys.push_back(rng());
	}
	std::sort(keys.begin(), keys.end());
	keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
	std::shuffle(keys.begin(), keys.end(), rng);
	return keys;
}

void expect_same(hash_face &c, const std::unordered_map<u64, u64> &model)
{
	ASSERT_EQ(c.count(), model.size());
	std::unordered_set<u64> seen;
	for (const auto &[k, v] : c.items()) {
		ASSERT_TRUE(seen.insert(k).second) << "iteration visits key " << k << " twice";
		const auto it = model.find(k);
		ASSERT_NE(it, model.end()) << "iteration gives absent key " << k;
		if (c.stores_values()) {
			ASSERT_EQ(v, it->second) << "key " << k;
		}
	}
	ASSERT_EQ(seen.size(), model.size());
	for (const auto &[k, v] : model) {
		const u64 *got = c.get(k);
		ASSERT_NE(got, nullptr) << "lost key " << k;
		if (c.stores_values()) {
			ASSERT_EQ(*got, v) << "key " << k;
		}
	}
}

// Random set, get and delete against std::unordered_map, in waves that fill
// the container to about `peak` entries and empty it again, so that it grows
// and (with RUK_HASH_SHRINK) shrinks many times.
void model_run(hash_face &c, u32 flags, u64 initial_size, std::mt19937_64 &rng)
{
	const std::vector<u64> keys = key_universe(rng);
	std::unordered_map<u64, u64> model;
	c.init(initial_size, flags);
	const u64 floor_size = c.table_size();
	u64 max_size = floor_size;
	for (int wave = 0; wave < 4; wave++) {
		const bool filling = wave % 2 == 0;
		for (int op = 0; op < 12000; op++) {
			const u64 k = keys[rng() % keys.size()];
			const bool present = model.count(k);
			if (rng() % 100 < (filling ? 75 : 25)) {
				const u64 v = rng();
				c.set(k, v);
				model[k] = v;
			} else {
				ASSERT_EQ(c.del(k), present) << "del of key " << k;
				ASSERT_FALSE(c.del(k)) << "second del of key " << k;
				model.erase(k);
			}
			const u64 *got = c.get(k);
			ASSERT_EQ(got != nullptr, model.count(k) == 1) << "key " << k;
			ASSERT_EQ(c.count(), model.size());
			ASSERT_LE(c.count(), c.table_size());
			ASSERT_GE(c.table_size(), floor_size) << "shrunk below the initial size";
			if (!(flags & RUK_HASH_SHRINK)) {
				ASSERT_GE(c.table_size(), max_size) << "shrunk without the flag";
			}
			max_size = std::max(max_size, c.table_size());
		}
		ASSERT_NO_FATAL_FAILURE(expect_same(c, model));
	}
	// A value read back after 1000 unrelated changes.
	const u64 kept = keys[0];
	c.set(kept, 0x5eed);
	model[kept] = 0x5eed;
	for (int op = 0; op < 1000; op++) {
		const u64 k = keys[1 + rng() % (keys.size() - 1)];
		if (op % 2) {
			c.set(k, op);
			model[k] = op;
		} else {
			c.del(k);
			model.erase(k);
		}
	}
	ASSERT_NE(c.get(kept), nullptr);
	if (c.stores_values()) {
		EXPECT_EQ(*c.get(kept), 0x5eedu);
	}
	ASSERT_NO_FATAL_FAILURE(expect_same(c, model));
	// Emptying the container: with the flag it returns to its initial size.
	for (const auto &[k, v] : model)
		ASSERT_TRUE(c.del(k));
	EXPECT_EQ(c.count(), 0u);
	EXPECT_TRUE(c.items().empty());
	if (flags & RUK_HASH_SHRINK) {
		EXPECT_EQ(c.table_size(), floor_size);
	}
	c.fini();
}

TEST_P(HashContainers, MatchesModel)
{
	std::mt19937_64 rng(0x53);
	const auto c = GetParam().make();
	struct run {
		u32 flags;
		u64 initial_size;
	};
	const run runs[] = {{0, 0}, {RUK_HASH_SHRINK, 0}, {RUK_HASH_SHRINK, 1000}, {0, 777}};
	for (const run &r : runs) {
		if (!c->has_flags() && (r.flags || r.initial_size))
			continue;
		SCOPED_TRACE("flags " + std::to_string(r.flags) + " initial " + std::to_string(r.initial_size));
		ASSERT_NO_FATAL_FAILURE(model_run(*c, r.flags, r.initial_size, rng));
	}

	// A flags-0 table filled to exactly its table_size keeps its size; one
	// more entry doubles it.
	c->init(5000, 0);
	const u64 size = c->table_size();
	if (c->has_flags()) {
		ASSERT_GE(size, 5000u);
	}
	std::unordered_map<u64, u64> model;
	for (u64 i = 0; i < size; i++) {
		c->set(i * 8209, i);
		model[i * 8209] = i;
	}
	EXPECT_EQ(c->table_size(), size);
	ASSERT_NO_FATAL_FAILURE(expect_same(*c, model));
	c->set(~0ULL, 1);
	EXPECT_EQ(c->table_size(), 2 * size);
	c->fini();
}

template <class F>
std::unique_ptr<hash_face> make()
{
	return std::make_unique<F>();
}

INSTANTIATE_TEST_SUITE_P(, HashContainers,
			 ::testing::Values(hash_param{"set", make<set_face>}, hash_param{"map", make<map_face>},
					   hash_param{"table", make<table_face>},
					   hash_param{"simple", make<simple_face>}),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
