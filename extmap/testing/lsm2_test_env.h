/* Test support for the LSM of extent B-trees.
 *
 * lsm2_test_env: a file manager and a block cache for stores, inside a
 * coroutine of a runtime process (ruk_test::in_process). The manager is the
 * in-memory one in loop mode, or the local one in a fresh temporary
 * directory; the stores get a translating copy of its nine slots whose
 * op_alloc turns an lsm2_file_id into the names the random check program
 * uses ("lsm.super", "lsm_%u.l%u.%u", "lsm.j.%u"), under the directory for
 * the local manager, and delegates to the real manager. Every opened file
 * gets a persistent id that follows its name.
 *
 * lsm2_test_store: one ext_lsm2 with recorders for the status sequence and
 * for each commit callback (with the store's error at that moment), and
 * calls that start an operation and wait for its end. Waits park the test's
 * coroutine on an event that the callbacks signal, with a generous limit.
 * A store not finished when it goes away is closed and finished.
 *
 * lsm2_model: what each domain should hold, byte by byte: everything added
 * ("all"), everything committed ("committed") and what acknowledged commits
 * made durable ("acked").
 *
 * lsm2_level_builder: the bytes of a level file, written with the B-tree
 * import over blocks stamped as the level writer stamps them.
 *
 * Extents carry the value pattern of ext_model.h in their xdata.
 */
#ifndef EXTMAP_TESTING_LSM2_TEST_ENV_H
#define EXTMAP_TESTING_LSM2_TEST_ENV_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ext_lsm2.h"
#include "ext_model.h"
#include "mem_file_mgr.h"
#include "ruk_cache.h"
#include "ruk_local_io.h"

enum class lsm2_backend { mem, local };

ruk_cache_params lsm2_test_cache_params();

class lsm2_test_env {
public:
	// The local manager's directory is made under base_dir (NULL: TMPDIR,
	// else /tmp) and removed with everything in it at the end.
	lsm2_test_env(ruk_process *p, lsm2_backend backend = lsm2_backend::mem,
		      const ruk_cache_params &cache = lsm2_test_cache_params(), const char *base_dir = nullptr);
	~lsm2_test_env();
	lsm2_test_env(const lsm2_test_env &) = delete;
	lsm2_test_env &operator=(const lsm2_test_env &) = delete;

	// The name the program gives an identity.
	static std::string name_of(const lsm2_file_id &id);
	static std::string journal_name(u32 gen) { return name_of(lsm2_file_id_journal(gen)); }
	static std::string level_name(u32 d, u32 l, u32 gen) { return name_of(lsm2_file_id_level(d, l, gen)); }

	// Files by name, durable and volatile alike for the in-memory manager.
	bool exists(const std::string &name) const;
	std::vector<u8> read_file(const std::string &name) const;
	void write_file(const std::string &name, const std::vector<u8> &bytes);
	void remove_file(const std::string &name);
	std::vector<std::string> names() const;

	// Rewrites the superblock file through fn: the image as read (domains
	// 3 to 5 empty in the short form), then extended when one of those is
	// in use, checksummed and written whole.
	void patch_superblock(const std::function<void(ext_lsm2_sb &)> &fn);
	// Writes a level file and names it in the superblock.
	void put_level(u32 domain, u32 level, u32 gen, const std::vector<u8> &image, u64 root);

	ruk_process *proc;
	mem_file_mgr *mem = nullptr;
	ruk_local_file_mgr local{};
	std::string dir; // with a trailing slash; empty for the in-memory manager
	gio_file_mgr *real;
	struct translating {
		gio_file_mgr gio; // first: the copied slots
		lsm2_test_env *env;
	} mgr;
	ruk_cache cache;
};

struct lsm2_commit_ack {
	u64 id;	   // the commit's context
	u32 error; // the store's error when the callback ran
	bool inline_call; // the callback ran inside ext_lsm2_commit
};

class lsm2_test_store {
public:
	lsm2_test_store(lsm2_test_env &env, const ext_lsm2_data_params &dp, u64 features = 0);
	~lsm2_test_store();
	lsm2_test_store(const lsm2_test_store &) = delete;
	lsm2_test_store &operator=(const lsm2_test_store &) = delete;

	static lsm2_test_store *of(ext_lsm2 *lsm);

