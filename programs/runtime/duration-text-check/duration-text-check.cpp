// duration-text-check: duration texts of several units, a fraction and
// milliseconds parse to exact milliseconds. No runtime process; a failed
// check is a bug stop.
#include <ruk/log.h>
#include <ruk/parse.h>

#include <ruk/args.h>

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	u64 ms = 0;
	RUK_CHECK(parse_time_duration("1w2d3h4m5s", &ms) == 0);
	RUK_CHECK(ms == 788645000);
	RUK_CHECK(parse_time_duration("1.5s", &ms) == 0);
	RUK_CHECK(ms == 1500);
	RUK_CHECK(parse_time_duration("128ms", &ms) == 0);
	RUK_CHECK(ms == 128);
	return 0;
}
