/* LSM of extent B-trees ("LSM2"): a persistent map from (domain, offset) to
 * extents with payloads, for six independent domains 0 to 5.
 *
 * Files, asked for by identity (lsm2_file_id) through a file manager:
 * - the superblock, which names every other file by generation;
 * - the current journal and at most one snapshot journal (journal.h), whose
 *   records rebuild memory trees 1 and 2 at open;
 * - level files: up to four levels per domain, each an immutable extent
 *   B-tree read through the block cache.
 * A domain keeps added extents in memory tree 0 until a commit journals them
 * into tree 1; tree 2 holds the snapshot journal's extents; the levels hold
 * what merges moved down. Lookups go through the domain's two ext_mtree
 * descriptors: "all" (trees 0, 1, 2 and the levels) and "committed" (trees
 * 1, 2 and the levels).
 *
 * Life cycle and statuses (ext_lsm2_status): init, then create or open
 * (read-only or read-write), which end in open or failed; in open, reopen in
 * the other mode, save the superblock, close (closed) and merge; fini from
 * idle, closed or failed ends in finished. Every long operation runs in a
 * coroutine of its own and the client learns its outcome from the status
 * callback; only one runs at a time. The first error recorded wins and moves
 * an open store to failed; the only way out of failed is fini, which then
 * finalizes and releases every file that is still open.
 *
 * Everything runs on one event loop: the client's calls, the journal's
 * completions, the file completions and the coroutines. Nothing locks.
 * Broken preconditions are fatal stops naming source "ext_lsm2".
 *
 * Error codes recorded: the error kind of a file or journal operation,
 * RUK_ERR_BADDATA (29) for an invalid superblock, block or rejected custom
 * record at commit, and RUK_ERR_NOTSUP (38) for an unsupported version,
 * number of levels, feature set or journal record.
 *
 * Known limitation of the format: the superblock is one copy rewritten in
 * place at offset 0. The 1024-byte extended form (domains 3 to 5 in use)
 * spans two 512-byte sectors, so a power cut during its write can leave a
 * mix that fails its checksum, and the store no longer opens (29). The
 * 512-byte form of a store that uses domains 0 to 2 only is one sector.
 */
#ifndef EXTMAP_EXT_LSM2_H
#define EXTMAP_EXT_LSM2_H

#include <assert.h>
#include <stddef.h>

#include "ext_btree.h"
#include "ext_mtree.h"
#include "ext_tree.h"
#include "ruk/co_sync.h"
#include "ruk/types.h"
#include "ruk_cache.h"
#include "ruk_gio.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;
typedef struct journal journal;
typedef struct ext_lsm2 ext_lsm2;

#define EXT_LSM2_DOMAINS 6
#define EXT_LSM2_MAX_LEVELS 4
#define EXT_LSM2_TREES 3 /* memory trees per domain */

/* ---- files ---- */

enum lsm2_file_type {
	LSM2_FILE_SUPER = 0,
	LSM2_FILE_LEVEL = 1,
	LSM2_FILE_JOURNAL = 2,
};

/* The identity handed to the file manager's op_alloc in place of a name. */
typedef struct lsm2_file_id {
	u32 type;	/* enum lsm2_file_type */
	u16 domain;	/* 0..5 for a level file, else 0 */
	u16 level;	/* 0..3 for a level file, else 0 */
	u32 generation; /* 0 for the superblock */
} lsm2_file_id;

static_assert(sizeof(lsm2_file_id) == 12 && offsetof(lsm2_file_id, domain) == 4 &&
		      offsetof(lsm2_file_id, level) == 6 && offsetof(lsm2_file_id, generation) == 8,
	      "file identity: type, domain, level, generation");

static inline lsm2_file_id lsm2_file_id_super(void)
{
	lsm2_file_id id = {LSM2_FILE_SUPER, 0, 0, 0};
	return id;
}

static inline lsm2_file_id lsm2_file_id_level(u32 domain, u32 level, u32 generation)
{
	lsm2_file_id id = {LSM2_FILE_LEVEL, (u16)domain, (u16)level, generation};
	return id;
}

static inline lsm2_file_id lsm2_file_id_journal(u32 generation)
{
	lsm2_file_id id = {LSM2_FILE_JOURNAL, 0, 0, generation};
	return id;
}

/* Generations are never 0: after 0xFFFFFFFF comes 1, before 1 comes
 * 0xFFFFFFFF. A generation of 0 in the superblock means "no file". */
