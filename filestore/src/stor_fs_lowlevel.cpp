// The file-store instance: configuration, create and open (with the replay
// of every journal), shutdown and teardown, space queries and the zone
// callback that serves every journal of the store.
#include "stor_fs_int.h"
#include "stor_gc_int.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fs_alloc_tags.h"
#include "ruk/log.h"
#include "ruk/mem.h"
#include "ruk/process.h"
#include "ruk/sync_io.h"

namespace {

// Allocation site under which fs_instance_alloc tracks the instance memory.
ruk_alloc_site site_instance;

// How far fs_init got; fs_instance_free undoes exactly that.
enum init_stage : u32 {
	// fs_instance_free compares init_stage against these values by order, so a new stage must sit
	// where its teardown belongs relative to the others.
	STAGE_NONE,
	STAGE_MUTEXES,
	STAGE_ENGINE,
	STAGE_PMEM,
	STAGE_KV,
	STAGE_GC,
	STAGE_GC_LSM,
};

using co_lock = ruk::co_mutex_guard;

// Zone size in pages: a zone's first page is its index times this value, and free_bytes shifts the
// product by STOR_PAGE_SHIFT to get bytes.
u32 zone_pages(const fs_instance *fs) { return fs->engine.info.zone_size; }
stor_zones *zones_of(fs_instance *fs) { return &fs->engine.zones; }
stor_journal *lsm_journal(fs_instance *fs) { return &fs->kv.journals[0].j; }
// Stream ids carry the zone type from bit 8 up, so id 0x500 reads streams[5]; create_steps and
// open_steps fill slots 1 to FS_NR_STREAMS.
stor_zone_stream *stream(fs_instance *fs, u32 id) { return fs->streams[id >> 8]; }

// Creates the shared asynchronous I/O context only once, with depth 1000, for every disk set
// afterwards. When the platform reports ENOSYS, aio stays null and disks are created without it;
// any other failure is converted to a negative store error.
int ensure_aio(fs_instance *fs)
{
	if (fs->aio)
		return 0;
	int rc = ruk_co_aio_ctx_alloc(1000, &fs->aio);
	if (rc == -ENOSYS) {
		fs->aio = nullptr;
		return 0;
	}
	return rc ? -ruk_errno_to_err(rc) : 0;
}

// Descriptors of a stream's zones in stream order.
std::vector<stor_journal_zone> stream_zones(fs_instance *fs, u32 id)
{
	std::vector<stor_journal_zone> v;
	const u32 z = zone_pages(fs);
	stor_zone_iter it;
	for (int rc = stor_zone_first(zones_of(fs), stream(fs, id), &it); rc == 0;
	     rc = stor_zone_next(zones_of(fs), &it))
		v.push_back({u64(it.zone) * z, z, it.zone_id, 0});
	return v;
}

// ---- create and open steps ------------------------------------------------------

int format_journal(fs_instance *fs, u32 id, stor_journal *j, stor_journal *table)
{
	// Allocates a single zone from the journal's stream and registers it as allocated in the
	// known-zone table before the journal is formatted onto it.
	u64 zid = 0;
	u32 zone = stor_stream_allocate(zones_of(fs), stream(fs, id), &zid);
	if (zone == STOR_NO_ZONE)
		return -RUK_ERR_NOSPACE;
	stor_journal_zone d{u64(zone) * zone_pages(fs), zone_pages(fs), zid, 0};
	kv_storage_report_zone(table, d.start, d.pages, true);
	return stor_journal_format(j, &d);
}

int analyze_journal(fs_instance *fs, u32 id, stor_journal *j, stor_journal *table)
{
	std::vector<stor_journal_zone> v = stream_zones(fs, id);
	// On open, a journal stream with no zone cannot be analyzed: there is no head to start from.
	if (v.empty()) {
		ruk_log(0, "journal %#x: allocated zone list is empty", id);
		return -STOR_ERR_CORRUPT;
	}
	for (const stor_journal_zone &d : v)
		kv_storage_report_zone(table, d.start, d.pages, true);
	return stor_journal_analyze(j, v.data(), u32(v.size()));
}

// Replay callback that takes every record and applies nothing, so the collectors' journals are
// only walked to restore the journal state.
int accept_all(const void *, u32, u64, void *)
{
	return 0;
}

// A zone with live data must not be released when the journal later
// commits it: it is marked used as of the journal's last sequence, which is
// what "used" is compared against.
u64 mark_seq(fs_instance *fs)
{
	// A last_seq of 0 means no sequence at all (the GC journal's callback clears it to 0 for that
	// reason), so an empty data journal marks with 1.
	return fs->data_journal->last_seq ? fs->data_journal->last_seq : 1;
}

// For a data journal or data-GC journal stream, each zone still holding used pages in the reverse
// map is reported used in the data journal's table and counted in user_pages; empty zones are
// skipped.
int report_allocated_data_zones(fs_instance *fs, u32 id)
{
	for (const stor_journal_zone &d : stream_zones(fs, id)) {
		u32 used = 0;
		// The zone index is the start page divided by the zone's pages, e.g. start 3*z over z
		// gives zone 3.
		if (int rc = fs_db_get_zone_used_pages(&fs->rmap, &fs->kv.db, u32(d.start / d.pages), &used))
			return rc;
		if (!used)
			continue;
		stor_journal_zone m{d.start, d.pages, 0, mark_seq(fs)};
		kv_storage_zone_used(fs->data_journal, &m, true);
		__atomic_add_fetch(&fs->user_pages, used, __ATOMIC_RELAXED);
	}
	return 0;
}

// Committed data zones with used pages get a score in the data collector and count toward
// user_pages. In a writable instance, empty zones are reported as not used so that the data
// journal can release them; a read-only instance leaves them untouched.
int account_data_zones(fs_instance *fs)
{
	u64 sum = 0;
	for (const stor_journal_zone &d : stream_zones(fs, FS_STREAM_DATA)) {
		u32 zone = u32(d.start / d.pages), used = 0;
		if (int rc = fs_db_get_zone_used_pages(&fs->rmap, &fs->kv.db, zone, &used))
			return rc;
		if (used) {
			stor_gc_zone_notify_usage(&fs->gc, zone, used);
			sum += used;
		} else if (!fs->readonly) {
			stor_journal_zone m{d.start, d.pages, 0, mark_seq(fs)};
			kv_storage_zone_used(fs->data_journal, &m, false);
		}
	}
	// The sum is added once, after the loop, so an error in the middle adds nothing.
	__atomic_add_fetch(&fs->user_pages, sum, __ATOMIC_RELAXED);
	return 0;
}

// Journals in the order of their streams, with the known-zone table each
// registers its zones in.
struct journal_slot {
	u32 id;
	stor_journal *j;
	stor_journal *table;
};

std::vector<journal_slot> journals(fs_instance *fs)
{
	// Both create and open walk this list in order. The LSM journal and its collector share the
	// LSM journal's table, and the data journal and its collector share the data journal's table.
	return {{FS_STREAM_LSM_JOURNAL, lsm_journal(fs), lsm_journal(fs)},
		{FS_STREAM_LSM_GC_JOURNAL, &fs->gc_lsm.journal, lsm_journal(fs)},
		{FS_STREAM_DATA_JOURNAL, fs->data_journal, fs->data_journal},
		{FS_STREAM_DATA_GC_JOURNAL, &fs->gc.journal, fs->data_journal}};
}

int create_steps(fs_instance *fs)
{
	// Each stream type must exist on a fresh store, so a missing one is a fatal bug and not a
	// corrupt-disk error.
	for (u32 t = 1; t <= FS_NR_STREAMS; t++) {
		fs->streams[t] = stor_zones_get_stream(zones_of(fs), u16(t << 8));
		RUK_BUG_ON(!fs->streams[t]);
	}
	if (fs->pmem_len) {
		u64 id = 0;
		if (int rc = pmem_cache_format(&fs->pmem, fs->pmem_addr, fs->pmem_len, &id))
			return rc;
		// The persistent-memory cache id is stored with the data-journal stream, and open_steps
		// passes it to pmem_cache_analyze to match the cache against the disk.
		stor_zone_set_cache_id(zones_of(fs), stream(fs, FS_STREAM_DATA_JOURNAL), id);
	}
	for (const journal_slot &s : journals(fs))
		if (int rc = format_journal(fs, s.id, s.j, s.table))
			return rc;
	if (int rc = fs_cache_init(fs))
		return rc;
	// The superblock flush comes last and makes the formatted layout durable.
	return storage_flush_dirty_sb(&fs->engine, 1);
}

// Order matters. The LSM journal replay rebuilds the tree before the data journal replays against
// it, and zone accounting reads used pages from the database only after every journal has
// replayed. The LSM data zones are reported as known but not allocated (false) before the journals
// are analyzed.
int open_steps(fs_instance *fs)
{
	for (u32 t = 1; t <= FS_NR_STREAMS; t++) {
		fs->streams[t] = stor_zones_find_stream(zones_of(fs), u16(t << 8));
		if (!fs->streams[t]) {
			ruk_log(0, "type %#x zone stream is absent", t << 8);
			return -STOR_ERR_CORRUPT;
		}
	}
	u64 cache_id = stor_zone_get_cache_id(zones_of(fs), stream(fs, FS_STREAM_DATA_JOURNAL));
	if (int rc = pmem_cache_analyze(&fs->pmem, fs->pmem_addr, fs->pmem_len, cache_id))
		return rc;
	for (const stor_journal_zone &d : stream_zones(fs, FS_STREAM_LSM_DATA))
		kv_storage_report_zone(lsm_journal(fs), d.start, d.pages, false);
	for (const journal_slot &s : journals(fs)) {
		s.j->readonly = fs->readonly;
		if (int rc = analyze_journal(fs, s.id, s.j, s.table))
			return rc;
	}
	// The persistent-memory cache is written out only when the instance may write.
	if (!fs->readonly) {
		if (int rc = pmem_cache_write_out(&fs->pmem))
			return rc;
	}
	if (int rc = kv_storage_replay_lsm_journal(&fs->kv))
		return rc;
	if (int rc = fs_cache_init(fs))
		return rc;
	// Records where the data journal's replay starts before that replay runs.
	fs->replay_start = kv_storage_get_start_seq(fs->data_journal);
	if (int rc = stor_journal_replay(&fs->gc_lsm.journal, accept_all, fs))
		return rc;
	if (int rc = stor_journal_replay(fs->data_journal, fs_replay_transaction, fs))
		return rc;
	if (int rc = fs_complete_replay(fs))
		return rc;
	if (int rc = stor_journal_replay(&fs->gc.journal, accept_all, fs))
		return rc;
	if (int rc = account_data_zones(fs))
		return rc;
	if (int rc = report_allocated_data_zones(fs, FS_STREAM_DATA_JOURNAL))
		return rc;
	return report_allocated_data_zones(fs, FS_STREAM_DATA_GC_JOURNAL);
}

// ---- zone callback --------------------------------------------------------------

stor_journal *table_of(fs_instance *fs, u32 type)
{
	// Types up to FS_ZONE_LSM_DATA are kept in the LSM journal's known-zone table; every higher
	// type is kept in the data journal's table.
	return type <= FS_ZONE_LSM_DATA ? lsm_journal(fs) : fs->data_journal;
}

// Only journal zones and plain data zones are allocated here; LSM data zones only arise from
// commits. The zone is allocated and locked in its table under zone_mutex, and the caller receives
// it only after the zone table that lists it is persistent.
int allocate_zone(fs_instance *fs, u32 type, stor_journal_zone *d)
{
	if (type == FS_ZONE_LSM_DATA || type > FS_ZONE_DATA)
		ruk_fatal("allocate_zone: zone type %u cannot be allocated", type);
	const u32 z = zone_pages(fs);
	u32 zone;
	{
		co_lock l(&fs->zone_mutex);
		u64 zid = 0;
		zone = stor_stream_allocate(zones_of(fs), fs->streams[type], &zid);
		if (zone == STOR_NO_ZONE)
			return -RUK_ERR_NOSPACE;
		RUK_TRACE(7, "#%u", zone);
		*d = {u64(zone) * z, z, zid, 0};
		kv_storage_lock_zone(table_of(fs, type), d->start, z);
	}
	// A new data-journal zone counts as activity, which wakes the data collector.
	if (type == FS_ZONE_DATA_JOURNAL)
		gc_cleaning_active(&fs->gc);
	// Both LSM journal types also reserve the zone in the file-store cache.
	if (type <= FS_ZONE_LSM_GC_JOURNAL) {
		if (int rc = fs_cache_zone_alloc(fs, zone))
			return rc;
	}
	return stor_zone_wait_persistent(zones_of(fs), zone);
}

// A finished journal zone joins its data stream. LSM journal zones are committed in the cache and
// then move to the LSM data stream. Data-journal zones first write out checksums up to the zone's
// last sequence, then fall through to the GC-journal path, which waits for persistent memory to
// finish the zone, moves it to the data stream and falls through to the collector notice that
// plain data zones get.
int commit_zone(fs_instance *fs, u32 type, stor_journal_zone *d, u32 zone)
{
	RUK_TRACE(7, "#%u", zone);
	switch (type) {
	case FS_ZONE_LSM_JOURNAL:
	case FS_ZONE_LSM_GC_JOURNAL:
		if (int rc = fs_cache_zone_commit(fs, zone))
			return rc;
		stor_zone_reassign(zones_of(fs), stream(fs, FS_STREAM_LSM_DATA), fs->streams[type], zone);
		return 0;
	case FS_ZONE_DATA_JOURNAL:
		if (int rc = fs_write_out_checksums(fs, d->last_seq))
			return rc;
		[[fallthrough]];
	case FS_ZONE_DATA_GC_JOURNAL:
		if (int rc = pmem_cache_wait_zone_finish(&fs->pmem, d->start, d->pages))
			return rc;
		stor_zone_reassign(zones_of(fs), stream(fs, FS_STREAM_DATA), fs->streams[type], zone);
		[[fallthrough]];
	case FS_ZONE_DATA:
		stor_gc_zone_committed(&fs->gc, zone);
		return 0;
	default:
		ruk_fatal("commit_zone: zone #%u of type %u cannot be committed", zone, type);
	}
}

// Only LSM data and plain data zones are ever freed. The zone is erased only after the saved table
// is persistent; the stream free and the table unlock then happen together under zone_mutex.
int free_zone(fs_instance *fs, u32 type, u32 zone)
{
	RUK_TRACE(7, "#%u", zone);
	if (type == FS_ZONE_LSM_DATA) {
		if (int rc = fs_cache_zone_free(fs, zone))
			return rc;
	} else if (type != FS_ZONE_DATA) {
		ruk_fatal("free_zone: zone #%u of type %u cannot be freed", zone, type);
	}
	const u32 z = zone_pages(fs);
	const u64 first = u64(zone) * z;
	// The saved zone table may still list the zone in the journal that
	// filled it (its commit moved it out in memory only). An erase before
	// that move is saved would leave a reopen with an emptied zone ahead of
	// the journal's chain; a plain disk cannot tell it from lost blocks.
	auto failed = [fs, func = __func__](const char *what, int rc) {
		ruk_trace(7, func, "%s failed with error %d", what, rc);
		lsm_db_set_error(&fs->kv.db, rc);
		return rc;
	};
	if (int rc = stor_zone_wait_persistent(zones_of(fs), zone); rc < 0)
		return failed("zone table save", rc);
	stor_disk *disk = fs->engine.disk;
	if (int rc = disk->erase(disk, first, z); rc < 0)
		return failed("zone erase", rc);
	{
		co_lock l(&fs->zone_mutex);
		stor_zone_free(zones_of(fs), fs->streams[type], zone);
		kv_storage_abort_lock_zone(table_of(fs, type), first);
	}
	// The data collector may be waiting for this release.
	if (type == FS_ZONE_DATA)
		gc_cleaning_active(&fs->gc);
	return 0;
}

// Serves every journal of the store: 0 allocate, 1 commit, 2 free.
static int alloc_zone_cb(int op, u32 id, stor_journal_zone *d, void *user)
{
	// For an allocation, the type comes from the journal id (0x300 gives type 3, and 0xEFF caps it
	// at 14). A commit or a free names a zone instead, whose type is read from the zone table
	// after a range check.
	auto *fs = static_cast<fs_instance *>(user);
	u32 type, zone = 0;
	if (op == STOR_ZONE_OP_ALLOC) {
		if (id > 0xEFF)
			ruk_fatal("alloc_zone_cb: journal id %#x out of range", id);
		type = id >> 8;
	} else {
		zone = u32(d->start / zone_pages(fs));
		if (zone >= fs->engine.info.zones)
			ruk_fatal("alloc_zone_cb: zone #%u beyond the zone count", zone);
		type = fs_zone_type(fs, zone);
		if (type == FS_ZONE_SUPERBLOCK)
			ruk_fatal("alloc_zone_cb: zone #%u is a superblock zone", zone);
	}
	if (type > FS_NR_STREAMS || !fs->streams[type])
		ruk_fatal("alloc_zone_cb: no stream of type %u", type);
	// This check relies on the op codes running from STOR_ZONE_OP_ALLOC to STOR_ZONE_OP_RELEASE
	// with commit in between.
	if (op < STOR_ZONE_OP_ALLOC || op > STOR_ZONE_OP_RELEASE)
		ruk_fatal("alloc_zone_cb: unknown op %d", op);
	// A read-only instance moves no zone.
	if (fs->readonly)
		return op == STOR_ZONE_OP_ALLOC ? -RUK_ERR_ROFS : 0;
	if (op == STOR_ZONE_OP_ALLOC)
		return allocate_zone(fs, type, d);
	if (op == STOR_ZONE_OP_FINISHED)
		return commit_zone(fs, type, d, zone);
	return free_zone(fs, type, zone);
}

// Only one cache disk may be set, and it must be a conventional disk with no zones (zone_size 0).
void set_cache_disk(fs_instance *fs, stor_disk *disk)
{
	if (fs->cache_disk)
		ruk_fatal("fs_set_cache: a cache disk is already set");
	if (disk->zone_size)
		ruk_fatal("fs_set_cache: the cache disk must not have zones");
	fs->cache_disk = disk;
}

// Accepts a null disk and disks that have no close method, since the main and cache disks are both
// optional at teardown.
void close_disk(stor_disk *disk)
{
	if (disk && disk->close)
		disk->close(disk);
}

} // namespace

