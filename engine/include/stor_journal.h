/* Zone journal: an append-only log written into zones that its owner hands
 * it one at a time.
 *
 * Into the current zone the journal appends data pages and, between them,
 * 4096-byte commit blocks. A block lists up to 255 of the owner's
 * transactions and seals the data pages written since the previous block
 * with a SHA-512 digest over one record per page: the page's 16-byte AES-GCM
 * tag in an encrypted journal, else {u32 CRC-32C of the page, the page's last
 * 4 bytes}. In a plain journal the record always carries the page's real
 * CRC-32C, whatever the caller supplied or asked for: the reader recomputes
 * it and cannot know what the writer was told.
 *
 * Every commit block is sealed with AES-GCM under the journal's page crypto
 * context, at the IV of its page, also when the data pages are not encrypted
 * (the context then holds the storage's random key). This seals integrity,
 * not secrecy; page-number IVs under a long-lived key are part of the format.
 *
 * Sequences: a block with base b and count n holds transactions b+1..b+n; the
 * next block's base is b+n; a new journal's first block has base 0.
 *
 * With page checksums, the last c = ceil(pages / 1024) pages of every zone
 * hold one little-endian u32 per page of the zone: the CRC-32C of the page
 * (plain journal), its tag prefix (encrypted), 0 for commit blocks,
 * 0xFFFFFFFF for pages a plain journal was told not to checksum (write flag
 * 4), the zero page's value for padding.
 *
 * Everything runs in coroutines of one event loop; calls that wait must come
 * from coroutines of that loop. Calls return 0 (or a length) or a negative
 * error code. The first error of a disk operation, callback, re-encryption
 * or seal is sticky: every later call returns it.
 */
#ifndef STOR_JOURNAL_H
#define STOR_JOURNAL_H

#include <ruk/co_sync.h>
#include <ruk/list.h>

#include "stor_eng.h"

RUK_EXTERN_C_BEGIN

/* Pages of the checksum area at the end of a zone of `zone_pages`: one u32
 * per page of the zone. */
static inline u32 stor_cksum_area_pages(u32 zone_pages)
{
	return (zone_pages + STOR_PAGE_SIZE / 4 - 1) / (STOR_PAGE_SIZE / 4);
}

/* Commit block layout (little-endian). */
#define STOR_CB_MAGIC 0xC2A28AF9DDCB24DFull
#define STOR_CB_OFF_MAGIC 0
#define STOR_CB_OFF_KEY 8
#define STOR_CB_OFF_ZONE_ID 16
#define STOR_CB_OFF_OFFSET 24
#define STOR_CB_OFF_JOURNAL_ID 28
#define STOR_CB_OFF_VERSION 30
#define STOR_CB_OFF_COUNT 31
#define STOR_CB_OFF_DURABLE 32
#define STOR_CB_OFF_BASE 40
#define STOR_CB_OFF_FLAGS 48
#define STOR_CB_OFF_DIGEST 52
#define STOR_CB_OFF_LIST 116
#define STOR_CB_OFF_TAG 4080
#define STOR_CB_DIGEST_SIZE 64
#define STOR_CB_VERSION 1
#define STOR_CB_MAX_TXNS 255
#define STOR_CB_MAX_INLINE 3962   /* an inline entry's largest length */
#define STOR_CB_LARGE 0xFFFF	  /* length word of a large entry */
#define STOR_CB_LARGE_SIZE 10	  /* {u16 0xFFFF, u32 size, u32 page offset} */
#define STOR_CB_FLAG_ZONE_END 1
#define STOR_CB_FLAG_DISCARD 2

/* Write flags. */
#define STOR_JW_NEW_ZONE_FAIL 1 /* -STOR_ERR_NEW_ZONE while no transaction went into the zone */
#define STOR_JW_PARTIAL 2	/* accept a shorter allocation */
#define STOR_JW_NO_CKSUM 4	/* 0xFFFFFFFF slots (plain journal), never migrate */

/* Checksum-area value of a zero page in a plain journal. */
#define STOR_ZERO_PAGE_CRC 0x98F94189u

typedef struct stor_journal_zone {
	u64 start;    /* first page */
	u32 pages;
	u64 zone_id;  /* the stream's zone id */
	u64 last_seq; /* set when the journal leaves the zone */
} stor_journal_zone;

/* Operations of the zone callback. Negative results of STOR_ZONE_OP_FINISHED
 * and STOR_ZONE_OP_RELEASE become the sticky error. */
