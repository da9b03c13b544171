// range-exclusion-stress: 250 coroutines take random ranges of the interval
// lock, 10,000 rounds each, and record every range they hold in a tree of
// their own. A new range that overlaps a held one is a stop. At the end the
// program reports the most ranges held at once: more than 1 shows that the
// lock lets disjoint ranges proceed in parallel.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <ruk/co.h>
#include <ruk/co_sync.h>
#include <ruk/log.h>
#include <ruk/random.h>
#include <ruk/rbtree.h>

#include <ruk/args.h>
#include "prog_common.h"
#include "region_lock.h"

namespace {

#define CHECK(cond) \
	do { \
		if (!(cond)) { \
			static const ruk_bug_site site_ = {"range-exclusion-stress", __func__, __LINE__}; \
			ruk_bug_at(&site_); \
		} \
	} while (0)

constexpr int kCoroutines = 250, kRounds = 10000;
constexpr u64 kMaxLen = 2000000, kMaxYields = 10;

// A range some coroutine holds, in the held tree by start (equal starts go
// right, so an equal start is always a neighbour).
struct held_range {
	rb_node node;
	u32 start, end;
};

region_lock_tree lock;
ruk_co_mutex held_mutex; // guards held, nr_held and max_held
rb_root held = RB_ROOT_INIT;
u32 nr_held, max_held;
ruk_co_waitgroup done_wg;

const held_range *range_of(const rb_node *n)
{
	return n ? rb_entry(n, held_range, node) : nullptr;
}

void insert_held_locked(held_range *r)
{
	rb_node **link = &held.rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = r->start < range_of(parent)->start ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&r->node, parent, link);
	rb_insert_fixup(&held, &r->node);
}

} // namespace

void test_co(void *)
{
	ruk_rand_state rs;
	ruk_srandomdev(&rs);
	region_lock_req req;
	held_range h;
	for (int round = 0; round < kRounds; round++) {
		// start + len stays within 32 bits.
		u32 len = (u32)ruk_rand_range(&rs, 1, kMaxLen);
		u32 start = (u32)ruk_rand_range(&rs, 0, ~len & 0xFFFFFFFFu);
		memset(&req, 0, sizeof req);
		req.start = start;
		req.end = start + len;
		region_lock(&lock, &req);
		{
			ruk::co_mutex_guard g(&held_mutex);
			h.start = req.start;
			h.end = req.end;
			insert_held_locked(&h);
			// Held ranges are disjoint, so overlapping either neighbour
			// is the only way to overlap any.
			const held_range *prev = range_of(rb_prev(&h.node));
			const held_range *next = range_of(rb_next(&h.node));
			CHECK(!prev || prev->end <= h.start);
			CHECK(!next || next->start >= h.end);
			max_held = std::max(max_held, ++nr_held);
		}
		for (u64 n = ruk_rand_range(&rs, 0, kMaxYields); n > 0; n--)
			ruk_co_schedule();
		{
			ruk::co_mutex_guard g(&held_mutex);
			rb_delete(&held, &h.node);
			nr_held--;
		}
		region_unlock(&lock, &req);
	}
	ruk_co_waitgroup_add(&done_wg, -1);
}

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	prog_init(RUK_BUILD_VERSION);
	prog_start_loop();
	ruk_move_to_coroutine(&prog_proc);

	region_lock_init(&lock);
	ruk_co_mutex_init(&held_mutex);
	ruk_co_waitgroup_init(&done_wg, kCoroutines);
	for (int i = 0; i < kCoroutines; i++)
		ruk_co_create(nullptr, test_co, nullptr);
	ruk_co_waitgroup_wait(&done_wg);
	printf("Max parallelism %u\n", max_held);

	ruk_move_from_coroutine();
	ruk_process_terminate(&prog_proc);
	ruk_process_wait(&prog_proc);
	ruk_process_fini(&prog_proc);
	return 0;
}
