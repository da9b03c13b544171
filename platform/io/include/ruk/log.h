/* Logging and stops.
 *
 * ruk_log(level, ...) writes a line when (level & 0xff) <= __ruk_log_level.
 * The level is atomic: any thread may read or set it while loops run (plain
 * reads and assignments are atomic; the runtime reads it relaxed).
 * Flags ORed into the level: RUK_LOG_NOPREFIX (0x400) writes no line prefix,
 * RUK_LOG_NONL (0x800) no trailing newline. Each line is written with one
 * write(2), so lines from several threads never interleave.
 *
 * The stops (ruk_bug*, ruk_err, ruk_fatal) and the fatal-signal handlers
 * share one reporter: the message or signal, the location and thread, a
 * back-trace, copied to the log files; the one-line exit message also goes to
 * the exit-message file. A stop ends with abort(); a fatal signal is re-raised
 * with its default action.
 */
#ifndef RUK_LOG_H
#define RUK_LOG_H

#include <stdarg.h>

#include "types.h"

#ifdef __cplusplus
#include <atomic>
#define RUK_ATOMIC_INT std::atomic<int>
#define ruk_log_level_now() __ruk_log_level.load(std::memory_order_relaxed)
#else
#define RUK_ATOMIC_INT _Atomic int
#define ruk_log_level_now() __atomic_load_n(&__ruk_log_level, __ATOMIC_RELAXED)
#endif

RUK_EXTERN_C_BEGIN

struct bufqueue;

#define RUK_LOG_NOPREFIX 0x400
#define RUK_LOG_NONL 0x800

extern RUK_ATOMIC_INT __ruk_log_level; /* default 4 */

/* RUK_LOG_LEVEL, a decimal 0..255 in the environment read once at start,
 * raises the level for debugging: the starting level and every level set
 * through ruk_set_log_level() are at least its value. A program that sets its
 * own level with this call therefore keeps the variable's effect. */
void ruk_set_log_level(int level);

void ruk_log(int level_flags, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void ruk_vlog(int level_flags, const char *fmt, va_list ap);
/* Prefixes the message with `func` and ": ". */
void ruk_trace(int level, const char *func, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
/* Appends ": " and the text of the positive errno `err`. */
void ruk_log_syserror(int level, int err, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
/* Logs the contents of a byte queue as one line. */
void ruk_log_bufqueue(int level, struct bufqueue *q);

#define ruk_log_enabled(level) unlikely(((level) & 0xff) <= ruk_log_level_now())

/* Test the level before evaluating the arguments. */
#define RUK_LOG(level, ...) \
	do { \
		if (ruk_log_enabled(level)) \
			ruk_log((level), __VA_ARGS__); \
	} while (0)
#define RUK_TRACE(level, ...) \
	do { \
		if (ruk_log_enabled(level)) \
			ruk_trace((level), __func__, __VA_ARGS__); \
	} while (0)

/* Sinks. Standard output is the default. ruk_set_logfile() switches to a file
 * opened O_APPEND ("-" keeps standard output); 0 or a negative errno. */
int ruk_set_logfile(const char *path);
/* Writes the log to standard error instead, through the descriptor itself
 * (no second open, so lines and the program's own writes share its offset).
 * ruk_set_logfile() and ruk_log_terminate() end it. */
void ruk_set_log_stderr(void);
/* Adds a second log file `dir`/`name`. compress "gz": rotated files are
 * gzipped in a background thread. max_bytes 0 means 100 MiB; keep is the
 * number of rotated files kept. 0 or a negative errno. */
int ruk_add_logger(const char *dir, const char *name, const char *compress, u64 max_bytes,
		   u32 keep);
/* Rotation of the main log file: past max_bytes the file becomes ".1", older
 * ones shift up, the oldest beyond keep is removed. 0 or a negative errno. */
int ruk_log_set_rotation(u32 keep, u64 max_bytes);
/* Async-signal-safe: the next line reopens every log file. */
void ruk_log_reopen(void);
/* Installs a SIGHUP handler that calls ruk_log_reopen(). */
void ruk_log_reopen_on_sighup(void);
/* Flushes and closes the sinks and joins the compression thread. */
void ruk_log_terminate(void);
/* At a stop or fatal signal the exit line is also written to `path`. */
void ruk_set_exitmsg_file(const char *path);

/* Stops. */
typedef struct ruk_bug_site {
	const char *file;
	const char *func;
	int line;
} ruk_bug_site;

RUK_NORETURN void ruk_bug_at(const ruk_bug_site *site);
RUK_NORETURN void ruk_bug_cond_at(const ruk_bug_site *site, const char *cond);
RUK_NORETURN void ruk_bug(const char *file, int line, const char *func);
RUK_NORETURN void ruk_err(const char *msg, const char *file, int line, const char *func);
RUK_NORETURN void ruk_fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define RUK_BUG_ON(cond) \
	do { \
		if (unlikely(cond)) { \
			static const ruk_bug_site __ruk_bug_site_ = {__FILE__, __func__, __LINE__}; \
			ruk_bug_cond_at(&__ruk_bug_site_, #cond); \
		} \
	} while (0)
/* p, or a stop through ruk_err("allocation failed") at this place when p is
 * NULL. */
#define RUK_ALLOC_OK(p) \
	({ \
		__typeof__(p) ruk_alloc_p_ = (p); \
		if (unlikely(!ruk_alloc_p_)) \
			ruk_err("allocation failed", __FILE__, __LINE__, __func__); \
		ruk_alloc_p_; \
	})
#define RUK_ASSERT(cond) \
	do { \
		if (unlikely(!(cond))) { \
			static const ruk_bug_site __ruk_bug_site_ = {__FILE__, __func__, __LINE__}; \
			ruk_bug_cond_at(&__ruk_bug_site_, #cond); \
		} \
	} while (0)
#define RUK_BUG() ruk_bug(__FILE__, __LINE__, __func__)
/* A test program's check: a failure stops through ruk_bug_at with the
 * check's own location record. */
#define RUK_CHECK(cond) \
	do { \
		if (unlikely(!(cond))) { \
			static const ruk_bug_site __ruk_check_site_ = {__FILE__, __func__, __LINE__}; \
			ruk_bug_at(&__ruk_check_site_); \
		} \
	} while (0)

/* Extra consistency checks of some components run only when this is set. */
extern int ruk_dbg_bugon_enable; /* default 0 */
bool ruk_chk_debug_enabled(void);

/* Installs the fatal-signal handlers (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
 * SIGABRT) on an alternate stack and gives the calling thread one. */
void ruk_signal_set_fatal_handlers(void);
/* Gives the calling thread an alternate signal stack. */
void ruk_thread_altstack_init(void);

/* Lets the event loop add a line of context (the running coroutine) to every
 * fatal report. The hook must be async-signal-safe and write at most `len`
 * bytes into `buf`, returning the length written. `fault_addr` is the address
 * a fatal signal from the kernel names (so a fault in a coroutine's guard page
 * can be told apart), NULL for stops and for signals sent by a process. */
typedef size_t (*ruk_fatal_context_fn)(char *buf, size_t len, const void *fault_addr);
void ruk_fatal_set_context_hook(ruk_fatal_context_fn fn);

RUK_EXTERN_C_END

#endif
