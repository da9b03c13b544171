/* In-memory file manager with fault injection, for tests.
 *
 * A gio_file_mgr whose files are byte images in memory. It keeps the rules
 * of the local manager: request accounting and finalize, close after the
 * last op_free, release, the open hook, error kinds
 * (ruk_sync_io_file_translate_error) and C-string names. Create truncates,
 * open of a missing name fails with ENOENT (kind 8), remove removes; the
 * namespace operations are durable at once. Writes to a file opened
 * read-only fail with EBADF.
 *
 * Each file has a volatile image, which reads see, and a durable image.
 * Writes and truncates change the volatile image and join the file's list of
 * unsynced operations; fdatasync and fsync make every earlier operation of
 * that file durable. Reads past the end return 0 bytes. The images share
 * their common bytes (copy on write, in 4 KiB chunks): a sync or a crash
 * copy costs what changed, not the size of the files.
 *
 * Operations are numbered from 1 over the whole manager: create, open,
 * remove, close, read, write, truncate, fdatasync and fsync count; op_alloc,
 * op_free, get_error, get_name, release and finalize do not. A close with a
 * completion counts when it runs, after its file's io requests are freed.
 *
 * Completion modes (requests without a completion always finish inline):
 * - MEM_FILE_INLINE: the completion runs before the slot returns;
 * - MEM_FILE_LOOP: the operation takes effect at submission and its
 *   completion is delivered by a job on the given process's loop, in
 *   submission order;
 * - MEM_FILE_MANUAL: completions wait in a queue until the test releases
 *   them (mem_file_mgr_complete). The operation takes effect at submission,
 *   or, with mem_file_mgr_set_effect_at_release, when its completion is
 *   released: reads, writes, truncates and syncs with a completion are then
 *   numbered, faulted and applied at release (namespace operations stay
 *   immediate).
 *
 * Used from one thread (the loop thread in loop mode), like the real one.
 */
#ifndef JOURNAL_TESTING_MEM_FILE_MGR_H
#define JOURNAL_TESTING_MEM_FILE_MGR_H

#include <string>
#include <vector>

#include "ruk_gio.h"

struct ruk_process;
struct mem_file_mgr;

enum mem_file_mode {
	MEM_FILE_INLINE,
	MEM_FILE_LOOP,
	MEM_FILE_MANUAL,
};

enum mem_file_kind {
	MEM_OP_CREATE,
	MEM_OP_OPEN,
	MEM_OP_REMOVE,
	MEM_OP_CLOSE,
	MEM_OP_READ,
	MEM_OP_WRITE,
	MEM_OP_TRUNCATE,
	MEM_OP_FDATASYNC,
	MEM_OP_FSYNC,
	MEM_OP_KINDS,
};

/* Counters of operations made (failed ones included) and of bytes written. */
struct mem_file_counters {
	u64 creates, opens, removes, closes, reads, writes, bytes_written, truncates, fdatasyncs,
		fsyncs;
};

/* One counted operation. Offset and length: read and write as given, the new
 * size for truncate, 0 otherwise. */
struct mem_file_log_entry {
	u64 number;
	mem_file_kind kind;
	std::string file;
	u64 off;
	u64 len;
	s64 result;
};

/* The process is needed in loop mode only. */
mem_file_mgr *mem_file_mgr_create(mem_file_mode mode, ruk_process *p);
/* Every opened file must have been released or freed with its request, and
 * no completion may be pending. */
void mem_file_mgr_destroy(mem_file_mgr *m);
gio_file_mgr *mem_file_mgr_gio(mem_file_mgr *m);
/* Called with every newly created or opened file. */
void mem_file_mgr_set_open_hook(mem_file_mgr *m, void (*hook)(gio_file_mgr *, gio_file *));

/* Manual mode: completions waiting, and running the next n of them (in
 * submission order); returns how many ran. */
size_t mem_file_mgr_pending(const mem_file_mgr *m);
size_t mem_file_mgr_complete(mem_file_mgr *m, size_t n);

/* ---- faults ---- */

/* Number of the last counted operation (0 before the first). */
u64 mem_file_mgr_op_count(const mem_file_mgr *m);
/* Operation n fails with -err and changes nothing. */
void mem_file_mgr_fail_op(mem_file_mgr *m, u64 n, int err);
/* Operation n, a read or write, moves only the first `bytes` bytes and
 * reports that count. */
void mem_file_mgr_short_op(mem_file_mgr *m, u64 n, u64 bytes);
/* Every operation after operation n fails with -EIO and changes nothing
 * until mem_file_mgr_crash. */
void mem_file_mgr_power_cut_after(mem_file_mgr *m, u64 n);
/* Power loss: every file becomes its durable image plus its unsynced
 * operations applied in order but torn: each 512-byte sector (by file
 * offset) of each unsynced write, and each unsynced truncate, is kept or
 * dropped by a generator seeded with `seed`. Then the unsynced lists are
 * cleared and the power is restored. Files opened before the crash fail
 * every later operation with -EIO. */
void mem_file_mgr_crash(mem_file_mgr *m, u64 seed);
/* A new manager (same mode, process, effect and log switches, no open file,
 * no faults) whose files are exactly what mem_file_mgr_crash(m, seed) would
 * leave. m is untouched and keeps working; its open files do not fail. */
mem_file_mgr *mem_file_mgr_crash_copy(const mem_file_mgr *m, u64 seed);
/* Manual mode: data operations take effect when released, not submitted. */
void mem_file_mgr_set_effect_at_release(mem_file_mgr *m, bool on);
/* Manual mode: called (with `arg`) each time a completion joins the queue,
 * so that a test can schedule its release; NULL removes it. Not copied by
 * mem_file_mgr_crash_copy. */
void mem_file_mgr_set_pending_hook(mem_file_mgr *m, void (*hook)(void *arg), void *arg);

/* ---- inspection ---- */

bool mem_file_mgr_exists(const mem_file_mgr *m, const std::string &name);
/* The names of the files present, in sorted order. */
std::vector<std::string> mem_file_mgr_names(const mem_file_mgr *m);
/* A file made of the given bytes, durable and volatile alike. */
void mem_file_mgr_put_file(mem_file_mgr *m, const std::string &name, const std::vector<u8> &bytes);
std::vector<u8> mem_file_mgr_volatile(const mem_file_mgr *m, const std::string &name);
std::vector<u8> mem_file_mgr_durable(const mem_file_mgr *m, const std::string &name);
void mem_file_mgr_set_volatile(mem_file_mgr *m, const std::string &name, const std::vector<u8> &b);
void mem_file_mgr_set_durable(mem_file_mgr *m, const std::string &name, const std::vector<u8> &b);
/* XORs the byte at off of the volatile and/or durable image with mask (an
 * offset beyond an image leaves that image alone). */
void mem_file_mgr_corrupt(mem_file_mgr *m, const std::string &name, u64 off, u8 mask,
			  bool volatile_image, bool durable_image);
mem_file_counters mem_file_mgr_counters(const mem_file_mgr *m);
/* Every counted operation in order, while the log is on (the default). */
const std::vector<mem_file_log_entry> &mem_file_mgr_log(const mem_file_mgr *m);
/* Off: operations are still numbered and counted but no longer logged, so
 * that a long run does not keep one entry per operation. */
void mem_file_mgr_set_log(mem_file_mgr *m, bool on);

/* A persistent-id function for gio_file: stable per name for the manager's
 * life (an open hook may install it). */
u64 mem_file_persistent_id(gio_file *file);

#endif
