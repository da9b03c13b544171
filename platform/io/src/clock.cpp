// Clocks in milliseconds and microseconds.
#include <ctime>

#include "clock_int.h"
#include "ruk/clock.h"

namespace ruk {
std::atomic<bool> virt_on{false};
std::atomic<u64> virt_now_us{0};
} // namespace ruk

namespace {

inline timespec now(clockid_t id)
{
	timespec ts;
	clock_gettime(id, &ts);
	return ts;
}

} // namespace

u64 get_abs_time_ms(void)
{
	// While the virtual clock is on, both monotonic readers return its microsecond count instead
	// of CLOCK_MONOTONIC, and milliseconds are truncated: 2500999 us gives 2500 ms.
	if (ruk::virt_on.load(std::memory_order_relaxed))
		return ruk::virt_now_us.load(std::memory_order_relaxed) / 1000;
	const timespec ts = now(CLOCK_MONOTONIC);
	return (u64)ts.tv_sec * 1000 + (u64)ts.tv_nsec / 1000000;
}

u64 get_abs_time_us(void)
{
	if (ruk::virt_on.load(std::memory_order_relaxed))
		return ruk::virt_now_us.load(std::memory_order_relaxed);
	const timespec ts = now(CLOCK_MONOTONIC);
	return (u64)ts.tv_sec * 1000000 + (u64)ts.tv_nsec / 1000;
}

u64 get_real_time_ms(void)
{
	// Wall-clock time ignores the virtual clock. Nanoseconds are truncated, so 1.9999 s reads as
	// 1999 ms.
	const timespec ts = now(CLOCK_REALTIME);
	return (u64)ts.tv_sec * 1000 + (u64)ts.tv_nsec / 1000000;
}
