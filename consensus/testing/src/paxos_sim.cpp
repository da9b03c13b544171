// Multi-node Paxos simulation: nodes, owner models, disks, faults and checks.
#include "paxos_sim.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "journal.h"
#include "lease.h"
#include "mem_file_mgr.h"
#include "paxos.h"
#include "paxos_cache.h"
#include "ruk/clock.h"
#include "ruk/co.h"
#include "ruk/co_sync.h"
#include "ruk/crc.h"
#include "ruk/job.h"
#include "ruk/list.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/process.h"
#include "ruk/random.h"
#include "sim_net.h"
#include "test_process.h"

namespace paxos_sim {

namespace {

constexpr u64 quiet_ms = 60000;		// no faults at the end of every run
constexpr u64 lease_settle_ms = 15000;	// one owner known everywhere by then
constexpr u64 stop_proposing_ms = 45000; // into the quiet period: rounds settle
// Another owner after lease_shutdown: 1 s holds for one proposer, but two
// nodes that both hear the RELEASE may duel for a few rounds over 200 ms
// links (lease seed 28).
constexpr u64 shutdown_elect_ms = 2000;
constexpr u64 boot_silence_ms = 5000;	// a restarted node answers no lease message
constexpr u64 quiet_gap_ms = 250;	// between proposals of the quiet period
constexpr u32 tick_ms = 10;
constexpr u32 step_ms = 100;
constexpr size_t ring_max = 1000;
constexpr u32 tag_size = 16;		// {u32 node, u32 incarnation, u64 sequence}
constexpr u32 auto_commit_ms = 50;
constexpr int journal_version = 0x11;	// uncompressed: all journal work stays on the loop
constexpr int journal_default_version = 0x14;
// Value caches in chaos, by seed: small enough that catch-up runs out of
// rounds and asks for a resync now and then.
constexpr u64 chaos_cache_bytes[] = {256 << 10, 1 << 20, 4 << 20};

u64 mix(u64 h, u64 v)
{
	h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
	h *= 0xbf58476d1ce4e5b9ull;
	return h ^ (h >> 31);
}

u64 bytes_hash(const void *p, u32 len)
{
	const u8 *b = static_cast<const u8 *>(p);
	u64 h = mix(0x84222325cbf29ce4ull, len);
	u32 i = 0;
	for (; i + 8 <= len; i += 8) {
		u64 w;
		memcpy(&w, b + i, 8);
		h = mix(h, w);
	}
	u64 tail = 0;
	memcpy(&tail, b + i, len - i);
	return mix(h, tail);
}

// Values are compared by length and this hash: every delivery, replay and
// PROPOSE hashes one, so it takes the hardware CRC.
u64 value_hash(const void *p, u32 len)
{
	return ruk_crc64(~0ull, p, len);
}

// The bytes of value (node, incarnation, sequence) of length len: the tag,
// then a stream derived from it, so that any value can be rebuilt from its tag.
void fill_value(u8 *v, u32 len, u32 node, u32 gen, u64 seq)
{
	if (!len)
		return;
	u8 tag[tag_size];
	msg_put_u32(tag, 0, node);
	msg_put_u32(tag, 4, gen);
	msg_put_u64(tag, 8, seq);
	memcpy(v, tag, std::min(len, tag_size));
	u64 x = mix(mix(node, gen), seq);
	for (u32 off = tag_size; off < len; off += 8) {
		x = mix(x, off);
		memcpy(v + off, &x, std::min<u32>(8, len - off));
	}
}

u64 value_key(u32 node, u32 gen, u64 seq)
{
	return (u64)node << 56 | (u64)(gen & 0xffff) << 40 | (seq & 0xffffffffffull);
}

using ruk_test::off_co;
using simnet::addr_of;

void wait_ms(u32 ms)
{
	int32_t left = (int32_t)ms;
	ruk_co_wait_timeout(&left);
}

struct sim;

// One life of one node: from its start (or restart with replay) to its crash
// or the end of the run.
struct incarnation {
	sim *s;
	u32 id;
	u32 gen;		// 1 for the first life of the node
	u64 start_ms;
	bool dead = false;	// crashed or torn down: its callbacks are not the node's
	snap_pool *pool = nullptr;
	paxos_nodes nodes{};
	paxos px{};
	lease ls{};
	journal j{};
	mem_file_mgr *mem = nullptr;
	// disk model: release times of the queued completions, in order
	std::deque<u64> due;
	u64 last_due = 0, stall_until = 0;
	ruk_timer disk_timer;
	// owner model
	ruk_timer propose_timer;	// the proposing "job": a timer at 0 ms
	ruk_timer poll_timer;		// looks again now and then
	ruk_timer events_timer;		// paxos_nodes_check_events every 10 s
	ruk_timer abort_timer;
	bool running = false;		// a proposal of ours runs
	u64 seq = 0;			// of the last value proposed
	std::vector<u8> value;		// the running proposal's value
	bool in_abort = false;
	u64 last_propose_ms = 0;
	int abort_code = 0;
	bool replaying = false;
	bool expect_rf2 = false;	// apply(2) seen, round-failed(2) must follow
	u64 last_round = 0;		// last round delivered to this incarnation
	bool shut = false;		// lease_shutdown called
	bool holds = false;		// an ownership interval is open
	bool got_lease_learn = false;	// a LEASE LEARN reached it
	msg_ops learn_spy{};		// notes LEASE LEARNs on their way to the lease
	u64 prepare_n = 0;		// the ballot of the last LEASE PREPARE it sent
	u64 prepare_ms = 0;		// and when it sent it first
	u64 lease_from_ms = 0;		// the prepare that won its lease started
};

struct slot {
	u32 id = 0;
	bool active = false;
	std::unique_ptr<incarnation> cur;
	u32 gens = 0;
	mem_file_mgr *next_mem = nullptr;	// crash copy awaiting the restart
	bool removed = false;			// taken out after resync-needed
	bool remove_pending = false;
	u64 round_at_crash = 1;
	// What the node's incarnations said on the network.
	u64 max_promised = 0;
	std::map<u64, u64> accepted;		// round -> highest n answered ACCEPTED
};

// A node's ownership of the lease, from when it was acquired until now.
struct interval {
	u32 id;
	u64 from;
};

// The ownership interval that ended last through the lost callback.
struct ended {
	u32 id = 0;
	u64 at = 0;
};

struct decided_value {
	u32 len;
	u64 hash;
};

struct agenda_item {
	bool recovery;	// runs at once when the quiet period starts; else dropped
	std::function<void()> fn;
};

struct sim {
	const config &cfg;
	result &res;
	ruk_process *p;
	ruk_rand_state rs;
	std::unique_ptr<simnet::net> net;
	simnet::link_cfg base{};
	std::vector<slot> slots;
	std::vector<std::unique_ptr<incarnation>> reap_list;
	std::multimap<u64, agenda_item> agenda;
	ruk_timer tick_timer;
	u64 t0 = 0;
	bool quiet = false;
	u64 quiet_at = 0;
	bool stop_proposing = false;
	bool stopping = false;
	bool failed = false;
	u64 next_crash_round = 0;
	// checks
	std::unordered_map<u64, decided_value> decided;	// round -> value
	u64 max_round = 0;
	std::unordered_map<u64, u32> proposed;		// value key -> length
	u64 empty_proposed = 0;
	std::map<std::pair<u64, u64>, decided_value> proposes; // (round, n) -> PROPOSE value
	std::vector<interval> intervals;	// open ones: nodes that hold the lease now
	ended last_end;
	u64 prepares_sent = 0;
	std::vector<u64> last_lease_learn;	// by node: when it last sent LEASE LEARN
	u64 timeouts = 0;
	// events
	struct ev_line {
		u64 t;
		std::string text;
	};
	std::deque<ev_line> ring;
	u64 ev_hash = 0x243f6a8885a308d3ull;

