/* The transaction journal: one crash-safe log of transactions in one file.
 *
 * Life cycle: journal_init (or journal_allocate) -> journal_create of the
 * file when new -> journal_open or journal_reopen -> journal_replay (at most
 * once until journal_deinit) -> adds and commits -> journal_close -> reopen
 * or journal_deinit / journal_release.
 *
 * Contracts of the callers:
 * - Everything runs on the journal's event-loop thread: calls, completions,
 *   record and replay callbacks. Only the compression of a batch above 4095
 *   record bytes runs on a worker of the process's file-job pool.
 * - Open, reopen, replay and close share one embedded operation context: one
 *   of them at a time, the next only after the previous completed.
 * - A journal opened writable on a non-empty file is replayed before its
 *   first commit; otherwise writing restarts at the data start.
 * - Close waits for the batch in flight. Without a completion, close must be
 *   called from a coroutine when a batch may be in flight.
 *
 * Calling convention of the calls that take an optional completion: with
 * one, its function must be set and the caller must be on the loop thread;
 * the operation runs in a new coroutine, the call returns 0 and the
 * completion gets the error kind. Without one, the operation runs in the
 * caller (waiting inside a coroutine, blocking elsewhere) and the call
 * returns the first negative errno or 0; the _co forms return the kind.
 *
 * Error kinds: those of the file layer (0 none, 8 no such file, 33 out of
 * memory or descriptors, 70 exists, 24 not a directory, 25 is a directory,
 * 5 no space, 6 any other failure) plus 29 bad header, 1 out of memory
 * during replay, 9 transaction aborted. The first kind of any operation or
 * commit sticks: every later commit fails with it.
 *
 * A write that moves fewer bytes than asked is a failure (errno -EIO, kind 6
 * unless the file reports another).
 *
 * Async mode reports records as done (kind 0) after a 0-byte ordering write,
 * before they are durable. Nothing in the system turns it on.
 *
 * Names given to create, open and reopen go to the manager's op_alloc
 * untouched; the journal never reads, copies or prints them.
 *
 * RUK_JOURNAL_LZ4: unset or exactly "1" lets a creation set the version's
 * compression flags (0x12: 0x1, 0x13: 0x11, 0x14: 0x13); any other value
 * creates an uncompressed journal.
 */
#ifndef JOURNAL_JOURNAL_H
#define JOURNAL_JOURNAL_H

#include "ruk/co_sync.h"
#include "ruk/list.h"
#include "ruk/timer.h"
#include "ruk/types.h"
#include "ruk_gio.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;
typedef struct journal journal;
typedef struct journal_tx journal_tx;

enum {
	JOURNAL_KIND_NONE = 0,
	JOURNAL_KIND_REPLAY_NOMEM = 1,
	JOURNAL_KIND_NOSPC = 5,
	JOURNAL_KIND_FAILED = 6,
	JOURNAL_KIND_NOENT = 8,
	JOURNAL_KIND_ABORTED = 9,
	JOURNAL_KIND_BAD_HEADER = 29,
};

/* Replay flags. */
enum {
	JOURNAL_REPLAY_EOF = 0x1,
	JOURNAL_REPLAY_DONE = 0x2,
	JOURNAL_REPLAY_RECOMMITTED = 0x4,
};

typedef struct journal_completion {
	void (*fn)(journal *j, void *arg, u32 kind); /* j is NULL for create */
	void *arg;
} journal_completion;

/* Called once per non-empty record, in log order, without its length. */
typedef void (*journal_replay_fn)(journal *j, void *arg, const void *data, u32 len);
/* Called exactly once per record, in record order, when its transaction is
 * durable (kind 0) or failed. */
typedef void (*journal_rec_fn)(journal *j, void *arg, u32 kind, const void *data, u32 len);

/* An operation context: embedded in the journal for its own file operations,
 * allocated for create and the whole-file routines. */
typedef struct journal_op {
	journal *j; /* NULL for allocated contexts */
	gio_io_op *io;
	gio_file_op *fop;
	void *buf;
	u32 len; /* length, or the read-only argument */
	u32 debug;
	u64 off;
	journal_completion done;
	s32 err;  /* first negative errno */
	u32 kind; /* first error kind */
	/* Arguments of the operation that is running. */
	gio_file_mgr *mgr;
	gio_file *file;
	const void *name;
	void (*body)(struct journal_op *op);
} journal_op;

typedef struct journal_rbuf {
	u8 *data;
	u64 off; /* file offset of data[0] */
	u32 cap;
	u32 filled;
	u32 pos;  /* parse position */
	u32 need; /* bytes the transaction at pos needs, 0 when none noted */
} journal_rbuf;