static inline u32 lsm2_gen_next(u32 g)
{
	return g == 0xFFFFFFFFu ? 1 : g + 1;
}

static inline u32 lsm2_gen_prev(u32 g)
{
	return g <= 1 ? 0xFFFFFFFFu : g - 1;
}

/* ---- superblock, little-endian ---- */

#define EXT_LSM2_SB_MAGIC "zanuvls2"
#define EXT_LSM2_SB_SIZE 512
#define EXT_LSM2_SB_EXT_SIZE 1024
#define EXT_LSM2_SB_CRC_OFF 508
#define EXT_LSM2_STAT_VERSION 1
#define EXT_LSM2_STAT_ENTRIES 5

enum ext_lsm2_sb_flag {
	EXT_LSM2_SB_EXTENDED = 0x1, /* 1024 bytes: domains 3 to 5 in use */
};

/* One domain's levels. */
typedef struct ext_lsm2_domain_sb {
	u32 generation[EXT_LSM2_MAX_LEVELS]; /* of the level's file; 0: never had one */
	u64 root[EXT_LSM2_MAX_LEVELS];	     /* root block id; all ones when empty */
	u64 size[EXT_LSM2_MAX_LEVELS];	     /* bytes of the level's own file; 0 when empty
					      * or in domain 0's shared file */
} ext_lsm2_domain_sb;

/* Merges into one level and the sum of the sizes they produced. */
typedef struct ext_lsm2_merge_stat {
	u32 merges;
	u32 zero;
	u64 size_sum;
} ext_lsm2_merge_stat;

typedef struct ext_lsm2_sb {
	u8 magic[8];	       /* "zanuvls2" */
	u16 major;	       /* the client's data format */
	u8 levels;	       /* 1..4 */
	u8 reserved0;
	u16 flags;	       /* enum ext_lsm2_sb_flag */
	u8 stat_version;       /* 1 (0 is upgraded when read) */
	u8 minor;	       /* the client's data format */
	u32 journal_gen;       /* current journal, never 0 */
	u32 snapshot_gen;      /* snapshot journal, 0 when none */
	u8 reserved1[16];
	u64 features;	       /* low 32 bits compatible, high 32 incompatible */
	ext_lsm2_domain_sb domains[3]; /* domains 0, 1, 2 */
	ext_lsm2_merge_stat stats[EXT_LSM2_STAT_ENTRIES];
	u8 reserved2[140];
	u32 crc;		       /* see ext_lsm2_sb_chksum */
	u8 reserved3[272];	       /* extended form only, from here on */
	ext_lsm2_domain_sb domains_ext[3]; /* domains 3, 4, 5 */
} ext_lsm2_sb;

static_assert(sizeof(ext_lsm2_domain_sb) == 80 && offsetof(ext_lsm2_domain_sb, root) == 16 &&
		      offsetof(ext_lsm2_domain_sb, size) == 48,
	      "domain record: generations, roots, sizes");
static_assert(sizeof(ext_lsm2_merge_stat) == 16, "merge statistics entry");
static_assert(offsetof(ext_lsm2_sb, major) == 8 && offsetof(ext_lsm2_sb, levels) == 10 &&
		      offsetof(ext_lsm2_sb, reserved0) == 11 && offsetof(ext_lsm2_sb, flags) == 12 &&
		      offsetof(ext_lsm2_sb, stat_version) == 14 && offsetof(ext_lsm2_sb, minor) == 15,
	      "superblock header");
static_assert(offsetof(ext_lsm2_sb, journal_gen) == 16 && offsetof(ext_lsm2_sb, snapshot_gen) == 20 &&
		      offsetof(ext_lsm2_sb, reserved1) == 24 && offsetof(ext_lsm2_sb, features) == 40,
	      "superblock generations and features");
static_assert(offsetof(ext_lsm2_sb, domains) == 48 && offsetof(ext_lsm2_sb, stats) == 288 &&
		      offsetof(ext_lsm2_sb, reserved2) == 368 && offsetof(ext_lsm2_sb, crc) == EXT_LSM2_SB_CRC_OFF,
	      "superblock: domains 0-2, statistics, checksum");
static_assert(offsetof(ext_lsm2_sb, reserved3) == EXT_LSM2_SB_SIZE && offsetof(ext_lsm2_sb, domains_ext) == 784 &&
		      sizeof(ext_lsm2_sb) == EXT_LSM2_SB_EXT_SIZE,
	      "extended superblock: domains 3-5");

