// Shared parts of the synchronisation objects: the waiter node, the striped
// spin-lock table that guards every object's wait list, and the park loop.
#pragma once

#include <atomic>
#include <cstdint>

#include "co_int.h"
#include "ruk/list.h"
#include "spin.h"

// A waiter, on the waiting coroutine's stack. Every field is read and
// written under the stripe lock of the object it waits on.
struct ruk_co_waiter {
	ruk_list_head link; // on the object's wait list
	ruk_co *co = nullptr;
	ruk_co_waiter *next = nullptr; // event chain
	u64 ticket = 0;		       // arrival order (read-write lock)
	u32 epoch = 0;		       // epoch drained (operation barrier)
	bool granted = false;
};

namespace ruk::sync {

inline constexpr unsigned stripe_bits = 8;

struct alignas(64) stripe {
	spinlock lock;
	u64 ticket = 0; // arrival tickets of the objects that hash here
};

extern stripe stripes[1u << stripe_bits];

inline stripe &stripe_of(const void *obj) noexcept
{
	auto a = reinterpret_cast<uintptr_t>(obj);
	return stripes[(a * 0x9e3779b97f4a7c15ull) >> (64 - stripe_bits)];
}

// Marks n as served and wakes its coroutine. Under the stripe lock: the
// waiter reads `granted` under it before its node can go away.
inline void grant(ruk_co_waiter *n) noexcept
{
	n->granted = true;
	ruk_co_wake(n->co);
}

inline ruk_co_waiter *first_waiter(ruk_list_head *q) noexcept
{
	return ruk_list_first_entry(q, ruk_co_waiter, link);
}

inline ruk_co_waiter *pop_waiter(ruk_list_head *q) noexcept
{
	ruk_co_waiter *n = first_waiter(q);
	if (n)
		ruk_list_del(&n->link);
	return n;
}

// Parks a prepared coroutine whose node is queued (stripe not held). Returns
// with the stripe held, once n is granted (the result then says whether a
// deadline or cancellation came too) or the wait ended without a grant
// (RUK_WAIT_TIMEDOUT or RUK_WAIT_CANCELLED). A stray ruk_co_wakeup() just
// parks again.
inline int park(stripe &s, ruk_co_waiter &n, const char *what, u64 deadline_us, bool cancelable)
{
	for (;;) {
		int r = ruk_co_wait_prepared(deadline_us, cancelable);
		s.lock.lock();
		if (n.granted || r)
			return r;
		ruk_co_prepare_wait(what);
		s.lock.unlock();
	}
}

template <class T>
inline std::atomic_ref<T> atom(T &v) noexcept
{
	return std::atomic_ref<T>(v);
}

} // namespace ruk::sync
