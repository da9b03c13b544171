/* Shared between the journal's life cycle and its commit pipeline; also read
 * by the journal's own tests. */
#ifndef JOURNAL_JOURNAL_INT_H
#define JOURNAL_JOURNAL_INT_H

#include <cstddef>

#include "journal.h"
#include "ruk/filejob.h"
#include "ruk/job.h"
#include "ruk/mem.h"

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
