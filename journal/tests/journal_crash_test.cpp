// Randomized power cuts on the in-memory manager: no record acknowledged as
// durable is lost, and a replay returns a prefix of what was written that
// ends at a transaction boundary, with every byte intact.
//
// JOURNAL_CRASH_SEED sets the seed (printed at the start); JOURNAL_CRASH_ITERS
// the number of iterations.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <set>

#include "journal_test_util.h"
#include "ruk/log.h"

#ifndef JOURNAL_CRASH_ITERS_DEFAULT
#define JOURNAL_CRASH_ITERS_DEFAULT 1000
#endif

using namespace jt;

namespace {

u64 env_u64(const char *name, u64 dflt)
{
	const char *v = getenv(name);
	return v && *v ? strtoull(v, nullptr, 0) : dflt;
}

struct Model {
	Recs recs;		  // non-empty records in log order
	std::vector<bool> acked;  // reported durable (kind 0)
	std::set<size_t> bounds;  // record counts at transaction ends
	size_t floor = 0;	  // what the previous replay returned
};

struct AckCtx {
	Model *m;
	size_t idx;
	bool empty;
};

void on_ack(journal *, void *arg, u32 kind, const void *, u32)
{
	auto *c = static_cast<AckCtx *>(arg);
	if (kind == 0 && !c->empty)
		c->m->acked[c->idx] = true;
	delete c;
}

std::string make_record(std::mt19937_64 &rng)
{
	u64 r = rng() % 1000;
	size_t n = r < 2 ? (1u << 20) + rng() % 300000 : r < 100 ? rng() % 20480 : rng() % 600;
	if (rng() % 10 == 0)
		n = 0;
	std::string s(n, 0);
	const char base = static_cast<char>('a' + rng() % 20);
	for (size_t i = 0; i < n; i++)
		s[i] = static_cast<char>(i % 7 ? base + i % 5 : static_cast<char>(rng()));
	return s;
}

// Checks a replay against the model and makes it the model's new start.
void check_replay(Model &m, const Recs &out)
{
	ASSERT_LE(out.size(), m.recs.size());
	for (size_t i = 0; i < out.size(); i++)
		ASSERT_TRUE(out[i] == m.recs[i]) << "record " << i << " differs";
	ASSERT_TRUE(m.bounds.count(out.size())) << "not a transaction boundary: " << out.size();
	ASSERT_GE(out.size(), m.floor);
	for (size_t i = out.size(); i < m.recs.size(); i++)
		ASSERT_FALSE(m.acked[i]) << "acknowledged record " << i << " lost";
	m.recs.resize(out.size());
	m.acked.assign(out.size(), true);
	m.bounds.erase(m.bounds.upper_bound(out.size()), m.bounds.end());
	m.floor = out.size();
}

void wait_idle(journal *j)
{
	while (!ruk_list_empty(&j->writing) || !ruk_list_empty(&j->syncing))
		co_sleep_ms(0);
}

void round(Env &e, Model &m, std::mt19937_64 &rng, u64 seed)
{
	const u64 base = mem_file_mgr_op_count(e.m);
	const bool cut_early = rng() % 8 == 0;
	if (cut_early)
		mem_file_mgr_power_cut_after(e.m, base + 1 + rng() % 6);
	Recs out;
	int r;
	if (rng() % 4 == 0) {
		r = e.open_replay(true, out);
		if (r == 0) {
			e.close();
			r = journal_reopen(&e.j, e.g, e.name.c_str(), 0, 0, nullptr);
		}
	} else {
		r = e.open_replay(false, out);
	}
	if (!cut_early) {
		ASSERT_EQ(r, 0);
	}
	if (r == 0)
		check_replay(m, out);
	if (::testing::Test::HasFatalFailure())
		return;
	if (r == 0 && !cut_early) {
		// One fault at most, never after the cut; the round runs until it
		// is reached, so that no armed fault leaks into a later round.
		const u64 ops = mem_file_mgr_op_count(e.m);
		const u64 cut = ops + 1 + rng() % 20;
		u64 fault = 0;
		switch (rng() % 6) {
		case 0:
			fault = ops + 1 + rng() % (cut - ops);
			mem_file_mgr_fail_op(e.m, fault, rng() % 2 ? EIO : ENOSPC);
			break;
		case 1:
			fault = ops + 1 + rng() % (cut - ops);
			mem_file_mgr_short_op(e.m, fault, rng() % 8 * JOURNAL_SECTOR);
			break;
		default:
			break;
		}
		mem_file_mgr_power_cut_after(e.m, cut);
		if (rng() % 4 == 0)
			journal_set_auto_commit(&e.j, 1);
		const int txs = 1 + rng() % 8;
		for (int t = 0; t < txs; t++) {
			const int n = 1 + rng() % 4;
			for (int i = 0; i < n; i++) {
				std::string s = make_record(rng);
				auto *c = new AckCtx{&m, m.recs.size(), s.empty()};
				if (!s.empty()) {
					m.recs.push_back(s);
					m.acked.push_back(false);
				}
				journal_add(&e.j, s.data(), static_cast<int>(s.size()), on_ack, c);
			}
			if (e.j.auto_commit_ms == 0 || rng() % 2)
				journal_commit(&e.j);
			m.bounds.insert(m.recs.size());
			if (rng() % 3 == 0)
				co_sleep_ms(static_cast<int32_t>(rng() % 2));
		}
		if (e.j.auto_commit_ms)
			journal_commit(&e.j);
		wait_idle(&e.j);
		while (mem_file_mgr_op_count(e.m) < fault && !e.j.error) {
			journal_add(&e.j, "f", 1, nullptr, nullptr);
			journal_commit(&e.j);
			m.recs.push_back("f");
			m.acked.push_back(false);
			m.bounds.insert(m.recs.size());
			wait_idle(&e.j);
		}
	}
	if (e.j.file) {
		wait_idle(&e.j);
		journal_abort(&e.j);
		e.close();
	}
	e.reset();
	mem_file_mgr_crash(e.m, seed);
}

void iteration(ruk_process *p, u64 seed)
{
	std::mt19937_64 rng(seed);
	const int version = 0x10 + static_cast<int>(rng() % 5);
	Lz4Env env(rng() % 3 == 0 ? "0" : nullptr);
	Env e(MEM_FILE_LOOP, p);
	ASSERT_EQ(e.create(version), 0);
	Model m;
	m.bounds.insert(0);
	const int rounds = 2 + static_cast<int>(rng() % 3);
	for (int i = 0; i < rounds; i++) {
		round(e, m, rng, seed * 31 + static_cast<u64>(i));
		if (::testing::Test::HasFatalFailure())
			return;
	}
	// A clean close, then a read-only replay equal to the writable one.
	Recs w, ro;
	ASSERT_EQ(e.open_replay(false, w), 0);
	check_replay(m, w);
	e.reset();
	ASSERT_EQ(e.open_replay(true, ro), 0);
	EXPECT_TRUE(ro == w);
}

TEST(JournalCrash, RandomPowerCuts)
{
	const u64 seed = env_u64("JOURNAL_CRASH_SEED", std::random_device{}());
	const u64 iters = env_u64("JOURNAL_CRASH_ITERS", JOURNAL_CRASH_ITERS_DEFAULT);
	printf("journal_crash_test: seed %llu, %llu iterations\n",
	       static_cast<unsigned long long>(seed), static_cast<unsigned long long>(iters));
	fflush(stdout);
	int saved = __ruk_log_level;
	if (!getenv("JOURNAL_CRASH_LOG"))
		__ruk_log_level = -1;
	in_process([&](ruk_process *p) {
		for (u64 i = 0; i < iters; i++) {
			SCOPED_TRACE("iteration seed " + std::to_string(seed + i));
			iteration(p, seed + i);
			if (::testing::Test::HasFailure())
				break;
		}
	});
	__ruk_log_level = saved;
}

} // namespace