	sim(const config &c, result &r, ruk_process *proc) : cfg(c), res(r), p(proc)
	{
		ruk_srandom(&rs, c.seed);
	}

	u64 now() const { return get_abs_time_ms(); }
	u64 rnd(u64 lo, u64 hi) { return ruk_rand_range(&rs, lo, hi); }
	bool chance(u32 per_million) { return rnd(0, 999999) < per_million; }
	u32 nr_active() const { return cfg.active ? cfg.active : cfg.nodes; }

	// ---- events and failures ----

	void ev(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		char buf[256];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(buf, sizeof(buf), fmt, ap);
		va_end(ap);
		u64 t = now();
		ev_hash = mix(mix(ev_hash, t), bytes_hash(buf, (u32)strlen(buf)));
		if (cfg.trace)
			printf("%llu ms %s\n", (unsigned long long)(t - t0), buf);
		if (ring.size() == ring_max)
			ring.pop_front();
		ring.push_back({t, buf});
	}

	void fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		if (failed)
			return;
		failed = true;
		char buf[512];
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(buf, sizeof(buf), fmt, ap);
		va_end(ap);
		res.ok = false;
		res.check = buf;
		res.report = report();
	}

	// The last ring_max events of the simulation and of the network, merged
	// by time.
	std::string report()
	{
		std::vector<std::pair<u64, std::string>> all;
		for (const auto &e : ring)
			all.emplace_back(e.t, "sim " + e.text);
		if (net)
			for (const auto &e : net->events()) {
				simnet::event rel = e;
				rel.time_ms -= t0;
				all.emplace_back(e.time_ms, "net " + simnet::net::line(rel));
			}
		std::stable_sort(all.begin(), all.end(),
				 [](const auto &a, const auto &b) { return a.first < b.first; });
		size_t from = all.size() > ring_max ? all.size() - ring_max : 0;
		std::string out;
		char head[256];
		snprintf(head, sizeof(head),
			 "seed %llu profile %s: check failed at virtual time %llu ms: %s\n"
			 "last %zu events:\n",
			 (unsigned long long)cfg.seed, profile_name(cfg.prof),
			 (unsigned long long)(now() - t0), res.check.c_str(), all.size() - from);
		out = head;
		for (size_t i = from; i < all.size(); i++) {
			if (all[i].second.compare(0, 4, "net ") == 0) {
				out += all[i].second + "\n";
				continue;
			}
			char t[32];
			snprintf(t, sizeof(t), "%llu ms ", (unsigned long long)(all[i].first - t0));
			out += t + all[i].second + "\n";
		}
		return out;
	}

	// ---- values ----

	// A value delivered to an incarnation for a round: agreement, and
	// validity at its first delivery.
	void deliver(incarnation *inc, u64 round, const void *v, u32 len, const char *how)
	{
		const u64 h = value_hash(v, len);
		auto it = decided.find(round);
		if (it != decided.end()) {
			if (it->second.len != len || it->second.hash != h)
				fail("agreement: round %llu: node %u (life %u) got a value of %u bytes "
				     "by %s, another node %u bytes",
				     (unsigned long long)round, inc->id, inc->gen, len, how, it->second.len);
			return;
		}
		if (len == 0) {
			if (!empty_proposed)
				fail("validity: round %llu decided an empty value nobody proposed",
				     (unsigned long long)round);
		} else if (len < tag_size) {
			fail("validity: round %llu decided %u bytes, too short for a tag",
			     (unsigned long long)round, len);
		} else {
			const u8 *b = static_cast<const u8 *>(v);
			const u32 node = msg_get_u32(b, 0), gen = msg_get_u32(b, 4);
			const u64 seq = msg_get_u64(b, 8);
			auto pr = proposed.find(value_key(node, gen, seq));
			std::vector<u8> want(len);
			if (pr != proposed.end() && pr->second == len)
				fill_value(want.data(), len, node, gen, seq);
			if (pr == proposed.end() || pr->second != len || memcmp(want.data(), v, len))
				fail("validity: round %llu decided %u bytes tagged node %u life %u "
				     "value %llu, which no owner proposed",
				     (unsigned long long)round, len, node, gen, (unsigned long long)seq);
		}
		decided[round] = {len, h};
		max_round = std::max(max_round, round);
	}

	// ---- the owner model's callbacks ----

	static incarnation *inc_of(void *o) { return static_cast<incarnation *>(o); }

	static void on_own_commit(void *o, const void *v, u32 len)
	{
		incarnation *inc = inc_of(o);
		sim *s = inc->s;
		if (inc->dead)
			return;
		const u64 r = paxos_get_round(&inc->px);
		s->ev("node %u own-commit round %llu value %llu (%u bytes)", inc->id,
		      (unsigned long long)r, (unsigned long long)inc->seq, len);
		if (!inc->running)
			s->fail("outcome: node %u own-commit of round %llu with no proposal running",
				inc->id, (unsigned long long)r);
		else if (len != inc->value.size() || (len && memcmp(v, inc->value.data(), len)))
			s->fail("outcome: node %u own-commit of round %llu with another value than "
				"its proposal", inc->id, (unsigned long long)r);
		if (inc->expect_rf2)
			s->fail("outcome: node %u own-commit after apply(2) in round %llu", inc->id,
				(unsigned long long)r);
		s->next_round(inc, r);
		s->deliver(inc, r, v, len, "own-commit");
		inc->running = false;
		mod_timer(&inc->propose_timer, 0);
	}

	static void on_apply(void *o, u32 type, const void *v, u32 len)
	{
		incarnation *inc = inc_of(o);
		sim *s = inc->s;
		if (inc->dead)
			return;
		const u64 r = paxos_get_round(&inc->px);
		if (type != PAXOS_APPLY_VALUE) {
			s->fail("outcome: node %u apply of type %u: the owner wrote no records", inc->id,
				type);
			return;
		}
		if (inc->replaying) {
			s->next_round(inc, r);
			s->deliver(inc, r, v, len, "replay");
			return;
		}
		s->ev("node %u apply round %llu (%u bytes)", inc->id, (unsigned long long)r, len);
		if (inc->expect_rf2)
			s->fail("outcome: node %u apply(2) of round %llu without round-failed(2) "
				"for the round before", inc->id, (unsigned long long)r);
		s->next_round(inc, r);
		s->deliver(inc, r, v, len, "apply");
		inc->expect_rf2 = true;
	}

