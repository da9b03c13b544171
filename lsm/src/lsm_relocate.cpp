// Run relocation: a run whose pages the owner's garbage collector copied
// elsewhere is replaced by a copy of its record that points to the new
// pages. The old run is punched later, only where its storage differs from
// its replacement's.
#include "lsm_db_int.h"
#include "ruk/mem.h"

using namespace lsm;

namespace {

// The run record of *level or a deeper level whose smallest key is `key`,
// if it is `run` itself. Only the pointer of `run` is compared: the caller
// may hold a run that was merged away and freed.
bool find_run(lsm_db *db, const lsm_run *run, u32 *level, lsm_key key)
{
	for (u32 k = *level; k <= db->deepest && k < LSM_LEVELS; k++) {
		const lsm_run *r = level_floor(&db->levels[k], key, false);
		if (r == run && lsm_key_cmp(r->min_key, key) == 0) {
			*level = k;
			return true;
		}
	}
	return false;
}

// Makes the copy of `old` with the relocated map: it takes over the cached
// pages, and the old run holds its one extra reference until it is punched.
lsm_run *replace_run_locked(lsm_db *db, lsm_run *old, lsm_ext_map *map)
{
	const size_t bytes = sizeof(lsm_run) + size_t(old->ni) * sizeof(lsm_key);
	auto *copy = static_cast<lsm_run *>(ruk_malloc_nofail(bytes));
	memcpy(copy, old, bytes);
	copy->ext = map;
	copy->extra_refs = 1;
	copy->replacement = nullptr;
	copy->pages.word = 0;
	lsm_cache_move(db->cache, &copy->pages, &old->pages);
	RUK_ASSERT(!old->replacement);
	old->replacement = copy;
	return copy;
}

} // namespace

int lsm_db_relocate_extents(lsm_db *db, lsm_run *run, u32 *level, u64 lo, u64 hi, const lsm_ext_reloc *entries,
			    u32 count)
{
	RUK_ASSERT(level && *level >= 1);
	ruk_co_mutex_lock(&db->completion_mutex);
	ruk_co_rwlock_wrlock(&db->level_lock);
	lsm_ext_map *map = nullptr;
	if (find_run(db, run, level, {lo, hi}) && !run->busy)
		map = lsm_ext_map_relocate(run->ext, entries, count);
	if (!map) {
		ruk_co_rwlock_wrunlock(&db->level_lock);
		ruk_co_mutex_unlock(&db->completion_mutex);
		return 0;
	}
	lsm_run *copy = replace_run_locked(db, run, map);

	// A merge record with no source, the old run as its bottom run and the
	// copy as its output, at the run's own level.
	lsm_merge_desc d{};
	d.src_level = *level - 1;
	d.bottom = &run;
	d.nbottom = 1;
	d.outputs = &copy;
	d.noutputs = 1;
	bufqueue q;
	bufqueue_init(&q, 0);
	lsm_serialize_merge(&q, &d);
	db->merge_gen++;

	lsm_db_remove_idle_run_locked(db, run);
	lsm_run_unref_locked(db, run);
	lsm_db_insert_run_locked(db, copy);
	ruk_co_rwlock_wrunlock(&db->level_lock);
	lsm_db_complete(db, &q);
	return 1;
}
