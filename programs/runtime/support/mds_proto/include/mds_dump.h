/* The snapshot that keyspace-range-dump assembles: paged range reads of
 * [start, end) at rising storage generations, then watches from the first
 * read's generation G that replay every change up to the last read's
 * generation N, so the tree ends as the range stood at N.
 */
#ifndef MDS_DUMP_H
#define MDS_DUMP_H

#include <string>

#include "mds_json.h"
#include "mds_proto.h"

struct mds_dump_state {
	mds_item_tree items;
	std::string start, end;
	std::string cont; /* the continuation key, valid when has_cont */
	bool has_cont = false;
	u64 G = 0; /* watch from here */
	u64 N = 0; /* the latest read's generation */
};

enum mds_dump_next {
	MDS_DUMP_READ,	/* another range read from the continuation key */
	MDS_DUMP_WATCH, /* a watch from G */
	MDS_DUMP_DONE,	/* G has reached N */
};

/* Inserts a range reply's records; a key met twice is a bug stop. Keeps the
 * last key as the continuation when more data follows, and the generations. */
void mds_dump_add_range(mds_dump_state *s, mds_kv_reply reply);
/* Replays a watch reply's events up to N onto the tree. `log` gets each
 * applied event's key and whether it deleted. A reply with no event at all
 * means nothing changed after G, so G becomes N. */
void mds_dump_apply_watch(mds_dump_state *s, mds_kv_reply reply,
			  void (*log)(bool deleted, std::string_view key));
/* What follows a reply (or an error reply): the continuation first. */
mds_dump_next mds_dump_step(mds_dump_state *s);

#endif
