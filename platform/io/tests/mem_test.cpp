#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ruk/log.h"
#include "ruk/mem.h"

namespace {

struct counts {
	s64 blocks, bytes;
	u64 calls;
	bool operator==(const counts &) const = default;
};

std::ostream &operator<<(std::ostream &os, const counts &c)
{
	return os << "{" << c.blocks << " blocks, " << c.bytes << " bytes, " << c.calls << " calls}";
}

counts of(const ruk_alloc_site &s)
{
	return {ruk_alloc_site_live_blocks(&s), ruk_alloc_site_live_bytes(&s),
		ruk_alloc_site_total_calls(&s)};
}

std::string dump_text()
{
	::testing::internal::CaptureStdout();
	ruk_malloc_dump(0);
	return ::testing::internal::GetCapturedStdout();
}

// The dump line of `tag`, or "" when the dump does not list it.
std::string dump_line(const std::string &text, const std::string &tag)
{
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		if (line.size() > tag.size() && line.ends_with(" " + tag))
			return line;
	return "";
}

counts parse_line(const std::string &line)
{
	counts c{};
	// The counts follow "tracked memory:", after the log line's own prefix.
	const std::string key = "tracked memory:";
	std::istringstream in(line.substr(line.find(key) + key.size()));
	in >> c.blocks >> c.bytes >> c.calls;
	return c;
}

// A scripted sequence of every kind of call, on sites of its own so that each
// count is known exactly. Sites stay registered for good, so each run takes
// fresh ones (the newest registration of a tag is the one found).
void scripted_sequence()
{
	struct sites {
		ruk_alloc_site copy, zero10, grow_from, grow, shrink, five, space, text, dirty;
	};
	auto &[s_copy, s_zero10, s_grow_from, s_grow, s_shrink, s_five, s_space, s_text, s_dirty] =
		*new sites{};
	const char *right = "Right values: 0:12:345:6 and 0:0:0:0\n";

	char *copy = __ruk_asprintf(&s_copy, "ledger.c:10", 0, "%s", right);
	ASSERT_STREQ(copy, right);

	char *z = static_cast<char *>(__ruk_zmalloc(&s_zero10, "ledger.c:11", 0, 10));
	ASSERT_EQ(std::string(z, 10), std::string(10, '\0'));
	__ruk_free(z);

	// realloc keeps the contents in both directions.
	char *g = static_cast<char *>(__ruk_malloc(&s_grow_from, "ledger.c:12", 0, 10));
	memcpy(g, "0123456789", 10);
	g = static_cast<char *>(__ruk_realloc(&s_grow, "ledger.c:13", 0, g, 20));
	ASSERT_EQ(std::string(g, 10), "0123456789");
	memset(g + 10, 'x', 10);
	g = static_cast<char *>(__ruk_realloc(&s_shrink, "ledger.c:14", 0, g, 12));
	ASSERT_EQ(std::string(g, 12), "0123456789xx");
	EXPECT_EQ(ruk_malloc_usable_size(g), 12u);

	// Dirty freed memory of the same size first, so zeroing is seen.
	std::vector<void *> blocks;
	for (int i = 0; i < 69; i++)
		memset(blocks.emplace_back(__ruk_malloc(&s_dirty, "ledger.c:15", 0, 5)), 0xff, 5);
	for (void *p : blocks)
		__ruk_free(p);
	blocks.clear();
	for (int i = 0; i < 69; i++) {
		char *p = static_cast<char *>(__ruk_zmalloc(&s_five, "ledger.c:16", 0, 5));
		ASSERT_EQ(std::string(p, 5), std::string(5, '\0'));
		blocks.push_back(p);
	}
	char *space = __ruk_asprintf(&s_space, "ledger.c:17", 0, " ");
	char *text = __ruk_asprintf(&s_text, "ledger.c:18", 0, "%s", right);
	ASSERT_STREQ(space, " ");
	ASSERT_STREQ(text, right);

	const s64 rlen = (s64)strlen(right) + 1;
	struct expect {
		const ruk_alloc_site *site;
		const char *tag;
		counts c;
	};
	const expect live[] = {
		{&s_copy, "ledger.c:10", {1, rlen, 1}},	  {&s_zero10, "ledger.c:11", {0, 0, 1}},
		{&s_grow_from, "ledger.c:12", {0, 0, 1}}, {&s_grow, "ledger.c:13", {0, 0, 1}},
		{&s_shrink, "ledger.c:14", {1, 12, 1}},	  {&s_dirty, "ledger.c:15", {0, 0, 69}},
		{&s_five, "ledger.c:16", {69, 345, 69}},  {&s_space, "ledger.c:17", {1, 2, 1}},
		{&s_text, "ledger.c:18", {1, rlen, 1}},
	};
	const std::string dump = dump_text();
	for (const expect &e : live) {
		SCOPED_TRACE(e.tag);
		EXPECT_EQ(of(*e.site), e.c);
		EXPECT_EQ(ruk_alloc_site_find(e.tag), e.site);
		// The dump lists exactly the sites with live blocks, with their counts.
		const std::string line = dump_line(dump, e.tag);
		if (e.c.blocks)
			EXPECT_EQ(parse_line(line), e.c) << line;
		else
			EXPECT_EQ(line, "");
	}

	for (void *p : blocks)
		__ruk_free(p);
	for (void *p : {(void *)copy, (void *)g, (void *)space, (void *)text})
		__ruk_free(p);
	const std::string after = dump_text();
	for (const expect &e : live) {
		EXPECT_EQ(ruk_alloc_site_live_blocks(e.site), 0) << e.tag;
		EXPECT_EQ(ruk_alloc_site_live_bytes(e.site), 0) << e.tag;
		EXPECT_EQ(dump_line(after, e.tag), "") << e.tag;
	}
}

TEST(TrackedMemory, ScriptedSequenceCountsPerSite)
{
	scripted_sequence();
}

// The same counts with debug mode on, in a child (debug mode stays on).
TEST(TrackedMemoryDeathTest, ScriptedSequenceInDebugMode)
{
	EXPECT_EXIT(
		{
			ruk_malloc_debug_enable();
			scripted_sequence();
			exit(::testing::Test::HasFailure() ? 1 : 0);
		},
		::testing::ExitedWithCode(0), "");
}

TEST(TrackedMemory, MacrosTagTheCallSite)
{
	void *p = ruk_malloc(24); const ruk_alloc_site *s = ruk_alloc_site_find(RUK_SITE_TAG);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(std::string(s->tag), "mem_test.cpp:" + std::to_string(__LINE__ - 2));
	EXPECT_EQ(of(*s), (counts{1, 24, 1}));
	ruk_free(p);
	EXPECT_EQ(of(*s), (counts{0, 0, 1}));
	EXPECT_EQ(ruk_alloc_site_find("no-such-file.c:1"), nullptr);
}

TEST(TrackedMemory, DumpIsSortedByFileThenLine)
{
	static ruk_alloc_site a, b, c;
	void *pa = __ruk_malloc(&a, "zz_sort.c:341", 0, 1);
	void *pb = __ruk_malloc(&b, "zz_sort.c:99", 0, 1);
	void *pc = __ruk_malloc(&c, "zz_sort.b:500", 0, 1);
	const std::string d = dump_text();
	const size_t ic = d.find("zz_sort.b:500"), ib = d.find("zz_sort.c:99"), ia = d.find("zz_sort.c:341");
	ASSERT_NE(ia, std::string::npos);
	ASSERT_NE(ib, std::string::npos);
	ASSERT_NE(ic, std::string::npos);
	EXPECT_LT(ic, ib);
	EXPECT_LT(ib, ia);
	EXPECT_THAT(d, ::testing::HasSubstr("total"));
	for (void *p : {pa, pb, pc})
		__ruk_free(p);
}

TEST(TrackedMemory, AccountingWithoutBlocks)
{
	static ruk_alloc_site pool;
	__ruk_alloc_account(&pool, "pool.c:7", 2 << 20);
	__ruk_alloc_account(&pool, "pool.c:7", -(1 << 20));
	EXPECT_EQ(of(pool), (counts{0, 1 << 20, 0}));
	EXPECT_EQ(parse_line(dump_line(dump_text(), "pool.c:7")), (counts{0, 1 << 20, 0}));
	__ruk_alloc_account(&pool, "pool.c:7", -(1 << 20));
	EXPECT_EQ(dump_line(dump_text(), "pool.c:7"), "");
}

TEST(TrackedMemory, ZeroSizeAlignmentFreeAndDestructor)
{
	static ruk_alloc_site s;
	void *a = __ruk_malloc(&s, "edge.c:1", 1, 0);
	void *b = __ruk_malloc(&s, "edge.c:1", 1, 0);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_NE(a, b);
	EXPECT_EQ(ruk_malloc_usable_size(a), 0u);
	void *c = __ruk_realloc(&s, "edge.c:1", 1, nullptr, 7); // realloc of NULL allocates
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(ruk_malloc_usable_size(c), 7u);
	for (size_t n : {1, 3, 16, 17, 100, 4096, 100000}) {
		void *p = __ruk_malloc(&s, "edge.c:1", 1, n);
		EXPECT_EQ((uintptr_t)p % 16, 0u) << n;
		__ruk_free(p);
	}
	__ruk_free(nullptr);
	{
		std::unique_ptr<void, void (*)(void *)> owned(a, __ruk_free);
		std::unique_ptr<void, void (*)(void *)> owned2(b, __ruk_free);
		std::unique_ptr<void, void (*)(void *)> owned3(c, __ruk_free);
	}
	EXPECT_EQ(of(s).blocks, 0);
	EXPECT_EQ(of(s).bytes, 0);
}

TEST(TrackedMemory, FailuresWithoutNofailReturnNull)
{
	static ruk_alloc_site s;
	const size_t huge = SIZE_MAX - 64;
	EXPECT_EQ(__ruk_malloc(&s, "fail.c:1", 0, huge), nullptr);
	EXPECT_EQ(__ruk_zmalloc(&s, "fail.c:1", 0, huge), nullptr);
	char *p = static_cast<char *>(__ruk_malloc(&s, "fail.c:1", 0, 4));
	memcpy(p, "abcd", 4);
	EXPECT_EQ(__ruk_realloc(&s, "fail.c:1", 0, p, huge), nullptr);
	EXPECT_EQ(std::string(p, 4), "abcd"); // the old block is untouched
	EXPECT_EQ(of(s), (counts{1, 4, 1}));
	__ruk_free(p);
}

TEST(TrackedMemory, ConcurrentCountsAndRegistration)
{
	static ruk_alloc_site shared;
	constexpr int threads = 8, rounds = 20000;
	std::vector<std::thread> ts;
	for (int t = 0; t < threads; t++)
		ts.emplace_back([] {
			for (int i = 0; i < rounds; i++) {
				void *p = __ruk_malloc(&shared, "race.c:1", 1, 64 + (i & 7));
				__ruk_free(p);
			}
		});
	// Readers run alongside: a thread frees only blocks it counted before,
	// so the live counts never read negative.
	for (int i = 0; i < 2000; i++) {
		const counts c = of(shared);
		ASSERT_GE(c.blocks, 0);
		ASSERT_GE(c.bytes, 0);
	}
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(of(shared), (counts{0, 0, (u64)threads * rounds}));
	void *p = __ruk_malloc(&shared, "race.c:1", 1, 1);
	const std::string d = dump_text();
	// Registered once although every thread raced for the first call.
	EXPECT_EQ(d.find("race.c:1"), d.rfind("race.c:1"));
	__ruk_free(p);
}

// More sites than a thread keeps pending slots for, used round-robin so that
// they keep displacing each other: every site's counts stay exact.
TEST(TrackedMemory, ManySitesSharePendingSlots)
{
	constexpr int nsites = 300, rounds = 4;
	ruk_alloc_site *sites = new ruk_alloc_site[nsites]{}; // registered for good
	static char tags[nsites][16];
	for (int i = 0; i < nsites; i++)
		snprintf(tags[i], sizeof tags[i], "many.c:%d", i + 1);
	std::vector<void *> blocks;
	for (int r = 0; r < rounds; r++)
		for (int i = 0; i < nsites; i++) {
			void *p = __ruk_malloc(&sites[i], tags[i], 1, (size_t)i);
			if (r < i % rounds)
				blocks.push_back(p); // site i keeps i % rounds blocks
			else
				__ruk_free(p);
		}
	for (int i = 0; i < nsites; i++)
		ASSERT_EQ(of(sites[i]), (counts{i % rounds, (i % rounds) * i, rounds})) << tags[i];
	for (void *p : blocks)
		__ruk_free(p);
	for (int i = 0; i < nsites; i++)
		ASSERT_EQ(of(sites[i]), (counts{0, 0, rounds})) << tags[i];
}

// Frees its block when its thread exits.
struct late_free {
	void *p = nullptr;
	~late_free() { __ruk_free(p); }
};
thread_local late_free late;

// Blocks allocated on one thread and freed on another, counted while the
// threads are alive (their counts still pending per thread) and after they
// exit. Each thread also hands one block to a thread-local object that is
// destroyed after the thread's own counts were flushed at exit.
TEST(TrackedMemory, CrossThreadFreesAndThreadExit)
{
	ruk_alloc_site &site = *new ruk_alloc_site{}; // registered for good
	constexpr int threads = 4, per = 1000, late_size = 100;
	auto size_of_block = [](int i) { return size_t(8 + i % 5); };
	s64 bytes_per = 0;
	for (int i = 0; i < per; i++)
		bytes_per += (s64)size_of_block(i);

	std::vector<std::vector<void *>> blocks(threads);
	std::barrier sync(threads + 1);
	std::vector<std::thread> ts;
	for (int t = 0; t < threads; t++)
		ts.emplace_back([&, t] {
			late.p = nullptr; // constructed before this thread's first count
			for (int i = 0; i < per; i++)
				blocks[t].push_back(__ruk_malloc(&site, "cross.c:1", 1, size_of_block(i)));
			late.p = __ruk_malloc(&site, "cross.c:1", 1, late_size);
			sync.arrive_and_wait(); // all allocated
			sync.arrive_and_wait(); // checked
			for (void *p : blocks[(t + 1) % threads])
				__ruk_free(p);
			sync.arrive_and_wait(); // all freed
			sync.arrive_and_wait(); // checked: exit
		});

	const u64 calls = (u64)threads * (per + 1);
	sync.arrive_and_wait();
	// Nothing is flushed yet: the counts come from the threads' pending deltas.
	EXPECT_EQ(__atomic_load_n(&site.total_calls, __ATOMIC_RELAXED), 0u);
	const counts all_live = {threads * (per + 1), threads * (bytes_per + late_size), calls};
	EXPECT_EQ(of(site), all_live);
	EXPECT_EQ(parse_line(dump_line(dump_text(), "cross.c:1")), all_live);
	sync.arrive_and_wait();

	sync.arrive_and_wait();
	const counts late_live = {threads, threads * late_size, calls};
	EXPECT_EQ(of(site), late_live);
	EXPECT_EQ(parse_line(dump_line(dump_text(), "cross.c:1")), late_live);
	sync.arrive_and_wait();

	for (auto &t : ts)
		t.join();
	EXPECT_EQ(of(site), (counts{0, 0, calls}));
	// Thread exit flushed everything into the site's record.
	EXPECT_EQ((counts{__atomic_load_n(&site.live_blocks, __ATOMIC_RELAXED),
			  __atomic_load_n(&site.live_bytes, __ATOMIC_RELAXED),
			  __atomic_load_n(&site.total_calls, __ATOMIC_RELAXED)}),
		  (counts{0, 0, calls}));
}

// Never-fail calls stop naming the call site's tag.
TEST(TrackedMemoryDeathTest, NofailFailureStopsWithTag)
{
	static ruk_alloc_site s;
	const char *re = "allocation failed(.|\n)*nofail\\.c:77|nofail\\.c:77(.|\n)*allocation failed";
	EXPECT_DEATH(__ruk_malloc(&s, "nofail.c:77", 1, SIZE_MAX - 64), re);
	EXPECT_DEATH(__ruk_zmalloc(&s, "nofail.c:77", 1, SIZE_MAX - 64), re);
	EXPECT_DEATH(
		{
			void *p = __ruk_malloc(&s, "nofail.c:77", 1, 8);
			__ruk_realloc(&s, "nofail.c:77", 1, p, SIZE_MAX - 64);
		},
		re);
	// Through the macro, the tag is this file and line.
	const std::string tag = "allocation failed(.|\n)*mem_test\\.cpp:" + std::to_string(__LINE__ + 1);
	EXPECT_DEATH((void)ruk_malloc_nofail(SIZE_MAX - 64), tag);
}

// Debug mode runs in children: it is switched on for good.
TEST(TrackedMemoryDeathTest, DebugModeStops)
{
	EXPECT_DEATH(
		{
			ruk_malloc_debug_enable();
			char *p = static_cast<char *>(ruk_malloc(10));
			p[10] = 1;
			ruk_free(p);
		},
		"write past the end of a tracked block");
	EXPECT_DEATH(
		{
			ruk_malloc_debug_enable();
			char *p = static_cast<char *>(ruk_malloc(10));
			p[12] = 1;
			p = static_cast<char *>(ruk_realloc(p, 100));
		},
		"write past the end of a tracked block");
	EXPECT_DEATH(
		{
			ruk_malloc_debug_enable();
			void *p = ruk_malloc(10);
			ruk_free(p);
			ruk_free(p);
		},
		"double free of a tracked block");
	EXPECT_DEATH(
		{
			ruk_malloc_debug_enable();
			void *p = ruk_malloc(10);
			ruk_free(p);
			p = ruk_realloc(p, 20);
		},
		"realloc of a freed tracked block");
	EXPECT_DEATH(
		{
			ruk_malloc_debug_enable();
			alignas(16) static char stack[64] = {};
			ruk_free(stack + 16);
		},
		"not allocated here \\(tracked memory\\)");
}

// Enabling debug mode with plain blocks live: they keep working, and the
// new blocks are checked.
TEST(TrackedMemoryDeathTest, DebugModeEnabledLate)
{
	EXPECT_EXIT(
		{
			static ruk_alloc_site s;
			char *plain = static_cast<char *>(__ruk_malloc(&s, "late.c:1", 1, 8));
			char *plain2 = static_cast<char *>(__ruk_malloc(&s, "late.c:1", 1, 8));
			memcpy(plain, "late!!!", 8);
			ruk_malloc_debug_enable();
			char *dbg = static_cast<char *>(__ruk_zmalloc(&s, "late.c:1", 1, 32));
			plain = static_cast<char *>(__ruk_realloc(&s, "late.c:1", 1, plain, 64));
			const bool kept = memcmp(plain, "late!!!", 8) == 0;
			__ruk_free(plain2);
			__ruk_free(plain);
			__ruk_free(dbg);
			const bool zero = ruk_alloc_site_live_blocks(&s) == 0 &&
					  ruk_alloc_site_live_bytes(&s) == 0 &&
					  ruk_alloc_site_total_calls(&s) == 4;
			exit(kept && zero ? 0 : 1);
		},
		::testing::ExitedWithCode(0), "");
}

} // namespace
