// The crash-replay procedure: random transactions into 1 to 15 data
// journals of the key-value store, then a flush or commit branch, the store
// dropped without an orderly shutdown, a reopen that reports the zones,
// analyses and replays every journal, and a count of the keys. Zones are
// numbered by a counter and never reused. Runs in a coroutine; a failed call
// or broken invariant is a fatal stop.
#pragma once

#include "lsm/lsm_db.h"
#include "stor_journal.h"
#include "stor_kv.h"

struct kv_crash_params {
	stor_disk *disk;
	u32 zone_pages;
	u64 txns;
	u32 journals;		 /* 0: ruk_rand_range (1, 15) */
	int branch;		 /* -1 random, 0 flush, 1 commit */
	const lsm_options *opts; /* NULL: the defaults */
	u64 seed;
	u32 sweep_from;		 /* first zone number of the reopen's sweep */
	u64 second_round;	 /* transactions of a second round (0: none) */
	void *user;
	/* Each transaction: data journal index (0-based), key, sequence. */
	void (*on_tx)(void *user, u32 journal, lsm_key key, u64 seq);
	/* After the branch, before the store is dropped. */
	void (*before_crash)(void *user, kv_storage *kv);
	/* After the store was dropped (the crash of a test disk). */
	void (*crash)(void *user);
	/* After the LSM replay of a reopen. */
	void (*after_replay)(void *user, kv_storage *kv);
};

struct kv_crash_result {
	u32 journals;
	int branch;
	u64 durable[15]; /* D_j before the crash */
	u64 max_seq[15]; /* M_j after the analysis of the first reopen */
	u64 start[15];	 /* the replayed state's entries of the first reopen */
	u64 found;	 /* keys counted after the reopen */
	u64 found2;	 /* after the second round's reopen */
};

void kv_crash_replay_run(const kv_crash_params *p, kv_crash_result *r);