	static void on_round_failed(void *o, int code)
	{
		incarnation *inc = inc_of(o);
		sim *s = inc->s;
		if (inc->dead)
			return;
		s->ev("node %u round-failed(%d) round %llu", inc->id, code,
		      (unsigned long long)paxos_get_round(&inc->px));
		if (code == PAXOS_FAIL_OTHER_VALUE) {
			if (!inc->expect_rf2)
				s->fail("outcome: node %u round-failed(2) without apply(2) before it",
					inc->id);
			inc->expect_rf2 = false;
		} else if (code == PAXOS_FAIL_TIMEOUT) {
			s->timeouts++;
			if (!inc->running)
				s->fail("outcome: node %u round-failed(1) with no proposal running",
					inc->id);
			if (s->cfg.prof == profile::calm)
				s->fail("progress: node %u: a proposal timed out in calm", inc->id);
		} else if (!inc->in_abort || code != inc->abort_code || !inc->running) {
			s->fail("outcome: node %u round-failed(%d) that no abort asked for", inc->id,
				code);
		}
		inc->running = false;
		mod_timer(&inc->propose_timer, 0);
	}

	static void on_resync(void *o, u32 from)
	{
		incarnation *inc = inc_of(o);
		if (inc->dead)
			return;
		inc->s->ev("node %u resync-needed (answer of node %u)", inc->id, from);
		inc->s->slots[inc->id - 1].remove_pending = true;
	}

	static void on_acquired(void *o)
	{
		incarnation *inc = inc_of(o);
		sim *s = inc->s;
		if (inc->dead)
			return;
		s->ev("node %u lease acquired", inc->id);
		if (inc->shut)
			s->fail("lease: node %u acquired a lease after its lease_shutdown", inc->id);
		if (inc->holds)
			s->fail("lease: node %u acquired a lease it holds", inc->id);
		s->check_no_other_owner(inc->id);
		inc->holds = true;
		s->intervals.push_back({inc->id, s->now()});
		mod_timer(&inc->propose_timer, 0);
	}

	static void on_lost(void *o)
	{
		incarnation *inc = inc_of(o);
		sim *s = inc->s;
		if (inc->dead)
			return;
		s->ev("node %u lease lost", inc->id);
		if (!inc->holds)
			s->fail("lease: node %u lost a lease it did not hold", inc->id);
		s->end_interval(inc, true);
	}

	static void on_node_error(paxos_node *n, const char *text)
	{
		incarnation *inc = inc_of(n->nodes->user);
		if (!inc->dead)
			inc->s->ev("node %u event: %s", inc->id, text);
	}

	void next_round(incarnation *inc, u64 r)
	{
		if (r != inc->last_round + 1)
			fail("outcome: node %u (life %u) went from round %llu to %llu", inc->id, inc->gen,
			     (unsigned long long)inc->last_round, (unsigned long long)r);
		inc->last_round = r;
	}

	// At no instant do two live nodes hold the lease: when `id` acquires it,
	// no other node holds it, nor lost it at this same instant.
	void check_no_other_owner(u32 id)
	{
		for (const interval &o : intervals)
			if (o.id != id)
				fail("lease: node %u acquired the lease while node %u held it (since "
				     "%llu ms)", id, o.id, (unsigned long long)(o.from - t0));
		if (last_end.id && last_end.id != id && last_end.at == now())
			fail("lease: node %u acquired the lease at the instant node %u lost it", id,
			     last_end.id);
	}

	// An owner holds its lease no longer than the lease timeout after the
	// start of the prepare that won it (the timer fires at its exact virtual
	// time, before this tick).
	void check_lease_length()
	{
		const u64 t = now();
		for (slot *sl : live()) {
			const incarnation *inc = sl->cur.get();
			const u64 timeout = inc->px.lease_timeout_ms;
			if (inc->holds && t - inc->lease_from_ms > timeout)
				fail("lease: node %u holds its lease %llu ms after the start of the "
				     "prepare that won it (lease timeout %llu ms)", sl->id,
				     (unsigned long long)(t - inc->lease_from_ms),
				     (unsigned long long)timeout);
		}
	}

	// Closes the incarnation's ownership interval; `live`: through the lost
	// callback, so that an acquisition at the same instant is an overlap.
	void end_interval(incarnation *inc, bool live)
	{
		if (!inc->holds)
			return;
		inc->holds = false;
		auto mine = std::find_if(intervals.begin(), intervals.end(),
					 [&](const interval &iv) { return iv.id == inc->id; });
		if (mine != intervals.end())
			intervals.erase(mine);
		if (live)
			last_end = {inc->id, now()};
	}

	// ---- the owner model ----

	u32 value_len()
	{
		const u64 r = rnd(0, 999);
		if (r < 20)
			return 0;
		if (r < 22)
			return 256 << 10;
		const u32 bits = r < 60 ? (u32)rnd(12, 15) : (u32)rnd(4, 11);
		return (u32)rnd(1u << bits, (2u << bits) - 1);
	}

	bool may_propose(incarnation *inc, bool random_moment)
	{
		if (inc->dead || inc->shut || stop_proposing || failed || inc->running)
			return false;
		if (inc->px.proposer.state != PROPOSER_IDLE)
			return false;
		// The quiet period needs new rounds, not as many as possible.
		if (quiet && now() - inc->last_propose_ms < quiet_gap_ms)
			return false;
		if (random_moment && cfg.prof == profile::chaos && !quiet)
			return true;
		return lease_owner_id(&inc->ls) == inc->id;
	}

	void propose(incarnation *inc)
	{
		const u32 len = value_len();
		inc->seq++;
		inc->value.assign(len, 0);
		fill_value(inc->value.data(), len, inc->id, inc->gen, inc->seq);
		proposed[value_key(inc->id, inc->gen, inc->seq)] = len;
		if (!len)
			empty_proposed++;
		inc->running = true;
		inc->last_propose_ms = now();
		ev("node %u propose value %llu (%u bytes) in round %llu", inc->id,
		   (unsigned long long)inc->seq, len, (unsigned long long)paxos_get_round(&inc->px));
		paxos_propose(&inc->px, len, inc->value.data());
		if (chance(20000))
			mod_timer(&inc->abort_timer, (u32)rnd(0, 3000));
	}

	static void propose_job(void *a)
	{
		incarnation *inc = static_cast<incarnation *>(a);
		if (inc->s->may_propose(inc, false))
			inc->s->propose(inc);
	}

	static void poll(void *a)
	{
		incarnation *inc = static_cast<incarnation *>(a);
		sim *s = inc->s;
		if (s->may_propose(inc, true))
			s->propose(inc);
		mod_timer(&inc->poll_timer, s->cfg.prof == profile::chaos ? (u32)s->rnd(1, 400) : 100);
	}

	static void abort_fire(void *a)
	{
		incarnation *inc = static_cast<incarnation *>(a);
		sim *s = inc->s;
		if (inc->dead || !inc->running)
			return;
		inc->abort_code = (int)s->rnd(10, 99);
		s->ev("node %u aborts value %llu with code %d", inc->id, (unsigned long long)inc->seq,
		      inc->abort_code);
		inc->in_abort = true;
		paxos_propose_abort(&inc->px, inc->abort_code);
		inc->in_abort = false;
		if (inc->running)
			s->fail("outcome: node %u: abort with code %d did not end the proposal", inc->id,
				inc->abort_code);
	}

	static void check_events(void *a)
	{
		incarnation *inc = static_cast<incarnation *>(a);
		paxos_nodes_check_events(&inc->nodes);
		mod_timer(&inc->events_timer, 10000);
	}

