/*
 * Builds the LSM2 test environment: a file manager (in memory, or in a fresh temporary directory)
 * wrapped so that file ids become names, a shared block cache, and stores whose C callbacks record
 * statuses, commit acks and custom records in a test object found through a global map. Each store
 * operation starts an asynchronous step, then blocks on a coroutine event until the status reaches
 * a wanted value, aborting after two minutes without a signal. lsm2_model tracks, per domain,
 * everything added, everything committed and everything acknowledged. lsm2_level_builder writes
 * level images offline, and put_level installs one by rewriting the superblock. Log capture and
 * leak counters round out the helpers.
 */
#include "lsm2_test_env.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ext_lsm2_int.h"
#include "journal_tags.h"
#include "ruk/co.h"
#include "ruk/crc.h"
#include "ruk/log.h"
#include "ruk/mem.h"

namespace {

// The wait limit is two minutes, and it restarts with each wait, so only a stall this long aborts.
constexpr int32_t kWaitLimitMs = 120000;

// The local backend's persistent id is the CRC-64 of the file name, so a file keeps its id across
// reopens.
u64 name_id(gio_file *f)
{
	const char *name = reinterpret_cast<ruk_local_file *>(f)->name;
	return ruk_crc64(0, name, strlen(name));
}

// The translating op_alloc receives an lsm2_file_id and turns it into dir + name_of(id). For the
// memory backend dir is empty, so the plain name is used. A null name is passed through unchanged.
gio_file_op *translated_op_alloc(gio_file_mgr *mgr, const void *name)
{
	lsm2_test_env *env = reinterpret_cast<lsm2_test_env::translating *>(mgr)->env;
	gio_file_mgr *real = env->real;
	if (!name)
		return real->op_alloc(real, nullptr);
	const std::string path = env->dir + lsm2_test_env::name_of(*static_cast<const lsm2_file_id *>(name));
	return real->op_alloc(real, path.c_str());
}

// The map is built on first use. It lets callbacks that receive only the ext_lsm2 pointer find
// their test store.
std::map<ext_lsm2 *, lsm2_test_store *> &stores()
{
	static std::map<ext_lsm2 *, lsm2_test_store *> m;
	return m;
}

// Every callback signals ev so that a pending wait_until re-checks its predicate.
void status_cb(ext_lsm2 *lsm)
{
	lsm2_test_store *s = lsm2_test_store::of(lsm);
	s->statuses.push_back(lsm->status);
	ruk_co_event_signal(&s->ev);
}

void commit_cb(ext_lsm2 *lsm, void *ctx)
{
	lsm2_test_store *s = lsm2_test_store::of(lsm);
	// Each ack records the commit id passed as ctx, the store's error, and whether it arrived
	// while ext_lsm2_commit was still running.
	s->acks.push_back({u64(uintptr_t(ctx)), lsm->error, s->in_commit});
	ruk_co_event_signal(&s->ev);
}

int custom_cb(ext_lsm2 *lsm, u8 tag, const void *data, u32 len)
{
	lsm2_test_store *s = lsm2_test_store::of(lsm);
	const u8 *p = static_cast<const u8 *>(data);
	// The recorded entry is the tag byte followed by the payload.
	std::vector<u8> rec{tag};
	rec.insert(rec.end(), p, p + len);
	s->customs_seen.push_back(rec);
	return s->custom ? s->custom(tag, data, len) : 0;
}

const ext_lsm2_data_params *data_params_cb(ext_lsm2 *lsm, const ext_lsm2_sb *sb)
{
	lsm2_test_store *s = lsm2_test_store::of(lsm);
	// With a superblock the callback returns `answer` (initially &dp), so tests can answer an open
	// with other parameters; without one it returns dp.
	return sb ? s->answer : &s->dp;
}

// A lookup context whose waiter wakes the coroutine that waits on `ev`.
struct co_lookup {
	ext_mtree_ctx ctx; // first: its waiter is the context's
	ruk_co_event ev;
	ext_btree_cursor cursors[EXT_LSM2_MAX_LEVELS];
};

void co_lookup_wake(ruk_async *waiter, u32)
{
	ruk_co_event_signal(&reinterpret_cast<co_lookup *>(waiter)->ev);
}

} // namespace

