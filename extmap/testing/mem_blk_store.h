/* In-memory block provider for extent B-trees, for tests.
 *
 * A mem_blk_store fills an ext_btree's callbacks (ext_btree_cb) with blocks
 * kept in memory, and simulates what a block cache does to its callers:
 * - new_blk hands out zero-filled blocks of the configured capacities, with
 *   room after `size` for the in-memory index unless index_room is off;
 * - save_blk copies the sealed block under a new id from a counter;
 * - get_blk returns one handle {block, generation} per saved block; an
 *   evicted block has a NULL pointer and a raised generation until it is
 *   read again;
 * - switches make get_blk or save_blk answer "pending" in 1 of n calls that
 *   carry a waiter, fail a chosen get_blk at once (state -1) or through its
 *   completion, fail a chosen save_blk at once, and evict blocks at random.
 * Pending waiters are queued with ruk_async_enqueue; complete() makes the
 * blocks that were being read resident and wakes every waiter with one
 * ruk_async_wake_up per outcome. A get_blk of an id that was never saved, or
 * a put_blk or save_blk of a block that new_blk did not give, stops the test.
 * Waiters still queued when the store goes away are left as they are.
 *
 * All random choices come from `rng`, seeded by the test, so a run is
 * reproducible from its seed. Single-threaded.
 */
#ifndef EXTMAP_TESTING_MEM_BLK_STORE_H
#define EXTMAP_TESTING_MEM_BLK_STORE_H

#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "ext_btree.h"
#include "ruk_async.h"

struct mem_blk_store_params {
	u32 leaf_capacity = 4;	   // records per leaf
	u32 internal_capacity = 3; // records per internal block
	u32 xdata_size = 1;
	u64 seed = 1;
	bool index_room = true; // room for the u32 index after each block

	// The capacities that fill blocks of `block_size` bytes.
	static mem_blk_store_params for_block_size(u32 block_size, u32 xdata_size, u64 seed);
};

class mem_blk_store {
public:
	explicit mem_blk_store(const mem_blk_store_params &p);
	~mem_blk_store();
	mem_blk_store(const mem_blk_store &) = delete;
	mem_blk_store &operator=(const mem_blk_store &) = delete;

	// Points the tree at this store: root, xdata size, callbacks, user word.
	void init_tree(ext_btree *tree, u64 root);
	const mem_blk_store_params &params() const { return p_; }

	// Switches. 0 turns a switch off.
	u32 get_pending_one_in = 0;  // get_blk with a waiter answers pending
	u32 save_pending_one_in = 0; // save_blk with a waiter answers pending
	u32 evict_one_in = 0;	     // each get_blk first evicts a random block
	// The nth get_blk that carries a waiter (counting from 1) fails with
	// `error`: at once (state -1, no callback) or through its completion.
	void fail_get(u64 nth, bool at_once, u32 error);
	// The nth save_blk (counting from 1) fails at once with `error` (state
	// -1, no callback) and stores nothing.
	void fail_save(u64 nth, u32 error);

	// Completes every queued waiter; false when there was none.
	bool complete();
	bool has_waiters() const;

	void evict(u64 id);
	void evict_all();
	// Evicts each resident block with probability 1 / one_in.
	void evict_random(u32 one_in);

	// A saved block (resident or not), or NULL.
	ext_btree_blk *block(u64 id);
	std::vector<u64> ids() const;
	// Applies f to every saved block (the search modes set flags this way).
	template <class F>
	void for_each_block(F &&f)
	{
		for (auto &[id, e] : blocks_)
			f(reinterpret_cast<ext_btree_blk *>(e->data.get()));
	}

	// Calls of each callback, and blocks new_blk gave that are not put yet.
	u64 n_new = 0, n_saved = 0, n_put = 0, n_get = 0;
	size_t building() const { return building_.size(); }

	std::mt19937_64 rng;

	// The callbacks, for trees set up by hand.
	static const ext_btree_cb cb;

private:
	struct entry {
		std::unique_ptr<u64[]> data;
		ext_btree_handle handle{};
		bool loading = false;
	};

	static mem_blk_store *of(ext_btree *tree);
	static ext_btree_blk *new_blk(ext_btree *tree, u32 is_leaf);
	static int save_blk(ext_btree *tree, ext_btree_blk *blk, ruk_async *waiter);
	static void put_blk(ext_btree *tree, ext_btree_blk *blk);
	static ext_btree_handle *get_blk(ext_btree *tree, u64 id, ruk_async *waiter);

	bool one_in(u32 n);
	size_t alloc_words(u32 size) const;
	void evict(entry &e);
	entry *find(u64 id);

	mem_blk_store_params p_;
	u64 next_id_ = 1;
	std::map<u64, std::unique_ptr<entry>> blocks_;
	std::vector<entry *> order_; // saved blocks, for random picks
	std::map<ext_btree_blk *, std::unique_ptr<u64[]>> building_;
	ruk_list_head waiters_, failing_;
	u64 waited_gets_ = 0, fail_nth_ = 0;
	u64 saves_ = 0, fail_save_nth_ = 0;
	u32 fail_save_error_ = 0;
	bool fail_at_once_ = false;
	u32 fail_error_ = 0;
};

#endif
