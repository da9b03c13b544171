// The database against LevelDB and RocksDB on the same items in the same
// run: bulk insert in batches (each store timed alone, then settled to fewer
// than four level-0 files), then lookups of present and of absent keys in
// rounds that take the three stores in turn. Every answer is checked. Each
// line compares the tree with one peer.
//
//	lsm_peer_bench [--quick] [-n items] [-q lookups] [-b batch] [-d dir] [-s seed] [-o]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lsm/lsm_db.h"
#include "lsm_test_io.h"
#include "ruk/co.h"
#include "ruk/co_file.h"
#include "ruk/parse.h"
#include "ruk/process.h"
#include "ruk_bench.h"

namespace {

constexpr u64 CACHE_BYTES = 64ull << 20;
constexpr u32 LOOKUPS_PER_ROUND = 10000;

struct config {
	u64 items = 4000000;
	u64 lookups = 1000000;
	u32 batch = 1000;
	std::string dir = ".";
	u64 seed = 0;
	bool seeded = false;
	bool direct = false;
};

void usage(const char *prog)
{
	fprintf(stderr, "usage: %s [--quick] [-n items] [-q lookups] [-b batch] [-d dir] [-s seed] [-o]\n", prog);
}

// 0, or -1 after printing the usage text.
int parse_args(int argc, char **argv, config *c)
{
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
		u64 n;
		// The next argument as a number from min to max, in decimal, 0x
		// hexadecimal or 0 octal.
		auto number = [&](u64 min, u64 max) { return v && !parse_number(v, max, &n) && n >= min; };
		if (a == "--quick") {
			ruk::bench::config().quick = true;
			c->items = c->lookups = 20000;
		} else if (a == "-o") {
			c->direct = true;
		} else if (a == "-n" && number(1, ~0ull)) {
			c->items = n, i++;
		} else if (a == "-q" && number(1, ~0ull)) {
			c->lookups = n, i++;
		} else if (a == "-b" && number(1, 0xFFFFFFFFu)) {
			c->batch = u32(n), i++;
		} else if (a == "-s" && number(0, ~0ull)) {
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

// The key as the peers see it: big-endian, high word first, so that their
// bytewise order is the tree's order.
struct peer_key {
	char b[16];
	explicit peer_key(lsm_key k)
	{
		for (int i = 0; i < 8; i++) {
			b[i] = char(k.hi >> (56 - 8 * i));
			b[8 + i] = char(k.lo >> (56 - 8 * i));
		}
	}
};

double elapsed_ns(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

// One line in the format of ruk::bench::compare.
void print_ratio(const char *name, double a_ns, double b_ns)
{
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

	tree_store(const std::string &d, bool direct) : dir(d), file(d + "/" LSM_TEST_FILE)
	{
		make_dir(dir);
		int flags = O_RDWR | O_CREAT | O_TRUNC | (direct ? O_DIRECT : 0);
		int r = ruk_co_file_open(file.c_str(), flags, 0600, &lsm_test_file);
		if (r < 0)
			ruk_fatal("failed to create %s (errno=%d)", file.c_str(), -r);
		// The tree reads whole pages where it wants them and does its own
		// read-ahead: the kernel's would only read pages nobody asked for.
		if (!direct)
			posix_fadvise(ruk_co_file_fd(lsm_test_file), 0, 0, POSIX_FADV_RANDOM);
		lsm_cache_init(&cache, &lsm_test_ops, LSM_TEST_PAGE, CACHE_BYTES);
		LSM_CHECK(lsm_db_init(&db, &cache, nullptr, nullptr) == 0);
		lsm_iter_init(&it, &db);
	}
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
		for (u64 i = 0; i < n; i += batch) {
			u32 cnt = u32(std::min<u64>(batch, n - i));
			LSM_CHECK(lsm_db_put_items(&db, s.items.data() + i, cnt, nullptr) == 0);
		}
	}
	void settle()
	{
		LSM_CHECK(lsm_db_flush(&db) == 0);
		LSM_CHECK(lsm_db_wait_merge(&db) == 0);
	}
	// 1 and the value checked against want, or 0 when absent.
	int lookup(lsm_key k, const lsm_item *want)
	{
		int rc = lsm_iter_lookup(&it, LSM_ITER_EXACT, k.lo, k.hi, 0, 0);
		if (rc < 0)
			ruk_fatal("tree lookup failed (%d)", rc);
		if (rc == 1 && (!want || it.item.len != want->len || memcmp(it.item.val, want->val, want->len)))
			ruk_fatal("tree lookup returned a wrong value");
		if (rc == 0 && want)
			ruk_fatal("tree lookup missed a present key");
		return rc;
	}
};

// What the two peers' calls have in common (the same shapes in both).
struct leveldb_api {
	using DB = leveldb::DB;
	using Slice = leveldb::Slice;
	using WriteBatch = leveldb::WriteBatch;
	using WriteOptions = leveldb::WriteOptions;
	using ReadOptions = leveldb::ReadOptions;
	static constexpr const char *name = "LevelDB";
	static constexpr const char *l0_files = "leveldb.num-files-at-level0";
};
struct rocksdb_api {
	using DB = rocksdb::DB;
	using Slice = rocksdb::Slice;
	using WriteBatch = rocksdb::WriteBatch;
	using WriteOptions = rocksdb::WriteOptions;
	using ReadOptions = rocksdb::ReadOptions;
	static constexpr const char *name = "RocksDB";
	static constexpr const char *l0_files = "rocksdb.num-files-at-level0";
};

// Batched inserts, settling and checked lookups on a peer; its subclass
// opens and destroys the store.
template <class Api>
struct peer_store {
	std::string dir;
	std::unique_ptr<typename Api::DB> db;
	std::string val;

	explicit peer_store(const std::string &d) : dir(d) {}

	void insert(const item_set &s, u32 batch)
	{
		const u64 n = s.items.size();
		for (u64 i = 0; i < n; i += batch) {
			typename Api::WriteBatch wb;
			for (u64 j = i; j < std::min<u64>(n, i + batch); j++) {
				const lsm_item &it = s.items[j];
				const peer_key k(it.key);
				wb.Put(typename Api::Slice(k.b, sizeof k.b),
				       typename Api::Slice(static_cast<const char *>(it.val), it.len));
			}
			auto st = db->Write(typename Api::WriteOptions(), &wb);
			if (!st.ok())
				ruk_fatal("%s write failed: %s", Api::name, st.ToString().c_str());
		}
	}
	// Until fewer than four level-0 files are left.
	void settle()
	{
		for (;;) {
			std::string v;
			if (!db->GetProperty(Api::l0_files, &v))
				ruk_fatal("%s has no level-0 file count", Api::name);
			if (atoi(v.c_str()) < 4)
				return;
			usleep(100000);
		}
	}
	// 1 and the value checked against want, or 0 when absent.
	int lookup(lsm_key k, const lsm_item *want)
	{
		const peer_key pk(k);
		auto st = db->Get(typename Api::ReadOptions(), typename Api::Slice(pk.b, sizeof pk.b), &val);
		if (!st.ok() && !st.IsNotFound())
			ruk_fatal("%s lookup failed: %s", Api::name, st.ToString().c_str());
		if (st.IsNotFound()) {
			if (want)
				ruk_fatal("%s lookup missed a present key", Api::name);
			return 0;
		}
		if (!want || val.size() != want->len || memcmp(val.data(), want->val, want->len))
			ruk_fatal("%s lookup returned a wrong value", Api::name);
		return 1;
	}
};

// LevelDB with a 4 MiB write buffer, a 64 MiB block cache, an 8-bit bloom
// filter, no compression and 4 KiB blocks.
struct leveldb_store : peer_store<leveldb_api> {
	leveldb::Options opt;
	std::unique_ptr<leveldb::Cache> cache;
	std::unique_ptr<const leveldb::FilterPolicy> filter;

	explicit leveldb_store(const std::string &d) : peer_store(d)
	{
		cache.reset(leveldb::NewLRUCache(CACHE_BYTES));
		filter.reset(leveldb::NewBloomFilterPolicy(8));
		opt.create_if_missing = true;
		opt.error_if_exists = true;
		opt.write_buffer_size = 4 << 20;
		opt.block_cache = cache.get();
		opt.filter_policy = filter.get();
		opt.compression = leveldb::kNoCompression;
		opt.block_size = 4096;
		leveldb::DB *p = nullptr;
		leveldb::Status st = leveldb::DB::Open(opt, dir, &p);
		if (!st.ok())
			ruk_fatal("LevelDB open of %s failed: %s", dir.c_str(), st.ToString().c_str());
		db.reset(p);
	}
	~leveldb_store()
	{
		db.reset();
		leveldb::DestroyDB(dir, opt);
		rmdir(dir.c_str());
	}
};

// RocksDB's default options with a 64 MiB block cache, a 10-bit bloom
// filter and no compression; with -o, direct reads and direct flush and
// compaction I/O.
struct rocksdb_store : peer_store<rocksdb_api> {
	rocksdb::Options opt;

	rocksdb_store(const std::string &d, bool direct) : peer_store(d)
	{
		rocksdb::BlockBasedTableOptions t;
		t.block_cache = rocksdb::NewLRUCache(CACHE_BYTES);
		t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
		opt.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
		opt.create_if_missing = true;
		opt.error_if_exists = true;
		opt.compression = rocksdb::kNoCompression;
		opt.use_direct_reads = direct;
		opt.use_direct_io_for_flush_and_compaction = direct;
		rocksdb::DB *p = nullptr;
		rocksdb::Status st = rocksdb::DB::Open(opt, dir, &p);
		if (!st.ok())
			ruk_fatal("RocksDB open of %s failed: %s", dir.c_str(), st.ToString().c_str());
		db.reset(p);
	}
	~rocksdb_store()
	{
		db.reset();
		rocksdb::DestroyDB(dir, opt);
		rmdir(dir.c_str());
	}
};

// Lookup rounds that take the tree, LevelDB and RocksDB in turn, as
// ruk::bench::compare takes two sides; each store walks the same key order
// from its own cursor. Prints the tree against each peer.
void bench_lookups(const char *name, tree_store &tree, leveldb_store &ldb, rocksdb_store &rdb,
		   const std::vector<lsm_key> &keys, const std::vector<const lsm_item *> &want)
{
	namespace rb = ruk::bench;
	const rb::settings &s = rb::config();
	const u64 q = keys.size();
	u64 cur[3] = {0, 0, 0};
	auto side = [&](int k) {
		return [&, k] {
			const u64 i = cur[k]++ % q;
			return k == 0 ? tree.lookup(keys[i], want[i])
			       : k == 1 ? ldb.lookup(keys[i], want[i])
					: rdb.lookup(keys[i], want[i]);
		};
	};
	auto fa = side(0), fb = side(1), fc = side(2);
	u64 ops = std::min<u64>(LOOKUPS_PER_ROUND, q);
	const double warm = std::max({rb::detail::round_ns(fa, ops), rb::detail::round_ns(fb, ops),
				      rb::detail::round_ns(fc, ops)});
	if (s.quick && warm > 0)
		ops = std::clamp<u64>(u64(s.quick_round_ns / warm), 1, ops);
	std::vector<double> a, b, c;
	for (unsigned r = 0; r < (s.quick ? s.quick_rounds : s.rounds); r++) {
		a.push_back(rb::detail::round_ns(fa, ops));
		b.push_back(rb::detail::round_ns(fb, ops));
		c.push_back(rb::detail::round_ns(fc, ops));
	}
	rb::detail::report((std::string(name) + " (LevelDB)").c_str(), a, b);
	rb::detail::report((std::string(name) + " (RocksDB)").c_str(), a, c);
}

void run(const config &c)
{
	const item_set s = make_items(c.items, c.seed);
	const unsigned long long mib = CACHE_BYTES >> 20;
	printf("lsm_peer_bench: N=%llu Q=%llu b=%u seed=%llu; tree: default options, %llu MiB page cache, "
	       "%s page file; LevelDB: 4 MiB write buffer, %llu MiB block cache, bloom 8 bits/key, no compression, "
	       "4096-byte blocks, buffered; RocksDB: default options, %llu MiB block cache, bloom 10 bits/key, "
	       "no compression, %s. Writes unsynced; the peers also append every batch to their logs (unsynced), "
	       "the tree writes no log of its own.\n",
	       (unsigned long long)c.items, (unsigned long long)c.lookups, c.batch, (unsigned long long)c.seed, mib,
	       c.direct ? "O_DIRECT" : "buffered", mib, mib, c.direct ? "direct I/O" : "buffered");
	fflush(stdout);

	const std::string tag = std::to_string(getpid());
	tree_store tree(c.dir + "/lsm_bench_tree." + tag, c.direct);
	leveldb_store ldb(c.dir + "/lsm_bench_leveldb." + tag);
	rocksdb_store rdb(c.dir + "/lsm_bench_rocksdb." + tag, c.direct);

	// Each store's insert timed alone, then settled.
	auto timed_insert = [&](auto &store) {
		const auto t0 = std::chrono::steady_clock::now();
		store.insert(s, c.batch);
		const double ns = elapsed_ns(t0) / double(c.items);
		store.settle();
		return ns;
	};
	const double tree_ns = timed_insert(tree), ldb_ns = timed_insert(ldb), rdb_ns = timed_insert(rdb);
	print_ratio("insert (LevelDB)", tree_ns, ldb_ns);
	print_ratio("insert (RocksDB)", tree_ns, rdb_ns);

	// Present keys in one shared random order; then fresh random keys.
	ruk_rand_state rs;
	ruk_srandom(&rs, c.seed ^ 0x5bd1e995u);
	std::vector<lsm_key> keys(c.lookups);
	std::vector<const lsm_item *> want(c.lookups);
	for (u64 i = 0; i < c.lookups; i++) {
		want[i] = &s.items[ruk_rand_range(&rs, 0, c.items - 1)];
		keys[i] = want[i]->key;
	}
	bench_lookups("lookup-hit", tree, ldb, rdb, keys, want);
	for (u64 i = 0; i < c.lookups; i++) {
		keys[i] = {ruk_random(&rs), ruk_random(&rs)};
		want[i] = nullptr;
	}
	bench_lookups("lookup-miss", tree, ldb, rdb, keys, want);
}

} // namespace

int main(int argc, char **argv)
{
	config c;
	if (parse_args(argc, argv, &c))
		return 2;
	if (!ruk::bench::usable_dir("lsm_peer_bench", c.dir.c_str()))
		return 2;
	if (!c.seeded) {
		ruk_rand_state rs;
		ruk_srandomdev(&rs);
		c.seed = ruk_random(&rs);
	}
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