// ---- configuration ----------------------------------------------------------------

fs_instance *fs_instance_alloc(void)
{
	return static_cast<fs_instance *>(
		__ruk_zmalloc(&site_instance, FS_TAG_INSTANCE, 1, sizeof(fs_instance)));
}

void fs_set_readonly(fs_instance *fs)
{
	// Must be set before any disk or persistent-memory area is set: those calls read readonly to
	// choose the open mode.
	fs->readonly = 1;
}

int fs_set_disk(fs_instance *fs, const char *path)
{
	if (int rc = ensure_aio(fs))
		return rc;
	stor_disk *d = nullptr;
	if (int rc = blk_disk_create(path, fs->aio, fs->readonly, &d))
		return rc;
	fs_set_disk_zbd(fs, d);
	return 0;
}

int fs_set_disk_fd(fs_instance *fs, const blk_open_info *info)
{
	if (int rc = ensure_aio(fs))
		return rc;
	stor_disk *d = nullptr;
	if (int rc = blk_disk_create_from_fd(info, fs->aio, &d))
		return rc;
	fs_set_disk_zbd(fs, d);
	return 0;
}

// Only one main disk may be set. The |= ensures a disk's append-only property never clears one set
// earlier by persistent memory.
void fs_set_disk_zbd(fs_instance *fs, stor_disk *disk)
{
	if (fs->disk)
		ruk_fatal("fs_set_disk: a main disk is already set");
	fs->disk = disk;
	fs->append_only |= disk->append_only;
}

