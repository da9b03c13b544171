/* The extent-map random check: a randomized, crash-tolerant consistency run
 * of the LSM of extent B-trees over the local file manager and the block
 * cache, against a byte model of six domains.
 *
 * Every millisecond the tick adds random extents and truncations, commits
 * with a checksum and an epoch in every domain's terminator, merges, switches
 * between read-only and read-write and compares lookups with the model. A run
 * that opens an existing store first rebuilds each domain from it, checks it
 * against the checksum and epoch found there and checks that no commit whose
 * completion reached the epoch file was lost.
 *
 * Everything runs on the single event-loop thread of the process. The state
 * is global (one run per process); rc_reset() clears it between runs of the
 * tests. Inconsistencies are fatal stops naming source
 * "extent-map-random-check"; errors of the store drive it to an orderly fini,
 * and a store that failed for a reason other than the simulated error makes
 * rc_exit_status() non-zero.
 */
#ifndef EXTMAP_RANDOM_CHECK_H
#define EXTMAP_RANDOM_CHECK_H

#include "ext_lsm2.h"
#include "journal.h"
#include "ruk/process.h"
#include "ruk/random.h"
#include "ruk/timer.h"
#include "ruk/job.h"
#include "ruk_cache.h"
#include "ruk_local_io.h"

#define RC_DOMAINS 6
#define RC_SPACE 100000000u
#define RC_MAX_LOOKUPS 4

/* The payload of every extent the program adds. */
typedef struct rc_xdata {
	u8 value; /* fill byte; 0 for terminators and zero ranges */
	u8 domain;
	u8 zero[2];
	u32 checksum; /* CRC-32C of content[0, size) in a commit terminator */
	u64 epoch;    /* the commit's epoch in a commit terminator */
} rc_xdata;
static_assert(sizeof(rc_xdata) == 16, "value, domain, two zero bytes, checksum, epoch");

/* An extent with the program's payload, laid out as ext_extent. */
typedef struct rc_extent {
	u64 offset;
	u64 length;
	rc_xdata x;
} rc_extent;

typedef struct rc_domain {
	u8 *content; /* RC_SPACE fill bytes */
	u32 size;
	ext_tree tree;
} rc_domain;

typedef struct rc_options {
	u32 create;	  /* -n */
	u32 verify;	  /* -v */
	u32 sim_errors;	  /* -e */
	u32 limit_sec;	  /* -t or -a; 0: none */
	u32 limit_fatal;  /* the limit came from -a */
	u32 have_seed;
	u64 seed;
	const char *log_file;
	int log_level;
} rc_options;

typedef struct rc_state {
	ruk_process proc;
	ruk_local_file_mgr local;
	gio_file_mgr lsm_mgr; /* the local manager's slots, translated */
	void (*local_release)(gio_file *file);
	ruk_cache cache;
	ext_lsm2 lsm;
	ext_lsm2_params params;
	ruk_rand_state rnd;
	rc_domain dom[RC_DOMAINS];
	rc_options opt;
	gio_file *epoch_file;
	u64 epoch;	       /* the one the next commit carries */
	u64 committed_epoch;   /* of the last completed commit */
	u64 file_epoch;	       /* last written to or read from the epoch file */
	u64 epoch_buf;
	u32 epoch_writing;     /* an epoch-file write is in flight */
	journal_completion epoch_done;
	u64 start_ms;
	u32 lookups;	       /* in flight */
	ruk_job start_job;
	ruk_timer timer;
	u32 simulated;	       /* the store's first error came from -e */
	u32 real_error;	       /* the store failed with this first error */
} rc_state;

extern rc_state g_rc;

/* Clears the state and the six models (content, size, tree). */
void rc_reset(void);
/* Parses the command line into g_rc.opt; fatal stops on bad input. */
void rc_parse_options(int argc, char **argv);
/* Process, local manager with its hook, the LSM's table, cache, trees. */
void rc_setup(void);
/* Seed, epoch file, ext_lsm2_init, the start job and the timer. */
void rc_prepare(void);
/* The start step: create, or open in a random mode. */
void rc_start(void *arg);
/* One tick. */
void rc_timer_work(void *arg);
/* Starts a range lookup of `r` (terminator: a terminator lookup) on `d`. */
void rc_start_lookup(u32 d, int terminator, const ext_range *r);
/* The simulated error of -e. */
void rc_simulate_error(void);
/* After the loop ended: closes and frees the epoch file, stops the local
 * manager. */
void rc_finish(void);
/* After the loop ended: 0, or 1 when the store failed for real (logged). */
int rc_exit_status(void);

#endif
