// Snapshot pool: every snapshot yields exactly the states of its creation,
// whatever changes, deletions and releases happen around it, and nothing is
// kept that no snapshot needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ruk/mem.h"
#include "snap.h"
#include "snap_int.h"

#ifndef SNAP_MODEL_SEEDS
// Each seed runs one model of 20000 random steps; a build can define another count.
#define SNAP_MODEL_SEEDS 20
#endif

namespace {

using Bytes = std::vector<u8>;

// A pool object: the embedded link is what the pool tracks, and state is the body that
// serialization writes after the record header.
struct Obj {
	snap_link link{};
	Bytes state;
};

Obj *obj_of(snap_link *l)
{
	// Recovers the Obj around a link, so every link handed to the pool must be the one inside an
	// Obj.
	return ruk_container_of(l, Obj, link);
}

int obj_size(snap_objtype *, snap_link *l)
{
	// Reports only the body size; the whole record is 4 header bytes more, as rec_of shows.
	return int(obj_of(l)->state.size());
}

void obj_serialize(snap_objtype *, snap_link *l, snap_rec_hdr *rec)
{
	// The body goes right after the header; the empty check keeps memcpy off the data pointer of
	// an empty vector.
	const Bytes &s = obj_of(l)->state;
	if (!s.empty())
		memcpy(rec + 1, s.data(), s.size());
}

// Collects deserialised records for the round-trip check.
std::vector<std::pair<s16, Bytes>> g_loaded;
// Counts fixup calls; DeserializeAndFixup expects 2 after one pool fixup with the two types of a
// Pool registered.
int g_fixups;

int obj_deserialize(snap_objtype *t, const snap_rec_hdr *rec, u32 size)
{
	// Here size is the body alone: the 7-byte record in DeserializeAndFixup arrives as 3 state
	// bytes.
	auto *p = reinterpret_cast<const u8 *>(rec + 1);
	g_loaded.push_back({t->id, Bytes(p, p + size)});
	return 0;
}

void obj_fixup(snap_objtype *)
{
	g_fixups++;
}

snap_objtype make_type(s16 id)
{
	// Value-initialised so unset callbacks and fields are zero; callers must not pass id 0, which
	// registration stops on.
	snap_objtype t{};
	t.id = id;
	t.size = obj_size;
	t.serialize = obj_serialize;
	t.deserialize = obj_deserialize;
	t.fixup = obj_fixup;
	return t;
}

// One expected record: the type and the state bytes.
struct Rec {
	s16 type;
	Bytes state;
	bool operator==(const Rec &) const = default;
};

Rec rec_of(const snap_rec_hdr *rec, u32 size)
{
	EXPECT_GE(size, 4u);
	// A negative type id must carry SNAP_MARKER_NEGATIVE in the header, any other id a zero
	// marker.
	EXPECT_EQ(rec->marker, rec->type < 0 ? SNAP_MARKER_NEGATIVE : 0) << "marker of type " << rec->type;
	auto *p = reinterpret_cast<const u8 *>(rec + 1);
	// The body is the record minus its 4 header bytes.
	return {rec->type, Bytes(p, p + size - 4)};
}

void collect(const snap_rec_hdr *rec, u32 size, void *arg)
{
	// Shared callback of walks and stepwise iteration; arg must point to a std::vector<Rec>.
	static_cast<std::vector<Rec> *>(arg)->push_back(rec_of(rec, size));
}

std::vector<Rec> walk(snap_snapshot *s)
{
	std::vector<Rec> v;
	// Yields every record of the snapshot in one call, in the order the pool keeps its objects.
	snap_pool_snapshot_walk(s, collect, &v);
	return v;
}

size_t list_len(const ruk_list_head *h)
{
	size_t n = 0;
	// The head is the sentinel of the circular list, so an empty list counts 0.
	for (const ruk_list_head *p = h->next; p != h; p = p->next)
		n++;
	return n;
}

// A pool with two object types (one negative, for the marker) and the
// objects it holds, freed in order at the end.
struct Pool {
	// The types are registered in the constructor, before any object can be added.
	snap_pool *pool = snap_pool_create();
	// The negative id exercises the header marker and the bucket arithmetic for negative ids.
	snap_objtype pos = make_type(1), neg = make_type(-3);
	// A std::list keeps each Obj at a fixed address while others are removed, and its order must
	// match the pool's object list, which check_invariants compares.
	std::list<std::unique_ptr<Obj>> objs; // insertion order

