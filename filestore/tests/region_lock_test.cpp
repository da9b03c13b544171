// The interval lock: scripted scenarios, the overlap walk against a brute
// force, and a randomized model of many coroutines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fs_test_util.h"
#include "lsm_test_support.h"
#include "region_lock.h"
#include "ruk/co.h"

using namespace fstest;

namespace {

void settle()
{
	// Twenty scheduler passes let woken coroutines run and take or drop the lock before the holder
	// mask is read.
	for (int i = 0; i < 20; i++)
		ruk_co_schedule();
}

// ---- scripted scenarios ----------------------------------------------------

struct actor {
	region_lock_tree *lock;
	u32 start, end;
	region_lock_req req;
	ruk_co_event release;
	bool held = false;
	bool done = false;
};

// Each actor takes its range once, holds it until its release event is signalled, then unlocks.
void actor_co(void *arg)
{
	auto *a = static_cast<actor *>(arg);
	a->req = {};
	a->req.start = a->start;
	a->req.end = a->end;
	region_lock(a->lock, &a->req);
	a->held = true;
	ruk_co_event_wait(&a->release);
	// held is cleared before the unlock, so the mask never shows a woken waiter and the releasing
	// actor at once.
	a->held = false;
	region_unlock(a->lock, &a->req);
	a->done = true;
}

struct step {
	char op;	// 'a' arrive, 'r' release
	int who;
	// Bit i is actor i, so 3 means actors 0 and 1 hold and 14 means actors 1 to 3 hold.
	unsigned held;	// expected holders afterwards, one bit per actor
};

struct scenario {
	const char *name;
	std::vector<std::pair<u32, u32>> ranges;
	std::vector<step> steps;
};

TEST(RegionLock, Scenarios)
{
	// For example, in "a request overlapping only a waiter", actor 2's [6, 10) misses holder [0,
	// 4) but overlaps the earlier waiter [2, 8), so the mask stays 1 until actor 1 has run.
	const std::vector<scenario> table = {
		{"adjacent ranges are held at once", {{0, 5}, {5, 9}},
		 {{'a', 0, 1}, {'a', 1, 3}, {'r', 0, 2}, {'r', 1, 0}}},
		{"disjoint ranges are held at once", {{10, 20}, {100, 200}},
		 {{'a', 1, 2}, {'a', 0, 3}, {'r', 1, 1}, {'r', 0, 0}}},
		{"waiter behind two holders, left released first", {{0, 4}, {6, 10}, {2, 8}},
		 {{'a', 0, 1}, {'a', 1, 3}, {'a', 2, 3}, {'r', 0, 2}, {'r', 1, 4}, {'r', 2, 0}}},
		{"waiter behind two holders, right released first", {{0, 4}, {6, 10}, {2, 8}},
		 {{'a', 0, 1}, {'a', 1, 3}, {'a', 2, 3}, {'r', 1, 1}, {'r', 0, 4}, {'r', 2, 0}}},
		{"a request overlapping only a waiter waits for it", {{0, 4}, {2, 8}, {6, 10}},
		 {{'a', 0, 1}, {'a', 1, 1}, {'a', 2, 1}, {'r', 0, 2}, {'r', 1, 4}, {'r', 2, 0}}},
		{"equal starts are granted in arrival order", {{0, 30}, {5, 9}, {5, 6}, {5, 20}},
		 {{'a', 0, 1}, {'a', 1, 1}, {'a', 2, 1}, {'a', 3, 1}, {'r', 0, 2}, {'r', 1, 4},
		  {'r', 2, 8}, {'r', 3, 0}}},
		{"one release wakes three disjoint waiters", {{0, 100}, {0, 10}, {20, 30}, {50, 60}},
		 {{'a', 0, 1}, {'a', 1, 1}, {'a', 2, 1}, {'a', 3, 1}, {'r', 0, 14}, {'r', 2, 10},
		  {'r', 1, 8}, {'r', 3, 0}}},
	};
	lsmtest::run_in_loop([&] {
		for (const scenario &sc : table) {
			SCOPED_TRACE(sc.name);
			region_lock_tree lock;
			region_lock_init(&lock);
			std::vector<actor> actors(sc.ranges.size());
			for (size_t i = 0; i < actors.size(); i++) {
				actors[i].lock = &lock;
				actors[i].start = sc.ranges[i].first;
				actors[i].end = sc.ranges[i].second;
				ruk_co_event_init(&actors[i].release);
			}
			for (const step &s : sc.steps) {
				if (s.op == 'a')
					ruk_co_create(nullptr, actor_co, &actors[s.who]);
				else
					ruk_co_event_signal(&actors[s.who].release);
				settle();
				unsigned held = 0;
				for (size_t i = 0; i < actors.size(); i++)
					held |= actors[i].held ? 1u << i : 0;
				EXPECT_EQ(held, s.held) << "after " << s.op << s.who;
			}
			for (const actor &a : actors)
				EXPECT_TRUE(a.done);
			// Every request leaves the tree once all actors have unlocked.
			EXPECT_TRUE(rb_empty_root(&lock.root));
		}
	});
}

TEST(RegionLock, EmptyRangeStops)
{
	// A range whose start equals its end must stop; the empty regex accepts any message.
	EXPECT_DEATH(
		{
			region_lock_tree lock;
			region_lock_init(&lock);
			region_lock_req r{};
			r.start = r.end = 7;
			region_lock(&lock, &r);
		},
		"");
}

// ---- overlap walk ------------------------------------------------------------

region_lock_req *rq(rb_node *n) { return rb_entry(n, region_lock_req, node); }

TEST(RegionLock, NextMatchesBruteForce)
{
	ruk_rand_state rs;
	ruk_srandom(&rs, test_seed(7));
	for (int round = 0; round < 4; round++) {
		std::vector<region_lock_req> reqs(1000);
		rb_root root = RB_ROOT_INIT;
		for (auto &r : reqs) {
			r = {};
			// Starts are multiples of 40 in [0, 1960], so many requests share a start.
			r.start = u32(rnd(&rs, 50)) * 40;	// many equal starts
			// Round 0 uses ranges of 1 to 10, later rounds up to 300, so max_end also has to skip
			// long overlapping subtrees.
			r.end = r.start + 1 + u32(rnd(&rs, round == 0 ? 10 : 300));
			// Set to the request's own end before the insert fixup propagates maxima up the tree.
			r.max_end = r.end;
			rb_node **link = &root.rb_node, *parent = nullptr;
			while (*link) {
				parent = *link;
				// An equal start descends left, so the in-order walk is sorted by start only, as
				// the next check verifies.
				link = r.start <= rq(parent)->start ? &parent->rb_left : &parent->rb_right;
			}
			rb_link_node(&r.node, parent, link);
			rb_insert_fixup_augmented(&root, &r.node, range_propagate);
		}
		std::vector<rb_node *> order;
		for (rb_node *n = rb_first(&root); n; n = rb_next(n))
			order.push_back(n);
		for (size_t i = 1; i < order.size(); i++)
			ASSERT_LE(rq(order[i - 1])->start, rq(order[i])->start);
		for (int q = 0; q < 200; q++) {
			u32 s = u32(rnd(&rs, 2200));
			u32 e = s + 1 + u32(rnd(&rs, 200));
			// Queries start from nodes sampled with random strides of 1 to 20.
			for (size_t i = 0; i < order.size(); i += 1 + rnd(&rs, 20)) {
				rb_node *want = nullptr;
				// Brute force: the first node after position i in order whose range overlaps the
				// half-open [s, e).
				for (size_t j = i + 1; j < order.size(); j++) {
					region_lock_req *r = rq(order[j]);
					if (r->start < e && s < r->end) {
						want = order[j];
						break;
					}
				}
				ASSERT_EQ(region_lock_next(order[i], s, e), want)
					<< "query [" << s << "," << e << ") after node " << i;
			}
		}
	}
}

// ---- randomized model --------------------------------------------------------

constexpr u32 NCO = 250;
constexpr u32 ROUNDS = 2000;
constexpr u32 UNIVERSE = 10000;

struct model;

struct worker {
	model *m;
	u32 id;
	u64 seed;
	region_lock_req req;
	enum { idle, waiting, holding } st = idle;
	u64 arrival = 0;
	u32 start = 0, end = 0;
};

struct model {
	region_lock_tree lock;
	std::vector<worker> w;
	u64 arrivals = 0;
	ruk_co_waitgroup wg;
	u64 faults = 0;
	u64 grants = 0;
	u64 waits = 0;
};

// Half-open overlap: [0, 5) and [5, 9) do not overlap.
bool ovl(const worker &a, const worker &b) { return a.start < b.end && b.start < a.end; }

// Called right after a grant: any other overlapping worker that holds, or that arrived earlier and
// is not idle, counts as a fault.
void check_grant(model *m, worker *me)
{
	for (const worker &o : m->w) {
		if (&o == me || o.st == worker::idle || !ovl(o, *me))
			continue;
		if (o.st == worker::holding || o.arrival < me->arrival)
			m->faults++;	// overlapping holder, or an earlier request still there
	}
}

// After a release of [start, end): every waiter of that range with no
// earlier overlapping request left must already have its event set.
void check_eligible(model *m, u32 start, u32 end)
{
	for (worker &x : m->w) {
		if (x.st != worker::waiting || !(x.start < end && start < x.end))
			continue;
		bool blocked = false;
		for (const worker &o : m->w)
			if (&o != &x && o.st != worker::idle && o.arrival < x.arrival && ovl(o, x)) {
				blocked = true;
				break;
			}
		if (!blocked && !ruk_co_event_is_set(&x.req.ev))
			m->faults++;
	}
}

void worker_co(void *arg)
{
	auto *me = static_cast<worker *>(arg);
	model *m = me->m;
	ruk_rand_state rs;
	ruk_srandom(&rs, me->seed);
	for (u32 r = 0; r < ROUNDS; r++) {
		// Ranges are 1 to 200 long, starting anywhere below UNIVERSE.
		me->start = u32(rnd(&rs, UNIVERSE));
		me->end = me->start + 1 + u32(rnd(&rs, 200));
		me->req = {};
		me->req.start = me->start;
		me->req.end = me->end;
		// There is no yield between taking the arrival number and calling region_lock, so the
		// lock's ticket must match it.
		me->arrival = m->arrivals++;
		me->st = worker::waiting;
		region_lock(&m->lock, &me->req);
		if (me->req.ticket != me->arrival)
			m->faults++;
		check_grant(m, me);
		// Checked before the worker marks itself holding, so check_grant does not treat it as an
		// overlapping holder.
		me->st = worker::holding;
		m->grants++;
		// Holds for 0 to 10 yields so that others queue behind it.
		for (u64 y = rnd(&rs, 11); y > 0; y--)
			ruk_co_schedule();
		// Marked idle before the unlock so that check_eligible does not count this worker as
		// blocking.
		me->st = worker::idle;
		region_unlock(&m->lock, &me->req);
		check_eligible(m, me->start, me->end);
	}
	ruk_co_waitgroup_done(&m->wg);
}

TEST(RegionLock, RandomizedModel)
{
	const u64 seed = test_seed(12345);
	lsmtest::run_in_loop([&] {
		model m;
		region_lock_init(&m.lock);
		m.w.resize(NCO);
		ruk_co_waitgroup_init(&m.wg, NCO);
		for (u32 i = 0; i < NCO; i++) {
			m.w[i].m = &m;
			m.w[i].id = i;
			// A distinct seed per worker, derived from the test seed so that a run can be
			// repeated.
			m.w[i].seed = seed * 1000003 + i;
			ruk_co_create(nullptr, worker_co, &m.w[i]);
		}
		// About 2 s of CPU time; the bound is for a heavily loaded machine.
		// The workers use the model, so a run that gives up must not return.
		int32_t ms = 600000;
		if (ruk_co_waitgroup_wait_timeout(&m.wg, &ms) != 0) {
			fprintf(stderr, "workers stuck after 600 s\n");
			abort();
		}
		EXPECT_EQ(m.faults, 0u);
		// Each of the 250 workers completes 2000 grants, 500000 in all.
		EXPECT_EQ(m.grants, u64(NCO) * ROUNDS);
		EXPECT_TRUE(rb_empty_root(&m.lock.root));
	});
}

} // namespace
