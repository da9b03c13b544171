// Internal helpers shared by the Paxos instance's source files.
#ifndef CONSENSUS_PAXOS_INT_H
#define CONSENSUS_PAXOS_INT_H

#include <cstring>

#include "journal.h"
#include "paxos.h"
#include "ruk/log.h"

namespace paxos_detail {

// A received message's bytes: every link delivers one contiguous buffer of
// exactly `size` bytes.
inline const u8 *msg_bytes(ruk_msg *m)
{
	u32 len = 0;
	auto *p = static_cast<const u8 *>(m->get_chunk(m, 0, &len));
	RUK_ASSERT(len == m->size);
	return p;
}

inline u32 own_id(const paxos *p)
{
	return p->nodes->id;
}

// Records not yet durable are above the limit: new work is dropped unanswered.
inline bool journal_full(const paxos *p)
{
	return journal_get_mem_used(p->journal) > PAXOS_JOURNAL_MEM_LIMIT;
}

inline bool same_value(const void *a, u32 alen, const void *b, u32 blen)
{
	return alen == blen && (alen == 0 || memcmp(a, b, alen) == 0);
}

// An owned copy (NULL for an empty value).
void *value_dup(const void *v, u32 len);

// A journal error kind as a stop with the record's name.
[[noreturn]] void commit_failed(const char *what, u32 kind);

// Little-endian record fields at any alignment.
inline u64 rec_u64(const void *rec, u32 off)
{
	return msg_get_u64(rec, off);
}
inline u32 rec_u32(const void *rec, u32 off)
{
	return msg_get_u32(rec, off);
}

enum rec_off : u32 {
	REC_OFF_N = 1,		 // promise, accept
	REC_OFF_ACCEPT_ROUND = 9,
	REC_OFF_ACCEPT_LEN = 17,
	REC_OFF_LEARN_ROUND = 1,
	REC_OFF_LEARN_LEN = 9,
};

// Sets the state an idle acceptor has from its fields: accepted in the
// current round, else promised, else none.
void acceptor_settle_state(acceptor *a);

} // namespace paxos_detail

#endif