	Pool()
	{
		snap_pool_register_objtype(pool, &pos);
		snap_pool_register_objtype(pool, &neg);
	}
	~Pool()
	{
		// Objects leave the pool before the types are unregistered and the pool freed:
		// snap_pool_free stops with either left.
		for (auto &o : objs)
			snap_pool_del(type_of(o.get()), &o->link);
		snap_pool_unregister_objtype(&pos);
		snap_pool_unregister_objtype(&neg);
		snap_pool_free(pool);
	}
	// The objtype is chosen from the id stored in the link, because modify and delete stop unless
	// l->type == t->id.
	snap_objtype *type_of(Obj *o) { return o->link.type < 0 ? &neg : &pos; }

	Obj *add(Bytes state, bool negative = false)
	{
		objs.push_back(std::make_unique<Obj>());
		Obj *o = objs.back().get();
		o->state = std::move(state);
		snap_pool_add(negative ? &neg : &pos, &o->link);
		return o;
	}
	void modify(Obj *o, Bytes state)
	{
		// The pool is told before the state is overwritten, so the old state can still be copied
		// for snapshots that need it.
		snap_pool_modify(type_of(o), &o->link);
		o->state = std::move(state);
	}
	void del(Obj *o)
	{
		snap_pool_del(type_of(o), &o->link);
		// The Obj is freed only after the pool has let go of its link.
		objs.remove_if([o](const auto &p) { return p.get() == o; });
	}
	std::vector<Rec> live() const
	{
		std::vector<Rec> v;
		for (auto &o : objs)
			v.push_back({o->link.type, o->state});
		return v;
	}
};

Bytes bytes(std::initializer_list<u8> b)
{
	return Bytes(b);
}

// ---- the model run ----

struct ModelSnap {
	snap_snapshot *s;
	// The pool zeroes s->gen at release start, so the model keeps its own copy for needed() and
	// messages.
	u32 gen;		  // kept after the pool zeroes it at release start
	std::vector<Rec> expect;  // the live states at creation, in order
	size_t pos = 0;		  // records yielded by the stepwise iteration
	bool releasing = false;
	bool release_done = false; // release_some returned 0
};

class Model {
public:
	explicit Model(u32 seed) : rng_(seed) {}

	void run(int steps)
	{
		// Stops at the first failure and names the step; drain still runs so every snapshot is
		// released and the memory check in MatchesModel holds.
		for (int i = 0; i < steps && !::testing::Test::HasFatalFailure(); i++) {
			step();
			check_invariants();
			if (::testing::Test::HasFailure()) {
				ADD_FAILURE() << "at step " << i;
				break;
			}
		}
		drain();
	}

private:
	std::mt19937 rng_;
	Pool p_;
	std::vector<ModelSnap> snaps_;

	// Uniform in [0, n - 1]; n must be nonzero, which callers ensure by checking for empty first.
	u32 rnd(u32 n) { return std::uniform_int_distribution<u32>(0, n - 1)(rng_); }

	Bytes random_state()
	{
		// Mostly small; now and then larger than a snapshot's buffer.
		u32 len = rnd(10) ? rnd(64) : rnd(20001);
		Bytes b(len);
		for (u8 &x : b)
			x = u8(rng_());
		return b;
	}

	Obj *random_obj()
	{
		auto it = p_.objs.begin();
		// Callers guarantee the list is not empty.
		std::advance(it, rnd(u32(p_.objs.size())));
		return it->get();
	}

