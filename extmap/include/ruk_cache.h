/* Block cache: blocks of files in memory, built from raw file buffers.
 *
 * The cache keeps two kinds of object:
 * - blocks: what a client asks for, keyed by (file identity, offset), of a
 *   client-given size, in a fixed pool of descriptors found through a hash
 *   table, and checked or transformed once by the client's init callback;
 * - buffers: raw file data, read with readahead or handed over by a writer,
 *   kept in a tree ordered by (identity, offset); the buffers of one file
 *   never overlap. Blocks are built by copying from them, or by taking over
 *   a buffer that matches the block exactly.
 * A file's identity is what its persistent_id slot returns; a file without
 * one cannot be cached (fatal stop).
 *
 * A request never blocks. On a miss the cache starts an asynchronous read
 * of a new buffer and queues the caller's waiter on it (ruk_async.h); the
 * read's completion wakes every waiter of the buffer, with 0 or with
 * RUK_FILE_ERR_OTHER for a failed or empty read, and the caller asks again.
 * A request that fails at once leaves the waiter failed without a callback:
 * an init callback's error kind, or RUK_FILE_ERR_NOMEM when every descriptor
 * is taken by a locked block. A file whose reads complete inside the read
 * call is served in the same request.
 *
 * Memory: block bytes and buffer bytes (allocated sizes) are kept near their
 * limits by LRU order; data read or written once (requests flagged
 * RUK_CACHE_COLD) is a cold class that is evicted first and never promotes
 * what is cached. A locked block stays resident and unchanged until it is
 * unlocked; locked blocks count toward the block bytes but are never evicted,
 * so they are bounded by their holders and the descriptor count. A holder of
 * an unlocked block compares its generation (raised whenever the data is
 * replaced or the block leaves the cache) before it trusts the data.
 *
 * Everything runs on one event loop; nothing locks. The read completions of
 * the files must come back to that loop. ruk_cache_file_detach_co must run
 * in a coroutine; the file's blocks must be unlocked first (fatal stop), and
 * the file must stay open until its reads still in flight have completed.
 * ruk_cache_fini expects no locked block and no read in flight.
 */
#ifndef EXTMAP_RUK_CACHE_H
#define EXTMAP_RUK_CACHE_H

#include <assert.h>
#include <stddef.h>

#include "ruk/list.h"
#include "ruk/rbtree.h"
#include "ruk/types.h"
#include "ruk_async.h"
#include "ruk_gio.h"

RUK_EXTERN_C_BEGIN

/* Fixed allocation tags. */
#define RUK_CACHE_DESC_TAG "ruk_cache:175"	  /* descriptor array */
#define RUK_CACHE_HASH_TAG "ruk_cache:186"	  /* block hash table */
#define RUK_CACHE_FILE_TAG "ruk_cache:187"	  /* per-file table */
#define RUK_CACHE_BLK_DATA_TAG "ruk_cache:502"	  /* block data grown or shrunk */
#define RUK_CACHE_RAW_ALLOC_TAG "ruk_cache:1035"  /* ruk_cache_raw_buff_alloc */
#define RUK_CACHE_RAW_REALLOC_TAG "ruk_cache:1044" /* ruk_cache_raw_buff_realloc */
#define RUK_CACHE_RAW_PUT_TAG "ruk_cache:1064"	  /* ruk_cache_raw_buff_put */

/* Bytes reserved after the data of a raw buffer for the buffer header. */
#define RUK_CACHE_BUFF_HDR_SIZE 128

/* Request flags, in the waiter's flags word. */
enum ruk_cache_flag {
	RUK_CACHE_LARGE_READAHEAD = 0x100, /* use the large readahead */
	RUK_CACHE_NO_READAHEAD = 0x200,	   /* none unless a buffer of the file lies
					    * below the offset; 0x100 wins */
	RUK_CACHE_COLD = 0x400,		   /* what it creates is cold; it makes
					    * nothing hot */
};

/* Init callback results besides an error kind. */
enum ruk_cache_init_result {
	RUK_CACHE_INIT_OK = 0,
	RUK_CACHE_INIT_RESTART = 9, /* drop the block and its buffers, look up again */
};

typedef struct ruk_cache_params {
	u32 blocks;		/* block descriptors (at least 1 to build any block) */
	u64 block_limit;	/* bytes of block data */
	u64 buffer_limit;	/* bytes of buffers */
	u64 cold_block_limit;	/* bytes of cold blocks */
	u64 cold_buffer_limit;	/* bytes of cold buffers */
	u32 readahead;		/* bytes, non-zero */
	u32 large_readahead;	/* bytes, non-zero; requests flagged 0x100 */
} ruk_cache_params;

typedef struct ruk_cache ruk_cache;

/* A block descriptor. It begins with {data, generation}, so its address
 * serves as an ext_btree_handle. */
