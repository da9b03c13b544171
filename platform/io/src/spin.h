// Small spin lock and futex helpers.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ruk_config.h"

namespace ruk {

// Issues the x86 pause hint, which eases a busy-wait loop on the CPU without giving up the thread.
inline void cpu_relax() { __builtin_ia32_pause(); }

class spinlock {
public:
	void lock() noexcept
	{
		unsigned n = 0;
		// Test-and-test-and-set: a true from exchange means another holder, so the inner loop only
		// reads (relaxed) until the flag looks free, and only then retries the exchange.
		while (locked_.exchange(true, std::memory_order_acquire)) {
			while (locked_.load(std::memory_order_relaxed)) {
				// n is never reset across retries: after config::spin_before_yield spins, every
				// further spin yields the CPU instead.
				if (++n < config::spin_before_yield)
					cpu_relax();
				else
					sched_yield();
			}
		}
	}
	bool try_lock() noexcept
	{
		// The relaxed read refuses a held lock without a write; a false from exchange means this
		// call took it.
		return !locked_.load(std::memory_order_relaxed) &&
		       !locked_.exchange(true, std::memory_order_acquire);
	}
	void unlock() noexcept { locked_.store(false, std::memory_order_release); }

private:
	std::atomic<bool> locked_{false};
};

struct spin_guard {
	explicit spin_guard(spinlock &l) : l_(l) { l_.lock(); }
	~spin_guard() { l_.unlock(); }
	spin_guard(const spin_guard &) = delete;
	spin_guard &operator=(const spin_guard &) = delete;

private:
	spinlock &l_;
};

// The kernel sleeps only while *w still equals val, and the call may also return on a signal or a
// stray wake; the result is ignored, so the caller rechecks the word in a loop.
inline void futex_wait(std::atomic<uint32_t> *w, uint32_t val)
{
	syscall(SYS_futex, reinterpret_cast<uint32_t *>(w), FUTEX_WAIT_PRIVATE, val, nullptr,
		nullptr, 0);
}

// INT_MAX wakes every waiter on the word.
inline void futex_wake_all(std::atomic<uint32_t> *w)
{
	syscall(SYS_futex, reinterpret_cast<uint32_t *>(w), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
		nullptr, 0);
}

} // namespace ruk
