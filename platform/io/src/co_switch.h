// The switch between executions (coroutines, loop schedulers, file-job
// workers, a thread moving into a loop): Boost.Context's fcontext calls.
//
// A suspended execution is an fcontext_t, valid until it is jumped to once.
// co_jump hands the target a data word and returns, when something jumps
// back, with the context of that something and the word it passed. The
// runtime passes NULL between executions that go on, and a non-NULL word
// only from an execution that has ended for good (a finished coroutine, the
// parker of a thread going home): its context is then dropped, never resumed.
#pragma once

#include <boost/context/detail/fcontext.hpp>

namespace ruk {

using fctx_t = boost::context::detail::fcontext_t;
using fctx_transfer = boost::context::detail::transfer_t;

// A new execution on the stack below `top` (`size` bytes usable) that runs
// fn when first jumped to; fn must never return.
inline fctx_t co_make(void *top, size_t size, void (*fn)(fctx_transfer)) noexcept
{
	return boost::context::detail::make_fcontext(top, size, fn);
}

// Switches to `to`, handing it `data`.
inline fctx_transfer co_jump(fctx_t to, void *data) noexcept
{
	return boost::context::detail::jump_fcontext(to, data);
}

} // namespace ruk
