// Helpers shared by the coroutine-core tests.
#pragma once

#include <functional>
#include <string>

#include "ruk/ruk_io.h"

namespace cotest {

// A started process with `loops` event loops (RUK_NR_EVLOOPS is set for its
// init), terminated, waited for and released by the destructor.
class proc {
public:
	explicit proc(unsigned loops = 1, bool start = true);
	~proc();
	proc(const proc &) = delete;
	proc &operator=(const proc &) = delete;
	ruk_process *operator->() { return &p_; }
	ruk_process *get() { return &p_; }
	void start();
	// Waits for the loops to end (after something terminated the process).
	int wait();

private:
	ruk_process p_{};
	bool started_ = false;
	bool waited_ = false;
};

// Runs `body` in a coroutine of a fresh process of `loops` loops and returns
// when it has finished and the process is gone.
void run_in_co(const std::function<void()> &body, unsigned loops = 1);

// Runs `fn` in a forked child with stdout and stderr captured.
struct child_result {
	bool exited;	 // true: exit code in `code`; false: killed by signal `code`
	int code;
	std::string out; // stdout and stderr
};
child_result fork_collect(const std::function<void()> &fn);

int count_fds();
int count_threads();
int count_maps();

// Runs fn on loop `index` of p and returns when it has run.
void on_loop(ruk_process *p, unsigned index, const std::function<void()> &fn);

// Polls `cond` every millisecond for up to `ms`.
bool wait_until(const std::function<bool()> &cond, int ms);

} // namespace cotest
