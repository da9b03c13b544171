/* Clocks. */
#ifndef RUK_CLOCK_H
#define RUK_CLOCK_H

#include "types.h"

RUK_EXTERN_C_BEGIN

u64 get_abs_time_ms(void); /* monotonic */
u64 get_abs_time_us(void); /* monotonic */
u64 get_real_time_ms(void); /* wall clock */

RUK_EXTERN_C_END

#endif