	// ---- the disk model ----

	static void disk_submitted(void *a)
	{
		incarnation *inc = static_cast<incarnation *>(a);
		sim *s = inc->s;
		const u64 t = s->now();
		const bool stalls = (s->cfg.prof == profile::lossy || s->cfg.prof == profile::chaos) &&
				    !s->quiet;
		if (stalls && s->chance(500))
			inc->stall_until = std::max(inc->stall_until, t + s->rnd(1, 2000));
		const u64 at = std::max({t + s->rnd(0, 2), inc->last_due, inc->stall_until});
		inc->due.push_back(at);
		inc->last_due = at;
		if (!timer_pending(&inc->disk_timer))
			mod_timer(&inc->disk_timer, (u32)(inc->due.front() - t));
	}

	static void disk_release(void *a)
	{
		incarnation *inc = static_cast<incarnation *>(a);
		const u64 t = inc->s->now();
		while (!inc->due.empty() && inc->due.front() <= t) {
			inc->due.pop_front();
			mem_file_mgr_complete(inc->mem, 1);
		}
		if (!inc->due.empty())
			mod_timer(&inc->disk_timer, (u32)(inc->due.front() - t));
	}

	// ---- the network tap: what each node said ----

	void tap(u32 from, u32 to, const std::vector<u8> &b)
	{
		if (from < 1 || from > slots.size() || b.size() < LEASE_MSG_RELEASE_SIZE)
			return;
		slot &sl = slots[from - 1];
		incarnation *inc = sl.cur.get();
		if (!inc || inc->dead)
			return;
		const u32 type = msg_get_u32(b.data(), PAXOS_MSG_OFF_TYPE);
		if (type == LEASE_MSG_RELEASE) {
			// The others may elect a new owner as soon as it arrives.
			if (inc->holds)
				fail("lease: node %u sent LEASE RELEASE while it held the lease", from);
			return;
		}
		if (b.size() < PAXOS_MSG_OFF_N + 8)
			return;
		const u64 n = msg_get_u64(b.data(), PAXOS_MSG_OFF_N);
		switch (type) {
		case PAXOS_MSG_PREPARE_PROMISED:
			sl.max_promised = std::max(sl.max_promised, n);
			return;
		case PAXOS_MSG_PROPOSE_ACCEPTED: {
			u64 &a = sl.accepted[msg_get_u64(b.data(), PAXOS_MSG_OFF_I)];
			a = std::max(a, n);
			return;
		}
		case PAXOS_MSG_PROPOSE: {
			const u64 i = msg_get_u64(b.data(), PAXOS_MSG_OFF_I);
			const u32 len = msg_get_u32(b.data(), PAXOS_MSG_OFF_LEN);
			if (b.size() != PAXOS_MSG_VALUE_FIXED + (size_t)len)
				return;
			decided_value v{len, value_hash(b.data() + PAXOS_MSG_OFF_VALUE, len)};
			auto [it, fresh] = proposes.emplace(std::make_pair(i, n), v);
			if (!fresh && (it->second.len != len || it->second.hash != v.hash))
				fail("validity: two PROPOSEs of ballot %llx round %llu carry different "
				     "values", (unsigned long long)n, (unsigned long long)i);
			return;
		}
		case LEASE_MSG_LEARN:
			last_lease_learn[from - 1] = now();
			return;
		case LEASE_MSG_PREPARE:
			if (n != inc->prepare_n) {
				inc->prepare_n = n;
				inc->prepare_ms = now();
			}
			return;
		case LEASE_MSG_PREP_REJECTED:
		case LEASE_MSG_PREP_PROMISED:
		case LEASE_MSG_PROPOSE_ACCEPTED:
		case LEASE_MSG_PROPOSE_REJECTED:
			// Silent until the boot timer or a LEARN makes the acceptor ready.
			if (inc->gen > 1 && cfg.nodes > 1 && now() - inc->start_ms < boot_silence_ms &&
			    !inc->got_lease_learn)
				fail("lease: node %u answered a lease message (type %u) to node %u %llu ms "
				     "after its restart", from, type, to,
				     (unsigned long long)(now() - inc->start_ms));
			return;
		}
	}

	// ---- node lives ----

	// Builds and starts a life of the slot's node on `mem` (a crash copy, or
	// a fresh manager when `create`), replaying its journal. Runs off any
	// coroutine, so that the journal's calls run inline.
	void start(slot &sl, mem_file_mgr *mem, bool create)
	{
		auto owned = std::make_unique<incarnation>();
		incarnation *inc = owned.get();
		inc->s = this;
		inc->id = sl.id;
		inc->gen = ++sl.gens;
		inc->start_ms = now();
		inc->mem = mem;
		mem_file_mgr_set_pending_hook(mem, disk_submitted, inc);
		init_timer(p, &inc->disk_timer, disk_release, inc);
		init_timer(p, &inc->propose_timer, propose_job, inc);
		init_timer(p, &inc->poll_timer, poll, inc);
		init_timer(p, &inc->events_timer, check_events, inc);
		init_timer(p, &inc->abort_timer, abort_fire, inc);
		inc->pool = snap_pool_create();
		paxos_nodes_init(&inc->nodes, p, inc->pool, inc);
		net->attach(&inc->nodes, sl.id);
		inc->nodes.node_error = on_node_error;
		for (const slot &o : slots) {
			ruk_netaddr a = addr_of(o.id);
			const u32 flags = PAXOS_NODE_CONNECT | (o.active ? PAXOS_NODE_ACTIVE : 0);
			if (paxos_nodes_add(&inc->nodes, o.id, &a, flags))
				fail("set-up: node %u cannot add node %u", sl.id, o.id);
		}
		paxos_nodes_set_nodeid(&inc->nodes, sl.id);
		const u8 cluster[16] = {0x5a, 0x11};
		paxos_nodes_set_cluster_id(&inc->nodes, cluster);
		inc->px.owner = inc;
		inc->px.own_commit = on_own_commit;
		inc->px.round_failed = on_round_failed;
		inc->px.resync_needed = on_resync;
		inc->ls.owner_data = inc;
		inc->ls.acquired = on_acquired;
		inc->ls.lost = on_lost;
		paxos_init(&inc->px, p, inc->pool, &inc->nodes, &inc->ls);
		inc->learn_spy.first_type = inc->learn_spy.last_type = LEASE_MSG_LEARN;
		inc->learn_spy.rcv = [](paxos_node *n, ruk_msg *m) {
			incarnation *in = inc_of(n->nodes->user);
			in->got_lease_learn = true;
			const u64 before = in->ls.learner.learnt_n;
			lease_msg_rcv(n, m);
			const lease_learner &ln = in->ls.learner;
			if (ln.learnt_n != before && ln.owner == in->id && ln.learnt_n == in->prepare_n)
				in->lease_from_ms = in->prepare_ms;
		};
		inc->learn_spy.print = lease_msg_print;
		inc->learn_spy.validate = lease_msg_validate;
		paxos_nodes_msg_register(&inc->nodes, &inc->learn_spy);
		journal_init(&inc->j, p);
		gio_file_mgr *g = mem_file_mgr_gio(mem);
		if (create && journal_create(g, "paxos", nullptr, nullptr))
			fail("set-up: node %u cannot create its journal", sl.id);
		if (journal_open(&inc->j, g, "paxos", 0, 0, nullptr))
			fail("durability: node %u (life %u) cannot open its journal", sl.id, inc->gen);
		paxos_journal_set(&inc->px, &inc->j);
		inc->replaying = true;
		const int rc = paxos_journal_replay(&inc->px, on_apply);
		inc->replaying = false;
		if (rc)
			fail("durability: node %u (life %u): replay failed (%d)", sl.id, inc->gen, rc);
		journal_set_auto_commit(&inc->j, auto_commit_ms);
		ev("node %u starts life %u at round %llu", sl.id, inc->gen,
		   (unsigned long long)paxos_get_round(&inc->px));
		check_replay(sl, inc);
		mod_timer(&inc->poll_timer, 100);
		mod_timer(&inc->events_timer, 10000);
		sl.cur = std::move(owned);
	}