static inline ext_lsm2_domain_sb *ext_lsm2_sb_domain(ext_lsm2_sb *sb, u32 domain)
{
	return domain < 3 ? &sb->domains[domain] : &sb->domains_ext[domain - 3];
}

static inline u32 ext_lsm2_sb_size(const ext_lsm2_sb *sb)
{
	return (sb->flags & EXT_LSM2_SB_EXTENDED) ? EXT_LSM2_SB_EXT_SIZE : EXT_LSM2_SB_SIZE;
}

/* The CRC-32C of bytes 0..507, continued over bytes 512..1023 in the
 * extended form; the field itself is never covered. */
u32 ext_lsm2_sb_chksum(const ext_lsm2_sb *sb);
void ext_lsm2_sb_set_chksum(ext_lsm2_sb *sb);
/* Traces "invalid checksum: %u, calculated %u" when it does not match. */
bool ext_lsm2_sb_chksum_valid(const ext_lsm2_sb *sb);

/* ---- block ids ----
 * bits 12..63: file offset / 256; bit 8: the size unit is 256 bytes (else
 * 4096); bits 0..7: size in units - 1. All ones: no block. */

#define EXT_LSM2_BLK_UNIT 4096
#define EXT_LSM2_BLK_SEG_UNIT 256
#define EXT_LSM2_BLK_SEGMENTED 0x100
#define EXT_LSM2_BLK_MAX (256u * EXT_LSM2_BLK_UNIT)	     /* 1 MiB */
#define EXT_LSM2_BLK_SEG_MAX (256u * EXT_LSM2_BLK_SEG_UNIT) /* 64 KiB */

/* Offset and size of a block id (the all-ones id is a fatal stop). */
u64 ext_lsm2_blk_off(u64 id);
u32 ext_lsm2_blk_sz(u64 id);
/* The 4096-unit id of a block of `size` bytes (a multiple of 4096, at most
 * 1 MiB) at `off` (a multiple of 256); fatal stops otherwise. */
u64 ext_lsm2_blk_id(u64 off, u32 size);
/* The 256-unit id (size a multiple of 256, at most 64 KiB). */
u64 ext_lsm2_blk_id_segmented(u64 off, u32 size);

/* ---- statuses ---- */

enum ext_lsm2_status {
	EXT_LSM2_IDLE = 0,
	EXT_LSM2_CREATING = 1,
	EXT_LSM2_OPENING = 2,
	EXT_LSM2_REOPENING = 3,
	EXT_LSM2_OPEN = 4,
	EXT_LSM2_MERGING = 5,
	EXT_LSM2_SAVING = 6,
	EXT_LSM2_CLOSING = 7,
	EXT_LSM2_CLOSED = 8,
	EXT_LSM2_FAILED = 9,
	EXT_LSM2_FINISHING = 10,
	EXT_LSM2_FINISHED = 11,
};

/* An operation is running and will itself decide the next status. */
#define EXT_LSM2_BUSY_MASK 0x4EEu

enum ext_lsm2_mode {
	EXT_LSM2_MODE_NONE = 0,
	EXT_LSM2_MODE_RO = 1,
	EXT_LSM2_MODE_RW = 2,
};

/* Process-wide flags read by every block check. */
enum ext_lsm2_global_flag {
	EXT_LSM2_GF_ZERO_BUF = 0x1,   /* zero a decompression buffer before use */
	EXT_LSM2_GF_INDEX_LEAF = 0x2, /* index compressed leaf blocks */
	EXT_LSM2_GF_INDEX_INT = 0x4,  /* index compressed internal blocks */
	EXT_LSM2_GF_AD_HOC = 0x8,     /* ad hoc in-block search on every block */
};

/* ---- parameters ---- */

/* A domain's callbacks; those left NULL get the defaults (lsm2_ext_*_cb),
 * which store extents of exactly the domain's xdata size. */
