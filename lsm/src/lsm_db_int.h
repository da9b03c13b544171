// Internal helpers shared by the database, its memory tree and lookups.
#pragma once

#include "lsm/lsm_db.h"
#include "lsm_ondisk.h"
#include "lsm_worker.h"

// Puts `node` in old's place in the tree, with old's colour.
void lsm_rb_replace(rb_root *root, rb_node *old, rb_node *node);

// Takes a run that is in no merge out of its level: level 0's list, or the
// key and idle trees with the run count and idle pages. Level write lock.
void lsm_db_remove_idle_run_locked(lsm_db *db, lsm_run *run);
// Runs the merge scheduler; called with the level write lock.
void start_merge_locked(lsm_db *db);
// Ends a state change: hands its record to the owner's hook (a failure
// becomes the sticky error), clears the queue and releases the completion
// mutex. Called without the level lock.
void lsm_db_complete(lsm_db *db, bufqueue *q);

namespace lsm {

inline lsm_memtree_node *mt_node(rb_node *n) { return rb_entry(n, lsm_memtree_node, rb); }
inline lsm_key mt_key(const lsm_memtree_node *n) { return {n->key_lo, n->key_hi}; }
inline lsm_key run_max_key(const lsm_run *r) { return r->index_keys[r->ni - 1]; }
inline lsm_run *tree_run(rb_node *n) { return n ? rb_entry(n, lsm_run, link.tree) : nullptr; }

// Last run of a level's key tree whose smallest key is <= key (< key when
// strict), or NULL.
inline lsm_run *level_floor(const lsm_level *lv, lsm_key key, bool strict)
{
	rb_node *n = lv->keys.rb_node;
	lsm_run *best = nullptr;
	while (n) {
		lsm_run *r = tree_run(n);
		int c = lsm_key_cmp(r->min_key, key);
		if (c < 0 || (c == 0 && !strict)) {
			best = r;
			n = n->rb_right;
		} else {
			n = n->rb_left;
		}
	}
	return best;
}

inline ruk_file_job_pool *db_cpu_pool()
{
	ruk_process *p = ruk_process_current();
	return p && ruk_process_nr_evloops(p) == 1 ? ruk_process_file_job_pool(p) : nullptr;
}

} // namespace lsm
