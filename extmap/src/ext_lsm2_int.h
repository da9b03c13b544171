/* Internals of the LSM of extent B-trees shared by its sources, the merge
 * code and the tests. Not for other callers.
 *
 * Pending-operation count: a coroutine that starts asynchronous file or
 * journal operations calls lsm2_pending_start (the count must be 0; it
 * becomes 1 and the event is reset), lsm2_pending_add per operation, and
 * lsm2_pending_wait at the end, which drops the starter's 1 and waits for
 * the event unless that made 0. Each completion calls lsm2_pending_done,
 * which signals the event when the count reaches 0. The failure clean-up
 * uses the same count with a continuation instead of the event.
 */
#ifndef EXTMAP_EXT_LSM2_INT_H
#define EXTMAP_EXT_LSM2_INT_H

#include <assert.h>
#include <stddef.h>

#include "ext_blk_array.h"
#include "ext_btree.h"
#include "ext_lsm2.h"
#include "ext_merge.h"
#include "extmap_check.h"
#include "journal.h"
#include "ruk/types.h"

#define LSM2_CHECK(cond) EXTMAP_CHECK("ext_lsm2", cond)

/* Fixed allocation tags. */
#define LSM2_NODE_TAG "ext_lsm2:node"	  /* nodes of the default alloc callback */
#define LSM2_SB_BUF_TAG "ext_lsm2:sb"	  /* the superblock copy being written */
#define LSM2_BLK_TAG "ext_lsm2:blk"	  /* decompressed blocks, handed to the cache */
#define LSM2_REC_TAG "ext_lsm2:rec"	  /* an extent record copied for alignment */
#define LSM2_MERGE_BLK_TAG "ext_lsm2:mblk" /* blocks of a level being built */

/* Every tag above, for tests that look for leaks. */
#define LSM2_TAGS LSM2_NODE_TAG, LSM2_SB_BUF_TAG, LSM2_BLK_TAG, LSM2_REC_TAG, LSM2_MERGE_BLK_TAG

/* ---- merge contexts (the merge code fills them) ---- */

enum lsm2_merge_state {
	LSM2_MERGE_FREE = 0,
	LSM2_MERGE_RUNNING = 1,
	LSM2_MERGE_FAILED = 2, /* kept until fini releases it */
};

typedef struct lsm2_merge_domain {
	u8 active;	/* this domain takes part */
	gio_file *file; /* the new level file; after the switch the old one */
	u8 shared;	/* file is domain 0's */
	u64 written;	/* bytes written to the domain's own file: its next offset */
	ext_btree tree; /* the new level */
	ext_btree_imp_cursor imp;
	extent_merge_iter iter;
	ruk_ext_blk_array arrays[2]; /* #0 over level L, #1 over level L - 1 */
	ext_tree_iter tree_iter;     /* over memory tree 2 (L = 0) */
	ext_lsm2_domain_sb sb;	     /* the domain's record when it was set up */
} lsm2_merge_domain;

/* The buffer blocks are collected in before one write. */
typedef struct lsm2_write_buf {
	void *data; /* a raw block-cache buffer, NULL when absent */
	u32 capacity;
	u32 count;
	u32 used;
	u64 first_id;
} lsm2_write_buf;

typedef struct ext_lsm2_merge_ctx {
	u32 state; /* enum lsm2_merge_state */
	u32 level; /* the target level */
	journal *new_journal; /* being created by a snapshot switch, else NULL */
	lsm2_write_buf buf;
	u8 sb_head[48]; /* the superblock's first 48 bytes when the merge started */
	lsm2_merge_domain domains[EXT_LSM2_DOMAINS];
} ext_lsm2_merge_ctx;

static_assert(sizeof(ext_lsm2_merge_ctx) <= sizeof(ext_lsm2_merge_room), "a merge context fits its room");

static inline ext_lsm2_merge_ctx *lsm2_merge_ctx(ext_lsm2 *lsm, u32 i)
{
	return (ext_lsm2_merge_ctx *)lsm->merge[i].words;
}

/* The context serving merges into `level`: 0 for levels 0 and 1, 1 for 2
 * and 3. */
ext_lsm2_merge_ctx *get_merge_ctx(ext_lsm2 *lsm, u32 level);
/* Whether a merge context is running. */
bool lsm2_merge_running(ext_lsm2 *lsm);
/* Releases a domain's merge iterator, import cursor and block arrays (their
 * locked blocks go back to the cache) and forgets its new file, which the
 * caller closes. */
void lsm2_merge_release_domain(lsm2_merge_domain *md);

