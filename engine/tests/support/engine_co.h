// The fixture of engine tests that need coroutines: each case runs as a
// coroutine of a fresh runtime process, which is torn down afterwards.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include <ruk/ruk_io.h>

namespace engine_test {

class CoFixture : public testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;
	ruk_process *process() { return &proc_; }

private:
	ruk_process proc_{};
	bool inited_ = false;
	bool started_ = false;
	bool in_co_ = false;
};

// Starts `fn` as a new coroutine of the current loop; it runs once the
// caller waits or yields.
void spawn(std::function<void()> fn);

// Yields to the back of the run queue `times` times.
void yield(int times = 1);

// Yields until `done` holds or `seconds` of wall time have passed, and
// returns done(). For work that finishes off the loop (disk completions,
// worker threads), which a loaded machine may delay past any fixed number
// of yields.
bool yield_until(const std::function<bool()> &done, double seconds = 60);

} // namespace engine_test