	// Each starts the operation and returns the status it ends in.
	u32 create();
	u32 open(int mode);
	u32 reopen(int mode);
	u32 save();
	u32 close();
	// Ends in finished (false when it does not within the limit).
	bool fini();
	// Waits until pred holds; false (and a test failure) at the limit.
	bool wait_until(const std::function<bool()> &pred);
	bool wait_status(std::initializer_list<u32> statuses);

	ext_node *add(u8 domain, const test_extent &e);
	// Commits with a fresh id; returns it.
	u64 commit();
	bool wait_acks(size_t n);

	lsm2_test_env &env;
	ext_lsm2 lsm;
	ext_lsm2_params params;
	ext_lsm2_data_params dp;
	// What the data-parameters callback answers when opening.
	const ext_lsm2_data_params *answer;
	std::vector<u32> statuses;
	std::vector<lsm2_commit_ack> acks;
	std::function<int(u8 tag, const void *data, u32 len)> custom; // unset: no custom callback
	std::vector<std::vector<u8>> customs_seen;
	u64 next_commit_id = 1;
	bool in_commit = false;
	ruk_co_event ev;
};

// Per-domain byte models over [0, space).
class lsm2_model {
public:
	explicit lsm2_model(u64 space = 1 << 16);
	void add(u8 domain, const test_extent &e);
	// The adds since the last commit become committed under `id`.
	void commit(u64 id);
	// A commit acknowledged without error: its extents are durable.
	void ack(u64 id);
	// A close or crash: what was not committed is gone.
	void drop_uncommitted();
	// Extents of the levels, older than everything added.
	void add_level(u8 domain, const std::vector<test_extent> &exts);

	u64 space;
	std::vector<byte_model> all, committed, acked;

private:
	std::vector<std::vector<test_extent>> pending_;
	std::map<u64, std::vector<std::vector<test_extent>>> batches_;
	std::vector<std::vector<std::vector<test_extent>>> levels_;
};

// Walks [0, model.space()) of a descriptor of the store and compares every
// piece with the model (waits park the coroutine). "" when they agree.
std::string lsm2_check_lookup(ext_mtree *m, const byte_model &model, u32 xdata_size);

// Data parameters with the default callbacks: one xdata size per domain.
ext_lsm2_data_params lsm2_test_data_params(const std::vector<u32> &xdata_sizes = {16, 8, 1, 24, 16, 40},
					   u8 levels = 3, u32 block_size = 4096, u8 flags = 0);

class lsm2_level_builder {
public:
	lsm2_level_builder(u32 block_size, bool compress);
	// Appends a B-tree of sorted, disjoint extents (each group padded to
	// 4096 bytes); returns its root id, EXT_BTREE_NO_BLK when empty.
	u64 add_tree(const std::vector<test_extent> &exts, u32 xdata_size);
	// Appends one sealed leaf holding `recs` as they are (no ordering
	// checks), stamped like any other; returns its id.
	u64 add_raw_leaf(const std::vector<test_extent> &recs, u32 xdata_size);
	const std::vector<u8> &image() const { return image_; }
	// The blocks written, by id.
	std::vector<u64> ids;

private:
	static ext_btree_blk *new_blk(ext_btree *tree, u32 is_leaf);
	static int save_blk(ext_btree *tree, ext_btree_blk *blk, ruk_async *waiter);
	static void put_blk(ext_btree *tree, ext_btree_blk *blk);
	u64 save(ext_btree_blk *blk);
	void pad();

	u32 block_size_;
	bool compress_;
	u32 xdata_size_ = 0;
	std::vector<u8> image_;
};

// Sends the log to a temporary file at `level` while it lives; the text
// written so far can be searched. Back to standard output afterwards.
class log_capture {
public:
	explicit log_capture(int level = 8);
	~log_capture();
	std::string text() const;
	bool has(const std::string &s) const { return text().find(s) != std::string::npos; }
	size_t count(const std::string &s) const;

private:
	std::string path_;
	int saved_level_;
};

// Live blocks over the LSM2's and the journal's allocation tags.
s64 lsm2_live_blocks();
// Successful opens and creates, and closes, in the manager's log.
struct lsm2_open_close {
	u64 opened;
	u64 closed;
};
lsm2_open_close lsm2_count_open_close(const mem_file_mgr *m);

#endif
