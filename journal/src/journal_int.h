/* Shared between the journal's life cycle and its commit pipeline; also read
 * by the journal's own tests. */
#ifndef JOURNAL_JOURNAL_INT_H
#define JOURNAL_JOURNAL_INT_H

#include <cstddef>

#include "journal.h"
#include "ruk/filejob.h"
#include "ruk/job.h"
#include "ruk/mem.h"

/* The journal's allocation tags. Memory dumps and leak checks find its buffers
 * by these texts, which are fixed names (they once were file:line and no
 * longer follow the sources). */
inline constexpr char JOURNAL_TAG_CTX[] = "journal:35";
inline constexpr char JOURNAL_TAG_JOURNAL[] = "journal:171";
inline constexpr char JOURNAL_TAG_RBUF0[] = "journal:617";
inline constexpr char JOURNAL_TAG_RBUF1[] = "journal:618";
inline constexpr char JOURNAL_TAG_GROW[] = "journal:557";
inline constexpr char JOURNAL_TAG_SWITCH[] = "journal:573";
inline constexpr char JOURNAL_TAG_EMPTY_TX[] = "journal:667";
inline constexpr char JOURNAL_TAG_HDR_READ[] = "journal:877";
inline constexpr char JOURNAL_TAG_HDR[] = "journal:1083";
inline constexpr char JOURNAL_TAG_COPY[] = "journal:1161";
inline constexpr char JOURNAL_TAG_REC[] = "journal:254";
inline constexpr char JOURNAL_TAG_CPAY[] = "journal:314";
inline constexpr char JOURNAL_TAG_RAW[] = "journal:320";
inline constexpr char JOURNAL_TAG_TX[] = "journal_commit:396";
inline constexpr char JOURNAL_TAG_REC_PRESIZED[] = "journal_commit:406";
inline constexpr char JOURNAL_TAG_REC_FIRST[] = "journal_commit:436";
inline constexpr char JOURNAL_TAG_REC_GROW[] = "journal_commit:439";
inline constexpr char JOURNAL_TAG_CB_FIRST[] = "journal_commit:447";
inline constexpr char JOURNAL_TAG_CB_GROW[] = "journal_commit:450";
inline constexpr char JOURNAL_TAG_CBUF[] = "journal_commit:115";
inline constexpr char JOURNAL_TAG_DISK[] = "journal_commit:221";
/* Every tag above, for leak counts. */
inline constexpr const char *journal_alloc_tags[] = {
	JOURNAL_TAG_CTX, JOURNAL_TAG_JOURNAL, JOURNAL_TAG_RBUF0,
	JOURNAL_TAG_RBUF1, JOURNAL_TAG_GROW, JOURNAL_TAG_SWITCH,
	JOURNAL_TAG_EMPTY_TX, JOURNAL_TAG_HDR_READ, JOURNAL_TAG_HDR,
	JOURNAL_TAG_COPY, JOURNAL_TAG_REC, JOURNAL_TAG_CPAY,
	JOURNAL_TAG_RAW, JOURNAL_TAG_TX, JOURNAL_TAG_REC_PRESIZED,
	JOURNAL_TAG_REC_FIRST, JOURNAL_TAG_REC_GROW, JOURNAL_TAG_CB_FIRST,
	JOURNAL_TAG_CB_GROW, JOURNAL_TAG_CBUF, JOURNAL_TAG_DISK,
};

/* A tracked-allocation site with a fixed tag. */
struct journal_alloc_tag {
	ruk_alloc_site site;
	const char *tag;
};

void *journal_tag_alloc(journal_alloc_tag &t, size_t n, bool zero);
void *journal_tag_realloc(journal_alloc_tag &t, void *p, size_t n);

/* Error kind of a failed io request: the file's, or 6 when it reports none
 * (a short transfer). */
u32 journal_io_kind(gio_io_op *io);
/* errno of a transfer that moved fewer bytes than asked. */
s64 journal_short_err(s64 result);

/* Waits until no batch is being written or synced (from a coroutine). */
void journal_wait_idle(journal *j);

struct journal_tx_cb {
	journal_rec_fn fn;
	void *arg;
	u32 off; /* of the record's length field in the record buffer */
};

enum { JOURNAL_TX_INLINE_REC = 256, JOURNAL_TX_INLINE_CB = 2 };

struct journal_tx {
	u8 *rec;
	u32 rec_cap, rec_used;
	const u8 *payload;
	u32 payload_len;
	u8 seq;
	u8 *cbuf; /* sector-0 image of the compressed payload */
	u8 *disk; /* the sectors; cbuf itself in the packed layout */
	u32 disk_len;
	u64 disk_off;
	u64 start_us;
	journal *j;
	struct ruk_list_head link;
	journal_tx_cb *cbs;
	u32 cb_cap, cb_count;
	ruk_file_job *cjob;
	ruk_job cdone;
	u8 inline_rec[JOURNAL_TX_INLINE_REC];
	journal_tx_cb inline_cbs[JOURNAL_TX_INLINE_CB];
};

/* The size window: the maximum record bytes of the last 16 ended
 * transactions (0 when empty). */
void journal_window_enter(journal *j, u32 size);
u32 journal_window_max(const journal *j);

#endif
