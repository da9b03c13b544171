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
 * Another library may count in objects of its own and have a registry write
 * those counts: a group (ruk_stats_group). The group takes its place among
 * the registry's counters when its first object is linked, keeps it while
 * the registry lives, and writes its families for the objects linked at the
 * time, also for none. The RPC library's engines are such a group
 * (ruk/rpc_stats.h).
 *
 * Threads: every call may come from any thread; a lock guards the list of
 * registries and each registry's counters and groups. A group's callbacks
 * run under the registry's lock: they call nothing of this library but the
 * text writers.
 */
#ifndef RUK_STATS_H
#define RUK_STATS_H

#include "ruk/bufqueue.h"
#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

typedef struct ruk_stats ruk_stats;
typedef struct ruk_stats_counter ruk_stats_counter;

/* A registry on the program-wide list; NULL when memory runs out. */
ruk_stats *ruk_prometheus_alloc(void);
/* Takes the registry off the list: its counters leave the text. */
void ruk_prometheus_stop(ruk_stats *s);
/* Stops it if needed, lets go of its groups' objects (their release) and
 * frees it with its counters. */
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

/* The text being written, as a group's write callback sees it. */
typedef struct ruk_stats_text ruk_stats_text;
/* A family's "# HELP name help" and "# TYPE name counter" lines. */
void ruk_stats_text_family(ruk_stats_text *t, const char *name, const char *help);
/* One line: name{label="value",...} and the value with %.17g (no braces
 * without labels). */
void ruk_stats_text_sample(ruk_stats_text *t, const char *name, int nlabels, const char *const *labels,
			   const char *const *values, double value);

/* A group of another library's counters; its address names it. */
typedef struct ruk_stats_group {
	/* Writes the group's families for the n objects linked, in link order. */
	void (*write)(ruk_stats_text *t, void *const *objs, u32 n);
	/* ruk_prometheus_free lets go of an object still linked. */
	void (*release)(void *obj);
} ruk_stats_group;

/* Links an object to the registry's group g. */
void ruk_stats_group_link(ruk_stats *s, const ruk_stats_group *g, void *obj);
/* Unlinks it; nothing when it is not linked. */
void ruk_stats_group_unlink(ruk_stats *s, const ruk_stats_group *g, void *obj);

RUK_EXTERN_C_END

#endif
