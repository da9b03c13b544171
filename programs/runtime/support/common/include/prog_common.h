/* Start-up templates of the runtime test programs.
 *
 * Each program owns one static process record, prog_proc, and is built from
 * these pieces: the job-style main (a start function posted as a job), its
 * variant for the socket checks (exits with the process status), the
 * signal-dump main (a job that starts one coroutine, with SIGUSR2 printing
 * the back-traces of every coroutine), the worker job and the dump handler.
 * The version argument is always the program's own RUK_BUILD_VERSION: this
 * library has none of its own.
 *
 * A program's last coroutine ends the run with ruk_process_terminate(); the
 * mains then return from ruk_process_wait().
 */
#ifndef PROG_COMMON_H
#define PROG_COMMON_H

#include <netinet/in.h>

#include <ruk/process.h>
#include <ruk/sockcb.h>

extern ruk_process prog_proc;

/* ruk_check_build_version(version), then initialises prog_proc; a failure is
 * a fatal stop. */
void prog_init(const char *version);
/* Starts the process's event loop, named "eventloop"; a failure is the fatal
 * stop "can't spawn ruk process". */
void prog_start_loop(ruk_process *p = &prog_proc);
/* Posts fn(arg) as a job of prog_proc (one job per program). */
void prog_post_job(void (*fn)(void *), void *arg);
/* Blocks SIGUSR2 and routes it to prog_dump on loop 0 of p; with
 * malloc_dump the dump starts with the tracked-allocation statistics. */
void prog_dump_on_sigusr2(bool malloc_dump, ruk_process *p = &prog_proc);

/* Sets the log level from `text`, a decimal number from 0 to 255 (digits
 * only); false, leaving the level alone, for anything else. */
bool prog_parse_log_level(const char *text);
/* Options of a program whose only option is "-d level" (the log level, a
 * decimal number from 0 to 255), read before the process exists. Anything
 * else prints "Usage: <name> [-d level]" on standard error and exits 1. */
void prog_log_level_option(int argc, char **argv, const char *name);

/* Job-style main: log level 2, build check, `start` posted as the job, the
 * loop started and waited for; returns 0. `start` is the job body. */
int prog_job_main(const char *version, void (*start)(void *));
/* Signal-dump main: network, build check, SIGUSR2 to prog_dump, the
 * fatal-signal handlers, log level 8, prog_worker starting `body`; exits with
 * prog_proc.exit_status. */
[[noreturn]] void prog_signal_dump_main(const char *version, void (*body)(void *), bool malloc_dump);

/* Job-style main of the socket checks: build check, prog_proc, network, log
 * level 8, `worker` posted as the job with &prog_proc as its argument; exits
 * with the result of ruk_process_wait(). With report_exit the exit status is
 * preset to 1 and "exit(%d)\n" with the result goes to standard error first. */
[[noreturn]] void prog_net_job_main(const char *version, void (*worker)(void *), bool report_exit);
/* A failed socket call of a job or callback: logs `call` with the text of
 * ruk_sock_errno() (level 0, no prefix, no newline) and exits 1. */
[[noreturn]] void prog_sock_fail(const char *call);
/* 127.0.0.1:port. */
sockaddr_in prog_loopback(u16 port);
/* A plain blocking TCP socket listening on 127.0.0.1:port, with SO_REUSEADDR
 * so that connections of an earlier run in TIME_WAIT cannot stop it. A
 * failure is prog_sock_fail("socket", "bind" or "listen"). */
int prog_tcp_listen(u16 port, int backlog);
/* Starts a callback connect to 127.0.0.1:port with `done`, its arg p and its
 * data word; a failure to start is prog_sock_fail. */
void prog_dial(ruk_process *p, u16 port, void (*done)(ruk_sockconnect *), s64 data);

/* Job body: starts one coroutine running `body` (a void (*)(void *)), with no
 * context and no argument. */
void prog_worker(void *body);
/* ruk_signal_add_handler callback: ruk_malloc_dump(0) when malloc_dump is
 * non-NULL, then ruk_co_bt(). The process keeps running. */
void prog_dump(int signo, void *malloc_dump);

#endif
