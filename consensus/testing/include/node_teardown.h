// Tears down one test node whose journal lives on an in-memory file manager:
// commits and waits until the journal holds nothing (generous bound for a
// loaded machine), closes it, then frees the instance, node set, journal,
// pool and manager in that order. Runs in a coroutine of the node's loop.
#pragma once

#include <gtest/gtest.h>

#include "journal.h"
#include "mem_file_mgr.h"
#include "paxos.h"
#include "sim_net.h"
#include "snap.h"

namespace simnet {

inline void teardown_node(journal *j, paxos *px, paxos_nodes *nodes, snap_pool *pool,
			  mem_file_mgr *mem)
{
	journal_commit(j);
	EXPECT_TRUE(net::wait_until([&] { return journal_get_mem_used(j) == 0; }, 60000));
	journal_close(j, nullptr);
	paxos_fini(px);
	paxos_nodes_fini(nodes);
	journal_deinit(j);
	snap_pool_free(pool);
	mem_file_mgr_destroy(mem);
}

} // namespace simnet