/* The merge code's part of the level block writer, for tests: the callbacks
 * of a level being built and the write of the context's buffer. */
extern const ext_btree_cb lsm2_merge_blk_cb;
extern const ext_btree_cb lsm2_merge_blk_compressed_cb;
int lsm2_merge_save_buff_co(ext_lsm2_merge_ctx *ctx, u8 domain);
/* Walks the blocks of a buffer (fatal stops on a malformed one). */
void lsm2_validate_buff(const void *data, u32 used, u64 first_id);

/* ---- the instance's parts ---- */

static inline ext_lsm2 *lsm2_of_domain(ext_lsm2_domain *dom)
{
	return (ext_lsm2 *)((u8 *)(dom - dom->index) - offsetof(ext_lsm2, domains));
}

static inline bool lsm2_status_busy(u32 status)
{
	return status < 32 && (EXT_LSM2_BUSY_MASK >> status & 1);
}

/* Open, merging or saving: commits and block reads are accepted. */
static inline bool lsm2_status_usable(u32 status)
{
	return status == EXT_LSM2_OPEN || status == EXT_LSM2_MERGING || status == EXT_LSM2_SAVING;
}

static inline bool lsm2_debug_stops(void)
{
	return ruk_dbg_bugon_enable || ruk_chk_debug_enabled();
}

/* The status change and the error rule, with the caller's name and line. */
void lsm2_set_status_(ext_lsm2 *lsm, u32 status, const char *func, u32 line);
void lsm2_set_error_(ext_lsm2 *lsm, u32 err, const char *func, u32 line);
#define lsm2_set_status(lsm, status) lsm2_set_status_((lsm), (status), __func__, __LINE__)
#define lsm2_set_error(lsm, err) lsm2_set_error_((lsm), (err), __func__, __LINE__)

/* The end of an operation that ran in a busy status: failed when an error
 * is recorded, else open; generation words still 0 become 1. */
void lsm2_set_open_(ext_lsm2 *lsm, const char *func, u32 line);

void lsm2_pending_start(ext_lsm2 *lsm);
void lsm2_pending_add(ext_lsm2 *lsm);
void lsm2_pending_done(ext_lsm2 *lsm);
void lsm2_pending_wait(ext_lsm2 *lsm);

/* File and journal requests: allocation failures are fatal stops; the kind
 * of a failed request is never 0 (RUK_ERR_IO when the file gives none). */
gio_file_op *lsm2_fop_alloc(ext_lsm2 *lsm, const lsm2_file_id *id);
void lsm2_fop_free(gio_file_op *op);
u32 lsm2_fop_kind(gio_file_op *op);
gio_io_op *lsm2_io_alloc(gio_file *f);
u32 lsm2_io_kind(gio_io_op *io);
/* A journal owned by the instance. */
journal *lsm2_journal_new(ext_lsm2 *lsm);
/* Creates journal `gen` and opens it read-write into j; a failure is
 * recorded and returned. From a coroutine. */
u32 lsm2_journal_create_open_co(ext_lsm2 *lsm, journal *j, u32 gen);

/* Writes the superblock (512 or 1024 bytes) and fsyncs it: 0 or the error
 * kind. The image is not changed by a failed write. From a coroutine. */
u32 lsm2_superblock_save_co(ext_lsm2 *lsm);
/* Starts the close coroutine, and the failure clean-up (commit code). */
void lsm2_start_close(ext_lsm2 *lsm);
void lsm2_cleanup_failed(ext_lsm2 *lsm);

/* ---- formats ---- */

/* Validity rules of a superblock read from disk, past its size: magic,
 * checksum, statistics version (0 is upgraded), levels, journal generation
 * and every level's generation and size. 0 or RUK_ERR_BADDATA, with a level-7
 * trace naming the rule. */
u32 lsm2_superblock_validate(ext_lsm2_sb *sb);
/* After reading: a superblock without the extended flag gets domains 3 to 5
 * as empty. */
void lsm2_superblock_clear_ext(ext_lsm2_sb *sb);

/* Turns the sealed block `blk` (blk->size bytes) into its stored form for
 * file offset `off`: its id, the CRC-32C of the uncompressed block, and with
 * `compress` the LZ4 form of the records area when that saves space, padded
 * to a multiple of 256. `out` receives the stored form and needs room for
 * lsm2_blk_stamp_room(blk->size) bytes; it may be blk itself without
 * `compress`. Returns the stored length. */