int fs_set_cache(fs_instance *fs, const char *path)
{
	if (int rc = ensure_aio(fs))
		return rc;
	stor_disk *d = nullptr;
	if (int rc = blk_disk_create(path, fs->aio, fs->readonly, &d))
		return rc;
	set_cache_disk(fs, d);
	return 0;
}

int fs_set_cache_fd(fs_instance *fs, const blk_open_info *info)
{
	if (int rc = ensure_aio(fs))
		return rc;
	stor_disk *d = nullptr;
	if (int rc = blk_disk_create_from_fd(info, fs->aio, &d))
		return rc;
	set_cache_disk(fs, d);
	return 0;
}

void fs_set_cache_zbd(fs_instance *fs, stor_disk *disk)
{
	set_cache_disk(fs, disk);
}

int fs_set_pmem(fs_instance *fs, const char *path)
{
	// The descriptor is closed whatever the result; fs_set_pmem_fd keeps only the mapped address
	// and length.
	int fd = ruk_sync_open(path, fs->readonly ? O_RDONLY : O_RDWR, 0);
	if (fd < 0)
		return -ruk_errno_to_err(fd);
	int rc = fs_set_pmem_fd(fs, fd);
	ruk_sync_close(fd);
	return rc;
}

int fs_set_pmem_fd(fs_instance *fs, int fd)
{
	if (fs->pmem_addr)
		ruk_fatal("fs_set_pmem: a persistent-memory area is already mapped");
	// On failure, address and length are reset so that later pmem_len checks see no persistent
	// memory.
	if (int rc = pmem_mmap(fd, &fs->pmem_addr, &fs->pmem_len)) {
		fs->pmem_addr = nullptr;
		fs->pmem_len = 0;
		return -ruk_errno_to_err(rc);
	}
	// Persistent memory makes the store append-only.
	fs->append_only = 1;
	return 0;
}

