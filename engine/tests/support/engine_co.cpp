#include "engine_co.h"

#include <unistd.h>

#include <chrono>
#include <memory>

namespace engine_test {

void CoFixture::SetUp()
{
	ASSERT_EQ(ruk_process_init(&proc_), 0);
	inited_ = true;
	ASSERT_EQ(ruk_process_start(&proc_, "eventloop"), 0);
	started_ = true;
	ruk_move_to_coroutine(&proc_);
	in_co_ = true;
}

// Coroutines still parked are abandoned with the process.
void CoFixture::TearDown()
{
	if (in_co_)
		ruk_move_from_coroutine();
	if (started_) {
		ruk_process_terminate(&proc_);
		ruk_process_wait(&proc_);
	}
	if (inited_)
		ruk_process_fini(&proc_);
}

void spawn(std::function<void()> fn)
{
	auto *body = new std::function<void()>(std::move(fn));
	ruk_co_create(nullptr, [](void *arg) {
		std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()> *>(arg));
		(*f)();
	}, body);
}

void yield(int times)
{
	for (int i = 0; i < times; i++)
		ruk_co_schedule();
}

bool yield_until(const std::function<bool()> &done, double seconds)
{
	using clock = std::chrono::steady_clock;
	const auto end = clock::now() + std::chrono::duration<double>(seconds);
	for (u32 n = 1; !done(); n++) {
		if (clock::now() >= end)
			return done();
		ruk_co_schedule();
		if (n % 256 == 0)
			usleep(100); // leave the CPU to the threads doing the work
	}
	return true;
}

} // namespace engine_test
