/* Snapshot pool internals read by its tests. */
#ifndef CONSENSUS_SNAP_INT_H
#define CONSENSUS_SNAP_INT_H

#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

/* Live blocks of all the pool's own allocations (pools, snapshots, copies,
 * tombstones, oversized iteration buffers), for leak checks. */
s64 snap_alloc_live_blocks(void);

RUK_EXTERN_C_END

#endif