u32 lsm2_blk_stamp(ext_btree_blk *blk, u64 off, bool compress, void *out);
/* The same; with `compress`, *lz4_len receives the LZ4 result (the records
 * area's compressed length, whether or not it was kept). */
u32 lsm2_blk_stamp_ex(ext_btree_blk *blk, u64 off, bool compress, void *out, u32 *lz4_len);
u32 lsm2_blk_stamp_room(u32 block_size);

/* Journal records: {u8 type, u8 domain or tag, u16 0}, then the payload. */
enum lsm2_rec_type {
	LSM2_REC_EXTENT = 0,	/* ext_extent, then the payload beyond the xdata */
	LSM2_REC_FEATURES = 16, /* u64 feature mask */
	LSM2_REC_CUSTOM = 128,	/* the client's bytes */
};

#define LSM2_REC_HDR 4
#define LSM2_REC_EXTENT_MIN 20 /* header, offset and length */
#define LSM2_REC_FEATURES_LEN 12

typedef struct lsm2_rec_hdr {
	u8 type;
	u8 arg; /* domain, or the custom tag */
	u16 zero;
} lsm2_rec_hdr;

static_assert(sizeof(lsm2_rec_hdr) == LSM2_REC_HDR, "record header");

enum lsm2_rec_check {
	LSM2_REC_OK = 0,
	LSM2_REC_EMPTY,	     /* length 0: a commit's closing record */
	LSM2_REC_TRUNCATED,  /* 1 to 3 bytes */
	LSM2_REC_BAD_DOMAIN, /* an extent of a domain above 5 */
	LSM2_REC_BAD_LENGTH, /* an extent or features record of the wrong length */
	LSM2_REC_UNKNOWN,    /* a type this code does not know */
};

/* A decoded record; pointers into the record bytes. */
typedef struct lsm2_rec {
	u8 type;
	u8 arg;
	const u8 *body; /* after the header */
	u32 body_len;
	u32 payload_len; /* extent: L = length - 20 */
	u64 features;	 /* features */
} lsm2_rec;

/* Checks the lengths for the domains' xdata sizes. */
enum lsm2_rec_check lsm2_rec_decode(const void *data, u32 len, const u32 xdata_size[EXT_LSM2_DOMAINS],
				    lsm2_rec *out);
/* The pieces of an extent record: header, then offset, length and payload
 * from `ext` (16 + L bytes without extra, 16 + xdata with it), then L - xdata
 * bytes of extra. Returns the number of pieces (2 or 3). */
int lsm2_rec_extent_iov(journal_iovec iov[3], lsm2_rec_hdr *hdr, u8 domain, const ext_extent *ext, u32 xdata_size,
			u32 payload_len, const void *extra);
/* A features record. */
void lsm2_rec_features_encode(u8 out[LSM2_REC_FEATURES_LEN], u64 mask);

/* ---- data parameters ---- */

/* Levels 1..4; block size a power of two from 4096 to 1 MiB (64 KiB under
 * compression) and at least (xdata + 28) x 16; 1..6 shared domains under
 * the shared-level flag. Fatal stops. */
void lsm2_validate_data_params(const ext_lsm2_data_params *dp);

/* ---- writes, commit and replay ---- */

/* The memory trees' callbacks: they forward to the domain's. */
extern const ext_tree_cb lsm2_tree_cb;

void lsm2_jcurr_replay_cb(journal *j, void *arg, const void *data, u32 len);
void lsm2_jsnap_replay_cb(journal *j, void *arg, const void *data, u32 len);
/* The feature check of replay and of the features record's completion. */
void lsm2_replay_features(ext_lsm2 *lsm, u64 mask);
/* The job that reports an ignored commit. */
void ext_lsm2_commit_notify(void *lsm, void *ctx);

/* ---- level reads ---- */

extern const ext_btree_cb lsm2_blk_cb;
ext_btree_handle *lsm2_get_blk(ext_btree *bt, u64 id, ruk_async *waiter);
ext_btree_handle *lsm2_get_blk_ex(ext_btree *bt, u64 id, ruk_async *waiter, u8 locked);
void lsm2_put_blk(ext_btree *bt, ext_btree_blk *blk);
/* The block cache's init callback: 0, RUK_CACHE_INIT_RESTART or 29. */
int lsm2_blk_init(ruk_cache_blk *blk, u32 size, u64 offset, gio_file *file);
/* The allocator of level files opened by open: marks requests verified. */
gio_io_op *lsm2_io_op_alloc(gio_file *file);
/* Installs lsm2_io_op_alloc on a level file. */
void lsm2_wrap_level_file(gio_file *file);

#endif