typedef struct ruk_cache_blk {
	void *data;
	u64 generation; /* raised whenever the data is replaced or invalidated */
	ruk_cache *cache;
	u64 file_id;
	u64 offset;
	u32 size;	/* bytes of data */
	u32 alloc_size; /* bytes allocated (counted in the totals) */
	u8 hashed;
	u8 cold;
	u8 locked;
	struct ruk_list_head hash_link; /* hash chain */
	struct ruk_list_head file_link; /* per-file chain */
	struct ruk_list_head lru_link;	/* block LRU, or the free list */
	struct ruk_list_head cold_link; /* cold blocks */
} ruk_cache_blk;

static_assert(offsetof(ruk_cache_blk, generation) == 8, "a descriptor is a B-tree block handle");

/* Called once on every block freshly built, before any waiter sees it:
 * RUK_CACHE_INIT_OK, RUK_CACHE_INIT_RESTART, or an error kind that fails the
 * request. It may replace the data with ruk_cache_blk_set_buff. */
typedef int (*ruk_cache_init_cb)(ruk_cache_blk *blk, u32 size, u64 offset, gio_file *file);

struct ruk_cache {
	struct rb_root buffs;		  /* buffers by (identity, offset) */
	struct ruk_list_head free_blks;	  /* free descriptors */
	struct ruk_list_head blk_lru;	  /* unlocked blocks, oldest first */
	struct ruk_list_head buff_lru;	  /* buffers holding data, oldest first */
	struct ruk_list_head cold_blks;	  /* unlocked cold blocks, oldest first */
	struct ruk_list_head cold_buffs;  /* cold buffers holding data, oldest first */
	ruk_cache_params params;
	u32 hash_size;
	u32 file_table_size;
	ruk_cache_blk *blks;		  /* the descriptors */
	struct ruk_list_head *hash;	  /* block chains by (identity, offset) */
	struct ruk_list_head *file_table; /* block chains by identity */
	/* Counters. */
	u32 taken;	   /* descriptors taken from the free list */
	u32 locked;	   /* locked blocks */
	u32 buffers;	   /* buffers in the tree */
	u64 hits;
	u64 built;
	u64 hit_bytes;
	u64 missed_bytes;
	u64 cold_missed_bytes;
	u64 built_req_bytes;  /* requested bytes of built blocks */
	u64 built_data_bytes; /* data bytes of built blocks */
	u64 reads;
	u64 read_bytes;
	u64 evicted_bytes;
	u64 evicted_cold_bytes;
	/* Totals of allocated sizes. */
	u64 blk_bytes;
	u64 buff_bytes;
	u64 cold_blk_bytes;
	u64 cold_buff_bytes;
};

/* Copies the parameters (a readahead of 0 is a fatal stop), allocates the
 * descriptors and tables, zeroes the counters. */
void ruk_cache_init(ruk_cache *cache, const ruk_cache_params *params);
/* Releases every block and buffer and frees the tables; nothing may be
 * locked or being read (fatal stops). */
void ruk_cache_fini(ruk_cache *cache);

/* The block of `size` bytes at `offset` of the file, or NULL: the waiter is
 * queued (state 1), or failed at once (state -1 with the error kind). With
 * `lock` the block stays resident until ruk_cache_unlock_blk; locking a
 * locked block is a fatal stop, while a request without lock returns a
 * locked block as it is. The waiter's flags carry the request flags. */
ruk_cache_blk *ruk_cache_get_blk(ruk_cache *cache, gio_file *file, u32 size, u64 offset, ruk_async *waiter,
				 ruk_cache_init_cb init, u8 lock);
/* Puts a locked block back at the tail of the LRU. */
void ruk_cache_unlock_blk(ruk_cache_blk *blk);
/* The block's data (it must have some). */
void *ruk_cache_blk_get_buff(ruk_cache_blk *blk);
/* Replaces the block's data with `data` (a tracked allocation of `size`
 * bytes at least, now the cache's) and frees the old; raises the generation. */
void ruk_cache_blk_set_buff(ruk_cache_blk *blk, void *data, u32 size);
/* Drops every block and buffer of the file (coroutine). Returns how many of
 * its buffers were still being read; each is freed by its completion. */
u32 ruk_cache_file_detach_co(ruk_cache *cache, gio_file *file);

/* Raw buffers: data with RUK_CACHE_BUFF_HDR_SIZE bytes reserved after it. */
void *ruk_cache_raw_buff_alloc(u32 size);
void *ruk_cache_raw_buff_realloc(void *data, u32 size);
void ruk_cache_raw_buff_free(void *data);
/* Hands `size` bytes just written at `offset` of the file to the cache,
 * which takes the raw buffer over as a cold buffer. It must not overlap a
 * buffer of the file that the cache holds (fatal stop). */
void ruk_cache_raw_buff_put(void *data, ruk_cache *cache, gio_file *file, u32 size, u64 offset);

/* Logs the counters and totals in one line at `level`. */
void ruk_cache_dump_stats(const ruk_cache *cache, int level);

RUK_EXTERN_C_END

#endif
