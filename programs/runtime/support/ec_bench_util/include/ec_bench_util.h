// Shared by the erasure-code test programs: the stripe they work on, random
// data, speeds, failed checks and the draw of the available strips.
#pragma once

#include <cstddef>

#include "ruk/types.h"

constexpr int ec_data_strips = 13;
constexpr int ec_parity_strips = 2;
constexpr size_t ec_strip_bytes = 524288;
constexpr size_t ec_data_bytes = ec_data_strips * ec_strip_bytes; // 6,815,744

// Prints msg (when not NULL) on its own line and aborts.
[[noreturn]] void ec_fail(const char *msg);

// Stops through ec_fail(msg) unless ok.
inline void ec_check(bool ok, const char *msg)
{
	if (!ok)
		ec_fail(msg);
}

// Fills buf from /dev/urandom; a failure is fatal ("can't read /dev/urandom").
void ec_read_urandom(void *buf, size_t len);

// Fills the last random() mod len bytes of buf from /dev/urandom; the rest
// keeps its bytes (zero in a fresh program). Seeds random() with the time.
void ec_random_tail(u8 *buf, size_t len);

// bytes / elapsed microseconds / 1.024 / 1.024; an elapsed 0 counts as 1.
double ec_mb_per_sec(size_t bytes, u64 start_us, u64 end_us);

// Seeds random() with the time and draws the 13 available strips out of
// 0 .. 14, each (random() >> 7) mod 15 redrawn until new, printing
// "position: index" for each. held[s] tells whether strip s was drawn.
void ec_choose_available(u8 idx[ec_data_strips], bool held[ec_data_strips + ec_parity_strips]);