void fs_set_lsm_cache_size(fs_instance *fs, u64 bytes)
{
	// Before the key-value store exists, the size is kept and fs_init applies it right after
	// kv_storage_init.
	if (fs->init_stage >= STAGE_KV)
		lsm_cache_set_size(&fs->kv.cache, bytes);
	else
		fs->lsm_cache_bytes = bytes;
}

int fs_open_disk_fd(const char *path, blk_open_info *info, bool readonly)
{
	return blk_disk_open_fd(info, path, readonly);
}

// ---- life cycle ---------------------------------------------------------------------

int fs_init(fs_instance *fs, const u8 owner_id[32], const void *key, u32 key_len, bool create,
	    const lsm_options *opts)
{
	// fs->disk must already be set: its size in pages sets disk_bytes here.
	ruk_co_mutex_init(&fs->open_mutex);
	ruk_co_mutex_init(&fs->zone_mutex);
	ruk_co_mutex_init(&fs->rewrite_mutex);
	ruk_co_mutex_init(&fs->cache.mutex);
	ruk_co_mutex_init(&fs->tx_mutex);
	fs->multi_loop = ruk_process_nr_evloops(ruk_process_current()) > 1;
	fs->rw_unflushed_seq = FS_NO_REWRITE_SEQ;
	fs->disk_bytes = fs->disk->size << STOR_PAGE_SHIFT;
	fs->init_stage = STAGE_MUTEXES;

	int rc;
	if (create) {
		if (fs->readonly)
			ruk_fatal("fs_init: cannot create a storage on a read-only instance");
		u8 kek[36];
		// A key-encryption key that cannot be derived from the given key rejects the create as
		// invalid input.
		if (!crypto_ctx_init_kek(kek, key, key_len))
			return -RUK_ERR_INVAL;
		// The fourth argument is 1 only while nothing so far has made the instance append-only.
		rc = storage_create(&fs->engine, fs->disk, owner_id, fs->append_only ? 0 : 1, kek);
	} else {
		rc = storage_open(&fs->engine, fs->disk, owner_id);
	}
	if (rc)
		return rc;
	fs->init_stage = STAGE_ENGINE;
	// Any of the three sources makes the store append-only.
	if (!(fs->engine.info.flags & 1))
		fs->append_only = 1;

	pmem_cache_init(&fs->pmem, fs->engine.disk, &fs->engine.info);
	fs->init_stage = STAGE_PMEM;

	u64 sid;
	// The first eight bytes of the storage id seed the key-value store.
	memcpy(&sid, fs->engine.info.sid, sizeof(sid));
	// The stage is raised before kv_storage_init, so fs_instance_free also stops and finalizes a
	// store whose init failed.
	fs->init_stage = STAGE_KV;
	if ((rc = kv_storage_init(&fs->kv, sid, fs->engine.disk, fs->readonly, opts)))
		return rc;
	// From here on every journal allocation, commit and free passes through alloc_zone_cb with
	// this instance.
	kv_storage_set_zone_alloc_cb(&fs->kv, alloc_zone_cb, fs);
	if (fs->lsm_cache_bytes)
		lsm_cache_set_size(&fs->kv.cache, fs->lsm_cache_bytes);

	// With persistent memory mapped, the data journal writes through the cache disk and in order.
	stor_disk *dj_disk = fs->pmem_len ? pmem_cache_disk(&fs->pmem) : fs->engine.disk;
	// The data journal is encrypted only when a key was given.
	fs->data_journal = kv_storage_alloc_journal(&fs->kv, FS_STREAM_DATA_JOURNAL, dj_disk, key_len != 0, true);
	if (fs->pmem_len)
		fs->data_journal->ordered_writes = 1;

	fs_db_reverse_mapping_init(&fs->rmap);
	stor_gc_init(&fs->gc, fs);
	fs->init_stage = STAGE_GC;
	stor_gc_lsm_init(&fs->gc_lsm, fs);
	fs->init_stage = STAGE_GC_LSM;
	fs->initialised = 1;

	// A key that does not open the stored key record fails with an access error.
	if (!crypto_ctx_set_key(&fs->kv.crypto, fs->engine.info.kek_record, key, key_len))
		return -RUK_ERR_ACCESS;
	if ((rc = create ? create_steps(fs) : open_steps(fs)))
		return rc;
	// Only a writable instance sets the stash and starts the store and both collectors; a
	// read-only one runs no background work.
	if (!fs->readonly) {
		stor_zones_set_stash(zones_of(fs), stor_space_amount(zones_of(fs), 5, 8));
		kv_storage_start(&fs->kv);
		stor_gc_start(&fs->gc);
		stor_gc_lsm_start(&fs->gc_lsm);
	}
	return 0;
}

