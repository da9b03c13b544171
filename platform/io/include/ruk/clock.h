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

RUK_EXTERN_C_END

#endif
