// The epoch barrier: scripted edge cases, a randomised comparison with a
// model of its completed epoch, and its fatal stops.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <ruk/ruk_io.h>

#include "engine_co.h"
#include "engine_test.h"
#include "stor_barrier.h"

using engine_test::spawn;
using engine_test::stop_at;
using engine_test::yield;

namespace {

// Sends the log to a file for the scope; counts lines containing a text.
class LogCapture {
public:
	LogCapture()
	{
		char tmpl[] = "/tmp/engine_barrier_logXXXXXX";
		int fd = mkstemp(tmpl);
		EXPECT_GE(fd, 0);
		close(fd);
		path_ = tmpl;
		EXPECT_EQ(ruk_set_logfile(path_.c_str()), 0);
	}
	~LogCapture()
	{
		ruk_set_logfile("-");
		unlink(path_.c_str());
	}
	int count(const std::string &text) const
	{
		std::ifstream in(path_);
		std::string line;
		int n = 0;
		while (std::getline(in, line))
			n += line.find(text) != std::string::npos;
		return n;
	}

private:
	std::string path_;
};

struct Waiter {
	u64 epoch;
	bool done = false;
};

// Starts a coroutine that waits on `b` for w's epoch.
void start_waiter(stor_barrier *b, Waiter *w)
{
	spawn([b, w] {
		stor_barrier_wait(b, w->epoch);
		w->done = true;
	});
}

enum class Do { Advance, Lock, Unlock, Wait };

struct Step {
	Do what;
	u64 arg; // Advance: epoch; Lock, Unlock: holder; Wait: epoch of a new waiter
	u64 completed;
	unsigned done; // bit i: waiter i has returned
};

struct Scenario {
	const char *name;
	std::vector<Step> steps;
	int logged_waits; // "waiting for epoch change" lines
	std::vector<std::pair<int, int>> same_node; // holders that must share a node
};

void PrintTo(const Scenario &s, std::ostream *os)
{
	*os << s.name;
}

const Scenario scenarios[] = {
	{"AdvanceWithoutHolderCompletesAtOnce",
	 {{Do::Advance, 5, 5, 0}, {Do::Wait, 5, 5, 0b1}, {Do::Wait, 3, 5, 0b11}},
	 0,
	 {}},
	{"WaitBlocksUntilTheHolderUnlocks",
	 {{Do::Advance, 5, 5, 0},
	  {Do::Lock, 0, 5, 0},
	  {Do::Advance, 9, 5, 0},
	  {Do::Wait, 9, 5, 0},
	  {Do::Wait, 5, 5, 0b10},
	  {Do::Unlock, 0, 9, 0b11}},
	 1,
	 {}},
	// Out-of-order release: the newer holder's release completes nothing
	// while the older one holds; the older one's release completes both.
	{"D1OutOfOrderRelease",
	 {{Do::Advance, 5, 5, 0},
	  {Do::Lock, 0, 5, 0},
	  {Do::Advance, 9, 5, 0},
	  {Do::Lock, 1, 5, 0},
	  {Do::Advance, 12, 5, 0},
	  {Do::Wait, 9, 5, 0},
	  {Do::Unlock, 1, 5, 0},
	  {Do::Wait, 12, 5, 0},
	  {Do::Unlock, 0, 12, 0b11}},
	 2,
	 {}},
	{"AdvanceNotAboveCurrentDoesNothing",
	 {{Do::Advance, 7, 7, 0},
	  {Do::Lock, 0, 7, 0},
	  {Do::Advance, 7, 7, 0},
	  {Do::Advance, 3, 7, 0},
	  {Do::Lock, 1, 7, 0},
	  {Do::Wait, 7, 7, 0b1},
	  {Do::Unlock, 0, 7, 0b1},
	  {Do::Unlock, 1, 7, 0b1}},
	 0,
	 {{0, 1}}},
};

} // namespace

class EngineBarrier : public engine_test::CoFixture,
		      public testing::WithParamInterface<Scenario> {};

TEST_P(EngineBarrier, Scenario)
{
	const Scenario &sc = GetParam();
	LogCapture log;
	stor_barrier b;
	stor_barrier_init(&b);
	std::vector<stor_barrier_node *> holders(4, nullptr);
	std::list<Waiter> waiters;
	for (size_t i = 0; i < sc.steps.size(); i++) {
		const Step &s = sc.steps[i];
		SCOPED_TRACE(testing::Message() << "step " << i);
		switch (s.what) {
		case Do::Advance:
			stor_barrier_advance_epoch(&b, s.arg);
			break;
		case Do::Lock:
			holders[s.arg] = stor_barrier_lock(&b);
			break;
		case Do::Unlock:
			stor_barrier_unlock(holders[s.arg]);
			break;
		case Do::Wait:
			start_waiter(&b, &waiters.emplace_back(Waiter{s.arg}));
			break;
		}
		yield(3);
		EXPECT_EQ(b.completed, s.completed);
		EXPECT_TRUE(stor_barrier_check(&b, s.completed));
		if (s.completed < b.current->epoch) {
			EXPECT_FALSE(stor_barrier_check(&b, s.completed + 1));
		}
		unsigned done = 0, bit = 1;
		for (const Waiter &w : waiters)
			done |= w.done ? bit : 0, bit <<= 1;
		EXPECT_EQ(done, s.done);
	}
	for (auto [x, y] : sc.same_node)
		EXPECT_EQ(holders[x], holders[y]);
	EXPECT_EQ(log.count("Barrier: waiting for epoch change from "), sc.logged_waits);
	stor_barrier_fini(&b);
}