ruk_cache_params lsm2_test_cache_params()
{
	return {.blocks = 256,
		.block_limit = 4 << 20,
		.buffer_limit = 4 << 20,
		.cold_block_limit = 1 << 20,
		.cold_buffer_limit = 1 << 20,
		.readahead = 8192,
		.large_readahead = 131072};
}

// ---- the environment ----

lsm2_test_env::lsm2_test_env(ruk_process *p, lsm2_backend backend, const ruk_cache_params &cache_params,
			     const char *base_dir)
	: proc(p)
{
	// In the memory backend, every opened file takes its persistent id from the memory manager.
	if (backend == lsm2_backend::mem) {
		mem = mem_file_mgr_create(MEM_FILE_LOOP, p);
		mem_file_mgr_set_open_hook(mem, [](gio_file_mgr *, gio_file *f) { f->persistent_id = mem_file_persistent_id; });
		real = mem_file_mgr_gio(mem);
	} else {
		// The local backend uses a new directory under TMPDIR (or /tmp if unset or empty), removed
		// in the destructor.
		const char *base = base_dir ? base_dir : getenv("TMPDIR");
		std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ruk-lsm2-XXXXXX";
		RUK_CHECK(mkdtemp(tmpl.data()) != nullptr);
		dir = tmpl + "/";
		RUK_CHECK(ruk_local_file_mgr_init(&local, p, 1) == 0);
		local.open_hook = [](gio_file_mgr *, gio_file *f) { f->persistent_id = name_id; };
		real = &local.gio;
	}
	// The wrapper copies all of the real manager's operations and replaces only op_alloc, so every
	// operation runs on the real manager with a translated name.
	mgr.gio = *real;
	mgr.gio.op_alloc = translated_op_alloc;
	mgr.env = this;
	ruk_cache_init(&cache, &cache_params);
}

lsm2_test_env::~lsm2_test_env()
{
	ruk_cache_fini(&cache);
	if (mem) {
		mem_file_mgr_destroy(mem);
	} else {
		ruk_local_file_mgr_fini(&local);
		std::filesystem::remove_all(dir);
	}
}

// For example, domain 1, level 2, generation 3 gives "lsm_1.l2.3", and journal generation 5 gives
// "lsm.j.5".
std::string lsm2_test_env::name_of(const lsm2_file_id &id)
{
	char name[32];
	switch (id.type) {
	case LSM2_FILE_SUPER:
		return "lsm.super";
	case LSM2_FILE_LEVEL:
		snprintf(name, sizeof name, "lsm_%u.l%u.%u", id.domain, id.level, id.generation);
		return name;
	case LSM2_FILE_JOURNAL:
		snprintf(name, sizeof name, "lsm.j.%u", id.generation);
		return name;
	}
	ruk_fatal("lsm2_test_env: unknown file type %u", id.type);
}

bool lsm2_test_env::exists(const std::string &name) const
{
	return mem ? mem_file_mgr_exists(mem, name) : std::filesystem::exists(dir + name);
}

