// The zone-churn procedure: a storage engine on a memory disk, the
// key-value store with its LSM journal and data journals, a table of items
// put and then updated at random through random journals. Its zone
// callback allocates from the engine's zone streams, reassigns committed
// zones and erases and frees released ones. Runs in a coroutine; any failed
// call or broken invariant is a fatal stop.
#pragma once

#include <sys/types.h>

#include "lsm/lsm_db.h"
#include "stor_journal.h"
#include "stor_kv.h"

struct kv_churn_params {
	u64 disk_pages;
	u32 zone_pages;
	bool append_only;
	u32 items;
	u64 updates;
	u32 journals;		 /* data journals, at most 15 */
	const lsm_options *opts; /* NULL: the defaults */
	u64 seed;
	void *user;
	/* Each zone operation (op, journal id, descriptor): after an
	 * allocation, before a commit or release acts on the zone. */
	void (*on_zone)(void *user, kv_storage *kv, int op, u32 id, const stor_journal_zone *z);
	/* Each transaction: data journal index, key, value. */
	void (*on_tx)(void *user, u32 journal, const lsm_item *item);
	/* Before the flushing step, with the running store. */
	void (*at_end)(void *user, kv_storage *kv);
};

void kv_zone_churn_run(const kv_churn_params *p);
