// The database against LevelDB on the same items in the same run: bulk
// insert in batches (each store timed alone, then settled), then lookups of
// present and of absent keys in interleaved rounds. Every answer is checked.
//
//	lsm_leveldb_bench [--quick] [-n items] [-q lookups] [-b batch] [-d dir] [-s seed] [-o]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lsm/lsm_db.h"
#include "lsm_test_frame.h"
#include "ruk/co.h"
#include "ruk/co_file.h"
#include "ruk/process.h"
#include "ruk_bench.h"

namespace {

// The tree's page cache and LevelDB's block cache both get 64 MiB.
constexpr u64 CACHE_BYTES = 64ull << 20;
// The number of lookups timed per round, capped at the total lookup count.
constexpr u32 LOOKUPS_PER_ROUND = 10000;

struct config {
	u64 items = 4000000;
	u64 lookups = 1000000;
	u32 batch = 1000;
	std::string dir = ".";
	u64 seed = 0;
	// Set only by -s; otherwise main draws a random seed.
	bool seeded = false;
	bool direct = false;
};

void usage(const char *prog)
{
	fprintf(stderr, "usage: %s [--quick] [-n items] [-q lookups] [-b batch] [-d dir] [-s seed] [-o]\n", prog);
}

// Accepts a number of at least min in decimal, octal or hex (base 0). It rejects empty input,
// trailing text, overflow (errno set) and a leading '-', which strtoull would otherwise wrap into
// a huge value.
bool parse_u64(const char *s, u64 min, u64 *out)
{
	char *end;
	errno = 0;
	unsigned long long v = strtoull(s, &end, 0);
	if (errno || end == s || *end || *s == '-' || v < min)
		return false;
	*out = v;
	return true;
}

// 0, or -1 after printing the usage text.
int parse_args(int argc, char **argv, config *c)
{
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		// The value is consumed (i++) only when the flag takes one and it parses; anything else
		// prints the usage text.
		const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
		u64 n;
		if (a == "--quick") {
			ruk::bench::config().quick = true;
			// Arguments apply in order, so a later -n or -q overrides these 20000s.
			c->items = c->lookups = 20000;
		} else if (a == "-o") {
			c->direct = true;
		} else if (a == "-n" && v && parse_u64(v, 1, &n)) {
			c->items = n, i++;
		} else if (a == "-q" && v && parse_u64(v, 1, &n)) {
			c->lookups = n, i++;
		} else if (a == "-b" && v && parse_u64(v, 1, &n) && n <= 0xFFFFFFFFu) {
			c->batch = u32(n), i++;
		} else if (a == "-s" && v && parse_u64(v, 0, &n)) {
			c->seed = n, c->seeded = true, i++;
		} else if (a == "-d" && v && *v) {
			c->dir = v, i++;
		} else {
			usage(argv[0]);
			return -1;
		}
	}
	return 0;
}

// The items, with their values packed in one buffer.
struct item_set {
	std::vector<lsm_item> items;
	std::vector<u8> values;
};

// Values are copied into one growing buffer, and the pointers are set only after the loop, because
// insert may reallocate and move the earlier bytes; the recorded offsets stay valid.
item_set make_items(u64 n, u64 seed)
{
	lsm_kv_generator gen;
	lsm_kv_generator_init(&gen, false);
	ruk_srandom(&gen.rs, seed);
	item_set s;
	s.items.resize(n);
	std::vector<u64> offs(n);
	for (u64 i = 0; i < n; i++) {
		const lsm_item *it = lsm_kv_generator_next(&gen);
		offs[i] = s.values.size();
		s.items[i] = *it;
		const u8 *v = static_cast<const u8 *>(it->val);
		s.values.insert(s.values.end(), v, v + it->len);
	}
	for (u64 i = 0; i < n; i++)
		s.items[i].val = s.values.data() + offs[i];
	return s;
}