std::vector<u8> lsm2_test_env::read_file(const std::string &name) const
{
	if (mem)
		return mem_file_mgr_volatile(mem, name);
	std::ifstream in(dir + name, std::ios::binary);
	RUK_CHECK(in.good());
	return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void lsm2_test_env::write_file(const std::string &name, const std::vector<u8> &bytes)
{
	if (mem) {
		mem_file_mgr_put_file(mem, name, bytes);
		return;
	}
	std::ofstream out(dir + name, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
	RUK_CHECK(out.good());
}

void lsm2_test_env::remove_file(const std::string &name)
{
	if (mem) {
		// The memory backend removes through the real manager, using the name as is.
		gio_file_op *op = real->op_alloc(real, name.c_str());
		real->remove(op);
		real->op_free(op);
	} else {
		std::filesystem::remove(dir + name);
	}
}

std::vector<std::string> lsm2_test_env::names() const
{
	if (mem)
		return mem_file_mgr_names(mem);
	std::vector<std::string> v;
	for (const auto &e : std::filesystem::directory_iterator(dir))
		v.push_back(e.path().filename().string());
	// Directory order is unspecified, so names are sorted to match the memory backend's listing.
	std::sort(v.begin(), v.end());
	return v;
}

void lsm2_test_env::patch_superblock(const std::function<void(ext_lsm2_sb &)> &fn)
{
	const std::string name = name_of(lsm2_file_id_super());
	const std::vector<u8> bytes = read_file(name);
	ext_lsm2_sb sb{};
	// A file shorter than the struct leaves the remaining fields zero.
	memcpy(&sb, bytes.data(), std::min(bytes.size(), sizeof sb));
	lsm2_superblock_clear_ext(&sb);
	fn(sb);
	// Domains from 3 upward with any level root set the extended flag. This loop only sets the
	// flag and never clears it.
	for (u32 d = 3; d < EXT_LSM2_DOMAINS; d++)
		for (u32 l = 0; l < EXT_LSM2_MAX_LEVELS; l++)
			if (ext_lsm2_sb_domain(&sb, d)->root[l] != EXT_BTREE_NO_BLK)
				sb.flags |= EXT_LSM2_SB_EXTENDED;
	ext_lsm2_sb_set_chksum(&sb);
	const u8 *p = reinterpret_cast<const u8 *>(&sb);
	// Only ext_lsm2_sb_size bytes are written, after the checksum has been recomputed over the
	// patched fields.
	write_file(name, std::vector<u8>(p, p + ext_lsm2_sb_size(&sb)));
}

void lsm2_test_env::put_level(u32 domain, u32 level, u32 gen, const std::vector<u8> &image, u64 root)
{
	// The level file is written first; the superblock then records its generation, root and image
	// size.
	write_file(level_name(domain, level, gen), image);
	patch_superblock([&](ext_lsm2_sb &sb) {
		ext_lsm2_domain_sb *ds = ext_lsm2_sb_domain(&sb, domain);
		ds->generation[level] = gen;
		ds->root[level] = root;
		ds->size[level] = image.size();
	});
}

// ---- a store ----

lsm2_test_store::lsm2_test_store(lsm2_test_env &e, const ext_lsm2_data_params &data, u64 features)
	: env(e), dp(data), answer(&dp)
{
	ruk_co_event_init(&ev);
	params = {.process = env.proc,
		  .mgr = &env.mgr.gio,
		  .cache = &env.cache,
		  .status_cb = status_cb,
		  .commit_cb = commit_cb,
		  .snapshot_cb = nullptr,
		  .custom_cb = custom_cb,
		  .data_params_cb = data_params_cb,
		  .features = features,
		  .reserved = 0};
	// The store is registered before ext_lsm2_init so that any callback made during init already
	// finds it.
	stores()[&lsm] = this;
	ext_lsm2_init(&lsm, &params);
}

lsm2_test_store::~lsm2_test_store()
{
	// If the store is unfinished, the destructor waits until the status leaves the busy set (its
	// bit in EXT_LSM2_BUSY_MASK), closes it if open, then finishes it.
	if (lsm.status != EXT_LSM2_FINISHED && wait_until([&] { return !(EXT_LSM2_BUSY_MASK >> lsm.status & 1); })) {
		if (lsm.status == EXT_LSM2_OPEN)
			close();
		if (lsm.status != EXT_LSM2_FINISHED)
			fini();
	}
	stores().erase(&lsm);
}

lsm2_test_store *lsm2_test_store::of(ext_lsm2 *lsm)
{
	// at() throws for a store that was never registered or has already been destroyed.
	return stores().at(lsm);
}

bool lsm2_test_store::wait_until(const std::function<bool()> &pred)
{
	while (!pred()) {
		ruk_co_event_reset(&ev);
		int32_t ms = kWaitLimitMs;
		// A timeout is fatal and names the status the store was stuck in.
		if (ruk_co_event_wait_timeout(&ev, &ms) != 0)
			ruk_fatal("lsm2_test_store: no progress within %d ms in status %s", kWaitLimitMs,
				  ext_lsm2_status_name(lsm.status));
	}
	return true;
}

bool lsm2_test_store::wait_status(std::initializer_list<u32> want)
{
	return wait_until([&] {
		for (u32 s : want)
			if (lsm.status == s)
				return true;
		return false;
	});
}

u32 lsm2_test_store::create()
{
	ext_lsm2_create(&lsm);
	wait_status({EXT_LSM2_OPEN, EXT_LSM2_FAILED});
	return lsm.status;
}

u32 lsm2_test_store::open(int mode)
{
	ext_lsm2_open(&lsm, mode);
	wait_status({EXT_LSM2_OPEN, EXT_LSM2_FAILED});
	return lsm.status;
}

u32 lsm2_test_store::reopen(int mode)
{
	ext_lsm2_reopen(&lsm, mode);
	wait_status({EXT_LSM2_OPEN, EXT_LSM2_FAILED});
	return lsm.status;
}

u32 lsm2_test_store::save()
{
	ext_lsm2_save_super_block(&lsm);
	wait_status({EXT_LSM2_OPEN, EXT_LSM2_FAILED});
	return lsm.status;
}

u32 lsm2_test_store::close()
{
	ext_lsm2_close(&lsm);
	wait_status({EXT_LSM2_CLOSED, EXT_LSM2_FAILED});
	return lsm.status;
}

bool lsm2_test_store::fini()
{
	ext_lsm2_fini(&lsm);
	return wait_status({EXT_LSM2_FINISHED});
}

ext_node *lsm2_test_store::add(u8 domain, const test_extent &e)
{
	extent_buf b(e, dp.domains[domain].xdata_size);
	return ext_lsm2_add(&lsm, domain, b.get());
}

u64 lsm2_test_store::commit()
{
	// Commit ids increase from next_commit_id. in_commit is true only for the duration of the
	// call, so acks delivered synchronously are marked as such.
	const u64 id = next_commit_id++;
	in_commit = true;
	ext_lsm2_commit(&lsm, reinterpret_cast<void *>(uintptr_t(id)));
	in_commit = false;
	return id;
}

bool lsm2_test_store::wait_acks(size_t n)
{
	// Acks are counted, not matched by id.
	return wait_until([&] { return acks.size() >= n; });
}

// ---- the model ----

lsm2_model::lsm2_model(u64 s)
	: space(s), all(EXT_LSM2_DOMAINS, byte_model(s)), committed(EXT_LSM2_DOMAINS, byte_model(s)),
	  acked(EXT_LSM2_DOMAINS, byte_model(s)), pending_(EXT_LSM2_DOMAINS)
{
}

void lsm2_model::add(u8 domain, const test_extent &e)
{
	all[domain].apply(e);
	// Adds since the last commit stay pending per domain until commit moves them into a batch.
	pending_[domain].push_back(e);
}

void lsm2_model::commit(u64 id)
{
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++)
		for (const test_extent &e : pending_[d])
			committed[d].apply(e);
	// The batch is kept under its commit id until ack applies it, so acks may arrive in any order.
	batches_[id] = std::move(pending_);
	pending_.assign(EXT_LSM2_DOMAINS, {});
}

void lsm2_model::ack(u64 id)
{
	auto it = batches_.find(id);
	// Acking an unknown or already acked id fails the check.
	RUK_CHECK(it != batches_.end());
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++)
		for (const test_extent &e : it->second[d])
			acked[d].apply(e);
	batches_.erase(it);
}

