#include "ruk_async_co.h"

#include <string.h>

#include "ruk/co.h"

void ruk_async_co_init(ruk_async_co *ctx)
{
	memset(ctx, 0, sizeof *ctx);
	ctx->waiter.callback = async_co_wakeup;
	ruk_list_init(&ctx->waiter.link);
	ruk_co_event_init(&ctx->event);
}

void async_co_wakeup(ruk_async *rec, u32)
{
	ruk_co_event_signal(&ruk_container_of(rec, ruk_async_co, waiter)->event);
}

s32 ruk_async_co_wait(ruk_async_co *ctx)
{
	// The completion changes the state before it signals, and the event
	// keeps a signal that came before the wait. A signal left by an earlier
	// completion that nobody waited for is cleared before the state is
	// looked at again.
	while (ctx->waiter.state == RUK_ASYNC_PENDING) {
		ruk_co_event_wait(&ctx->event);
		ruk_co_event_reset(&ctx->event);
	}
	ctx->work = 0;
	return ctx->waiter.state;
}

void ruk_async_co_tick(ruk_async_co *ctx)
{
	if (++ctx->work >= RUK_ASYNC_CO_YIELD_EVERY) {
		ctx->work = 0;
		ruk_co_schedule();
	}
}
