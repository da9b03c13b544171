// Clocks in milliseconds and microseconds.
#include <ctime>

#include "ruk/clock.h"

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
	const timespec ts = now(CLOCK_MONOTONIC);
	return (u64)ts.tv_sec * 1000 + (u64)ts.tv_nsec / 1000000;
}

u64 get_abs_time_us(void)
{
	const timespec ts = now(CLOCK_MONOTONIC);
	return (u64)ts.tv_sec * 1000000 + (u64)ts.tv_nsec / 1000;
}

u64 get_real_time_ms(void)
{
	const timespec ts = now(CLOCK_REALTIME);
	return (u64)ts.tv_sec * 1000 + (u64)ts.tv_nsec / 1000000;
}