	// After a replay: nothing the node's earlier lives answered is forgotten.
	void check_replay(slot &sl, incarnation *inc)
	{
		const acceptor &a = inc->px.acceptor;
		const u64 round = paxos_get_round(&inc->px);
		if (a.promised_n < sl.max_promised)
			fail("durability: node %u (life %u) replayed promise %llx below the %llx it "
			     "promised", sl.id, inc->gen, (unsigned long long)a.promised_n,
			     (unsigned long long)sl.max_promised);
		auto it = sl.accepted.find(round);
		if (it != sl.accepted.end() && (a.accepted_round != round || a.accepted_n < it->second))
			fail("durability: node %u (life %u) round %llu: replayed acceptance %llx, "
			     "but it answered ACCEPTED to %llx", sl.id, inc->gen,
			     (unsigned long long)round, (unsigned long long)a.accepted_n,
			     (unsigned long long)it->second);
		if (a.accepted_round == round) {
			auto pv = proposes.find({round, a.accepted_n});
			if (pv != proposes.end() &&
			    (pv->second.len != a.len || pv->second.hash != value_hash(a.value, a.len)))
				fail("durability: node %u (life %u) round %llu: the replayed accepted "
				     "value is not the one proposed under %llx", sl.id, inc->gen,
				     (unsigned long long)round, (unsigned long long)a.accepted_n);
		}
		sl.accepted.erase(sl.accepted.begin(), sl.accepted.lower_bound(round));
	}

	// Cuts the slot's live incarnation off for good and queues its teardown.
	// Returns its files as a power loss leaves them (the caller owns them).
	mem_file_mgr *cut_off(slot &sl, bool copy)
	{
		incarnation *inc = sl.cur.get();
		mem_file_mgr *files = copy ? mem_file_mgr_crash_copy(inc->mem, rnd(0, ~0ull - 1)) : nullptr;
		end_interval(inc, false);
		sl.round_at_crash = paxos_get_round(&inc->px);
		inc->dead = true;
		net->isolate(sl.id);
		reap_list.push_back(std::move(sl.cur));
		return files;
	}

	void crash(slot &sl, u64 restart_ms)
	{
		if (!sl.cur)
			return;
		ev("node %u crashes (life %u, round %llu); restart in %llu ms", sl.id, sl.cur->gen,
		   (unsigned long long)paxos_get_round(&sl.cur->px), (unsigned long long)restart_ms);
		res.crashes++;
		sl.next_mem = cut_off(sl, true);
		later(restart_ms, true, [this, &sl] { restart(sl); });
	}

	void restart(slot &sl)
	{
		if (sl.cur || !sl.next_mem || sl.removed || stopping)
			return;
		mem_file_mgr *m = sl.next_mem;
		sl.next_mem = nullptr;
		start(sl, m, false);
	}

	void remove(slot &sl)
	{
		sl.remove_pending = false;
		if (!sl.cur || sl.removed)
			return;
		ev("node %u leaves the run (resync needed)", sl.id);
		sl.removed = true;
		cut_off(sl, false);
	}

	// Drains the journal of a life that is cut off and frees it.
	void reap(std::unique_ptr<incarnation> inc)
	{
		del_timer_sync(&inc->propose_timer);
		del_timer_sync(&inc->poll_timer);
		del_timer_sync(&inc->events_timer);
		del_timer_sync(&inc->abort_timer);
		del_timer_sync(&inc->disk_timer);
		mem_file_mgr_set_pending_hook(inc->mem, nullptr, nullptr);
		inc->due.clear();
		for (;;) {
			journal_commit(&inc->j);
			if (mem_file_mgr_complete(inc->mem, SIZE_MAX))
				continue;
			if (journal_get_mem_used(&inc->j) == 0 && !mem_file_mgr_pending(inc->mem))
				break;
			wait_ms(1);
		}
		off_co(p, [&] { journal_close(&inc->j, nullptr); });
		const mem_file_counters mc = mem_file_mgr_counters(inc->mem);
		ev("node %u life %u ends: %llu writes, %llu bytes written, %llu syncs", inc->id, inc->gen,
		   (unsigned long long)mc.writes, (unsigned long long)mc.bytes_written,
		   (unsigned long long)(mc.fsyncs + mc.fdatasyncs));
		prepares_sent += inc->px.sent.prepare;
		lease_fini(&inc->ls);
		ruk_list_del(&inc->learn_spy.link);
		paxos_fini(&inc->px);
		paxos_nodes_fini(&inc->nodes);
		journal_deinit(&inc->j);
		snap_pool *pool = inc->pool;
		if (pool->nr_objects || pool->nr_tombstones || pool->nr_copies || pool->nr_snapshots) {
			fail("clean end: node %u (life %u): pool counts %d objects, %d tombstones, "
			     "%d copies, %d snapshots after teardown", inc->id, inc->gen,
			     pool->nr_objects, pool->nr_tombstones, pool->nr_copies, pool->nr_snapshots);
		} else {
			snap_pool_free(pool);
		}
		mem_file_mgr_destroy(inc->mem);
	}

	void reap_all()
	{
		while (!reap_list.empty()) {
			auto inc = std::move(reap_list.front());
			reap_list.erase(reap_list.begin());
			reap(std::move(inc));
		}
	}

	// ---- faults ----

	void later(u64 ms, bool recovery, std::function<void()> fn)
	{
		agenda.emplace(now() + ms, agenda_item{recovery, std::move(fn)});
	}

	std::vector<slot *> live()
	{
		std::vector<slot *> v;
		for (slot &sl : slots)
			if (sl.cur && !sl.removed)
				v.push_back(&sl);
		return v;
	}

	slot *owner_slot()
	{
		for (slot *sl : live())
			if (!sl->cur->shut && lease_owner_id(&sl->cur->ls) == sl->id)
				return sl;
		return nullptr;
	}

	size_t down() const
	{
		size_t d = 0;
		for (const slot &sl : slots)
			d += !sl.cur && !sl.removed;
		return d;
	}

	void crash_some()
	{
		std::vector<slot *> cand = live();
		if (cand.empty() || down() + 1 > cfg.nodes / 2)
			return;
		slot *pick = cand[rnd(0, cand.size() - 1)];
		if (cfg.prof == profile::chaos && rnd(0, 1)) {
			// while a batch of catch-up is in flight
			for (slot *sl : cand)
				if (sl->cur->px.learner.catchup_target)
					pick = sl;
		}
		crash(*pick, rnd(500, 10000));
	}