enum stor_journal_zone_op {
	/* fill start, pages and zone id of the next zone (a negative result is
	 * kept as the allocation error) */
	STOR_ZONE_OP_ALLOC = 0,
	/* the oldest zone is finished and durable: take it over */
	STOR_ZONE_OP_FINISHED = 1,
	/* a zone queued by stor_journal_free_zone may be released */
	STOR_ZONE_OP_RELEASE = 2,
};

typedef int (*stor_journal_zone_cb)(int op, u32 journal_id, stor_journal_zone *zone, void *user);

/* Zones sorted by ascending last sequence; capacity 4, doubling. */
typedef struct stor_journal_zone_list {
	stor_journal_zone *records;
	u32 count;
	u32 capacity;
} stor_journal_zone_list;

/* A chain entry of the analysis. */
typedef struct stor_journal_chain_entry {
	u32 zone;
	u32 offset;
	u64 end_seq;
} stor_journal_chain_entry;

typedef struct stor_journal {
	/* where it writes: the disk, its id and the owner's zone callback */
	stor_disk *disk;
	u32 id;
	stor_journal_zone_cb zone_cb;
	void *zone_cb_user;
	/* sealing of blocks */
	crypto_ctx *crypto; /* the owner's; outlives the journal, keyed before use */
	void *sha; /* EVP_MD_CTX, SHA-512 over the records since the last block */
	u64 key;
	/* the last transaction known durable */
	u64 durable_seq;
	/* active zones, oldest first, and the write position in the current one */
	stor_journal_zone *zones;
	u32 **cksums; /* per active zone, with page checksums */
	u32 zones_cap;
	u32 nr_active;
	u32 nr_finished;
	u32 cur;
	u32 cur_off;
	/* the mutex and the conditions bound to it */
	ruk_co_mutex mutex; /* guards durable_seq, the zone list and checksum
			     * buffers, the in-flight list, the u8 flags but
			     * encrypted, page_cksums, ordered_writes and
			     * readonly, the blocks and cursor, the SHA-512
			     * context, last_seq, error, alloc_error and
			     * free_queue (quick checks read durable_seq and
			     * last_seq without it). What init and the owner
			     * set before use does not change; the barrier has
			     * its own lock; the analysis and replay run alone
			     * and take none. */
	ruk_co_cond zone_ready;
	ruk_co_cond zone_finished;
	ruk_co_cond free_done;
	ruk_co_cond write_done;
	ruk_co_cond write_hashed;
	/* in-flight writes, oldest first */
	struct ruk_list_head inflight;
	/* modes and state flags */
	u8 encrypted;
	u8 page_cksums;
	u8 zm_running;
	u8 free_running;
	u8 discard_pending;
	u8 new_zone;
	u8 cur_append_only;
	u8 ordered_writes; /* set by the owner after init, before format or analysis:
			    * writes are issued in order, and with page checksums
			    * each zone ends with one write of its closing block,
			    * padding and checksum area */
	u8 readonly;	   /* set by the owner after init, before analysis: the
			    * replay completes no zone and starts no coroutine,
			    * nothing is queued for release, writes give -RUK_ERR_ROFS */
	/* the block being filled, a closed block held back, a spare buffer */
	u32 cursor;
	u8 *cur_block;
	u8 *held_block;
	u8 *spare_block;
	/* the last transaction issued, the sticky error, a failed zone allocation */
	u64 last_seq;
	int error;
	int alloc_error;
	/* epochs of the writes in flight */
	stor_barrier barrier;
	/* finished zones queued for release */
	stor_journal_zone_list free_queue;
	/* analysis: what the replay found */
	u64 start_seq;
	u8 chain_valid;
	s32 end_marker_zone; /* -1: none */
	s32 last_zone;	     /* last block seen: zone (-1 none) and offset */
	u32 last_off;
	u64 next_seq;
	stor_journal_chain_entry *chain;
	u32 chain_len;
	u32 chain_cap; /* 1024 at first, doubling */
	/* analysis working state */
	u8 *scan_buf;	  /* 1024 pages */
	u8 *scan_rec;	  /* page records of one read */
	void *saved_sha;  /* EVP_MD_CTX: the chain context where writing resumes */
	u32 *cksum_pos;	  /* per active zone: the confirmed checksum position */
	u32 nr_reopened;  /* active zones at the front left by the analysis */
} stor_journal;

/* Hands back one transaction of the valid chain; non-zero stops the replay. */
typedef int (*stor_journal_replay_cb)(const void *data, u32 size, u64 sequence, void *user);

/* `id` is the owner's: the journal stores it in its commit blocks and hands
 * it to the zone callback. The journal keeps `crypto`, not a copy: the owner
 * may key it after init, before the journal writes or reads, and keeps it
 * alive until fini. */
