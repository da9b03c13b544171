/* Local file manager: the generic file interface over files of the local
 * file system.
 *
 * Path operations (create, open, remove, close) run inline without a
 * completion; with one they run as jobs of the manager's file-job pool and
 * complete on the calling thread's loop. A manager initialised without a
 * process has no pool: its path operations run inline and call the
 * completion before returning. Opened files are synchronous-I/O files over
 * the manager's synchronous-I/O context (none without a process: inline data
 * requests only).
 *
 * g_local_file_mgr_sync runs everything inline; it serves programs (and
 * main before the event loop) that use no completions.
 */
#ifndef JOURNAL_RUK_LOCAL_IO_H
#define JOURNAL_RUK_LOCAL_IO_H

#include "ruk/filejob.h"
#include "ruk/job.h"
#include "ruk/sync_io.h"
#include "ruk/types.h"
#include "ruk_gio.h"
#include "ruk_sync_io_file.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;

typedef void (*ruk_local_open_hook)(gio_file_mgr *mgr, gio_file *file);

typedef struct ruk_local_file_mgr {
	gio_file_mgr gio;	     /* the nine slots */
	ruk_sync_io_ctx *ctx;	     /* NULL without a process */
	ruk_file_job_pool *pool;     /* NULL without a process */
	u32 mode;		     /* creation mode, 0600 */
	ruk_local_open_hook open_hook; /* called with every new opened file */
} ruk_local_file_mgr;

/* A path request: a zeroed allocation with room for the name. */
typedef struct ruk_local_file_op {
	gio_file_op gio;
	ruk_file_job job;  /* the blocking call on the pool */
	ruk_job done_job;  /* its completion on the loop */
	u32 read_only;
	u32 name_len;	   /* 0 for a nameless request */
	char name[];	   /* with its terminating zero */
} ruk_local_file_op;

/* An opened local file: a synchronous-I/O file, then its name. */
typedef struct ruk_local_file {
	ruk_sync_io_file f;
	char name[];
} ruk_local_file;

extern gio_file_mgr *g_local_file_mgr_sync;

/* With a process: the synchronous-I/O context of `threads` threads and the
 * pool "ruk-local-mgr-io" grown to `threads`; a failure undoes what was
 * started and returns the runtime's error. Without one only the table and
 * the mode. 0 or a negative errno. */
int ruk_local_file_mgr_init(ruk_local_file_mgr *m, struct ruk_process *p, u32 threads);
void ruk_local_file_mgr_fini(ruk_local_file_mgr *m);

/* Slot 0: the name is a C string, or NULL for a request that closes a file.
 * Never NULL. */
gio_file_op *ruk_local_file_op_alloc(gio_file_mgr *mgr, const void *name);

RUK_EXTERN_C_END

#endif
