// The benchmark's pure parts: latency buckets, the percentile text as a
// table, CPU shares, and the option rules.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rpc_tput.h"

namespace {

// Bucket b holds latencies of b + 1 us, so 0 and 1 both land in bucket 0 and 2 in bucket 1; 250001
// is the first latency to reach the last bucket, 250000, which also takes every larger one such as
// 1000000000.
TEST(RpcBench, BucketEdges)
{
	const struct {
		u64 latency;
		u32 bucket;
	} rows[] = {{0, 0}, {1, 0}, {2, 1}, {250000, 249999}, {250001, 250000}, {1000000000, 250000}};
	for (const auto &r : rows)
		EXPECT_EQ(tput_bucket(r.latency), r.bucket) << r.latency;
}

TEST(RpcBench, Percentiles)
{
	struct row {
		const char *name;
		std::vector<std::pair<u32, u64>> hist, snap; // bucket, count
		u64 count;
		bool final;
		const char *want;
	};
	std::vector<std::pair<u32, u64>> spread;
	for (u32 b = 0; b < 1000; b++) // one completion at each of 1 to 1000 us
		spread.push_back({b, 1});
	// Only one percentile is printed per bucket, so ten completions at bucket 5 give 50, 90, 95
	// and 99 at buckets 5, 6, 7 and 8. In the spread, the running sum at bucket i is i + 1, and
	// the comparison is strictly greater, so the 50th needs 501 of 1000 and lands on bucket 500.
	// In the interval row, subtracting the snapshot leaves only bucket 20's ten completions. A
	// zero count prints every percentile as beyond the last bucket.
	const row rows[] = {
		{"one bucket: one percentile per bucket", {{5, 10}}, {}, 10, true,
		 "50 ≤ 5, 90 ≤ 6, 95 ≤ 7, 99 ≤ 8\n"},
		{"spread over 1 to 1000 us", spread, {}, 1000, true,
		 "50 ≤ 500, 90 ≤ 900, 95 ≤ 950, 99 ≤ 990\n"},
		{"no completions, final", {}, {}, 0, true,
		 "50 > 250000, 90 > 250000, 95 > 250000, 99 > 250000\n"},
		{"no completions in an interval", {{3, 7}}, {{3, 7}}, 0, false,
		 "50 > 250000, 90 > 250000, 95 > 250000, 99 > 250000; "},
		{"interval: the difference from the snapshot", {{10, 100}, {20, 10}}, {{10, 100}}, 10,
		 false, "50 ≤ 20, 90 ≤ 21, 95 ≤ 22, 99 ≤ 23; "},
		{"all in the last bucket", {{250000, 4}}, {}, 4, true,
		 "50 ≤ 250000, 90 > 250000, 95 > 250000, 99 > 250000\n"},
		{"a tail: 99 reported late", {{0, 98}, {7, 2}}, {}, 100, false,
		 "50 ≤ 0, 90 ≤ 1, 95 ≤ 2, 99 ≤ 7; "},
	};
	// These arrays are full size because tput_percentiles may walk all tput_buckets entries, and
	// both are cleared for each row so counts never carry over.
	std::vector<u64> hist(tput_buckets), snap(tput_buckets);
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::fill(hist.begin(), hist.end(), 0);
		std::fill(snap.begin(), snap.end(), 0);
		for (auto [b, n] : r.hist)
			hist[b] = n;
		for (auto [b, n] : r.snap)
			snap[b] = n;
		// A row without a snapshot passes null, so nothing is subtracted.
		EXPECT_EQ(tput_percentiles(hist.data(), r.snap.empty() ? nullptr : snap.data(), r.count,
					   r.final),
			  r.want);
	}
}

TEST(RpcBench, CpuShares)
{
	// On the client, 2000000 us elapse while user time grows 500000 us (25.0%) and system time
	// grows 1000000 us (50.0%). On the server, 1000000 us elapse, user time falls by 1 s and is
	// clamped to 0, and system time grows 250000 us (25.0%).
	tput_cpu_sample c0{1000000, {1, 0}, {0, 0}}, c1{3000000, {1, 500000}, {1, 0}};
	// The server's user time went backwards: it counts as 0.
	tput_cpu_sample s0{0, {5, 0}, {0, 0}}, s1{1000000, {4, 0}, {0, 250000}};
	EXPECT_EQ(tput_cpu_text(c0, c1, s0, s1), "ru: c: 25.0%/50.0%, s: 0.0%/25.0%");
	// Equal samples give zero elapsed time, which share reports as 0 instead of dividing by it.
	EXPECT_EQ(tput_cpu_text(c0, c0, s0, s0), "ru: c: 0.0%/0.0%, s: 0.0%/0.0%");
}