	void link_break()
	{
		const u32 a = (u32)rnd(1, cfg.nodes), b = (u32)rnd(1, cfg.nodes);
		if (a == b)
			return;
		const u64 ms = rnd(100, 3000);
		ev("link %u-%u breaks for %llu ms", a, b, (unsigned long long)ms);
		net->link_down(a, b);
		later(ms, true, [this, a, b] { net->link_up(a, b); });
	}

	void partition() { partition_of((u32)rnd(1, cfg.nodes - 1), rnd(1000, 60000)); }

	void partition_minority(u64 ms)
	{
		partition_of((u32)rnd(1, std::max(1u, (cfg.nodes - 1) / 2)), ms);
	}

	// k random nodes lose their links to the rest for `ms`.
	void partition_of(u32 k, u64 ms)
	{
		std::vector<u32> side;
		std::vector<u32> ids;
		for (u32 i = 1; i <= cfg.nodes; i++)
			ids.push_back(i);
		for (u32 i = 0; i < k; i++) {
			const size_t j = rnd(i, ids.size() - 1);
			std::swap(ids[i], ids[j]);
			side.push_back(ids[i]);
		}
		std::string names;
		for (u32 id : side)
			names += " " + std::to_string(id);
		ev("partition {%s } from the rest for %llu ms", names.c_str(), (unsigned long long)ms);
		net->partition(side);
		later(ms, true, [this] {
			ev("partition heals");
			net->heal();
		});
	}

	// An active node leaves a proposing node's set in the middle of a ballot
	// and comes back.
	void delete_mid_ballot()
	{
		for (slot *sl : live()) {
			incarnation *inc = sl->cur.get();
			const int st = inc->px.proposer.state;
			if (st != PROPOSER_PREPARING && st != PROPOSER_PROPOSING)
				continue;
			std::vector<u32> victims;
			for (const slot &o : slots)
				if (o.active && o.id != sl->id && paxos_nodes_by_id(&inc->nodes, o.id))
					victims.push_back(o.id);
			if (victims.empty())
				return;
			const u32 v = victims[rnd(0, victims.size() - 1)];
			const u64 ms = rnd(50, 2000);
			ev("node %u deletes active node %u mid-ballot (state %d) for %llu ms", sl->id, v,
			   st, (unsigned long long)ms);
			paxos_nodes_del(&inc->nodes, v);
			const u32 gen = inc->gen;
			later(ms, true, [this, sl, gen, v] {
				incarnation *cur = sl->cur.get();
				if (!cur || cur->gen != gen || paxos_nodes_by_id(&cur->nodes, v))
					return;
				ev("node %u adds node %u back", sl->id, v);
				ruk_netaddr a = addr_of(v);
				if (paxos_nodes_add(&cur->nodes, v, &a,
						    PAXOS_NODE_CONNECT | PAXOS_NODE_ACTIVE))
					fail("set-up: node %u cannot add node %u back", sl->id, v);
			});
			return;
		}
		later(100, false, [this] { delete_mid_ballot(); });
	}

	// The shut node answers its own lease alone until that expires, so the
	// others elect only when they are a majority that is up and past its
	// boot silence.
	void shutdown_owner()
	{
		slot *sl = owner_slot();
		u32 ready = 0;
		for (slot *o : live())
			ready += o != sl && o->active && now() - o->cur->start_ms >= boot_silence_ms;
		if (!sl || ready <= nr_active() / 2) {
			later(1000, false, [this] { shutdown_owner(); });
			return;
		}
		incarnation *inc = sl->cur.get();
		const u64 t = now();
		ev("node %u shuts its lease down", sl->id);
		inc->shut = true;
		lease_shutdown(&inc->ls);
		if (inc->holds)
			fail("lease: node %u holds its lease after lease_shutdown", sl->id);
		const u32 id = sl->id, gen = inc->gen;
		// Elected: another node's proposer reached consensus and sent LEARN.
		later(shutdown_elect_ms, false, [this, t, id] {
			for (u32 o = 1; o <= cfg.nodes; o++)
				if (o != id && last_lease_learn[o - 1] >= t)
					return;
			fail("lease: no other owner within %llu ms of node %u's lease_shutdown",
			     (unsigned long long)shutdown_elect_ms, id);
		});
		later(rnd(1000, 5000), true, [this, sl, gen] {
			if (!sl->cur || sl->cur->gen != gen)
				return;
			if (sl->cur->ls.proposer.state != LEASE_PROPOSER_DEACTIVATED)
				fail("lease: node %u's shut lease is in state %d", sl->id,
				     sl->cur->ls.proposer.state);
			crash(*sl, 0);
		});
	}

	// Cuts in partition and uneven, one at a time: the current owner's links
	// (in turn: all of them go down; what it sends is lost; what it hears is
	// lost; both are lost while the connections stay up) or a random
	// minority's, for 1..10 s; then a pause of 1..10 s.
	enum class cut { owner_all, owner_out, owner_in, owner_silent };
	static constexpr u32 owner_cut_kinds = 4;
	u32 owner_cuts = 0;

	static const char *cut_name(cut c)
	{
		switch (c) {
		case cut::owner_all:
			return "all links down";
		case cut::owner_out:
			return "output lost";
		case cut::owner_in:
			return "input lost";
		case cut::owner_silent:
			return "input and output lost";
		}
		return "?";
	}

	// Each directed link a->b between two nodes: its latency, and how many
	// faults now lose every message it carries (the connection stays up, as
	// with a loss the peers do not notice). Faults end at once in the quiet
	// period, which sets every link anew.
	std::vector<simnet::link_cfg> link_lat;
	std::vector<u32> link_lost;

	size_t link_index(u32 a, u32 b) const { return (a - 1) * cfg.nodes + (b - 1); }

	void apply_link(u32 a, u32 b)
	{
		simnet::link_cfg c = link_lat[link_index(a, b)];
		c.loss = link_lost[link_index(a, b)] ? 1 : 0;
		net->set_link(a, b, c);
	}

	void lose_link(u32 a, u32 b, bool lost)
	{
		if (quiet)
			return;
		u32 &k = link_lost[link_index(a, b)];
		RUK_ASSERT(lost || k);
		k += lost ? 1 : -1;
		apply_link(a, b);
	}

	// The links from `id` to the others (out) and back (in) lose every
	// message, or stop doing so.
	void lose(u32 id, bool out, bool in, bool lost)
	{
		for (u32 o = 1; o <= cfg.nodes; o++) {
			if (o == id)
				continue;
			if (out)
				lose_link(id, o, lost);
			if (in)
				lose_link(o, id, lost);
		}
	}

	// Uneven links: every directed link between two nodes gets a latency of
	// its own, 1..200 ms with up to 20 ms of jitter.
	void draw_latencies()
	{
		for (u32 a = 1; a <= cfg.nodes; a++)
			for (u32 b = 1; b <= cfg.nodes; b++) {
				if (a == b)
					continue;
				simnet::link_cfg &c = link_lat[link_index(a, b)];
				c = base;
				c.min_ms = (u32)rnd(1, 200);
				c.max_ms = std::min<u32>(200, c.min_ms + (u32)rnd(0, 20));
				apply_link(a, b);
			}
	}

