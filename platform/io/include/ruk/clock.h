/* Clocks. */
#ifndef RUK_CLOCK_H
#define RUK_CLOCK_H

#include "types.h"

RUK_EXTERN_C_BEGIN

u64 get_abs_time_ms(void); /* monotonic */
u64 get_abs_time_us(void); /* monotonic */
u64 get_real_time_ms(void); /* wall clock */
/* The monotonic clock in ms as the running loop read it at the start of its
 * pass: no system call, for times that need no more precision. Off a loop
 * it reads the clock. */
u64 ruk_loop_time_ms(void);

/* Virtual time, for tests of processes with one loop that do no socket I/O.
 * In virtual mode the monotonic clocks above, timers and coroutine deadlines
 * read a clock that stands still while the loop has work; when the loop has
 * nothing to run and no off-loop work (file jobs, migrated coroutines) is
 * outstanding, it moves the clock to the earliest timer deadline (never
 * backwards) and fires the timers due. get_real_time_ms stays real.
 * Switch only while no process runs (a bug stop otherwise); a process started
 * in virtual mode must have exactly one loop. */
void ruk_clock_set_virtual(u64 start_us);
void ruk_clock_set_real(void);
bool ruk_clock_is_virtual(void);

RUK_EXTERN_C_END

#endif
