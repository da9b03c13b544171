/* Test I/O of the LSM tree, shared by the LSM test programs and benchmarks:
 * the page file behind the page cache, its counters, the item generator and
 * the check macro.
 */
#ifndef LSM_TEST_IO_H
#define LSM_TEST_IO_H

#include "lsm/lsm.h"
#include "ruk/log.h"
#include "ruk/random.h"

RUK_EXTERN_C_BEGIN

/* A failed check stops the program naming its own source line. */
#define LSM_CHECK(cond) \
	do { \
		if (unlikely(!(cond))) { \
			static const ruk_bug_site lsm_check_site_ = {__FILE__, __func__, __LINE__}; \
			ruk_bug_at(&lsm_check_site_); \
		} \
	} while (0)

/* Random items: sequential keys strictly increase with random gaps, random
 * keys are uniform 128-bit values; values are 1 to 64 random bytes. The
 * record is plain: a byte copy of a generator continues its sequence (reset
 * the copy to point its value back at its own buffer). */
typedef struct lsm_kv_generator {
	ruk_rand_state rs;
	lsm_item item;
	u64 buf[8];
	bool sequential;
} lsm_kv_generator;

void lsm_kv_generator_init(lsm_kv_generator *g, bool sequential);
/* Key 0, value back at the buffer, length 0; the random state is kept. */
void lsm_kv_generator_reset(lsm_kv_generator *g);
const lsm_item *lsm_kv_generator_next(lsm_kv_generator *g);

/* ---- Page file ----
 * LSM page p lives at byte p x 4096 of "test_lsm.tmp". Writes append at the
 * pages-written cursor. The counters are process-wide. */
#define LSM_TEST_FILE "test_lsm.tmp"
#define LSM_TEST_PAGE 4096u

struct ruk_co_file;
/* The open page file, used by the operations below. */
extern struct ruk_co_file *lsm_test_file;
/* read, write and punch_hole on the page file; move and user are NULL. */
extern const lsm_ops lsm_test_ops;

/* Opens the page file (create, truncate, direct I/O); fatal on failure. */
void lsm_test_file_open(void);
/* Closes it; fatal on failure. */
void lsm_test_file_close(void);
/* Removes it; fatal on failure. */
void lsm_test_file_unlink(void);
/* Logs the read-size histogram ("Read sizes:" lines) and, when pages were
 * punched, the write amplification. */
void lsm_test_log_io_stats(void);
/* The "Read sizes:" lines for counts[1 .. max] (entries " size:reads" for
 * the non-zero counts): each line stays below 64 characters, and an entry
 * that would reach it starts the next line without its blank. */
void lsm_test_read_size_lines(const u64 *counts, u32 max, void (*emit)(const char *line, void *arg),
			      void *arg);

RUK_EXTERN_C_END

#endif
