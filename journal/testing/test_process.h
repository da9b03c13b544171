/* A test body in a coroutine of a fresh runtime process.
 *
 * ruk_test::in_process(fn) makes a one-loop process, runs fn(process) in a
 * coroutine of its loop, terminates the process when fn returns, and waits
 * for and releases it before it returns itself. A failure to make or start
 * the process is a fatal stop. Tests that need waits, coroutine events or
 * file completions on a loop put their body here.
 */
#ifndef JOURNAL_TESTING_TEST_PROCESS_H
#define JOURNAL_TESTING_TEST_PROCESS_H

#include <functional>

struct ruk_process;

namespace ruk_test {

void in_process(const std::function<void(ruk_process *)> &fn);

} // namespace ruk_test

#endif