void lsm2_model::drop_uncommitted()
{
	pending_.assign(EXT_LSM2_DOMAINS, {});
	// Uncommitted adds are dropped by resetting `all` to the committed model.
	all = committed;
}

void lsm2_model::add_level(u8 domain, const std::vector<test_extent> &exts)
{
	// Extents written directly as a level count as added, committed and acknowledged at once.
	for (const test_extent &e : exts) {
		all[domain].apply(e);
		committed[domain].apply(e);
		acked[domain].apply(e);
	}
}

std::string lsm2_check_lookup(ext_mtree *m, const byte_model &model, u32 xdata_size)
{
	// The context gets the local cursor array. Its waiter signals c.ev, and `wait` blocks on that
	// event, then resets it for the next wait.
	co_lookup c{};
	c.ctx.cursors = c.cursors;
	c.ctx.waiter.callback = co_lookup_wake;
	ruk_list_init(&c.ctx.waiter.link);
	ruk_co_event_init(&c.ev);
	auto wait = [&c] {
		ruk_co_event_wait(&c.ev);
		ruk_co_event_reset(&c.ev);
	};
	return model_walk_mtree_with(m, &c.ctx, wait, model, 0, model.space(), xdata_size);
}

ext_lsm2_data_params lsm2_test_data_params(const std::vector<u32> &xdata_sizes, u8 levels, u32 block_size, u8 flags)
{
	ext_lsm2_data_params dp{};
	dp.major = 1;
	dp.minor = 0;
	dp.levels = levels;
	dp.flags = flags;
	dp.block_size = block_size;
	for (u32 d = 0; d < EXT_LSM2_DOMAINS; d++)
		dp.domains[d].xdata_size = xdata_sizes.at(d);
	return dp;
}