int fs_sync_all(fs_instance *fs)
{
	// Commits the data journal up to the highest possible sequence, which covers everything
	// written so far.
	return stor_journal_commit(fs->data_journal, ~0ull);
}

int fs_shutdown(fs_instance *fs)
{
	// A read-only instance has nothing to make durable and must not write.
	if (fs->readonly)
		return __atomic_load_n(&fs->kv.db.sticky_err, __ATOMIC_ACQUIRE);
	// No compaction may write after the store's last flush.
	if (fs->init_stage >= STAGE_GC)
		gc_stop(&fs->gc);
	// Nor a run relocation.
	if (fs->init_stage >= STAGE_GC_LSM)
		gc_lsm_stop(&fs->gc_lsm);
	int rc = kv_storage_shutdown(&fs->kv);
	// The superblock is flushed only after a clean store shutdown; the first error is returned.
	if (!rc)
		rc = storage_flush_dirty_sb(&fs->engine, 1);
	return rc;
}

void fs_instance_free(fs_instance *fs)
{
	// Teardown runs in reverse init order, guarded by the stage reached: the collectors are
	// finalized before the key-value store, and persistent memory before the engine. Disks, the
	// mapping and the I/O context go last, after every user of them is gone.
	const u32 stage = fs->init_stage;
	// The store stops first: once it has, no maintenance pass can reach a
	// collector through the zone callback.
	if (stage >= STAGE_KV)
		kv_storage_stop(&fs->kv);
	if (stage >= STAGE_GC)
		stor_gc_fini(&fs->gc);
	if (stage >= STAGE_GC_LSM)
		stor_gc_lsm_fini(&fs->gc_lsm);
	if (stage >= STAGE_KV)
		kv_storage_fini(&fs->kv);
	if (stage >= STAGE_PMEM)
		pmem_cache_fini(&fs->pmem);
	if (stage >= STAGE_ENGINE)
		storage_abort(&fs->engine);
	ruk_free(fs->rw_bitmap);
	stor_page_free(fs->rw_crc);
	for (u32 k = 0; k < fs->nkept; k++)
		stor_page_free(fs->kept[k].buf);
	ruk_free(fs->kept);
	ruk_free(fs->cache.bitmap);
	ruk_free(fs->cache.map);
	ruk_free(fs->cache.inflight);
	stor_page_free(fs->cache.sb_buf);
	stor_page_free(fs->cache.io_buf);
	close_disk(fs->disk);
	close_disk(fs->cache_disk);
	pmem_munmap(fs->pmem_addr, fs->pmem_len);
	ruk_co_aio_ctx_free(fs->aio);
	ruk_free(fs);
}

