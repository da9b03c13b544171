/* An RPC engine's counters in a statistics registry (ruk/stats.h).
 *
 * A linked engine's counters appear in the registry's text as
 * ruk_rpc_calls_total, ruk_rpc_replies_total, ruk_rpc_connections_total and
 * ruk_rpc_errors_total{kind=...}, labelled with the engine's node id; the
 * engines linked to one registry share these four families, which appear
 * where the first engine was linked. An error kind's line appears only once
 * the kind has been counted, and the kind names appear nowhere else in the
 * text.
 *
 * Threads: any thread. An engine is unlinked when it is finished, when its
 * registry is freed, or by ruk_stats_release_rpc_metrics.
 */
#ifndef RUK_RPC_STATS_H
#define RUK_RPC_STATS_H

#include "ruk/rpc.h"
#include "ruk/stats.h"

RUK_EXTERN_C_BEGIN

/* Links the engine's counters to the registry: -RUK_ERR_INVAL for a NULL or
 * finished engine or a NULL registry, -RUK_ERR_EXISTS (-70) when the engine
 * already has one. */
int ruk_stats_init_rpc_metrics(ruk_rpc_engine *e, ruk_stats *s);
void ruk_stats_release_rpc_metrics(ruk_rpc_engine *e);

RUK_EXTERN_C_END

#endif