	// A random snapshot that is releasing or not, as asked, or null when there is none.
	ModelSnap *pick(bool releasing)
	{
		std::vector<ModelSnap *> c;
		for (auto &m : snaps_)
			if (m.releasing == releasing)
				c.push_back(&m);
		return c.empty() ? nullptr : c[rnd(u32(c.size()))];
	}

	size_t count(bool releasing) const
	{
		size_t n = 0;
		for (auto &m : snaps_)
			n += m.releasing == releasing;
		return n;
	}

	void step()
	{
		// Weights out of ten: add 2, modify 2, delete 1, create 1, iterate 1, walk 1, release 2
		// (cases 8 and 9).
		switch (rnd(10)) {
		case 0:
		case 1:
			// At most 64 objects; about one in four gets the negative type.
			if (p_.objs.size() < 64)
				p_.add(random_state(), rnd(4) == 0);
			break;
		case 2:
		case 3:
			if (!p_.objs.empty())
				p_.modify(random_obj(), random_state());
			break;
		case 4:
			if (!p_.objs.empty())
				p_.del(random_obj());
			break;
		case 5:
			// At most 16 snapshots not being released; each records the live states at creation.
			if (count(false) < 16) {
				snap_snapshot *s = snap_pool_snapshot_create(p_.pool);
				ASSERT_NE(s, nullptr);
				// s->gen is read now, before a release start can zero it.
				snaps_.push_back({s, s->gen, p_.live()});
			}
			break;
		case 6:
			iterate_step();
			break;
		case 7:
			if (ModelSnap *m = pick(false)) {
				EXPECT_EQ(walk(m->s), m->expect) << "walk of snapshot " << m->gen;
				// The model treats a full walk as consuming the stepwise iteration too: pos moves
				// to the end, so the next iterate_next must yield nothing.
				m->pos = m->expect.size();
			}
			break;
		default:
			release_step();
		}
	}

	void iterate_step()
	{
		ModelSnap *m = pick(false);
		if (!m)
			return;
		// A finished iteration restarts from the first record.
		if (snap_pool_snapshot_iterate_finished(m->s)) {
			snap_pool_snapshot_iterate_init(m->s);
			m->pos = 0;
		}
		std::vector<Rec> got;
		// Each call yields exactly one record, or returns 0 with none once all are out.
		int r = snap_pool_snapshot_iterate_next(m->s, collect, &got);
		if (!r) {
			EXPECT_EQ(m->pos, m->expect.size()) << "iteration of " << m->gen << " ended early";
			EXPECT_TRUE(got.empty());
			return;
		}
		ASSERT_EQ(got.size(), 1u);
		ASSERT_LT(m->pos, m->expect.size()) << "iteration of " << m->gen << " yields too much";
		EXPECT_EQ(got[0], m->expect[m->pos]) << "record " << m->pos << " of snapshot " << m->gen;
		m->pos++;
	}

	// Starts a release (at most two run at once), or moves one on: a step,
	// or its completion once the steps are done.
	void release_step()
	{
		ModelSnap *m = pick(true);
		// A new release starts when fewer than two run and either none runs or a 1-in-3 draw
		// succeeds; otherwise a running one moves on.
		if (count(true) < 2 && (!m || rnd(3) == 0)) {
			if (ModelSnap *n = pick(false)) {
				snap_pool_snapshot_release_start(n->s);
				// The pool zeroes the snapshot's gen as soon as its release starts.
				EXPECT_EQ(n->s->gen, 0u);
				n->releasing = true;
			}
			return;
		}
		if (!m)
			return;
		if (!m->release_done) {
			// Completion comes only after release_some has returned 0 once.
			m->release_done = !snap_pool_snapshot_release_some(m->s);
			return;
		}
		snap_pool_snapshot_release_complete(m->s);
		// m points into snaps_ and is invalid after this erase.
		std::erase_if(snaps_, [m](const ModelSnap &x) { return &x == m; });
	}

	// Generations of the snapshots alive or being released, ascending.
	std::vector<u32> gens_;