// ---- queries ---------------------------------------------------------------------------

namespace {

u64 free_bytes(fs_instance *fs)
{
	stor_zones *zs = zones_of(fs);
	ruk_co_rwlock_rdlock(&zs->lock);
	// Only the count of free zones is read under the zone table's read lock.
	u64 n = zs->image->free_list.count;
	ruk_co_rwlock_rdunlock(&zs->lock);
	// Free zones times zone pages, shifted to bytes: 10 free zones of z pages give 10*z <<
	// STOR_PAGE_SHIFT.
	return n * zone_pages(fs) << STOR_PAGE_SHIFT;
}

} // namespace

void fs_get_free_space(fs_instance *fs, u64 *free, u64 *total)
{
	*free = free_bytes(fs);
	*total = fs->disk_bytes;
}

u64 fs_get_user_data_size(fs_instance *fs)
{
	// user_pages is kept in pages; the shift converts it to bytes.
	return __atomic_load_n(&fs->user_pages, __ATOMIC_RELAXED) << STOR_PAGE_SHIFT;
}

int fs_get_disk_info(fs_instance *fs, fs_disk_info *info, u8 *owner_id)
{
	// Below STAGE_ENGINE the engine is opened here without an owner check just for the query, and
	// aborted again before returning.
	const bool opened = fs->init_stage < STAGE_ENGINE;
	if (opened) {
		if (int rc = storage_open(&fs->engine, fs->disk, nullptr))
			return rc;
	}
	info->disk_bytes = fs->disk->size << STOR_PAGE_SHIFT;
	info->free_bytes = free_bytes(fs);
	memcpy(info->storage_id, fs->engine.info.sid, sizeof(info->storage_id));
	if (owner_id)
		memcpy(owner_id, fs->engine.info.owner_id, sizeof(fs->engine.info.owner_id));
	if (opened)
		storage_abort(&fs->engine);
	return 0;
}

u32 fs_zone_type(fs_instance *fs, u32 zone)
{
	stor_zones *zs = zones_of(fs);
	ruk_co_rwlock_rdlock(&zs->lock);
	u32 tag = zs->image->tags[zone];
	ruk_co_rwlock_rdunlock(&zs->lock);
	// The top four bits of a zone's tag give its type: a tag of 0x3xxxxxxx reads as type 3.
	return tag >> 28;
}
