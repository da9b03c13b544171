/*
 * Test helpers for coroutine tests. `proc` owns a `ruk_process` through init, start, terminate,
 * wait and fini. `run_in_co` builds an unstarted process, queues a job whose coroutine runs the
 * body and then terminates the process, and blocks until the loops end. `fork_collect` runs a
 * function in a forked child and gathers its output and exit status. `on_loop` and `wait_until`
 * poll from the calling thread.
 */
#include "co_testlib.h"
#include "evloop.h"

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace cotest {

namespace {
int count_dir(const char *path)
{
	int n = 0;
	if (DIR *d = opendir(path)) {
		while (dirent *e = readdir(d))
			if (e->d_name[0] != '.')
				n++;
		closedir(d);
	}
	return n;
}
} // namespace

proc::proc(unsigned loops, bool start_now)
{
	std::string v = std::to_string(loops);
	// Set only around init and removed afterwards, so later inits do not inherit it.
	setenv("RUK_NR_EVLOOPS", v.c_str(), 1);
	if (ruk_process_init(&p_))
		abort();
	unsetenv("RUK_NR_EVLOOPS");
	if (start_now)
		start();
}

void proc::start()
{
	if (ruk_process_start(&p_, "eventloop"))
		abort();
	started_ = true;
}

int proc::wait()
{
	waited_ = true;
	return ruk_process_wait(&p_);
}

proc::~proc()
{
	// A process never started, or already waited for, is only released by fini.
	if (started_ && !waited_) {
		ruk_process_terminate(&p_);
		ruk_process_wait(&p_);
	}
	ruk_process_fini(&p_);
}

void run_in_co(const std::function<void()> &body, unsigned loops)
{
	// Left unstarted so the job is queued before any loop runs.
	proc p(loops, false);
	struct ctx {
		const std::function<void()> *body;
		ruk_process *p;
	} c{&body, p.get()};
	ruk_job job;
	ruk_job_init(p.get(), &job, [](void *a) {
		ruk_co_create(nullptr, [](void *a) {
			auto *c = static_cast<ctx *>(a);
			(*c->body)();
			// Ending the process after the body is what lets `p.wait()` below return.
			ruk_process_terminate(c->p);
		}, a);
	}, &c);
	ruk_job_wakeup(&job);
	p.start();
	p.wait();
}

child_result fork_collect(const std::function<void()> &fn)
{
	int fds[2];
	if (pipe(fds))
		abort();
	// Flushed before forking so output buffered in the parent is not written twice.
	fflush(nullptr);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(fds[1], 1);
		dup2(fds[1], 2);
		close(fds[0]);
		close(fds[1]);
		fn();
		fflush(nullptr);
		_exit(0);
	}
	// The parent's write end must be closed, or `read` below never sees end of file.
	close(fds[1]);
	child_result r{};
	char buf[4096];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof(buf))) > 0)
		r.out.append(buf, (size_t)n);
	close(fds[0]);
	int st = 0;
	waitpid(pid, &st, 0);
	r.exited = WIFEXITED(st);
	// Holds the exit status, or the signal number when the child was killed.
	r.code = r.exited ? WEXITSTATUS(st) : WTERMSIG(st);
	return r;
}

int count_fds()
{
	return count_dir("/proc/self/fd");
}

int count_threads()
{
	return count_dir("/proc/self/task");
}

int count_maps()
{
	std::ifstream f("/proc/self/maps");
	std::string line;
	int n = 0;
	while (std::getline(f, line))
		n++;
	return n;
}

void on_loop(ruk_process *p, unsigned index, const std::function<void()> &fn)
{
	struct arg {
		const std::function<void()> *fn;
		std::atomic<bool> done{false};
	} a{&fn};
	ruk::call_on_loop(p->priv, index, [](void *x) {
		auto *a = static_cast<arg *>(x);
		(*a->fn)();
		a->done = true;
	}, &a);
	// `a` lives on this stack, so the call may not return before `fn` has run.
	if (!wait_until([&] { return a.done.load(); }, 10000))
		abort();
}

bool wait_until(const std::function<bool()> &cond, int ms)
{
	// With `ms` of 0 the loop is skipped and `cond` is checked once.
	for (int i = 0; i < ms; i++) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return cond();
}

} // namespace cotest