enum { JOURNAL_WINDOW_SLOTS = 17 };

typedef struct journal_window_slot {
	u32 size;
	u8 tag;
} journal_window_slot;

typedef struct journal_stats {
	u64 finished;	   /* transactions written and finished */
	u64 payload_bytes; /* record bytes of those */
	u64 smoothed_us;   /* 2048 x exponential average, weight 1/16 */
	u64 total_us;
	u64 longest_us;
	u64 longest2_us; /* kept twice */
	u64 long_commits;
} journal_stats;

struct journal {
	/* Owner. */
	struct ruk_process *process;
	void *owner;

	/* Format, set when a file is bound. */
	u32 version;	      /* 0x10 .. 0x14 */
	u8 page_aligned;      /* version above 0x10: the unit is 4096 bytes */
	u8 preexpand;	      /* pre-expansion enabled */
	u64 preexpand_size;   /* first chunk; 0: 16 KiB */
	u8 read_only;
	u8 compressed;	      /* flag 0x1 */
	u8 compress_optional; /* flag 0x2 */
	u8 packed;	      /* flag 0x10 */
	u8 debug;	      /* bit 0: dump records during replay */
	u8 async_mode;
	u8 compression_disabled;

	/* State shared by replay and the commit pipeline. */
	u32 error;   /* sticky error kind */
	u8 next_seq; /* commit sequence of the next transaction, 1..255 */
	u32 epoch;   /* current epoch, 1..0xFFFFFF */
	u64 write_off;
	u64 durable_end;

	/* Replay. */
	journal_rbuf *rbuf[2];
	u8 cur_buf;
	u8 last_buf; /* buffer of the last valid transaction */
	u8 replay_flags;
	u32 last_len; /* disk length of the last valid transaction, 0: none */
	u64 last_off;
	u64 replay_pos; /* end of the valid log */
	u64 raised_at;	/* sector that last raised the epoch during replay, 0: none */
	journal_replay_fn replay_cb;
	void *replay_arg;

	journal_op op;
	gio_file *file;
	gio_file_mgr *mgr;

	/* Commit pipeline. */
	journal_tx *open_tx;
	struct ruk_list_head pending, writing, syncing, stopped;
	u8 stop;
	u64 mem_used;	   /* record bytes of ended, unfinished transactions */
	u64 submitted_end; /* highest file end submitted */
	u64 fsynced_size;  /* size covered by the last full fsync */
	journal_window_slot window[JOURNAL_WINDOW_SLOTS];
	s32 win_head, win_tail;
	u8 win_tag; /* tag of the next ended transaction */
	ruk_timer timer;
	u32 auto_commit_ms;
	journal_stats stats;
	ruk_co_event idle; /* signalled when the batch cycle goes idle */
};

/* ---- life cycle ---- */

/* The `void *ignored` word of create and write_fsync is never read: callers
 * pass their process there, and the calls keep that word so they keep their
 * shape. */

/* Sets the version (0x10..0x14) that later creations write, process-wide;
 * 0x14 until set. */
void journal_set_default_version(int version);
/* Zeroes `j` and binds its embedded operation context; `p` runs its
 * completions, timer and compression jobs. */
void journal_init(journal *j, struct ruk_process *p);
/* journal_init on a tracked allocation; NULL when out of memory. Freed by
 * journal_release. */
journal *journal_allocate(struct ruk_process *p);
/* Makes `name` a fresh journal file: removes it, creates it with a header of
 * the default version, fsyncs and closes it. */
int journal_create(gio_file_mgr *mgr, const void *name, void *ignored, journal_completion *c);
/* journal_create in the caller; returns the error kind. */
u32 journal_create_co(gio_file_mgr *mgr, const void *name, void *ignored);
/* Opens `name` (read-only when read_only is non-zero), checks its header
 * (-EINVAL and kind 29 when it is bad) and binds the file; no file may be
 * bound. `debug` bit 0 dumps the records during replay. */
int journal_open(journal *j, gio_file_mgr *mgr, const void *name, u32 read_only, u32 debug,
		 journal_completion *c);
/* Hands every record of the valid log to `cb`; a writable journal then
 * rewrites its last valid transaction under a new epoch (an empty one when
 * there is none), truncates the file after it and fsyncs. Writing resumes at
 * the end of the valid log. */
int journal_replay(journal *j, journal_replay_fn cb, void *arg, journal_completion *c);
/* File offset of the last valid transaction the replay found; 0 when none. */
u64 journal_replay_tx_start_offset(const journal *j);
/* Opens the file again after a close, without reading the header; no file may
 * be bound. A writable reopen after a read-only replay rewrites the tail as
 * journal_replay does. */
