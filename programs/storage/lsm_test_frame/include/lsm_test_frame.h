/* Shared frame of the LSM test programs: main, which opens the page file and
 * calls run_test, on top of the LSM test I/O (lsm_test_io.h).
 *
 * A program links lsm_test_frame (which holds main) and supplies run_test.
 * main takes no arguments: any argument ends the program with its usage line
 * and status 1 before run_test.
 * Tools that want only the page file and the generator link lsm_test_io.
 */
#ifndef LSM_TEST_FRAME_H
#define LSM_TEST_FRAME_H

#include "lsm_test_io.h"

RUK_EXTERN_C_BEGIN

/* Supplied by each program; runs in a coroutine of the event loop. */
void run_test(lsm_cache *cache);

RUK_EXTERN_C_END

#endif
