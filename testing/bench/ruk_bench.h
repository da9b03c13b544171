// Side-by-side benchmarks: time two callables in the same run and print
// their ratio. Rounds alternate A, B, A, B, ... so that frequency changes and
// background load hit both alike; each side reports its median ns/op.
//
//	int main(int argc, char **argv)
//	{
//		if (ruk::bench::parse_args(argc, argv))
//			return 2;
//		ruk::bench::compare("crc32 4KiB", 10000,
//			[&] { return ruk_crc32(0, page, 4096); },
//			[&] { return raw_crc(page, 4096); });
//	}
//
// Each call of compare prints exactly one line:
//	<name>: <A> ns/op vs <B> ns/op, ratio <A/B>
// A callable may take the operation index (std::uint64_t) or nothing; a
// returned value is kept alive with do_not_optimize. Options: --quick (a few
// short rounds, for the CTest entry), --rounds N, and one optional word that
// selects the pairs whose name contains it. A benchmark that works in a
// directory named on its command line checks it first with usable_dir.

#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

namespace ruk::bench {

// Makes the compiler assume that v is read (and memory written), so the
// work that produced it cannot be dropped or hoisted out of the loop.
template <class T>
inline void do_not_optimize(const T &v)
{
	asm volatile("" : : "r,m"(v) : "memory");
}

// Forces pending stores to memory to be treated as observable.
inline void clobber_memory()
{
	asm volatile("" : : : "memory");
}

struct settings {
	bool quick = false;
	unsigned rounds = 21;           // per side, full mode
	unsigned quick_rounds = 5;      // per side, --quick
	double quick_round_ns = 2e6;    // target length of one --quick round
	const char *filter = nullptr;   // run only pairs whose name contains this
};

inline settings &config()
{
	static settings s;
	return s;
}

// A whole decimal number of rounds, 1 to 1,000,000; 0 for anything else.
inline unsigned parse_rounds(const char *s)
{
	if (*s < '0' || *s > '9')
		return 0;
	char *end;
	errno = 0;
	unsigned long v = strtoul(s, &end, 10);
	return !errno && !*end && v <= 1000000 ? unsigned(v) : 0;
}

// Returns 0, or prints a usage line and returns -1 on an unknown argument.
inline int parse_args(int argc, char **argv)
{
	settings &s = config();
	for (int i = 1; i < argc; i++) {
		const char *a = argv[i];
		if (!strcmp(a, "--quick")) {
			s.quick = true;
		} else if (!strcmp(a, "--rounds") && i + 1 < argc && parse_rounds(argv[i + 1])) {
			s.rounds = parse_rounds(argv[++i]);
		} else if (a[0] != '-' && !s.filter) {
			s.filter = a;
		} else {
			fprintf(stderr, "usage: %s [--quick] [--rounds N] [NAME-FILTER]\n", argv[0]);
			return -1;
		}
	}
	return 0;
}

// Whether the benchmark can make its files in `dir`: true, or false after
// "<prog>: cannot use directory <dir>: <reason>" on standard error.
inline bool usable_dir(const char *prog, const char *dir)
{
	struct stat st;
	int err = 0;
	if (stat(dir, &st) != 0)
		err = errno;
	else if (!S_ISDIR(st.st_mode))
		err = ENOTDIR;
	else if (access(dir, W_OK | X_OK) != 0)
		err = errno;
	if (err)
		fprintf(stderr, "%s: cannot use directory %s: %s\n", prog, dir, strerror(err));
	return !err;
}

// Prints "file system of <dir>: <name> (0x<magic>)": true, or false after
// "<prog>: cannot use directory <dir>: <reason>" on standard error.
inline bool print_fs_type(const char *prog, const char *dir)
{
	struct statfs sf;
	if (statfs(dir, &sf)) {
		fprintf(stderr, "%s: cannot use directory %s: %s\n", prog, dir, strerror(errno));
		return false;
	}
	const char *name;
	switch (static_cast<unsigned long>(sf.f_type)) {
	case 0x01021994: name = "tmpfs"; break;
	case 0xEF53: name = "ext2/3/4"; break;
	case 0x58465342: name = "xfs"; break;
	case 0x9123683E: name = "btrfs"; break;
	case 0x794C7630: name = "overlayfs"; break;
	case 0x2FC12FC1: name = "zfs"; break;
	case 0x6969: name = "nfs"; break;
	case 0xF2F52010: name = "f2fs"; break;
	default: name = "unknown"; break;
	}
	printf("file system of %s: %s (0x%lx)\n", dir, name, static_cast<unsigned long>(sf.f_type));
	fflush(stdout);
	return true;
}

struct result {
	double a_ns = 0; // median ns/op of A
	double b_ns = 0; // median ns/op of B
	double ratio = 0; // a_ns / b_ns
};

namespace detail {

using clock = std::chrono::steady_clock;

template <class F>
inline void call(F &fn, std::uint64_t i)
{
	if constexpr (std::is_invocable_v<F &, std::uint64_t>) {
		if constexpr (std::is_void_v<std::invoke_result_t<F &, std::uint64_t>>)
			fn(i);
		else
			do_not_optimize(fn(i));
	} else {
		if constexpr (std::is_void_v<std::invoke_result_t<F &>>)
			fn();
		else
			do_not_optimize(fn());
	}
}

// One round of ops calls; returns ns/op.
template <class F>
inline double round_ns(F &fn, std::uint64_t ops)
{
	auto t0 = clock::now();
	for (std::uint64_t i = 0; i < ops; i++)
		call(fn, i);
	clobber_memory();
	auto t1 = clock::now();
	return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(ops);
}

inline double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	size_t n = v.size();
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Enough digits to compare, without noise digits on large values.
inline const char *fmt_ns(char (&buf)[32], double ns)
{
	snprintf(buf, sizeof buf, ns < 10 ? "%.2f" : ns < 1000 ? "%.1f" : "%.0f", ns);
	return buf;
}

// Prints the pair's line from the per-round ns/op of each side.
inline result report(const char *name, const std::vector<double> &a, const std::vector<double> &b)
{
	result res{median(a), median(b), 0};
	res.ratio = res.b_ns > 0 ? res.a_ns / res.b_ns : 0;
	char ba[32], bb[32];
	printf("%s: %s ns/op vs %s ns/op, ratio %.3f\n", name, fmt_ns(ba, res.a_ns), fmt_ns(bb, res.b_ns),
	       res.ratio);
	fflush(stdout);
	return res;
}

} // namespace detail

// Times fnA and fnB over interleaved rounds of opsPerRound calls each and
// prints one ratio line. With --quick, rounds are few and shortened to about
// quick_round_ns each, so a pair costs a few tens of milliseconds.
template <class FnA, class FnB>
inline result compare(const char *name, std::uint64_t opsPerRound, FnA &&fnA, FnB &&fnB)
{
	const settings &s = config();
	if (s.filter && !strstr(name, s.filter))
		return {};
	std::uint64_t ops = std::max<std::uint64_t>(opsPerRound, 1);
	unsigned rounds = s.quick ? s.quick_rounds : s.rounds;

	// Warm-up (caches, page faults, lazy binding), which also sizes quick rounds.
	std::uint64_t warm = s.quick ? std::min<std::uint64_t>(ops, 16) : ops;
	double per_op = std::max(detail::round_ns(fnA, warm), detail::round_ns(fnB, warm));
	if (s.quick && per_op > 0)
		ops = std::clamp<std::uint64_t>(std::uint64_t(s.quick_round_ns / per_op), 1, ops);

	std::vector<double> a, b;
	a.reserve(rounds);
	b.reserve(rounds);
	for (unsigned r = 0; r < rounds; r++) {
		a.push_back(detail::round_ns(fnA, ops));
		b.push_back(detail::round_ns(fnB, ops));
	}
	return detail::report(name, a, b);
}

// Like compare, for work that a side pipelines (a queue, asynchronous I/O),
// where single operations cannot be timed apart: roundA(n) and roundB(n) each
// carry out n operations and return once all of them have completed. Rounds
// alternate as in compare after one warm-up round of each; ns/op is a round's
// time over n. Rounds keep the caller's n under --quick too.
template <class FnA, class FnB>
inline result compare_rounds(const char *name, std::uint64_t opsPerRound, FnA &&roundA, FnB &&roundB)
{
	const settings &s = config();
	if (s.filter && !strstr(name, s.filter))
		return {};
	const std::uint64_t ops = std::max<std::uint64_t>(opsPerRound, 1);
	const unsigned rounds = s.quick ? s.quick_rounds : s.rounds;
	auto round = [ops](auto &fn) {
		auto t0 = detail::clock::now();
		fn(ops);
		clobber_memory();
		auto t1 = detail::clock::now();
		return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(ops);
	};
	round(roundA);
	round(roundB);
	std::vector<double> a, b;
	for (unsigned r = 0; r < rounds; r++) {
		a.push_back(round(roundA));
		b.push_back(round(roundB));
	}
	return detail::report(name, a, b);
}

// Like compare, for operations that use up the state they work on. Before
// each pair of calls, prep(i) (not timed) makes a fresh state; B runs on it
// first and must leave it as it was, then A. Only the two calls are timed.
// When prep returns false the pair is skipped and a line says so.
template <class Prep, class FnA, class FnB>
inline result compare_prepared(const char *name, std::uint64_t opsPerRound, Prep &&prep, FnA &&fnA,
			       FnB &&fnB)
{
	const settings &s = config();
	if (s.filter && !strstr(name, s.filter))
		return {};
	std::uint64_t ops = std::max<std::uint64_t>(opsPerRound, 1);
	const unsigned rounds = s.quick ? s.quick_rounds : s.rounds;
	std::uint64_t n = 0;
	double ta = 0, tb = 0;
	// One prepared pair; false when the preparation failed.
	auto pair = [&]() {
		if (!prep(n))
			return false;
		tb += detail::round_ns(fnB, 1);
		ta += detail::round_ns(fnA, 1);
		n++;
		return true;
	};
	bool ok = pair(); // warm-up, which also sizes quick rounds
	if (ok && s.quick)
		ops = std::clamp<std::uint64_t>(std::uint64_t(s.quick_round_ns / std::max(ta, tb)), 1, ops);
	std::vector<double> a, b;
	for (unsigned r = 0; r < rounds && ok; r++) {
		ta = tb = 0;
		for (std::uint64_t i = 0; i < ops && ok; i++)
			ok = pair();
		a.push_back(ta / double(ops));
		b.push_back(tb / double(ops));
	}
	if (!ok) {
		printf("%s: skipped (preparation failed)\n", name);
		fflush(stdout);
		return {};
	}
	return detail::report(name, a, b);
}

} // namespace ruk::bench