int journal_reopen(journal *j, gio_file_mgr *mgr, const void *name, u32 read_only, u32 debug,
		   journal_completion *c);
/* Waits for the batch in flight and closes the bound file; the journal keeps
 * its state for a reopen. */
int journal_close(journal *j, journal_completion *c);
/* The first chunk the file is pre-extended by (0: 16 KiB), until the next
 * open. */
void journal_set_preexpand_size(journal *j, u64 bytes);
/* A compress-optional journal stores later transactions uncompressed, until
 * the next open. */
void journal_disable_compression(journal *j);
/* Frees the replay buffers and stops the auto-commit timer. No transaction
 * may be open or unfinished and no file bound (assertions). */
void journal_deinit(journal *j);
/* journal_deinit, then frees a journal from journal_allocate. */
void journal_release(journal *j);
/* Creates (truncates) `name`, writes a copy of `buf` at offset 0, fsyncs and
 * closes it. */
int journal_create_and_write_fsync(gio_file_mgr *mgr, const void *name, const void *buf,
				   u32 len, void *ignored, journal_completion *c);
/* journal_create_and_write_fsync in the caller; returns the error kind. */
u32 journal_create_and_write_fsync_co(gio_file_mgr *mgr, const void *name, const void *buf,
				      u32 len);
/* Writes a copy of `buf` at `off` of an opened file, then fsyncs it. */
int journal_write_fsync(gio_file *file, u64 off, const void *buf, u32 len, void *ignored,
			journal_completion *c);
/* journal_write_fsync in the caller; returns the error kind. */
u32 journal_write_fsync_co(gio_file *file, u64 off, const void *buf, u32 len);

/* ---- for owners that manage journals as part of their own state ---- */

/* A pointer of the owner's, kept for it and never read. */
static inline void journal_set_owner(journal *j, void *owner)
{
	j->owner = owner;
}
static inline void *journal_get_owner(const journal *j)
{
	return j->owner;
}
/* End of the last transaction known durable ("physical size"). */
static inline u64 journal_get_durable_end(const journal *j)
{
	return j->durable_end;
}
/* The sticky error kind. */
static inline u32 journal_get_error(const journal *j)
{
	return j->error;
}
/* The bound file, or NULL. */
static inline gio_file *journal_get_file(const journal *j)
{
	return j->file;
}
/* Whether records were added since the last commit. */
static inline bool journal_has_open_transaction(const journal *j)
{
	return j->open_tx != NULL;
}
/* Forgets the bound file and manager without closing them, for an owner that
 * finalizes, closes and releases the file itself. No batch may be in flight. */
void journal_detach(journal *j);

/* ---- commit pipeline ---- */

typedef struct journal_iovec {
	const void *base;
	u64 len;
} journal_iovec;

/* Appends one record, the concatenation of `iov`, to the open transaction,
 * opening one (and arming the auto-commit timer) when none is; `cb` (may be
 * NULL) gets the record's outcome. */
void journal_addv(journal *j, const journal_iovec *iov, int count, journal_rec_fn cb, void *arg);
/* journal_addv of one buffer; len >= 0. */
void journal_add(journal *j, const void *data, int len, journal_rec_fn cb, void *arg);
/* Ends the open transaction; when no batch is in flight, writes every
 * pending transaction as one batch (a sticky error fails them at once).
 * The records' callbacks report the outcome. */
void journal_commit(journal *j);
/* The same as journal_commit. */
static inline void journal_commit_lazy(journal *j)
{
	journal_commit(j);
}
/* Record bytes of the transactions not yet finished, the open one's
 * included. */
u64 journal_get_mem_used(const journal *j);
/* Commits `ms` after the first record of each transaction; set once,
 * ms > 0. */
void journal_set_auto_commit(journal *j, int ms);
/* The auto-commit timer's callback; `arg` is the journal. */
void journal_commit_timer(void *arg);
/* Turns async mode (above) on or off and pre-expansion off; no transaction
 * may be open or pending. */
void journal_set_async_mode(journal *j, int on);
/* Holds the transactions ended from now on back from the pipeline; a batch
 * in flight completes. Not nested. */
void journal_stop(journal *j);
/* Puts the held transactions back at the head of the pending ones and
 * commits. */
void journal_unstop(journal *j);
/* Ends from's open transaction, moves its held transactions (and their
 * memory) to the end of to's pending ones, copies from's statistics to `to`
 * and commits `to`. `from` is stopped, with nothing pending and no batch in
 * flight. */
void journal_move(journal *from, journal *to);
/* Fails the open, pending and held transactions with JOURNAL_KIND_ABORTED;
 * no batch may be in flight. */
void journal_abort(journal *j);

RUK_EXTERN_C_END

#endif