typedef struct ext_lsm2_domain_params {
	u32 xdata_size;
	/* A node holding a copy of `ext` for memory tree `tree` (0..2). `length`
	 * is 0, or at replay the journaled payload length L (>= xdata size). */
	ext_node *(*alloc)(ext_lsm2 *lsm, u8 domain, u32 tree, const ext_extent *ext, u32 length);
	void (*trim)(ext_lsm2 *lsm, u8 domain, u32 tree, ext_node *node, const ext_range *cut);
	ext_node *(*split)(ext_lsm2 *lsm, u8 domain, u32 tree, ext_node *node, const ext_range *cut);
	void (*free)(ext_lsm2 *lsm, u8 domain, u32 tree, ext_node *node);
	/* The payload length L to journal after offset and length (at least
	 * the xdata size); with *extra set, bytes beyond the xdata come from it,
	 * else all L bytes from the node. */
	u32 (*payload)(ext_lsm2 *lsm, u8 domain, u32 zero, const ext_node *node, const void **extra);
	/* Told of every extent a merge imports, until a last-level filter stops
	 * the filtering. */
	void (*merge_ext)(ext_lsm2 *lsm, u8 domain, const ext_extent *ext);
	/* Merge into the last level: > 0 leaves the extent out, 0 keeps it,
	 * < 0 keeps it and stops filtering. */
	int (*last_level_filter)(ext_lsm2 *lsm, u8 domain, const ext_extent *ext);
	/* The B-tree import's combine callback for merges into `level`. */
	int (*combine)(ext_lsm2 *lsm, u8 domain, u32 level, const ext_extent *e, ext_extent *buf, int buf_full);
} ext_lsm2_domain_params;

enum ext_lsm2_data_flag {
	EXT_LSM2_DP_COMPRESS = 0x1,	 /* level blocks LZ4-compressed (at most 64 KiB) */
	EXT_LSM2_DP_PLAIN_JOURNAL = 0x2, /* journals uncompressed */
	EXT_LSM2_DP_SHARED_LEVEL = 0x10, /* the first N domains share domain 0's level files */
};

typedef struct ext_lsm2_data_params {
	u16 major; /* the client's data format, stored at create */
	u8 minor;
	u8 levels;	   /* 1..4 */
	u8 shared_domains; /* N under EXT_LSM2_DP_SHARED_LEVEL, 1..6 */
	u8 flags;	   /* enum ext_lsm2_data_flag */
	u32 block_size;	   /* a power of two, 4096 to 1 MiB (64 KiB compressed),
			    * at least (xdata size + 28) x 16 */
	ext_lsm2_domain_params domains[EXT_LSM2_DOMAINS];
} ext_lsm2_data_params;

typedef struct ext_lsm2_params {
	struct ruk_process *process;
	gio_file_mgr *mgr; /* required */
	ruk_cache *cache;  /* required */
	/* After every status change. */
	void (*status_cb)(ext_lsm2 *lsm);
	/* Once per commit, when it is durable or failed (the store's error
	 * tells); never from within ext_lsm2_commit. */
	void (*commit_cb)(ext_lsm2 *lsm, void *ctx);
	/* By a merge into level 0 once the snapshot journal is in place. */
	void (*snapshot_cb)(ext_lsm2 *lsm);
	/* A custom record at commit or replay: 0 accepts it. */
	int (*custom_cb)(ext_lsm2 *lsm, u8 tag, const void *data, u32 length);
	/* Required. NULL sb when creating, the superblock just read when
	 * opening; NULL means the stored version is not supported. */
	const ext_lsm2_data_params *(*data_params_cb)(ext_lsm2 *lsm, const ext_lsm2_sb *sb);
	u64 features; /* supported, and stored by commits */
	u64 reserved;
} ext_lsm2_params;

/* ---- the instance ---- */

/* One domain. Trees and B-trees keep the domain record in their user word. */
typedef struct ext_lsm2_domain {
	u8 index;
	ext_mtree all;	     /* trees 0, 1, 2 and the levels */
	ext_mtree committed; /* trees 1, 2 and the levels */
	ext_tree trees[EXT_LSM2_TREES];
	ext_btree levels[EXT_LSM2_MAX_LEVELS];
	gio_file *files[EXT_LSM2_MAX_LEVELS]; /* NULL when the level has no file open */
	u8 borrowed[EXT_LSM2_MAX_LEVELS];     /* files[l] is domain 0's: never closed here */
} ext_lsm2_domain;

/* Room for one merge context; its layout is private to the merge code. */
#define EXT_LSM2_MERGE_CTX_WORDS 512
typedef struct ext_lsm2_merge_room {
	u64 words[EXT_LSM2_MERGE_CTX_WORDS];
} ext_lsm2_merge_room;

