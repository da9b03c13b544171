// Report texts of the throughput benchmark: latency percentiles and CPU use.
#include <cstdio>

#include "rpc_tput.h"

namespace {

constexpr double percentiles[] = {0.50, 0.90, 0.95, 0.99};
constexpr int n_percentiles = sizeof(percentiles) / sizeof(percentiles[0]);

void append(std::string &s, const char *fmt, double pct, u32 bucket, const char *sep)
{
	char buf[64];
	snprintf(buf, sizeof(buf), fmt, pct, (int)bucket, sep);
	s += buf;
}

s64 usec(const rpc_bench_cpu_time &t)
{
	return (s64)t.sec * 1000000 + (s64)t.usec;
}

// Part of `elapsed` microseconds spent, in percent; 0 when nothing elapsed.
double share(s64 spent, s64 elapsed)
{
	if (spent < 0)
		spent = 0;
	return elapsed > 0 ? 100.0 * (double)spent / (double)elapsed : 0.0;
}

} // namespace

std::string tput_percentiles(const u64 *hist, const u64 *snap, u64 count, bool final)
{
	std::string s;
	int next = 0;
	auto sep = [&] { return next == n_percentiles - 1 ? (final ? "\n" : "; ") : ", "; };
	if (count) {
		u64 sum = 0;
		for (u32 i = 0; i < tput_buckets && next < n_percentiles; i++) {
			sum += hist[i] - (snap ? snap[i] : 0);
			// At most one percentile per bucket: a later one is reported at a
			// following bucket, whose running sum is at least as high.
			if ((double)sum / (double)count > percentiles[next]) {
				append(s, "%.2g ≤ %d%s", 100 * percentiles[next], i, sep());
				next++;
			}
		}
	}
	for (; next < n_percentiles; next++)
		append(s, "%.2g > %d%s", 100 * percentiles[next], tput_last_bucket, sep());
	return s;
}

std::string tput_cpu_text(const tput_cpu_sample &c0, const tput_cpu_sample &c1,
			  const tput_cpu_sample &s0, const tput_cpu_sample &s1)
{
	s64 ce = (s64)(c1.time_us - c0.time_us), se = (s64)(s1.time_us - s0.time_us);
	char buf[128];
	snprintf(buf, sizeof(buf), "ru: c: %.1f%%/%.1f%%, s: %.1f%%/%.1f%%",
		 share(usec(c1.utime) - usec(c0.utime), ce), share(usec(c1.stime) - usec(c0.stime), ce),
		 share(usec(s1.utime) - usec(s0.utime), se), share(usec(s1.stime) - usec(s0.stime), se));
	return buf;
}
