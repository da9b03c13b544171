/* A test body in a coroutine of a fresh runtime process.
 *
 * ruk_test::in_process(fn) makes a one-loop process, runs fn(process) in a
 * coroutine of its loop, terminates the process when fn returns, and waits
 * for and releases it before it returns itself. A failure to make or start
 * the process is a fatal stop. Tests that need waits, coroutine events or
 * file completions on a loop put their body here.
 *
 * ruk_test::off_co(p, fn) runs fn in a job of p's loop, outside any
 * coroutine, and waits for it (inline when the caller is not in a
 * coroutine): journal calls without a completion then run inline, so a
 * manual-mode in-memory manager needs nobody to release their I/O.
 */
#ifndef JOURNAL_TESTING_TEST_PROCESS_H
#define JOURNAL_TESTING_TEST_PROCESS_H

#include <functional>

struct ruk_process;

namespace ruk_test {

void in_process(const std::function<void(ruk_process *)> &fn);
void off_co(ruk_process *p, const std::function<void()> &fn);

} // namespace ruk_test

#endif
