/* The statistics header compiled as C11, with its variadic calls. */
#include "ruk/stats.h"

/* 0 on success, otherwise the number of the failed step. */
int ruk_stats_c_compat_check(void)
{
	ruk_stats *s = ruk_prometheus_alloc();
	if (!s)
		return 1;
	ruk_stats_counter *c = ruk_stats_new_counter_v(s, "c_compat_total", "From C.", 1, "side");
	if (!c)
		return 2;
	ruk_stats_addv(c, 1, "left", 2.0);
	if (ruk_stats_value(c, 1, "left") != 2.0)
		return 3;
	ruk_prometheus_free(s);
	return 0;
}