// ---- the level builder ----

lsm2_level_builder::lsm2_level_builder(u32 block_size, bool compress) : block_size_(block_size), compress_(compress)
{
}

ext_btree_blk *lsm2_level_builder::new_blk(ext_btree *tree, u32 is_leaf)
{
	auto *self = static_cast<lsm2_level_builder *>(tree->user);
	// The zeroed block holds as many records as fit after the header: capacity = (block_size -
	// EXT_BTREE_HDR_SIZE) / rec_size.
	auto *b = static_cast<ext_btree_blk *>(calloc(1, self->block_size_));
	b->size = self->block_size_;
	b->rec_size = ext_btree_rec_size(is_leaf, tree->xdata_size);
	b->capacity = (self->block_size_ - EXT_BTREE_HDR_SIZE) / b->rec_size;
	return b;
}

int lsm2_level_builder::save_blk(ext_btree *tree, ext_btree_blk *blk, ruk_async *)
{
	static_cast<lsm2_level_builder *>(tree->user)->save(blk);
	return 0;
}

void lsm2_level_builder::put_blk(ext_btree *, ext_btree_blk *blk)
{
	free(blk);
}

u64 lsm2_level_builder::save(ext_btree_blk *blk)
{
	const u64 off = image_.size();
	// Room for the largest stamped form is reserved, the block is stamped at its image offset,
	// then the image shrinks to the bytes actually stored.
	image_.resize(off + lsm2_blk_stamp_room(block_size_));
	const u32 stored = lsm2_blk_stamp(blk, off, compress_, image_.data() + off);
	image_.resize(off + stored);
	ids.push_back(blk->id);
	return blk->id;
}

void lsm2_level_builder::pad()
{
	// Rounds the image up to whole EXT_LSM2_BLK_UNIT with zeros; for example, a size of 5000 with
	// a unit of 4096 becomes 8192.
	image_.resize((image_.size() + EXT_LSM2_BLK_UNIT - 1) / EXT_LSM2_BLK_UNIT * EXT_LSM2_BLK_UNIT, 0);
}

