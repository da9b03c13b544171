// Multi-node Paxos simulation: a cluster of full nodes (snapshot pool, node
// set, Paxos instance, master lease, journal) in one process under the
// virtual clock, on the simulated network, with disks whose completions come
// back after a modelled latency and nodes that crash at any moment and come
// back through journal replay.
//
// A run is a pure function of its configuration: srandom(seed) seeds the C
// library's generator (the lease's restart delays) and a ruk_rand_state from
// the same seed drives every other choice. It runs a faulty phase (until
// `rounds` rounds are decided, or for `seconds` virtual seconds), then a
// quiet period of 60 virtual seconds without faults, then tears every node
// down. Throughout, it checks agreement, validity, the outcomes reported to
// the owners, durability across crashes, progress, lease ownership (at no
// instant do two live nodes hold the lease, and an owner holds it at most
// the lease timeout from the start of the prepare that won it), a clean
// end and (by running twice) determinism. The first failed check ends the
// run; the result then holds the check, the seed, the profile, the virtual
// time and the last 1000 events.
//
// Fault profiles:
//   calm   FIFO links of 1..10 ms, no loss, no crash, disks 0..2 ms.
//   lossy  FIFO links with breaks (0.1..3 s, dropping what is in flight)
//          and latency spikes up to 3 s; a node crashes about every 200
//          rounds and restarts 0.5..10 s later; disk stalls up to 2 s.
//   chaos  links reorder and lose 1..10 %; minority and majority partitions
//          of 1..60 s; crashes as lossy, preferring nodes in a catch-up;
//          every node proposes; active nodes are deleted from a proposer's
//          set mid-ballot and re-added; tiny value caches.
//   lease  FIFO links up to 200 ms; the lease owner crashes about every 60 s,
//          or shuts its lease down and restarts 1..5 s later.
//   partition  FIFO links up to 50 ms; one cut at a time for 1..10 s, then
//          1..10 s without: the current owner's links go down, or lose
//          what it sends, what it receives, or both while they stay up
//          (in turn); or a random minority is partitioned off.
//   uneven  as partition, but every directed link has a latency of its own
//          (1..200 ms, drawn anew at every cut), and besides the cuts what
//          one peer sends to the owner is lost for 1..10 s now and then
//          (one direction of one link, the connection up).
//
// Single use per call; runs on the calling thread (it starts and ends its
// own runtime process), and must not overlap another run.
#pragma once

#include <string>

#include "ruk/types.h"

namespace paxos_sim {

enum class profile { calm, lossy, chaos, lease, partition, uneven };

const char *profile_name(profile p);
// false for an unknown name.
bool profile_parse(const char *name, profile *out);

struct config {
	u64 seed = 1;
	profile prof = profile::calm;
	u32 nodes = 3;		// 1..9
	u32 active = 0;		// 0: all
	u64 rounds = 2000;	// decided rounds in the faulty phase (0: by seconds)
	u64 seconds = 0;	// virtual seconds of the faulty phase (0: by rounds)
	bool trace = false;	// print every event as it happens
};

struct result {
	bool ok = true;
	std::string check;	// the failed check
	std::string report;	// seed, profile, virtual time, the last 1000 events
	u64 rounds = 0;		// highest round decided
	u64 crashes = 0;
	u64 hash = 0;		// event hash
};

result run(const config &cfg);
// "seed S profile P: R rounds, C crashes, H"
std::string summary(const config &cfg, const result &r);

} // namespace paxos_sim
