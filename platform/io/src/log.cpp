// Placeholder logging and stops; replaced by the full implementation.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "ruk/log.h"

int __ruk_log_level = 4;
int ruk_dbg_bugon_enable = 0;

void ruk_vlog(int level_flags, const char *fmt, va_list ap)
{
	if ((level_flags & 0xff) > __ruk_log_level)
		return;
	char buf[4096];
	int n = vsnprintf(buf, sizeof(buf) - 1, fmt, ap);
	if (n < 0)
		return;
	if (n > (int)sizeof(buf) - 2)
		n = sizeof(buf) - 2;
	if (!(level_flags & RUK_LOG_NONL))
		buf[n++] = '\n';
	(void)!write(1, buf, n);
}

void ruk_log(int level_flags, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	ruk_vlog(level_flags, fmt, ap);
	va_end(ap);
}

void ruk_trace(int level, const char *func, const char *fmt, ...)
{
	char f[1024];
	snprintf(f, sizeof(f), "%s: %s", func, fmt);
	va_list ap;
	va_start(ap, fmt);
	ruk_vlog(level, f, ap);
	va_end(ap);
}

void ruk_log_syserror(int level, int err, const char *fmt, ...)
{
	char f[1024];
	snprintf(f, sizeof(f), "%s: %s", fmt, strerror(err));
	va_list ap;
	va_start(ap, fmt);
	ruk_vlog(level, f, ap);
	va_end(ap);
}

void ruk_log_bufqueue(int, struct bufqueue *) {}
int ruk_set_logfile(const char *) { return 0; }
int ruk_add_logger(const char *, const char *, const char *, u64, u32) { return 0; }
int ruk_log_set_rotation(u32, u64) { return 0; }
void ruk_log_reopen(void) {}
void ruk_log_reopen_on_sighup(void) {}
void ruk_log_terminate(void) {}
void ruk_set_exitmsg_file(const char *) {}
bool ruk_chk_debug_enabled(void) { return ruk_dbg_bugon_enable != 0; }
void ruk_signal_set_fatal_handlers(void) {}
void ruk_thread_altstack_init(void) {}
void ruk_fatal_set_context_hook(ruk_fatal_context_fn) {}

void ruk_bug_at(const ruk_bug_site *s)
{
	fprintf(stderr, "BUG at %s:%d %s\n", s->file, s->line, s->func);
	abort();
}
void ruk_bug_cond_at(const ruk_bug_site *s, const char *cond)
{
	fprintf(stderr, "BUG at %s:%d %s: %s\n", s->file, s->line, s->func, cond);
	abort();
}
void ruk_bug(const char *file, int line, const char *func)
{
	fprintf(stderr, "BUG at %s:%d %s\n", file, line, func);
	abort();
}
void ruk_err(const char *msg, const char *file, int line, const char *func)
{
	fprintf(stderr, "%s at %s:%d %s\n", msg, file, line, func);
	abort();
}
void ruk_fatal(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
