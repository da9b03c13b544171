// The virtual clock's state (clock.cpp); the loop of a virtual-time process
// moves it (process.cpp).
#pragma once

#include <atomic>

#include "ruk/types.h"

namespace ruk {
extern std::atomic<bool> virt_on;
extern std::atomic<u64> virt_now_us;
} // namespace ruk