	// In uneven, besides the cuts: what one peer sends to the owner is lost
	// (that one direction, the connection up) for 1..10 s. The next such
	// loss starts 0.5..5 s after this one, so that they overlap.
	void lose_answers()
	{
		if (slot *owner = owner_slot(); owner && cfg.nodes > 1) {
			const u32 id = owner->id;
			u32 peer = (u32)rnd(1, cfg.nodes - 1);
			peer += peer >= id;
			const u64 ms = rnd(1000, 10000);
			ev("what node %u sends to owner %u is lost for %llu ms", peer, id,
			   (unsigned long long)ms);
			lose_link(peer, id, true);
			later(ms, true, [this, peer, id] { lose_link(peer, id, false); });
		}
		later(rnd(500, 5000), false, [this] { lose_answers(); });
	}

	void cut_owner(u32 id, cut kind, bool on)
	{
		const bool out = kind == cut::owner_out || kind == cut::owner_silent;
		const bool in = kind == cut::owner_in || kind == cut::owner_silent;
		if (kind != cut::owner_all)
			lose(id, out, in, on);
		else if (on)
			net->partition({id});
		else
			net->heal();
	}

	void cut_links()
	{
		if (cfg.prof == profile::uneven)
			draw_latencies();
		const u64 ms = rnd(1000, 10000);
		slot *owner = owner_slot();
		if (owner && rnd(0, 3)) {
			const u32 id = owner->id;
			const cut kind = static_cast<cut>(owner_cuts++ % owner_cut_kinds);
			ev("owner %u: %s for %llu ms", id, cut_name(kind), (unsigned long long)ms);
			cut_owner(id, kind, true);
			later(ms, true, [this, id, kind] {
				ev("owner cut of node %u heals", id);
				cut_owner(id, kind, false);
			});
		} else {
			partition_minority(ms);
		}
		later(ms + rnd(1000, 10000), false, [this] { cut_links(); });
	}

	// Schedules the recurring faults of the profile.
	void plan_faults()
	{
		switch (cfg.prof) {
		case profile::calm:
			return;
		case profile::lossy:
		case profile::chaos:
			next_crash_round = rnd(100, 300);
			break;
		case profile::partition:
		case profile::uneven:
			later(rnd(lease_settle_ms, 2 * lease_settle_ms), false, [this] { cut_links(); });
			if (cfg.prof == profile::uneven)
				later(rnd(lease_settle_ms, 2 * lease_settle_ms), false,
				      [this] { lose_answers(); });
			return;
		case profile::lease:
			plan(40000, 80000, [this] {
				if (slot *sl = owner_slot())
					crash(*sl, rnd(500, 10000));
			});
			plan(60000, 180000, [this] { shutdown_owner(); });
			break;
		}
		if (cfg.prof == profile::chaos) {
			plan(5000, 30000, [this] { partition(); });
			plan(2000, 10000, [this] { delete_mid_ballot(); });
		}
		if (cfg.prof == profile::lossy)
			plan(500, 3500, [this] { link_break(); });
	}

	// fn at random intervals of lo..hi ms until the quiet period.
	struct recurring {
		u64 lo, hi;
		std::function<void()> fn;
	};
	std::vector<recurring> plans;

	void plan(u64 lo, u64 hi, std::function<void()> fn)
	{
		plans.push_back({lo, hi, std::move(fn)});
		const size_t i = plans.size() - 1;
		later(rnd(lo, hi), false, [this, i] { fire_plan(i); });
	}

	void fire_plan(size_t i)
	{
		plans[i].fn();
		later(rnd(plans[i].lo, plans[i].hi), false, [this, i] { fire_plan(i); });
	}

	static void tick(void *a)
	{
		sim *s = static_cast<sim *>(a);
		s->on_tick();
		if (!s->stopping)
			mod_timer(&s->tick_timer, tick_ms);
	}

	void on_tick()
	{
		const u64 t = now();
		while (!agenda.empty() && agenda.begin()->first <= t && !stopping) {
			agenda_item it = std::move(agenda.begin()->second);
			agenda.erase(agenda.begin());
			it.fn();
		}
		for (slot &sl : slots)
			if (sl.remove_pending)
				remove(sl);
		check_lease_length();
		if (!quiet && next_crash_round && max_round >= next_crash_round) {
			crash_some();
			next_crash_round = max_round + rnd(100, 300);
		}
	}

	// Faults stop: what was broken comes back at once, nothing new breaks.
	void begin_quiet()
	{
		quiet = true;
		quiet_at = now();
		ev("quiet period starts at round %llu", (unsigned long long)max_round);
		auto items = std::move(agenda);
		agenda.clear();
		simnet::link_cfg c = base;
		c.loss = 0;
		c.kind = simnet::latency::uniform;
		net->set_all(c);
		local_self_links();
		net->heal();
		for (auto &[at, it] : items)
			if (it.recovery)
				it.fn();
	}

	// ---- the run ----

	// A node's connection to itself is local: 0..1 ms, no loss.
	void local_self_links()
	{
		simnet::link_cfg self{};
		self.kind = simnet::latency::uniform;
		self.max_ms = 1;
		for (u32 a = 1; a <= cfg.nodes; a++)
			net->set_link(a, a, self);
	}

	void set_up()
	{
		switch (cfg.prof) {
		case profile::calm:
			base.kind = simnet::latency::uniform;
			base.min_ms = 1;
			base.max_ms = 10;
			break;
		case profile::lossy:
			base.kind = simnet::latency::spikes;
			base.min_ms = 1;
			base.max_ms = 10;
			base.spike_p = 0.0005;
			base.spike_ms = 3000;
			base.spike_uniform = true;
			break;
		case profile::chaos:
			base.kind = simnet::latency::uniform;
			base.min_ms = 1;
			base.max_ms = 10;
			base.fifo = false;
			break;
		case profile::lease:
			base.kind = simnet::latency::uniform;
			base.min_ms = 1;
			base.max_ms = 200;
			break;
		case profile::partition:
			base.kind = simnet::latency::uniform;
			base.min_ms = 1;
			base.max_ms = 50;
			break;
		case profile::uneven:
			base.kind = simnet::latency::uniform;
			base.min_ms = 1;
			base.max_ms = 200;
			break;
		}
		link_lat.assign((size_t)cfg.nodes * cfg.nodes, base);
		link_lost.assign((size_t)cfg.nodes * cfg.nodes, 0);
		net = std::make_unique<simnet::net>(p, cfg.seed);
		net->set_all(base);
		local_self_links();
		last_lease_learn.assign(cfg.nodes, 0);
		if (cfg.prof == profile::chaos)
			for (u32 a = 1; a <= cfg.nodes; a++)
				for (u32 b = 1; b <= cfg.nodes; b++) {
					simnet::link_cfg c = base;
					if (a == b)
						continue;
					c.loss = (double)rnd(10, 100) / 1000;
					net->set_link(a, b, c);
				}
		net->on_send = [this](u32 from, u32 to, const std::vector<u8> &b) { tap(from, to, b); };
		slots.resize(cfg.nodes);
		for (u32 i = 0; i < cfg.nodes; i++) {
			slots[i].id = i + 1;
			slots[i].active = i < nr_active();
		}
		off_co(p, [&] {
			for (slot &sl : slots) {
				mem_file_mgr *m = mem_file_mgr_create(MEM_FILE_MANUAL, p);
				mem_file_mgr_set_effect_at_release(m, true);
				mem_file_mgr_set_log(m, false); // crash copies inherit it
				start(sl, m, true);
			}
		});
		init_timer(p, &tick_timer, tick, this);
		mod_timer(&tick_timer, tick_ms);
		plan_faults();
	}

