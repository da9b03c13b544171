// ThreadSanitizer fibers for the coroutine switches. Under ThreadSanitizer
// each coroutine runs on a fiber of its own, and every switch names the
// fiber it goes to just before it jumps, so that the sanitizer keeps one
// shadow stack and one clock per coroutine and follows a coroutine that
// moves between threads. A switch also orders what ran before it before
// what runs after it, as the jump itself does. In other builds the slot is
// empty and every call is nothing.
//
// Who owns which fiber: a coroutine owns the one created with it, and its
// loop destroys it after the coroutine has finished (a fiber cannot destroy
// itself while it runs). A loop's scheduler, a file-job worker and a thread
// that entered a loop as a coroutine use the fiber of the thread they run
// on, which they never destroy.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace ruk {

#if defined(__SANITIZE_THREAD__)

class tsan_fiber {
public:
	// A new fiber, owned by the caller.
	void create() { f_ = __tsan_create_fiber(0); }
	// The fiber running now (a thread's own one): used, never destroyed.
	void take_current() { f_ = __tsan_get_current_fiber(); }
	// Destroys an owned fiber that is not running anywhere.
	void destroy()
	{
		if (f_)
			__tsan_destroy_fiber(f_);
		f_ = nullptr;
	}
	// Just before the jump to the execution this fiber stands for.
	void switch_to() const { __tsan_switch_to_fiber(f_, 0); }
	bool empty() const { return !f_; }

private:
	void *f_ = nullptr;
};

#else

class tsan_fiber {
public:
	void create() {}
	void take_current() {}
	void destroy() {}
	void switch_to() const {}
	bool empty() const { return true; }
};

#endif

} // namespace ruk
