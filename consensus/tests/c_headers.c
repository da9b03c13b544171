/* The consensus headers compiled as C11. consensus_c_headers_check() is run
 * by the C++ tests: a PREPARE built from C validates. */
#include "lease.h"
#include "neigh.h"
#include "paxos.h"
#include "paxos_link.h"
#include "paxos_msg.h"
#include "paxos_nodes.h"
#include "snap.h"

int consensus_c_headers_check(void);

int consensus_c_headers_check(void)
{
	unsigned char m[PAXOS_MSG_HDR_SIZE];
	struct snap_link l = {0};
	struct neigh_hello h = {0};
	struct paxos_piece pc = {0};
	msg_prepare(m, 1, 2, 3);
	return paxos_msg_validate(m) + (int)l.gen + (int)h.payload_len + (int)pc.len;
}
