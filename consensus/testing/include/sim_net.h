// Simulated network for node-set tests: any number of Paxos node sets and
// scripted endpoints in one virtual-time process, joined by links with
// latency, loss and ordering chosen by the test, and replayable from a seed.
//
// Endpoints. Every endpoint has an id: a node set attached with that id (its
// own node id), or a scripted endpoint that the test drives by hand. A node
// set's node of id b reaches endpoint b. Between two endpoints a and b (a may
// equal b: a node's connection to itself) there is one connection, up or
// down, and two directed links a->b and b->a with their own latency model,
// loss probability, ordering and count of queued bytes (sent and not yet
// delivered: the link's `queued`).
//
// Connection events reach node sets like the neighbour set's: when the
// connection between a and b comes up, paxos_nodes_link_up runs for node b
// of set a and node a of set b (those that exist); when it goes down,
// paxos_nodes_link_down, and the messages in flight both ways are dropped.
// A connection the receiving set refuses (paxos_nodes_link_rcv non-zero) is
// aborted and comes back after reconnect_ms, as a neighbour redials.
//
// Messages. A send copies the message's bytes and completes it at once, then
// delivers the copy after the link's latency: into a fresh output message of
// exactly that size for a node set (with the sender's node in that set, or
// NULL when the set has no such node), or into the inbox of a scripted
// endpoint. Lost messages are dropped at the send.
//
// Replay. All randomness comes from the seed. Every delivery, drop and
// connection event is folded into a 64-bit running hash and kept in a ring of
// the last 1000 events; the same seed and the same test give the same hash.
// The ring is printed when the test has failed by the time the net is freed.
//
// Single thread: create, use and free the net on the process's loop (in a
// coroutine, so that the test can wait), with the virtual clock on. Free it
// after the node sets attached to it (their fini still calls the link).
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "paxos_nodes.h"
#include "ruk/timer.h"

struct ruk_process;

namespace simnet {

// A node's address on the simulated net, which routes by node id alone: the
// id in the address's first bytes, the rest zero.
inline ruk_netaddr addr_of(u32 id)
{
	ruk_netaddr a{};
	memcpy(&a, &id, sizeof(id));
	return a;
}

enum class latency { fixed, uniform, spikes };

// A directed link's behaviour; the defaults give an ideal link.
struct link_cfg {
	latency kind = latency::fixed;
	u32 min_ms = 0;		// fixed: the delay; uniform and spikes: lower bound
	u32 max_ms = 0;		// uniform and spikes: upper bound (inclusive)
	double spike_p = 0;	// spikes: probability that spike_ms is added
	u32 spike_ms = 0;
	bool spike_uniform = false; // spikes: add 1..spike_ms instead of spike_ms
	double loss = 0;	// probability that a message is dropped
	bool fifo = true;	// false: deliveries may overtake each other
};

// What a scripted endpoint received.
struct packet {
	u32 from;
	std::vector<u8> bytes;
	u32 type() const;
};

enum class event_kind : u8 { deliver, drop, up, down, abort, lost_in_flight };

struct event {
	u64 time_ms;
	event_kind kind;
	u32 from, to;
	u32 size;	// messages only
	u32 type;	// messages only
};

class net {
public:
	net(ruk_process *p, u64 seed);
	~net();
	net(const net &) = delete;
	net &operator=(const net &) = delete;

	// Installs the net's link table on the set (before its first node is
	// added); the set is endpoint `id`.
	void attach(paxos_nodes *nodes, u32 id);
	// A scripted endpoint.
	void add_endpoint(u32 id);
	// Cuts the endpoint off for good: its connections go down and stay down,
	// what it sends is dropped. A crashed node's old incarnation.
	void isolate(u32 id);

	// Configuration of the directed link a->b, or of every link (also those
	// made later).
	void set_link(u32 a, u32 b, const link_cfg &cfg);
	void set_all(const link_cfg &cfg);

	// The connection between a and b (both directions).
	void link_down(u32 a, u32 b);
	void link_up(u32 a, u32 b);
	// Takes down every connection between `side` and the other endpoints.
	void partition(const std::vector<u32> &side);
	// Brings up every connection taken down by link_down or partition.
	void heal();
	bool connected(u32 a, u32 b) const;

	// Scripted endpoint `from` sends to endpoint `to`: pieces ending in a
	// zero length, or raw bytes (any size, any contents).
	void send(u32 from, u32 to, const paxos_piece *pieces);
	void send_msg(u32 from, u32 to, const void *hdr); // size from the header
	void send_bytes(u32 from, u32 to, std::vector<u8> bytes);
	// The inbox of a scripted endpoint, oldest first.
	std::deque<packet> &inbox(u32 id);

	u64 hash() const { return hash_; }
	u64 delivered() const { return delivered_; }
	u64 dropped() const { return dropped_; }
	u64 aborts() const { return aborts_; }
	// Messages node sets sent as clones, and the distinct originals of them
	// (by address: compare within one burst of sends).
	u64 clones() const { return clones_; }
	size_t clone_origins() const { return origins_.size(); }
	u64 queued(u32 a, u32 b) const;
	// The ring, oldest first, one line per event.
	std::string dump() const;
	// One event as dump() prints it, without the newline.
	static std::string line(const event &e);
	const std::deque<event> &events() const { return ring_; }

	// Sees every message a node set hands to the net while its endpoint is
	// not isolated, before loss or a down connection can drop it: what the
	// node said, whether or not anybody heard it.
	std::function<void(u32 from, u32 to, const std::vector<u8> &bytes)> on_send;

	// Delay before an aborted connection comes back (default 4500 ms).
	u32 reconnect_ms = 4500;
	// What the link's set_local returns (a test of the listen failure).
	int set_local_err = 0;

	// Waits (virtual time) until cond holds or max_ms have passed, looking
	// every step_ms; returns cond().
	static bool wait_until(const std::function<bool()> &cond, u32 max_ms, u32 step_ms = 1);
	// Lets max_ms of virtual time pass.
	static void run_for(u32 ms);

	struct endpoint;
	struct link;
	struct pair;
	struct flight;

private:
	friend struct ops_impl;
	endpoint *ep(u32 id) const;
	void join(u32 id);
	link &dlink_of(endpoint *e, u32 to);
	link *find_link(u32 a, u32 b) const;
	pair &cpair(u32 a, u32 b);
	void sync(pair &p);
	void sync_all();
	void go_down(pair &p);
	void transmit(u32 from, u32 to, std::vector<u8> bytes);
	void deliver(flight *f);
	void abort_pair(u32 a, u32 b);
	void note(event_kind k, u32 from, u32 to, const std::vector<u8> *bytes);
	u64 next_rand();
	double rand01();
	u32 delay_ms(const link_cfg &c);

	ruk_process *p_;
	u64 rng_;
	u64 hash_ = 0xcbf29ce484222325ull;
	u64 delivered_ = 0, dropped_ = 0, aborts_ = 0, clones_ = 0;
	std::set<const void *> origins_;
	link_cfg default_cfg_;
	std::map<u32, std::unique_ptr<endpoint>> eps_;
	std::vector<std::unique_ptr<endpoint>> dead_; // replaced incarnations
	std::map<std::pair<u32, u32>, link_cfg> cfgs_;
	std::map<std::pair<u32, u32>, std::unique_ptr<pair>> pairs_;
	std::deque<event> ring_;
	ruk_timer sync_timer_;
};

// Runs body in a coroutine of a fresh one-loop process under the virtual
// clock, and returns when it has finished and the process is gone.
void run_virtual(const std::function<void(ruk_process *)> &body);

} // namespace simnet