void stor_journal_init(stor_journal *j, u32 id, u64 key, stor_disk *disk, crypto_ctx *crypto,
		       bool encrypted, bool page_checksums);
void stor_journal_set_zone_alloc_cb(stor_journal *j, stor_journal_zone_cb cb, void *user);
/* Makes the sticky error -RUK_ERR_STOPPING, wakes waiters, waits for the background
 * coroutines and in-flight writes, frees everything. */
void stor_journal_fini(stor_journal *j);
void stor_journal_start_zone_manager(stor_journal *j);

/* Starts a new journal in `first`: one empty block at its page 0, written and
 * flushed. No active zone and no sticky error may exist (fatal stops). */
int stor_journal_format(stor_journal *j, const stor_journal_zone *first);

/* Appends whole pages; *page receives the first page. Returns the bytes
 * written (shorter with STOR_JW_PARTIAL) or an error. */
int stor_journal_write_data(stor_journal *j, int nvec, struct iovec *vec, u32 flags, u64 *page);
/* As write_data for pages moved from old places: an encrypted journal
 * re-encrypts each iovec IN PLACE from its old first page old_pages[i] to its
 * new one, checking the old tag prefixes `cksums` (one per page, NULL: no
 * check); a plain journal stores `cksums` as the pages' checksum slots. */
int stor_journal_write_data_reencrypt(stor_journal *j, int nvec, struct iovec *vec,
				      const u64 *old_pages, const u32 *cksums, u32 flags,
				      u64 *page);
/* Reads pages; decrypts them in an encrypted journal; with `cksums` checks
 * tag prefixes or CRC-32C values (-STOR_ERR_CHECKSUM on a mismatch). */
int stor_journal_read_data(stor_journal *j, u64 page, int nvec, struct iovec *vec,
			   const u32 *cksums);

/* Adds one transaction (len > 0); *seq receives its sequence. */
int stor_journal_write_transaction(stor_journal *j, const void *data, u32 len, u32 flags,
				   u64 *seq);
/* Makes every transaction up to min(seq, last assigned) durable. */
int stor_journal_commit(stor_journal *j, u64 seq);

/* Copies `count` stored checksum slots from `page` on; false when no active
 * zone with a checksum buffer holds the page. */
bool stor_journal_get_cksums(stor_journal *j, u64 page, u32 *out, u32 count);
/* The page the next write would go to, less one while a block is held. */
u64 stor_journal_get_write_offs(stor_journal *j);
/* Zones before the one being written (finished, or left by the analysis)
 * that are not yet handed over with STOR_ZONE_OP_FINISHED. The hand-over waits until a block
 * written after a zone is durable. *ready (may be NULL): whether a zone to
 * write into is there, so that a write needs no allocation first. */
u32 stor_journal_zones_behind(stor_journal *j, bool *ready);
/* Allocates the checksum buffer of the newest active zone. */
void stor_journal_alloc_cksums(stor_journal *j);
/* Queues a zone for release (STOR_ZONE_OP_RELEASE) once the journal is durable past its last
 * sequence and the epoch barrier has passed it. The last sequence must not
 * lie beyond the barrier's epoch (a fatal stop in the free worker). */
void stor_journal_free_zone(stor_journal *j, const stor_journal_zone *zone);
/* True while a zone queued by stor_journal_free_zone is not yet released. */
bool stor_journal_frees_pending(stor_journal *j);
void stor_journal_zone_list_push(stor_journal_zone_list *list, const stor_journal_zone *zone);
/* Fatal stop on an empty list. */
stor_journal_zone stor_journal_zone_list_pop(stor_journal_zone_list *list);
/* Advances the barrier to the last assigned sequence and returns it. */
u64 stor_journal_advance_epoch(stor_journal *j);

/* Rebuilds the journal from its zones, listed in the order they were
 * written: finds the last valid chain of commit blocks, checks the written
 * page-checksum areas and decides where writing resumes. -STOR_ERR_CORRUPT when committed
 * data is damaged or lost. The result becomes the sticky error. */
int stor_journal_analyze(stor_journal *j, const stor_journal_zone *zones, u32 n);
/* The end sequence of the valid chain (its start when it is empty). */
u64 stor_journal_get_max_seq(stor_journal *j);
/* After the analysis and before the replay: the sequence before the chain's
 * first transaction. */
u64 stor_journal_get_min_seq(stor_journal *j);
/* Hands every transaction of the chain to `cb` once, in order; completes
 * unfinished append-only zones and starts the zone manager. */
int stor_journal_replay(stor_journal *j, stor_journal_replay_cb cb, void *user);

RUK_EXTERN_C_END

#endif
