// Helpers shared by the socket tests. They run inside the test runner's
// network namespace, on loopback only, so fixed ports never clash.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ruk/ruk_io.h"

namespace nettest {

// Runs each function in a coroutine of the calling coroutine's loop and
// returns when all have returned. Called from a coroutine.
void run_all(const std::vector<std::function<void()>> &fns);

// True when ::1 can be bound (IPv6 may be disabled on the machine).
bool have_ipv6_loopback();

// Parses a numeric address; aborts the test program on failure.
ruk_netaddr addr(const char *text);

// A connected pair over TCP loopback through ruk_co_listen, ruk_co_connect
// and ruk_co_accept on `text` (from a coroutine): {client, server}.
std::pair<ruk_co_file *, ruk_co_file *> tcp_pair(const char *text);

// A UNIX-domain path under the temporary directory, unique in this process.
std::string unix_path(const char *name);

// A byte-stream model, for any stream file. send_model sends src in random
// pieces of 1 to max_piece bytes, alternating plain and gathered writes, then
// shuts the direction down: the first error, or 0. recv_model reads pieces of
// 1 to max_piece bytes, alternating plain and scattered reads, appending them
// to dst until the end of the stream: 0, or the error.
s64 send_model(ruk_co_file *f, const std::vector<u8> &src, u32 seed, size_t max_piece = 70000);
s64 recv_model(ruk_co_file *f, std::vector<u8> &dst, u32 seed, size_t max_piece = 80000);

} // namespace nettest