	// A copy is needed when some snapshot gen lies in [first, last]: lower_bound finds the
	// smallest gen >= first. With gens {2, 5}, copy [3, 4] finds 5 > 4 and is garbage, while [3,
	// 5] is needed.
	bool needed(const snap_copy *c) const
	{
		auto it = std::lower_bound(gens_.begin(), gens_.end(), c->first);
		return it != gens_.end() && *it <= c->last;
	}

	// Copies must run newest first with disjoint ranges, and the newest must end below the
	// object's current gen unless the link is a tombstone.
	void check_chain(const snap_link *l)
	{
		const snap_copy *newer = nullptr;
		for (const ruk_list_head *q = l->copies.next; q != &l->copies; q = q->next) {
			auto *c = ruk_list_entry(q, snap_copy, chain_link);
			EXPECT_LE(c->first, c->last);
			EXPECT_TRUE(needed(c)) << "garbage copy [" << c->first << ", " << c->last << "]";
			if (newer) {
				EXPECT_LT(c->last, newer->first) << "chain not newest first";
			} else if (l->gen != SNAP_GEN_TOMBSTONE) {
				EXPECT_LT(c->last, l->gen);
			}
			newer = c;
		}
	}

	void check_invariants()
	{
		snap_pool *pool = p_.pool;
		// Releasing snapshots count too, since their copies may stay until their release
		// completes.
		gens_.clear();
		for (auto &m : snaps_)
			gens_.push_back(m.gen);
		std::sort(gens_.begin(), gens_.end());
		size_t objects = 0, tombs = 0, chained = 0;
		auto live = p_.objs.begin();
		// The pool's list interleaves tombstones with live objects; the live cursor advances only
		// on non-tombstones, so live objects must appear in insertion order.
		for (ruk_list_head *q = pool->objects.next; q != &pool->objects; q = q->next) {
			auto *l = ruk_list_entry(q, snap_link, link);
			if (l->gen == SNAP_GEN_TOMBSTONE) {
				tombs++; // one left without copies waits for a release's end
			} else {
				objects++;
				// No object gen exceeds the pool's next_gen.
				EXPECT_LE(l->gen, pool->next_gen);
				EXPECT_TRUE(live != p_.objs.end() && &(*live)->link == l) << "object order";
				if (live != p_.objs.end())
					++live;
			}
			chained += list_len(&l->copies);
			check_chain(l);
		}
		// Each counter must match both its list and the count found by the walk.
		EXPECT_EQ(size_t(pool->nr_objects), objects);
		EXPECT_EQ(p_.objs.size(), objects);
		EXPECT_EQ(size_t(pool->nr_tombstones), list_len(&pool->tombstones));
		EXPECT_EQ(size_t(pool->nr_tombstones), tombs);
		EXPECT_EQ(size_t(pool->nr_copies), list_len(&pool->copies));
		EXPECT_EQ(size_t(pool->nr_copies), chained);
		EXPECT_EQ(size_t(pool->nr_snapshots), list_len(&pool->snapshots));
		EXPECT_EQ(size_t(pool->nr_snapshots), snaps_.size());
	}

	void drain()
	{
		// Newest first; releasing snapshots are not walked, and snap_pool_snapshot_release is
		// applied to them as well.
		while (!snaps_.empty()) {
			ModelSnap &m = snaps_.back();
			if (!m.releasing) {
				EXPECT_EQ(walk(m.s), m.expect) << "final walk of snapshot " << m.gen;
			}
			snap_pool_snapshot_release(m.s);
			snaps_.pop_back();
			check_invariants();
		}
		// With no snapshot left, deleting every object must leave no tombstone or copy behind.
		while (!p_.objs.empty())
			p_.del(p_.objs.front().get());
		EXPECT_EQ(p_.pool->nr_objects, 0);
		EXPECT_EQ(p_.pool->nr_tombstones, 0);
		EXPECT_EQ(p_.pool->nr_copies, 0);
		EXPECT_EQ(p_.pool->nr_snapshots, 0);
	}
};

TEST(SnapPool, MatchesModel)
{
	// Each seed's Model, pool included, is destroyed at the end of its statement, so allocator
	// live blocks must return to this baseline.
	const s64 baseline = snap_alloc_live_blocks();
	for (u32 seed = 1; seed <= SNAP_MODEL_SEEDS; seed++) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		Model(seed).run(20000);
		if (HasFailure())
			break;
		EXPECT_EQ(snap_alloc_live_blocks(), baseline) << "pool memory leaked";
	}
}

