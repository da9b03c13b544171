// Test ground of the Paxos acceptor and learner: one node (id 1) whose
// journal lives on the in-memory file manager and whose links are captured,
// so that a test plays the peers (ids 2 and up) by hand: it delivers
// hand-built messages and reads what the node sent to each peer.
#ifndef CONSENSUS_TESTS_PAXOS_TESTLIB_H
#define CONSENSUS_TESTS_PAXOS_TESTLIB_H

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "journal.h"
#include "mem_file_mgr.h"
#include "paxos.h"
#include "paxos_nodes.h"

namespace pt {

// Runs fn(process) in a coroutine of a fresh one-loop process.
void in_loop(const std::function<void(ruk_process *)> &fn);
// Runs fn in a job of the loop, outside any coroutine, and waits for it:
// journal calls without completion then run inline, so a manual-mode
// manager needs nobody to release their I/O.
void off_co(ruk_process *p, const std::function<void()> &fn);

// Expects statement to end in a fatal stop (SIGABRT). It runs in a fresh
// copy of the test program (a thread-safe death test), never in a forked copy
// of this multi-threaded process, whose child could not run the loop soundly.
#define EXPECT_STOPS(statement) \
	do { \
		GTEST_FLAG_SET(death_test_style, "threadsafe"); \
		EXPECT_EXIT(statement, testing::KilledBySignal(SIGABRT), ""); \
	} while (0)

// ---- messages ----
std::string prepare(u32 from, u64 n, u64 i);
std::string propose(u32 from, u64 n, u64 i, const std::string &v);
std::string learn(u32 from, u64 n, u64 i, const std::string &v);
std::string learn_batch(u32 from, u64 i, const std::vector<std::string> &vals);
std::string learn_needed(u32 from, u64 round);
std::string learn_nocache(u32 from, u64 asked, u64 cur);

u32 type_of(const std::string &m);
u64 field64(const std::string &m, u32 off);
u32 field32(const std::string &m, u32 off);
// The values of a batch LEARN.
std::vector<std::string> batch_values(const std::string &m);

// What the owner callbacks saw.
struct Owner {
	struct Applied {
		u32 type;
		u64 round;	// the instance's round when applied
		std::string data;
	};
	std::vector<Applied> applied;
	std::vector<int> failed;
	std::vector<u32> resync;
};

struct Node {
	ruk_process *proc;
	mem_file_mgr *mem;
	gio_file_mgr *g;
	snap_pool *pool;
	paxos_nodes nodes{};
	paxos px{};
	journal j{};
	Owner owner;
	int replay_result = 0;
	std::map<u32, std::vector<std::string>> out;	// sent, by peer id
	std::vector<ruk_msg *> unsent;			// completed by flush()
	std::vector<u32> aborted;			// links broken

	// Takes `mem` (created here when NULL, in manual mode with effect at
	// release); creates the journal when `create`, else opens and replays.
	// Peers 2..peers+1 join, all active and connected.
	Node(ruk_process *p, mem_file_mgr *mem, bool create, int peers = 1);
	// Drains the manager, closes the journal and frees everything.
	~Node();
	Node(const Node &) = delete;
	Node &operator=(const Node &) = delete;

	void deliver(u32 from, const std::string &bytes);
	// Messages sent to `to` since the last take.
	std::vector<std::string> take(u32 to);
	// Releases held completions (all when n is 0); returns how many ran.
	size_t complete(size_t n = 0);
	// Commits and releases until nothing is in flight.
	void drain();
	void flush();
	// Every record of the journal as it stands, from a read-only copy.
	std::vector<std::string> records();
	acceptor &acc() { return px.acceptor; }
	learner &lrn() { return px.learner; }
};

} // namespace pt

#endif
