/* Shared between the logger and the fatal reporter. */
#ifndef RUK_LOG_INTERNAL_H
#define RUK_LOG_INTERNAL_H

namespace ruk::log_detail {

/* Descriptors the log lines currently go to (standard output when no log file
 * is set), for the fatal reporter. Async-signal-safe: reads two atomics.
 * Returns how many were stored (at most 2). */
int sink_fds(int fds[2]);

} // namespace ruk::log_detail

#endif