struct ext_lsm2 {
	ext_lsm2_sb sb;	  /* always current in memory */
	gio_file *sb_file; /* NULL while closed */
	u32 status;	  /* enum ext_lsm2_status */
	u32 prev_status;
	u32 mode;  /* enum ext_lsm2_mode */
	u32 error; /* the first error recorded, 0 while none */
	u32 pending; /* file and journal operations in flight, see ext_lsm2_int.h */
	ruk_co_event pending_ev;
	u32 writes_in_flight; /* commits whose closing record has not completed */
	journal *jcurr;
	journal *jsnap;
	ext_lsm2_domain domains[EXT_LSM2_DOMAINS];
	ext_lsm2_merge_room merge[2];
	ext_lsm2_params params;
	ext_lsm2_data_params dp;
	u64 max_journal_size;	   /* largest current journal seen by a merge */
	u64 open_journal_size;	   /* total journal size found at open */
	u64 journaled_bytes;	   /* record bytes appended by commits */
	u8 save_running;	   /* a superblock save has not ended yet */
};

/* Zeroes the instance and copies the parameters (mgr, cache and
 * data_params_cb required). */
void ext_lsm2_init(ext_lsm2 *lsm, const ext_lsm2_params *p);
/* Copies and checks the data parameters and sets up the domains; called by
 * create and open. */
void ext_lsm2_init_data(ext_lsm2 *lsm, const ext_lsm2_data_params *dp);
/* From idle: a new store, read-write. Returns the coroutine. */
struct ruk_co *ext_lsm2_create(ext_lsm2 *lsm);
/* From idle: open the store read-only (1) or read-write (2). */
struct ruk_co *ext_lsm2_open(ext_lsm2 *lsm, int mode);
/* From open: switch to the other mode. */
void ext_lsm2_reopen(ext_lsm2 *lsm, int mode);
/* From open, read-write: rewrite the superblock. */
void ext_lsm2_save_super_block(ext_lsm2 *lsm);
/* From open, merging or saving, read-write: merge into `level` (below the
 * number of levels) in a new coroutine, which it returns. The status is
 * merging until the last merge running ends, in open or failed. Merges into
 * levels 0 and 1 share one context, 2 and 3 the other; a merge is refused
 * (fatal stop) while the other context is failed or works on a level less
 * than two away. */
struct ruk_co *ext_lsm2_merge(ext_lsm2 *lsm, u32 level);
/* From open: close; postponed until the commits in flight complete. */
void ext_lsm2_close(ext_lsm2 *lsm);
/* From idle, closed or failed: release everything; ends in finished (after
 * a failure once the commits in flight and the open files are done). */
void ext_lsm2_fini(ext_lsm2 *lsm);
/* Records a client-detected error (the first one wins). */
void ext_lsm2_set_error(ext_lsm2 *lsm, int err);

/* Adds an extent to tree 0 of the domain; it wins over uncommitted extents
 * it overlaps. Returns the node. */
ext_node *ext_lsm2_add(ext_lsm2 *lsm, u8 domain, const ext_extent *ext);
/* Appends a custom record to the current journal's open transaction (open,
 * merging or saving, read-write, with a custom callback). */
void ext_lsm2_add_custom_tag(ext_lsm2 *lsm, u8 tag, const void *data, u32 length);
/* Journals every added extent; ctx goes to the commit callback. */
void ext_lsm2_commit(ext_lsm2 *lsm, void *ctx);
/* The same, but extents for which filter returns 0 stay in tree 0. */
void ext_lsm2_commit_partial(ext_lsm2 *lsm, void *ctx, int (*filter)(ext_lsm2 *lsm, u32 domain, ext_node *node));

const char *ext_lsm2_status_name(u32 status);
u32 ext_lsm2_get_global_flags(void);
void ext_lsm2_set_global_flags(u32 flags);

/* The default domain callbacks. */
ext_node *lsm2_ext_alloc_cb(ext_lsm2 *lsm, u8 domain, u32 tree, const ext_extent *ext, u32 length);
void lsm2_ext_trim_cb(ext_lsm2 *lsm, u8 domain, u32 tree, ext_node *node, const ext_range *cut);
ext_node *lsm2_ext_split_cb(ext_lsm2 *lsm, u8 domain, u32 tree, ext_node *node, const ext_range *cut);
void lsm2_ext_free_cb(ext_lsm2 *lsm, u8 domain, u32 tree, ext_node *node);
u32 lsm2_ext_xdata_cb(ext_lsm2 *lsm, u8 domain, u32 zero, const ext_node *node, const void **extra);

RUK_EXTERN_C_END

#endif