// ---- edge cases ----

TEST(SnapPool, ChangeWithoutSnapshotSavesNothing)
{
	Pool p;
	Obj *a = p.add(bytes({1}));
	p.modify(a, bytes({2}));
	// Without any snapshot a change neither saves a copy nor moves the object's gen.
	EXPECT_EQ(a->link.gen, 1u);
	EXPECT_EQ(p.pool->nr_copies, 0);
	// A released snapshot protects nothing any more.
	snap_pool_snapshot_release(snap_pool_snapshot_create(p.pool));
	p.modify(a, bytes({3}));
	EXPECT_EQ(p.pool->nr_copies, 0);
	EXPECT_EQ(a->link.gen, 1u);
}

TEST(SnapPool, RestrictionSparesNegativeTypes)
{
	Pool p;
	// Additions and changes are disallowed, yet a negative-type object is added, changed and
	// deleted without a stop; the death test shows a positive type stops.
	p.pool->restricted = 1;
	p.pool->allow_add = 0;
	p.pool->allow_change = 0;
	Obj *a = p.add(bytes({1}), true);
	p.modify(a, bytes({2}));
	p.del(a);
	p.pool->restricted = 0;
}

TEST(SnapPool, AddedAfterIsSkippedDeletedAfterIsKept)
{
	Pool p;
	Obj *a = p.add(bytes({1, 1}));
	Obj *b = p.add(bytes({2}), true);
	snap_snapshot *s = snap_pool_snapshot_create(p.pool);
	// Added after s, so s's walk skips it.
	p.add(bytes({3}));
	p.modify(a, bytes({9}));
	// b was in s, so deleting it leaves a tombstone that keeps its state for s.
	p.del(b);
	EXPECT_EQ(p.pool->nr_tombstones, 1);
	EXPECT_EQ(walk(s), (std::vector<Rec>{{1, {1, 1}}, {-3, {2}}}));
	snap_snapshot *s2 = snap_pool_snapshot_create(p.pool);
	EXPECT_EQ(walk(s2), p.live());
	snap_pool_snapshot_release(s);
	// s2 was taken after every change, so releasing s leaves nothing for the tombstone or copies
	// to serve.
	EXPECT_EQ(p.pool->nr_tombstones, 0);
	EXPECT_EQ(p.pool->nr_copies, 0);
	snap_pool_snapshot_release(s2);
}

TEST(SnapPool, ReleasingTheOlderKeepsWhatTheNewerNeeds)
{
	Pool p;
	Obj *a = p.add(bytes({1}));
	Obj *b = p.add(bytes({10}));
	snap_snapshot *s1 = snap_pool_snapshot_create(p.pool); // gen 1
	p.modify(a, bytes({2}));			      // copy [1, 1]
	snap_snapshot *s2 = snap_pool_snapshot_create(p.pool); // gen 2
	p.modify(a, bytes({3}));			      // copy [2, 2]
	p.modify(b, bytes({11}));			      // copy [1, 2]: both need it
	ASSERT_EQ(p.pool->nr_copies, 3);
	// Only copy [1, 1] served s1 alone; [2, 2] and [1, 2] stay for s2.
	snap_pool_snapshot_release(s1);
	EXPECT_EQ(p.pool->nr_copies, 2);
	EXPECT_EQ(walk(s2), (std::vector<Rec>{{1, {2}}, {1, {10}}}));
	snap_pool_snapshot_release(s2);
	EXPECT_EQ(p.pool->nr_copies, 0);
}

