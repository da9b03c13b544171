// Policies of the runtime core, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ruk::config {

inline constexpr unsigned max_evloops = 64;
// RUK_NR_EVLOOPS=0: max(auto_min_evloops, min(online CPUs, auto_max_evloops)).
inline constexpr unsigned auto_min_evloops = 2;
inline constexpr unsigned auto_max_evloops = 8;

// Coroutine stacks: virtual size, guard page below, and the share of
// vm.max_map_count kept free for everything else (a guarded stack costs two
// mappings).
inline constexpr size_t co_stack_size = 256 * 1024;
inline constexpr size_t page_size = 4096;
inline constexpr long map_count_headroom = 8192;
inline constexpr uint64_t stack_canary = 0x5ca1ab1e0ddba11ULL;
// Stack of the parker fiber of a thread that moved into a loop.
inline constexpr size_t parker_stack_size = 64 * 1024;

// File-job pool of every process; workers spin this long for new work
// before they sleep.
inline constexpr unsigned file_job_threads = 4;
inline constexpr unsigned worker_spin_us = 50;
// Shared asynchronous-I/O context of a process; submissions per io_submit.
inline constexpr unsigned shared_aio_depth = 1000;
inline constexpr unsigned aio_submit_batch = 64;

// Frames shown per coroutine by ruk_co_bt.
inline constexpr unsigned bt_max_frames = 64;

// While the run queue stays non-empty, descriptors are polled once every
// this many passes.
inline constexpr unsigned busy_passes_per_poll = 256;
// Events taken per epoll_wait.
inline constexpr int epoll_batch = 64;
// Spins before a spin lock yields the CPU.
inline constexpr unsigned spin_before_yield = 256;

} // namespace ruk::config