	// Every live node reports the same owner, which holds the lease.
	bool lease_settled()
	{
		u32 owner = 0;
		for (slot *sl : live()) {
			const u32 o = lease_owner_id(&sl->cur->ls);
			if (!o || (owner && o != owner))
				return false;
			owner = o;
		}
		if (!owner)
			return false;
		const slot &os = slots[owner - 1];
		return os.cur && !os.removed && lease_owner_id(&os.cur->ls) == owner;
	}

	// PROPOSE values of rounds that every node has left behind.
	void prune()
	{
		u64 low = ~0ull;
		for (const slot &sl : slots)
			if (!sl.removed)
				low = std::min(low, sl.cur ? paxos_get_round(&sl.cur->px) : sl.round_at_crash);
		if (low > 2)
			proposes.erase(proposes.begin(), proposes.lower_bound({low - 2, 0}));
	}

	bool majority_live()
	{
		u32 n = 0;
		for (slot *sl : live())
			n += sl->active;
		return n > nr_active() / 2;
	}

	void run_phases()
	{
		const u64 faulty_cap = cfg.seconds ? cfg.seconds * 1000 : 3600000 + cfg.rounds * 100;
		while (!failed) {
			wait_ms(step_ms);
			reap_all();
			prune();
			const u64 el = now() - t0;
			if (cfg.seconds ? el >= faulty_cap : (max_round >= cfg.rounds || el >= faulty_cap))
				break;
		}
		if (failed)
			return;
		off_co(p, [&] { begin_quiet(); });
		bool settled = false;
		u64 rounds_settled = 0;
		while (!failed) {
			wait_ms(step_ms);
			reap_all();
			const u64 q = now() - quiet_at;
			if (!settled && lease_settled()) {
				settled = true;
				ev("lease settled on node %u", lease_owner_id(&live().front()->cur->ls));
			}
			if (!settled && q >= lease_settle_ms) {
				std::string owners;
				for (slot *sl : live())
					owners += " " + std::to_string(sl->id) + ":" +
						  std::to_string(lease_owner_id(&sl->cur->ls));
				fail("lease: %llu ms into the quiet period the nodes report owners%s",
				     (unsigned long long)q, owners.c_str());
				return;
			}
			if (q >= lease_settle_ms && !rounds_settled)
				rounds_settled = max_round + 1;
			if (q >= stop_proposing_ms && !stop_proposing) {
				stop_proposing = true;
				if (majority_live() && max_round < rounds_settled)
					fail("progress: no round decided between %llu and %llu ms of the "
					     "quiet period", (unsigned long long)lease_settle_ms,
					     (unsigned long long)stop_proposing_ms);
			}
			if (q >= quiet_ms)
				break;
		}
		if (failed || !majority_live())
			return;
		std::string rounds;
		bool same = true;
		for (slot *sl : live()) {
			const u64 r = paxos_get_round(&sl->cur->px);
			rounds += " " + std::to_string(sl->id) + ":" + std::to_string(r);
			same = same && r == max_round + 1;
		}
		if (!same)
			fail("progress: at the end of the quiet period the nodes are at rounds%s, "
			     "decided up to %llu", rounds.c_str(), (unsigned long long)max_round);
	}

	void tear_down()
	{
		stopping = true;
		stop_proposing = true;
		del_timer_sync(&tick_timer);
		agenda.clear();
		for (slot &sl : slots) {
			if (sl.cur)
				cut_off(sl, false);
			if (sl.next_mem) {
				mem_file_mgr_destroy(sl.next_mem);
				sl.next_mem = nullptr;
			}
		}
		reap_all();
		for (const interval &iv : intervals)
			fail("lease: node %u still holds an interval after teardown", iv.id);
		if (cfg.prof == profile::calm && !failed && prepares_sent * 10 > max_round)
			fail("progress: %llu PREPAREs sent for %llu rounds in calm",
			     (unsigned long long)prepares_sent, (unsigned long long)max_round);
		res.hash = mix(net->hash(), ev_hash);
		if (failed)
			res.report = report(); // the teardown's events too
		net.reset();
	}

	void main()
	{
		t0 = now();
		set_up();
		run_phases();
		tear_down();
		res.rounds = max_round;
	}
};

// Tracked memory, less the message clone records that the runtime keeps in a
// process-wide cache once allocated.
s64 tracked_bytes()
{
	const ruk_alloc_site *clones = ruk_alloc_site_find("ruk_clone_msg");
	return ruk_alloc_live_bytes_total() - (clones ? ruk_alloc_site_live_bytes(clones) : 0);
}

} // namespace

const char *profile_name(profile p)
{
	switch (p) {
	case profile::calm:
		return "calm";
	case profile::lossy:
		return "lossy";
	case profile::chaos:
		return "chaos";
	case profile::lease:
		return "lease";
	case profile::partition:
		return "partition";
	case profile::uneven:
		return "uneven";
	}
	return "?";
}

bool profile_parse(const char *name, profile *out)
{
	for (profile p : {profile::calm, profile::lossy, profile::chaos, profile::lease,
			  profile::partition, profile::uneven})
		if (strcmp(name, profile_name(p)) == 0) {
			*out = p;
			return true;
		}
	return false;
}

result run(const config &cfg)
{
	result res;
	RUK_ASSERT(cfg.nodes >= 1 && cfg.nodes <= 9 && cfg.active <= cfg.nodes);
	srandom((unsigned)cfg.seed);
	journal_set_default_version(journal_version);
	paxos_cache_set_default_override(cfg.prof == profile::chaos ? chaos_cache_bytes[cfg.seed % 3] : 0);
	const int level = __ruk_log_level;
	__ruk_log_level = 0; // torn tails at replay and slow rounds are expected here
	const s64 baseline = tracked_bytes();
	simnet::run_virtual([&](ruk_process *p) {
		sim s(cfg, res, p);
		s.main();
	});
	const s64 after = tracked_bytes();
	__ruk_log_level = level;
	paxos_cache_set_default_override(0);
	journal_set_default_version(journal_default_version);
	if (res.ok && after != baseline) {
		res.ok = false;
		res.check = "clean end: tracked memory " + std::to_string(after) + " bytes, " +
			    std::to_string(baseline) + " before the run";
		res.report = "seed " + std::to_string(cfg.seed) + " profile " +
			     profile_name(cfg.prof) + ": " + res.check + "\n";
	}
	return res;
}

std::string summary(const config &cfg, const result &r)
{
	char buf[160];
	snprintf(buf, sizeof(buf), "seed %llu profile %s: %llu rounds, %llu crashes, %016llx",
		 (unsigned long long)cfg.seed, profile_name(cfg.prof), (unsigned long long)r.rounds,
		 (unsigned long long)r.crashes, (unsigned long long)r.hash);
	return buf;
}

} // namespace paxos_sim