TEST(SnapPool, DeleteUnderCursorMovesItToTheTombstone)
{
	Pool p;
	Obj *a = p.add(bytes({1}));
	p.add(bytes({2}));
	snap_snapshot *s = snap_pool_snapshot_create(p.pool);
	std::vector<Rec> got;
	// After one record the cursor rests on a; deleting a must move the cursor to a's tombstone so
	// iteration goes on to b.
	ASSERT_EQ(snap_pool_snapshot_iterate_next(s, collect, &got), 1);
	p.del(a);
	auto *t = ruk_list_entry(p.pool->tombstones.next, snap_tombstone, tomb_link);
	EXPECT_EQ(s->iter, &t->base.link);
	while (snap_pool_snapshot_iterate_next(s, collect, &got))
		;
	EXPECT_EQ(got, (std::vector<Rec>{{1, {1}}, {1, {2}}}));
	snap_pool_snapshot_release(s);
}

TEST(SnapPool, ReleaseInBoundedSteps)
{
	Pool p;
	std::vector<Obj *> objs;
	// 2500 objects, each changed after the snapshot, give one copy apiece.
	for (int i = 0; i < 2500; i++)
		objs.push_back(p.add(bytes({u8(i)})));
	snap_snapshot *s = snap_pool_snapshot_create(p.pool);
	for (Obj *o : objs)
		p.modify(o, bytes({0}));
	ASSERT_EQ(p.pool->nr_copies, 2500);
	snap_pool_snapshot_release_start(s);
	int steps = 1;
	// Each call that returns nonzero frees 1000 copies: 2500 to 1500, then 500; the third call
	// returns 0, and complete leaves none.
	while (snap_pool_snapshot_release_some(s)) {
		EXPECT_EQ(p.pool->nr_copies, 2500 - 1000 * steps);
		steps++;
	}
	EXPECT_EQ(steps, 3);
	snap_pool_snapshot_release_complete(s);
	EXPECT_EQ(p.pool->nr_copies, 0);
}

TEST(SnapPool, LargeStateUsesATemporaryBuffer)
{
	Pool p;
	// 20000 bytes, more than a snapshot's buffer.
	Bytes big(20000);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = u8(i * 7);
	p.add(big);
	// The body plus the 4-byte header plus a snap_copy fills SNAP_SNAPSHOT_BUF exactly: the
	// boundary case that must still fit.
	p.add(Bytes(SNAP_SNAPSHOT_BUF - sizeof(snap_copy) - 4, 5)); // fits exactly
	snap_snapshot *s = snap_pool_snapshot_create(p.pool);
	// Measured after create, so only blocks taken during the walk count.
	const s64 before = snap_alloc_live_blocks();
	EXPECT_EQ(walk(s), p.live());
	EXPECT_EQ(snap_alloc_live_blocks(), before) << "temporary buffer not freed";
	snap_pool_snapshot_release(s);
}

TEST(SnapPool, DeserializeAndFixup)
{
	Pool p;
	Obj *a = p.add(bytes({7, 8, 9}), true);
	// A standalone copy of the record that the caller frees with ruk_free; rec_size 7 is the
	// 4-byte header plus 3 state bytes.
	snap_copy *c = snap_serialize(p.pool, &a->link, nullptr, 0);
	EXPECT_EQ(c->rec_size, 7u);
	g_loaded.clear();
	g_fixups = 0;
	EXPECT_EQ(snap_pool_deserialize_one(p.pool, snap_copy_record(c), c->rec_size), 0);
	ruk_free(c);
	// After deserialising, fixup reaches each registered type once, hence 2.
	snap_pool_fixup(p.pool);
	ASSERT_EQ(g_loaded.size(), 1u);
	EXPECT_EQ(g_loaded[0], (std::pair<s16, Bytes>{-3, {7, 8, 9}}));
	EXPECT_EQ(g_fixups, 2);
}

