// The multi-node simulation in fixed seeds: every profile, and one seed run
// twice for the same event hash. A failure prints the seed, the profile, the
// virtual time and the events before it; `paxos-sim --seed S --profile P
// --trace` replays it.
#include <gtest/gtest.h>

#include <ostream>

#include "paxos_sim.h"

namespace {

using paxos_sim::profile;

struct row {
	const char *name;
	profile prof;
	u32 nodes, active;
	u64 rounds, seconds;
	std::vector<u64> seeds;
};

// Test listings name the row by its profile.
void PrintTo(const row &r, std::ostream *os)
{
	*os << r.name;
}

#ifdef RUK_SANITIZED
constexpr u64 scale = 2; // several times slower there: half the budget
#else
constexpr u64 scale = 1;
#endif

// Seeds that once failed join these lists with their fix. Failures of the
// slow runs that show only thousands of rounds in stay out, with a test of
// their cause elsewhere: lossy seed 150 at 20,000 rounds (round 18,169; a
// restarted proposer reused the ballot of its previous life: the proposer
// table's "no PROPOSE before the own acceptor has promised the ballot").
const row rows[] = {
	{"calm", profile::calm, 3, 0, 2000 / scale, 0, {1, 2}},
	{"lossy", profile::lossy, 5, 0, 2000 / scale, 0, {1, 2}},
	{"chaos", profile::chaos, 5, 3, 2000 / scale, 0, {1, 2}},
	{"lease", profile::lease, 3, 0, 0, 600 / scale, {1, 2, 3, 28}},
	{"partition", profile::partition, 3, 0, 0, 300 / scale, {1, 2, 3}},
	{"uneven3", profile::uneven, 3, 0, 0, 300 / scale, {1, 2, 3}},
	{"uneven5", profile::uneven, 5, 0, 0, 300 / scale, {1, 2}},
};

paxos_sim::config cfg_of(const row &r, u64 seed)
{
	paxos_sim::config c;
	c.seed = seed;
	c.prof = r.prof;
	c.nodes = r.nodes;
	c.active = r.active;
	c.rounds = r.rounds;
	c.seconds = r.seconds;
	return c;
}

class Sim : public testing::TestWithParam<row> {};

TEST_P(Sim, Seeds)
{
	for (u64 seed : GetParam().seeds) {
		const paxos_sim::config c = cfg_of(GetParam(), seed);
		const paxos_sim::result r = paxos_sim::run(c);
		ASSERT_TRUE(r.ok) << r.report;
		printf("%s\n", paxos_sim::summary(c, r).c_str());
		EXPECT_GT(r.rounds, 0u);
	}
}

INSTANTIATE_TEST_SUITE_P(Profiles, Sim, testing::ValuesIn(rows),
			 [](const testing::TestParamInfo<row> &i) {
				 return std::string(i.param.name);
			 });

TEST(SimDeterminism, SameSeedSameHash)
{
	const paxos_sim::config c = cfg_of(rows[2], 7);
	const paxos_sim::result a = paxos_sim::run(c), b = paxos_sim::run(c);
	ASSERT_TRUE(a.ok) << a.report;
	ASSERT_TRUE(b.ok) << b.report;
	EXPECT_EQ(a.hash, b.hash);
	EXPECT_EQ(a.rounds, b.rounds);
	EXPECT_EQ(a.crashes, b.crashes);
}

} // namespace
