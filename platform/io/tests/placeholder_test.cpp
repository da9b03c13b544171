/*
 * Checks that ruk_malloc memory goes back through ruk_free and that ruk_log runs.
 */
#include <gtest/gtest.h>

#include "ruk/ruk_io.h"

TEST(Placeholder, LogsAndAllocates)
{
	void *p = ruk_malloc(10);
	ASSERT_NE(p, nullptr);
	ruk_free(p);
	ruk_log(9, "hidden");
}
