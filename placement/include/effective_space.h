/* Usable space of a cluster for R replicas kept in distinct failure domains.
 *
 * The input is a caller-owned circular list of domain records laid out as:
 * the list link (16 bytes), 32 bytes of scratch that these calls overwrite,
 * and somewhere after that, at byte offset `offset` from the record start,
 * the domain's u64 capacity. Divisions are unsigned 64-bit and truncate;
 * total capacities must stay below 2^64.
 */
#ifndef PLACEMENT_EFFECTIVE_SPACE_H
#define PLACEMENT_EFFECTIVE_SPACE_H

#include "ruk/list.h"
#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

#define CL_EFFECTIVE_SPACE_MAX_R 64

/* The largest X such that the domains can take R x X with no domain holding
 * more than X (for R == M). M >= 1 and R >= M; fewer than M records give 0. */
u64 cl_get_effective_space(struct ruk_list_head *list, u32 offset, u32 replicas, u32 min_domains);

/* out[r - 1] = cl_get_effective_space(list, offset, r, r) for r = 1 ..
 * min(64, n); every other entry 0. */
void cl_get_effective_space_table(struct ruk_list_head *list, u32 offset,
				  u64 out[CL_EFFECTIVE_SPACE_MAX_R]);

RUK_EXTERN_C_END

#endif