INSTANTIATE_TEST_SUITE_P(Edge, EngineBarrier, testing::ValuesIn(scenarios),
			 [](const testing::TestParamInfo<Scenario> &info) {
				 return std::string(info.param.name);
			 });

namespace {

struct Holder {
	stor_barrier_node *node;
	u64 epoch;
};

// The nodes of the barrier: the live chain, from the oldest holder's node
// (or the current node) to the current one, and the spare list.
struct NodeCount {
	size_t live = 0;
	size_t spare = 0;
};

NodeCount count_nodes(const stor_barrier &b, const std::vector<Holder> &holders)
{
	NodeCount c;
	const stor_barrier_node *n = b.current;
	for (const Holder &h : holders)
		if (h.node->epoch < n->epoch)
			n = h.node;
	for (; n; n = n->next)
		c.live++;
	for (n = b.spare; n; n = n->next)
		c.spare++;
	return c;
}

} // namespace

// The completed epoch against a model: the epoch the oldest live holder
// pinned, or the current epoch when no holder is left. Exactly the waiters
// at or below it have returned. With the live chain capped after a warm-up
// that filled the spare list, nodes are only ever reused.
TEST_F(EngineBarrier, RandomisedModel)
{
	constexpr size_t max_chain = 8, max_holders = 6, max_waiters = 12;
	constexpr int steps = 3000;
	ruk_rand_state rng;
	const u64 seed = 20240611;
	ruk_srandom(&rng, seed);
	SCOPED_TRACE(testing::Message() << "seed " << seed);

	stor_barrier b;
	stor_barrier_init(&b);
	u64 epoch = 0;
	std::vector<Holder> holders;
	std::list<Waiter> waiters;

	// Warm-up: one holder across max_chain - 1 advances, then released.
	holders.push_back({stor_barrier_lock(&b), epoch});
	for (size_t i = 1; i < max_chain; i++)
		stor_barrier_advance_epoch(&b, ++epoch);
	ASSERT_EQ(count_nodes(b, holders).live, max_chain);
	stor_barrier_unlock(holders.back().node);
	holders.clear();
	const size_t total = max_chain;

	size_t reused_locks = 0;
	for (int step = 0; step < steps; step++) {
		SCOPED_TRACE(testing::Message() << "step " << step);
		switch (ruk_rand_range(&rng, 0, 3)) {
		case 0:
			if (holders.size() < max_holders)
				holders.push_back({stor_barrier_lock(&b), epoch});
			break;
		case 1:
			if (!holders.empty()) {
				size_t i = ruk_rand_range(&rng, 0, holders.size() - 1);
				stor_barrier_unlock(holders[i].node);
				holders.erase(holders.begin() + long(i));
			}
			break;
		case 2: {
			// Sometimes not above the current epoch: nothing happens.
			u64 to = epoch + ruk_rand_range(&rng, 0, 3);
			to = to > 2 ? to - 2 : 0;
			if (count_nodes(b, holders).live < max_chain) {
				stor_barrier_advance_epoch(&b, to);
				epoch = std::max(epoch, to);
			}
			break;
		}
		case 3:
			if (waiters.size() < max_waiters)
				start_waiter(&b, &waiters.emplace_back(Waiter{ruk_rand_range(&rng, 0, epoch)}));
			break;
		}
		yield(3);

		u64 model = epoch;
		for (const Holder &h : holders)
			model = std::min(model, h.epoch);
		ASSERT_EQ(b.current->epoch, epoch);
		ASSERT_EQ(b.completed, model);
		for (const Waiter &w : waiters)
			ASSERT_EQ(w.done, w.epoch <= model) << "waiter for " << w.epoch;
		waiters.remove_if([](const Waiter &w) { return w.done; });
		NodeCount c = count_nodes(b, holders);
		ASSERT_EQ(c.live + c.spare, total);
		reused_locks += !holders.empty();
	}
	EXPECT_GT(reused_locks, size_t(steps / 4));

	for (const Holder &h : holders)
		stor_barrier_unlock(h.node);
	yield(3);
	for (const Waiter &w : waiters)
		EXPECT_TRUE(w.done);
	EXPECT_EQ(b.completed, epoch);
	stor_barrier_fini(&b);
}

TEST_F(EngineBarrier, Stops)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	stor_barrier b;
	stor_barrier_init(&b);
	stor_barrier_advance_epoch(&b, 4);
	stor_barrier_node *h = stor_barrier_lock(&b);
	EXPECT_DEATH(stor_barrier_fini(&b), stop_at("stor_barrier", "stor_barrier_fini"));
	EXPECT_DEATH(stor_barrier_wait(&b, 5), stop_at("stor_barrier", "stor_barrier_wait"));
	EXPECT_DEATH(stor_barrier_check(&b, 5), stop_at("stor_barrier", "stor_barrier_check"));
	stor_barrier_unlock(h);
	stor_barrier_fini(&b);
}
