/* Statistics: registries of counters and their Prometheus text.
 *
 * A registry (ruk_stats) holds counters in creation order. ruk_prometheus_alloc
 * makes one and puts it on the program-wide list that ruk_stats_serialize_all
 * writes; ruk_prometheus_stop takes it off. There is no HTTP listener.
 *
 * Counters are doubles that only grow. An unlabelled add is one
 * compare-and-swap; a labelled series appears at its first add. Metric names
 * match [a-zA-Z_:][a-zA-Z0-9_:]*, label names [a-zA-Z_][a-zA-Z0-9_]* and do
 * not start with "__".
 *
 * An RPC engine may be linked to one registry; its counters then appear as
 * ruk_rpc_calls_total, ruk_rpc_replies_total, ruk_rpc_connections_total and
 * ruk_rpc_errors_total{kind=...}, labelled with the engine's node id. An
 * error kind's line appears only once the kind has been counted, and the kind
 * names appear nowhere else in the text.
 *
 * Threads: every call may come from any thread; a lock guards the list of
 * registries and each registry's counters.
 */
#ifndef RUK_STATS_H
#define RUK_STATS_H

#include "ruk/bufqueue.h"
#include "ruk/rpc.h"
#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

typedef struct ruk_stats ruk_stats;
typedef struct ruk_stats_counter ruk_stats_counter;

/* A registry on the program-wide list; NULL when memory runs out. */
ruk_stats *ruk_prometheus_alloc(void);
/* Takes the registry off the list: its counters leave the text. */
void ruk_prometheus_stop(ruk_stats *s);
/* Stops it if needed, unlinks its engines and frees it with its counters. */
void ruk_prometheus_free(ruk_stats *s);

/* A counter with `nlabels` label names (const char *) after the count. The
 * same name with the same help and labels gives the existing counter; a
 * clash, a bad name or no memory gives NULL with a level-0 line. */
ruk_stats_counter *ruk_stats_new_counter_v(ruk_stats *s, const char *name, const char *help,
					   int nlabels, ...);
/* Adds to a counter: `nlabels` label values (const char *), then a double
 * amount >= 0. A count other than the counter's is a bug stop; a negative or
 * NaN amount is refused with a level-0 line. */
void ruk_stats_addv(ruk_stats_counter *c, int nlabels, ...);
/* The counter's value (unlabelled), or the series' for these label values;
 * 0 for a series not yet added to. */
double ruk_stats_value(ruk_stats_counter *c, int nlabels, ...);

/* Every listed registry in the Prometheus text format: per metric "# HELP",
 * "# TYPE name counter" and one line per series, in creation order; values
 * with %.17g. 0, or -RUK_ERR_NOMEM when memory runs out. */
int ruk_stats_serialize_all(bufqueue *q);

/* Links the engine's counters to the registry: -RUK_ERR_EXISTS when the
 * engine already has one. */
int ruk_stats_init_rpc_metrics(ruk_rpc_engine *e, ruk_stats *s);
void ruk_stats_release_rpc_metrics(ruk_rpc_engine *e);

RUK_EXTERN_C_END

#endif