// The key as LevelDB sees it: big-endian, high word first, so that its
// bytewise order is the tree's order.
struct ldb_key {
	// For example, hi = 1 and lo = 2 give b[7] = 1 and b[15] = 2 with all other bytes zero.
	// LevelDB's bytewise comparison then orders by hi first, then by lo.
	char b[16];
	explicit ldb_key(lsm_key k)
	{
		for (int i = 0; i < 8; i++) {
			b[i] = char(k.hi >> (56 - 8 * i));
			b[8 + i] = char(k.lo >> (56 - 8 * i));
		}
	}
	leveldb::Slice slice() const { return {b, sizeof b}; }
};

double elapsed_ns(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// One line in the format of ruk::bench::compare.
void print_ratio(const char *name, double a_ns, double b_ns)
{
	// The ratio is tree time over LevelDB time, and 0 when LevelDB's time is 0.
	char ba[32], bb[32];
	printf("%s: %s ns/op vs %s ns/op, ratio %.3f\n", name, ruk::bench::detail::fmt_ns(ba, a_ns),
	       ruk::bench::detail::fmt_ns(bb, b_ns), b_ns > 0 ? a_ns / b_ns : 0);
	fflush(stdout);
}

void make_dir(const std::string &path)
{
	if (mkdir(path.c_str(), 0700) != 0)
		ruk_fatal("cannot create %s (errno=%d)", path.c_str(), errno);
}

// The tree on the frame's page file in its own subdirectory.
struct tree_store {
	std::string dir, file;
	lsm_cache cache;
	lsm_db db;
	lsm_iter it;

	// mkdir fails, and the run stops, if the directory already exists. The page file is truncated
	// on open, and its handle goes into lsm_test_file, which lsm_test_ops use.
	tree_store(const std::string &d, bool direct) : dir(d), file(d + "/" LSM_TEST_FILE)
	{
		make_dir(dir);
		int flags = O_RDWR | O_CREAT | O_TRUNC | (direct ? O_DIRECT : 0);
		int r = ruk_co_file_open(file.c_str(), flags, 0600, &lsm_test_file);
		if (r < 0)
			ruk_fatal("failed to create %s (errno=%d)", file.c_str(), -r);
		lsm_cache_init(&cache, &lsm_test_ops, LSM_TEST_PAGE, CACHE_BYTES);
		LSM_CHECK(lsm_db_init(&db, &cache, nullptr, nullptr) == 0);
		lsm_iter_init(&it, &db);
	}
	// Tears down in reverse order, then removes the page file and the emptied directory.
	~tree_store()
	{
		lsm_iter_fini(&it);
		lsm_db_fini(&db);
		lsm_cache_fini(&cache);
		lsm_test_file_close();
		ruk_co_file_unlink(file.c_str());
		rmdir(dir.c_str());
	}

	void insert(const item_set &s, u32 batch)
	{
		const u64 n = s.items.size();
		// The last batch may be short: n = 2500 with batch 1000 gives 1000, 1000, 500.
		for (u64 i = 0; i < n; i += batch) {
			u32 cnt = u32(std::min<u64>(batch, n - i));
			LSM_CHECK(lsm_db_put_items(&db, s.items.data() + i, cnt, nullptr) == 0);
		}
	}
	void settle()
	{
		// Flushes and waits for merges, so the background work is finished before lookups and is
		// not counted in the insert time.
		LSM_CHECK(lsm_db_flush(&db) == 0);
		LSM_CHECK(lsm_db_wait_merge(&db) == 0);
	}
	// 1 and the value checked against want, or 0 when absent.
	int lookup(lsm_key k, const lsm_item *want)
	{
		// The result is 1 when found, 0 when absent and negative on error; a found value is in
		// it.item.
		int rc = lsm_iter_lookup(&it, 0, k.lo, k.hi, 0, 0);
		if (rc < 0)
			ruk_fatal("tree lookup failed (%d)", rc);
		// A hit during a miss round (want null) is fatal, as is a wrong length or wrong bytes.
		if (rc == 1 && (!want || it.item.len != want->len || memcmp(it.item.val, want->val, want->len)))
			ruk_fatal("tree lookup returned a wrong value");
		if (rc == 0 && want)
			ruk_fatal("tree lookup missed a present key");
		return rc;
	}
};

struct leveldb_store {
	std::string dir;
	leveldb::Options opt;
	std::unique_ptr<leveldb::Cache> cache;
	std::unique_ptr<const leveldb::FilterPolicy> filter;
	leveldb::DB *db = nullptr;
	std::string val;

	explicit leveldb_store(const std::string &d) : dir(d)
	{
		cache.reset(leveldb::NewLRUCache(CACHE_BYTES));
		// A Bloom filter at 8 bits per key; the options match the header printed in run.
		filter.reset(leveldb::NewBloomFilterPolicy(8));
		opt.create_if_missing = true;
		// Together with the pid-tagged directory name, this makes each run start with a fresh
		// database.
		opt.error_if_exists = true;
		opt.write_buffer_size = 4 << 20;
		opt.block_cache = cache.get();
		opt.filter_policy = filter.get();
		opt.compression = leveldb::kNoCompression;
		opt.block_size = 4096;
		leveldb::Status st = leveldb::DB::Open(opt, dir, &db);
		if (!st.ok())
			ruk_fatal("LevelDB open of %s failed: %s", dir.c_str(), st.ToString().c_str());
	}
	~leveldb_store()
	{
		delete db;
		// DestroyDB gets the same options; the directory left behind is then removed.
		leveldb::DestroyDB(dir, opt);
		rmdir(dir.c_str());
	}

	void insert(const item_set &s, u32 batch)
	{
		const u64 n = s.items.size();
		for (u64 i = 0; i < n; i += batch) {
			leveldb::WriteBatch wb;
			for (u64 j = i; j < std::min<u64>(n, i + batch); j++) {
				const lsm_item &it = s.items[j];
				wb.Put(ldb_key(it.key).slice(),
				       leveldb::Slice(static_cast<const char *>(it.val), it.len));
			}
			leveldb::Status st = db->Write(leveldb::WriteOptions(), &wb);
			if (!st.ok())
				ruk_fatal("LevelDB write failed: %s", st.ToString().c_str());
		}
	}
	// Until fewer than four level-0 files are left.
	void settle()
	{
		// Polls the level-0 file count every 100 ms while LevelDB compacts in the background;
		// fewer than 4 files counts as settled.
		for (;;) {
			std::string v;
			if (!db->GetProperty("leveldb.num-files-at-level0", &v))
				ruk_fatal("LevelDB has no level-0 file count");
			if (atoi(v.c_str()) < 4)
				return;
			usleep(100000);
		}
	}
	int lookup(lsm_key k, const lsm_item *want)
	{
		// val is reused across lookups.
		leveldb::Status st = db->Get(leveldb::ReadOptions(), ldb_key(k).slice(), &val);
		if (st.IsNotFound()) {
			if (want)
				ruk_fatal("LevelDB lookup missed a present key");
			return 0;
		}
		if (!st.ok())
			ruk_fatal("LevelDB lookup failed: %s", st.ToString().c_str());
		if (!want || val.size() != want->len || memcmp(val.data(), want->val, want->len))
			ruk_fatal("LevelDB lookup returned a wrong value");
		return 1;
	}
};

// Interleaved lookup rounds: each side walks the same key order from its own
// cursor.
void bench_lookups(const char *name, tree_store &tree, leveldb_store &ldb, const std::vector<lsm_key> &keys,
		   const std::vector<const lsm_item *> &want)
{
	// ta and tb are separate cursors, so each side walks the keys in the same order however
	// compare interleaves its calls. % q wraps around when the rounds run past q lookups.
	const u64 q = keys.size();
	u64 ta = 0, tb = 0;
	const u64 per_round = std::min<u64>(LOOKUPS_PER_ROUND, q);
	ruk::bench::compare(
		name, per_round,
		[&] {
			u64 i = ta++ % q;
			return tree.lookup(keys[i], want[i]);
		},
		[&] {
			u64 i = tb++ % q;
			return ldb.lookup(keys[i], want[i]);
		});
}

void run(const config &c)
{
	const item_set s = make_items(c.items, c.seed);
	printf("lsm_leveldb_bench: N=%llu Q=%llu b=%u seed=%llu; tree: default options, %llu MiB page cache, "
	       "%s page file; LevelDB: 4 MiB write buffer, %llu MiB block cache, bloom 8 bits/key, no compression, "
	       "4096-byte blocks, unsynced writes. LevelDB also appends every batch to its log (unsynced); the "
	       "tree writes no log of its own.\n",
	       (unsigned long long)c.items, (unsigned long long)c.lookups, c.batch, (unsigned long long)c.seed,
	       (unsigned long long)(CACHE_BYTES >> 20), c.direct ? "O_DIRECT" : "buffered",
	       (unsigned long long)(CACHE_BYTES >> 20));
	fflush(stdout);

	// The pid in the directory names keeps concurrent runs apart.
	const std::string tag = std::to_string(getpid());
	tree_store tree(c.dir + "/lsm_bench_tree." + tag, c.direct);
	leveldb_store ldb(c.dir + "/lsm_bench_leveldb." + tag);

	// Each store's insert is timed alone. Its settle runs outside the timing and before the other
	// store starts, so neither store's background work overlaps the other's timed insert.
	auto t0 = std::chrono::steady_clock::now();
	tree.insert(s, c.batch);
	const double tree_ns = elapsed_ns(t0);
	tree.settle();
	t0 = std::chrono::steady_clock::now();
	ldb.insert(s, c.batch);
	const double ldb_ns = elapsed_ns(t0);
	ldb.settle();
	// Nanoseconds per item for each side.
	print_ratio("insert", tree_ns / double(c.items), ldb_ns / double(c.items));

	// Present keys in one shared random order; then fresh random keys.
	ruk_rand_state rs;
	// Derived from the run's seed, so a given -s also repeats the lookup keys.
	ruk_srandom(&rs, c.seed ^ 0x5bd1e995u);
	std::vector<lsm_key> keys(c.lookups);
	std::vector<const lsm_item *> want(c.lookups);
	for (u64 i = 0; i < c.lookups; i++) {
		// A uniform index in [0, items - 1]; the same item can be chosen more than once.
		want[i] = &s.items[ruk_rand_range(&rs, 0, c.items - 1)];
		keys[i] = want[i]->key;
	}
	bench_lookups("lookup-hit", tree, ldb, keys, want);
	for (u64 i = 0; i < c.lookups; i++) {
		// want is null, so if one of these random keys happens to be present, lookup stops the
		// run.
		keys[i] = {ruk_random(&rs), ruk_random(&rs)};
		want[i] = nullptr;
	}
	bench_lookups("lookup-miss", tree, ldb, keys, want);
}

} // namespace

int main(int argc, char **argv)
{
	config c;
	// Exit status 2 for bad arguments or an unusable directory.
	if (parse_args(argc, argv, &c))
		return 2;
	if (!ruk::bench::usable_dir("lsm_leveldb_bench", c.dir.c_str()))
		return 2;
	// The seed is printed in the header, so an unseeded run can be repeated with -s.
	if (!c.seeded) {
		ruk_rand_state rs;
		ruk_srandomdev(&rs);
		c.seed = ruk_random(&rs);
	}
	// run executes in a coroutine on the process's event loop, which the coroutine file calls use.
	// Afterward the process is terminated, waited for and finalized.
	static ruk_process proc;
	if (ruk_process_init(&proc))
		ruk_fatal("can't spawn ruk process");
	if (ruk_process_start(&proc, "eventloop"))
		ruk_fatal("failed to start eventloop");
	ruk_move_to_coroutine(&proc);
	run(c);
	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
	return 0;
}