u64 lsm2_level_builder::add_tree(const std::vector<test_extent> &exts, u32 xdata_size)
{
	if (exts.empty())
		return EXT_BTREE_NO_BLK;
	static const ext_btree_cb cb = {new_blk, save_blk, put_blk, nullptr};
	// The extents go into a heap tree, whose iterator feeds ext_btree_import. Blocks reach the
	// image through this builder's callbacks, and pad() aligns where the next tree starts.
	test_tree src(xdata_size);
	for (const test_extent &e : exts)
		src.add(e);
	ext_tree_iter it;
	ext_tree_iter_init(&it, src.tree);
	ext_btree bt{};
	bt.user = this;
	ext_btree_init(&bt, EXT_BTREE_NO_BLK, xdata_size, &cb);
	ext_btree_imp_cursor imp{};
	imp.tree = &bt;
	imp.src = &it.ops;
	RUK_CHECK(ext_btree_import(&imp, nullptr) == 0);
	ext_btree_imp_cursor_fini(&imp);
	pad();
	return bt.root;
}

u64 lsm2_level_builder::add_raw_leaf(const std::vector<test_extent> &recs, u32 xdata_size)
{
	RUK_CHECK(!recs.empty());
	ext_btree bt{};
	bt.user = this;
	bt.xdata_size = xdata_size;
	ext_btree_blk *b = new_blk(&bt, 1);
	RUK_CHECK(recs.size() <= b->capacity);
	// Records are written as given, without sorting or checks, up to one block's capacity.
	for (u32 i = 0; i < recs.size(); i++) {
		auto *e = reinterpret_cast<ext_extent *>(ext_btree_blk_rec(b, i));
		e->offset = recs[i].offset;
		e->length = recs[i].length;
		fill_xdata(e->xdata, xdata_size, recs[i].value);
	}
	const test_extent &last = recs.back();
	b->magic = EXT_BTREE_MAGIC;
	b->version = EXT_BTREE_VERSION;
	b->count = u32(recs.size());
	b->first_offset = recs[0].offset;
	// Coverage is computed as in seal_and_save: 0 when the last record is open-ended.
	b->covered_length = last.length ? last.offset + last.length - recs[0].offset : 0;
	b->flags = EXT_BTREE_LEAF | EXT_BTREE_SEALED;
	const u64 id = save(b);
	free(b);
	pad();
	return id;
}

// ---- the log ----

log_capture::log_capture(int level) : saved_level_(__ruk_log_level)
{
	const char *base = getenv("TMPDIR");
	std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ruk-lsm2-log-XXXXXX";
	// mkstemp only reserves a unique name; the descriptor is closed and the logger opens the path
	// itself.
	const int fd = mkstemp(tmpl.data());
	RUK_CHECK(fd >= 0);
	::close(fd);
	path_ = tmpl;
	RUK_CHECK(ruk_set_logfile(path_.c_str()) == 0);
	__ruk_log_level = level;
}

log_capture::~log_capture()
{
	__ruk_log_level = saved_level_;
	// The destructor restores the saved level, sets the log file to "-", then deletes the capture
	// file.
	ruk_set_logfile("-");
	::unlink(path_.c_str());
}

std::string log_capture::text() const
{
	std::ifstream in(path_);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t log_capture::count(const std::string &s) const
{
	const std::string t = text();
	size_t n = 0;
	// The search resumes one character past each match, so overlapping matches count: "aa" occurs
	// twice in "aaa".
	for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + 1))
		n++;
	return n;
}

// ---- leaks ----

s64 lsm2_live_blocks()
{
	static constexpr const char *kTags[] = {LSM2_TAGS};
	s64 n = journal_live_blocks();
	// Live blocks of the journal are added to those of every allocation site tagged in LSM2_TAGS;
	// sites not yet registered are skipped.
	for (const char *t : kTags)
		if (const ruk_alloc_site *s = ruk_alloc_site_find(t))
			n += ruk_alloc_site_live_blocks(s);
	return n;
}

lsm2_open_close lsm2_count_open_close(const mem_file_mgr *m)
{
	lsm2_open_close c{0, 0};
	for (const mem_file_log_entry &e : mem_file_mgr_log(m)) {
		// Only successful creates and opens count as opened, while every close counts, so a
		// balanced run has equal totals.
		if ((e.kind == MEM_OP_CREATE || e.kind == MEM_OP_OPEN) && e.result == 0)
			c.opened++;
		if (e.kind == MEM_OP_CLOSE)
			c.closed++;
	}
	return c;
}