TEST(RpcBench, Options)
{
	const std::string path127(127, 'p'), path128(128, 'p');
	struct row {
		std::vector<std::string> args;
		tput_parse_result want;
		const char *err;
	};
	// A number option fails fatally with a message when it is out of range or not plain decimal,
	// whether by a sign, a leading space, a hex prefix or a suffix. 4194272 is the largest -s. A
	// bad -v, an unknown option, or other than one address is a usage error with no message.
	const row rows[] = {
		{{"-s", "4194272", "a"}, TPUT_OK, nullptr},
		{{"-s", "4194273", "a"}, TPUT_FATAL, "invalid -s value"},
		{{"-s", "0", "a"}, TPUT_FATAL, "invalid -s value"},
		{{"-s", "4294967295", "a"}, TPUT_FATAL, "invalid -s value"},
		{{"-s", "12k", "a"}, TPUT_FATAL, "invalid -s value"},
		{{"-t", "0", "a"}, TPUT_FATAL, "invalid -t value"},
		{{"-i", "-1", "a"}, TPUT_FATAL, "invalid -i value"},
		{{"-q", "0", "a"}, TPUT_FATAL, "invalid -q value"},
		{{"-q", "2147483647", "a"}, TPUT_OK, nullptr},
		{{"-q", "2147483648", "a"}, TPUT_FATAL, "invalid -q value"},
		{{"-t", "+5", "a"}, TPUT_FATAL, "invalid -t value"},
		{{"-i", " 5", "a"}, TPUT_FATAL, "invalid -i value"},
		{{"-s", "0x20", "a"}, TPUT_FATAL, "invalid -s value"},
		{{"-u", path127}, TPUT_OK, nullptr},
		{{"-u", path128}, TPUT_FATAL, "invalid -u path (at most 127 characters)"},
		{{}, TPUT_USAGE, nullptr},
		{{"a", "b"}, TPUT_USAGE, nullptr},
		{{"-x", "a"}, TPUT_USAGE, nullptr},
		{{"-v", "loud", "a"}, TPUT_USAGE, nullptr},
		{{"-v", "255", "a"}, TPUT_OK, nullptr},
		{{"-v", "256", "a"}, TPUT_USAGE, nullptr},
	};
	for (const row &r : rows) {
		// getopt starts scanning after argv[0], so each row gets a program name first, and the
		// vector ends in a null pointer as main's argv does.
		std::vector<std::string> args = {"remote-call-throughput-bench"};
		args.insert(args.end(), r.args.begin(), r.args.end());
		std::vector<char *> argv;
		for (std::string &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		SCOPED_TRACE(args.size() > 1 ? args[1] : "no arguments");
		tput_opts o;
		const char *err;
		EXPECT_EQ(tput_parse_opts((int)args.size(), argv.data(), &o, &err), r.want);
		if (r.err) {
			EXPECT_STREQ(err, r.err);
		}
	}
	// Defaults and every option read.
	std::vector<std::string> args = {"b", "-S", "-w", "-r", "-q", "3", "-s", "100", "-t", "7",
					 "-i", "2", "-v", "9", "-l", "-", "host:1"};
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);
	tput_opts o;
	const char *err;
	ASSERT_EQ(tput_parse_opts((int)args.size(), argv.data(), &o, &err), TPUT_OK);
	EXPECT_TRUE(o.server && o.write && o.rdma && !o.unix_path);
	EXPECT_EQ(o.queue, 3);
	EXPECT_EQ(o.size, 100u);
	EXPECT_EQ(o.time_s, 7);
	EXPECT_EQ(o.interval_s, 2);
	EXPECT_EQ(o.log_level, 9);
	EXPECT_STREQ(o.logfile, "-");
	EXPECT_STREQ(o.addr, "host:1");
	// Reusing the same o and parsing only an address shows that each parse resets every field to
	// its default and restarts getopt.
	char *bare[] = {args[0].data(), args.back().data(), nullptr};
	ASSERT_EQ(tput_parse_opts(2, bare, &o, &err), TPUT_OK);
	EXPECT_EQ(o.time_s, 5);
	EXPECT_EQ(o.interval_s, 0);
	EXPECT_EQ(o.size, 32768u);
	EXPECT_EQ(o.queue, 1);
	EXPECT_EQ(o.log_level, 2);
	EXPECT_FALSE(o.server || o.write || o.rdma || o.unix_path || o.logfile);
}

} // namespace