TEST(SnapPool, HashBucketsInUnsignedArithmetic)
{
	for (s16 id : {-5, -4, -3, -2, 1, 32767, -32768}) {
		const s64 v = id;
		// The reference repeats the bucket formula with each term masked to 32 bits, so negative
		// ids and both ends of s16 must land where unsigned 32-bit arithmetic puts them.
		const u64 ref = ((u64(v * 113117) & 0xFFFFFFFF) ^ (u64(v + 0x9E3779B9LL) & 0xFFFFFFFF)) % 63;
		EXPECT_EQ(snap_objtype_bucket(id), ref) << "id " << id;
	}
}

TEST(SnapPoolDeathTest, Stops)
{
	// Each row: a name for the trace, a call that must stop, and a regex the stop's output must
	// match.
	struct row {
		const char *name;
		void (*call)(Pool &p);
		const char *stop;
	} rows[] = {
		{"add while restricted",
		 [](Pool &p) {
			 p.pool->restricted = 1;
			 p.pool->allow_add = 0;
			 p.add(bytes({1}));
		 },
		 "in check_permission"},
		{"change while restricted",
		 [](Pool &p) {
			 Obj *a = p.add(bytes({1}));
			 p.pool->restricted = 1;
			 p.pool->allow_change = 0;
			 p.modify(a, bytes({2}));
		 },
		 "in check_permission"},
		{"delete while restricted",
		 [](Pool &p) {
			 Obj *a = p.add(bytes({1}));
			 p.pool->restricted = 1;
			 p.pool->allow_change = 0;
			 p.del(a);
		 },
		 "in check_permission"},
		{"unknown type id",
		 [](Pool &p) {
			 // The first two bytes hold the type id in little-endian order; no such type is
			 // registered.
			 const u8 rec[6] = {0x39, 0x30, 0, 0, 1, 2}; // id 12345
			 snap_pool_deserialize_one(p.pool, rec, sizeof(rec));
		 },
		 "snap: no objtype 12345 found"},
		{"short record",
		 [](Pool &p) {
			 // Three bytes, shorter than the 4-byte record header.
			 const u8 rec[3] = {1, 0, 0};
			 snap_pool_deserialize_one(p.pool, rec, sizeof(rec));
		 },
		 "size >= sizeof"},
		{"register id 0",
		 [](Pool &p) {
			 // static keeps the objtype alive past the lambda's return.
			 static snap_objtype t = make_type(0);
			 snap_pool_register_objtype(p.pool, &t);
		 },
		 "t->id != 0"},
		{"register a duplicate id",
		 [](Pool &p) {
			 static snap_objtype t = make_type(-3);
			 snap_pool_register_objtype(p.pool, &t);
		 },
		 "!find_type"},
		{"generation counter exhausted",
		 [](Pool &p) {
			 // The first create moves next_gen up to SNAP_GEN_TOMBSTONE - 1; the second would
			 // reach the tombstone value and stops.
			 p.pool->next_gen = SNAP_GEN_TOMBSTONE - 2;
			 snap_pool_snapshot_release(snap_pool_snapshot_create(p.pool));
			 snap_pool_snapshot_create(p.pool);
		 },
		 "next_gen \\+ 1 != SNAP_GEN_TOMBSTONE"},
		{"free with an object left",
		 [](Pool &p) {
			 p.add(bytes({1}));
			 snap_pool_free(p.pool);
		 },
		 "in snap_pool_free"},
		{"free with a type registered",
		 [](Pool &p) {
			 // All objects are gone, but both types are still registered.
			 while (!p.objs.empty())
				 p.del(p.objs.front().get());
			 snap_pool_free(p.pool);
		 },
		 "in snap_pool_free"},
		{"wrong type on change",
		 [](Pool &p) {
			 Obj *a = p.add(bytes({1}));
			 // A positive-type object passed with the negative type.
			 snap_pool_modify(&p.neg, &a->link);
		 },
		 "l->type == t->id"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// The Pool is built inside the death statement, so each row stops in the child with a
		// fresh pool.
		EXPECT_DEATH(
			{
				Pool p;
				r.call(p);
			},
			r.stop);
	}
}

} // namespace
