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
//
// jump_fcontext leaves by an indirect jump, never by a return: entered by a
// call, each switch would leave one stale entry on the processor's return
// stack and every return after the switch would be mispredicted. On x86-64
// it is entered by pushing the resume address and jumping instead, so the
// resumed side's returns are predicted from the call chain that switched out
// (in the runtime, the same chain of switch and wait functions). The
// red zone below the stack pointer is stepped over first.
inline fctx_transfer co_jump(fctx_t to, void *data) noexcept
{
#if defined(__x86_64__) && !defined(__CET__)
	fctx_transfer t;
	asm volatile("lea -128(%%rsp), %%rsp\n\t"
		     "lea 1f(%%rip), %%rax\n\t"
		     "push %%rax\n\t"
		     "jmp jump_fcontext@PLT\n"
		     "1:\n\t"
		     "lea 128(%%rsp), %%rsp"
		     : "=a"(t.fctx), "=d"(t.data), "+D"(to), "+S"(data)
		     :
		     // Everything a call may clobber in the SysV ABI.
		     : "rcx", "r8", "r9", "r10", "r11", "memory", "cc", "xmm0", "xmm1", "xmm2",
		       "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
		       "xmm12", "xmm13", "xmm14", "xmm15", "st", "st(1)", "st(2)", "st(3)", "st(4)",
		       "st(5)", "st(6)", "st(7)"
#if defined(__AVX512F__)
		       ,
		       "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
		       "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31", "k0", "k1", "k2",
		       "k3", "k4", "k5", "k6", "k7"
#endif
	);
	return t;
#else
	return boost::context::detail::jump_fcontext(to, data);
#endif
}

} // namespace ruk
