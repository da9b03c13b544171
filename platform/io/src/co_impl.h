// The coroutine record, shared by the sources of the runtime core.
#pragma once

#include <atomic>
#include "co_switch.h"
#include "evloop.h"
#include "ruk/co.h"
#include "ruk/filejob.h"
#include "ruk/list.h"

namespace ruk {

struct stack_hdr;

enum co_state : u32 { CO_READY = 0, CO_RUNNING = 1, CO_WAITING = 2 };

// A coroutine's scheduling word: its co_state in the low half, the number of
// waits it has begun in the high half. Written only by the thread that owns
// the coroutine at the time (its loop's thread; the worker while it is
// migrated; its creator before it is first posted), so plain stores serve;
// other threads only read it, to decide whether a wake-up can reach a wait.
inline u32 co_state_of(u64 word) noexcept { return (u32)word; }
inline u64 co_with_state(u64 word, co_state s) noexcept
{
	return (word & ~u64(0xffffffff)) | s;
}

struct thread_park; // origin thread of a thread coroutine

} // namespace ruk

struct ruk_co {
	ruk::rq_node node; // run queue / inbox link (kind RQ_CO)
	std::atomic<u64> state{ruk::CO_READY}; // scheduling word (co_state_of)
	int wait_result = 0; // written on the owning loop's thread only
	ruk::evloop *loop = nullptr; // owning loop
	const char *wait_what = nullptr;
	void (*fn)(void *) = nullptr;
	void *arg = nullptr;
	ruk_ctx *ctx = nullptr;
	ruk_list_head wait_link; // public wait link
	ruk_list_head all_link;	 // on loop->cos
	void *saved_fp = nullptr; // frame of the last switch, for ruk_co_bt
	char *stk_lo = nullptr;	  // stack bounds
	char *stk_hi = nullptr;
	u64 *canary = nullptr; // unguarded stacks only
	ruk::stack_hdr *stk = nullptr;
	ruk::thread_park *park = nullptr; // thread coroutine
	bool migrated = false;
	// Off-loop state (filejob.cpp): the queue entry on a pool, the worker
	// that runs it, what it asked for when it left that worker, and the
	// worker a nested ruk_move_to_coroutine returns to.
	ruk_file_job off_job{};
	void *off_worker = nullptr;
	u32 off_req = 0;
	s64 off_target = -1; // hash of the wanted worker, -1: any
	void *off_nest = nullptr;
	bool started = false; // first run done (by the loop)
	const char *name_ptr = nullptr;
	char name_buf[48] = {};
	void *asan_fake = nullptr;
	[[no_unique_address]] ruk::tsan_fiber tsan; // see tsan_fiber.h
	// A wake-up from another thread: the wait it is for and its result
	// (0: none pending). While it is non-zero, wake_node is in the loop's
	// inbox (or about to be), and the record must not go away.
	std::atomic<u64> wake_req{0};
	ruk::rq_node wake_node; // inbox link (kind RQ_WAKE)
	// The suspended execution while the coroutine is not running. An
	// abandoned coroutine's is simply never jumped to.
	ruk::fctx_t fctx = nullptr;
};

namespace ruk {
// Moves a waiting coroutine to ready with `result` as its wait result and
// posts it to its loop; false if it was not waiting.
bool co_wake_with(ruk_co *co, int result);
// On the coroutine's loop, for its wake_node taken from the inbox: applies
// the pending wake-up if the wait it was for is still going on.
void co_wake_arrived(ruk_co *co);
// Finishes a switch on the side it resumed, on a loop: `from` is the
// continuation of whoever switched here (the loop's scheduler or a coroutine
// that parked, whose pending after_switch hook then runs).
inline void took_over(evloop *l, fctx_t from)
{
	ruk_co *prev = l->switched_from;
	if (!prev) {
		l->sched = from;
		return;
	}
	l->switched_from = nullptr;
	prev->fctx = from;
	if (void (*after)(ruk_co *) = l->after_switch) [[unlikely]] {
		l->after_switch = nullptr;
		after(prev);
	}
}

// Off-loop hops (filejob.cpp). migrate_home: a coroutine that returns while
// on a worker goes home first. nested_enter: ruk_move_to_coroutine on a
// worker takes the coroutine to its loop; nested_leave: the matching
// ruk_move_from_coroutine takes it back to that worker.
void offloop_migrate_home(ruk_co *co);
void offloop_nested_enter(ruk_co *co);
void offloop_nested_leave(ruk_co *co);

// Context internals used by the wait path (context.cpp).
struct ctx_waiter {
	ruk_list_head link;
	ruk_co *co;
};
// Registers w unless the chain is cancelled (then false).
bool ctx_add_waiter(ruk_ctx *c, ctx_waiter *w);
void ctx_del_waiter(ruk_ctx *c, ctx_waiter *w);
// Earliest deadline along the chain, 0 if none; *tag the site tag that set it.
u64 ctx_deadline(const ruk_ctx *c, const char **tag);
// RUK_WAIT_TIMEDOUT when the calling coroutine's context deadline has passed, else 0 (also
// outside a coroutine).
int ctx_deadline_passed();
ruk_ctx *ctx_new_child(ruk_ctx *parent);
const char *ctx_id(const ruk_ctx *c);
} // namespace ruk
