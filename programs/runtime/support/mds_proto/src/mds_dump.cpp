/*
 * Builds the range dump's tree. mds_dump_add_range stores each paged read and keeps the
 * continuation and the generations, and mds_dump_apply_watch replays watch events onto the tree.
 * mds_dump_step names the next request: reads first, then watches until G reaches N.
 */
#include "mds_dump.h"

#include <algorithm>

#include <ruk/log.h>

void mds_dump_add_range(mds_dump_state *s, mds_kv_reply reply)
{
	mds_kv_item it;
	std::string last;
	bool any = false;
	while (reply.next(&it)) {
		auto [pos, fresh] = s->items.try_emplace(std::string(it.key),
							 mds_dump_item{std::string(it.value), it.generation});
		if (!fresh)
			RUK_BUG();
		last = pos->first;
		any = true;
	}
	// An empty page ends the reads even when more is flagged, since it has no key to continue
	// from.
	s->has_cont = (reply.flags & MDS_KV_REPLY_MORE) && any;
	if (s->has_cont)
		s->cont = last;
	s->N = reply.storage_gen;
	if (s->G == 0)
		s->G = s->N;
}

void mds_dump_apply_watch(mds_dump_state *s, mds_kv_reply reply,
			  void (*log)(bool deleted, std::string_view key))
{
	mds_kv_item ev;
	bool any = false;
	u64 last = 0;
	while (reply.next(&ev)) {
		any = true;
		last = ev.generation;
		// Past N, last exceeds N and G becomes N. With N=50, events at 40 and 45 give G=45 and
		// another watch; events at 40 and 60 give G=50 and DONE.
		if (ev.generation > s->N)
			break;
		bool deleted = ev.flags & MDS_KV_EV_DELETED;
		if (log)
			log(deleted, ev.key);
		std::string key(ev.key);
		auto pos = s->items.find(key);
		if (pos != s->items.end()) {
			if (pos->second.generation >= ev.generation)
				continue; // the read saw this change or a later one
			s->items.erase(pos);
		}
		if (!deleted)
			s->items.emplace(std::move(key), mds_dump_item{std::string(ev.value), ev.generation});
	}
	s->G = any ? std::min(s->N, last) : s->N;
}

mds_dump_next mds_dump_step(mds_dump_state *s)
{
	if (s->has_cont)
		return MDS_DUMP_READ;
	return s->G == s->N ? MDS_DUMP_DONE : MDS_DUMP_WATCH;
}
