// Object I/O on a memory disk: aligned writes against a copy of the same
// bytes into a region as large as the disk plus their check values, the
// rest against a plain copy; what checksums or encryption, the key update
// and the journal add.
#include <fcntl.h>

#include <algorithm>
#include <deque>
#include <cstring>
#include <string>
#include <vector>

#include "fs_instance_env.h"
#include "ruk/co.h"
#include "ruk/co_file.h"
#include "ruk/co_sync.h"
#include "ruk_bench.h"
#include "stor_crypto.h"
#include "stor_fs_io.h"

using ruk::bench::compare;

namespace {

struct aligned_buf {
	u8 *p;
	explicit aligned_buf(size_t n) : p(static_cast<u8 *>(stor_page_alloc_nofail(n + 4096)))
	{
		memset(p, 0x6B, n + 4096);
	}
	~aligned_buf() { stor_page_free(p); }
};

// The honest floor of an aligned write: the bytes copied into a region as
// large as the memory disk, at the next offset in turn (so that they leave
// the CPU's caches as the disk's pages do), plus their per-page check values:
// CRC-32C, or AES-GCM sealing (which is the copy) with an encrypting key.
class disk_floor {
public:
	disk_floor(const fstest::instance_env &env, const fstest::inst_config &c)
		: bytes_(u64(c.zone_pages) * c.zones * 4096),
		  region_(static_cast<u8 *>(stor_page_alloc_nofail(bytes_))),
		  crypto_(c.key_len ? env.fs->data_journal->crypto : nullptr),
		  cksums_(1 << 20 >> 12), tags_((1 << 20 >> 12) * STOR_TAG_SIZE)
	{
		memset(region_, 0, bytes_);
	}
	~disk_floor() { stor_page_free(region_); }
	disk_floor(const disk_floor &) = delete;
	disk_floor &operator=(const disk_floor &) = delete;

	const char *check_name() const { return crypto_ ? "AES-GCM" : "CRC"; }

	u8 *next(u64 len)
	{
		if (at_ + len > bytes_)
			at_ = 0;
		u8 *p = region_ + at_;
		at_ += len;
		return p;
	}
	u32 copy_and_check(const u8 *src, u64 len)
	{
		u8 *dst = next(len);
		if (crypto_) {
			struct iovec v{const_cast<u8 *>(src), len};
			crypto_ctx_encrypt(crypto_, dst, tags_.data(), 1, &v, at_ >> 12);
			return tags_[0];
		}
		memcpy(dst, src, len);
		return crc(dst, len);
	}
	u32 copy(const u8 *src, u64 len)
	{
		u8 *dst = next(len);
		memcpy(dst, src, len);
		return dst[len - 1];
	}
	u32 crc(const u8 *p, u64 len)
	{
		struct iovec v{const_cast<u8 *>(p), len};
		stor_calculate_crc32(1, &v, cksums_.data(), u32(len >> 12));
		return cksums_[0];
	}

private:
	u64 bytes_;
	u8 *region_;
	crypto_ctx *crypto_;
	u64 at_ = 0;
	std::vector<u32> cksums_;
	std::vector<u8> tags_;
};

// A data journal of its own, on a memory disk like the instance's, written
// as fs_write writes its data journal (the pages, then a WRITE DATA record)
// but without the key space. Zones come back as soon as the journal hands
// them over, and are erased before they are written again.
class bare_journal {
public:
	bare_journal(const fstest::inst_config &c)
	{
		mem_disk_create(&disk_, u64(c.zones) * c.zone_pages, c.zone_pages, c.disk == fstest::disk_kind::mem_ao);
		u8 rec[KEK_RECORD_SIZE];
		crypto_ctx_init_kek(rec, nullptr, 0);
		crypto_ctx_set_key(&crypto_, rec, nullptr, 0);
		for (u32 z = 0; z < c.zones; z++)
			free_.push_back({u64(z) * c.zone_pages, c.zone_pages, z, 0});
		stor_journal_init(&j_, FS_STREAM_DATA_JOURNAL, 1, &disk_, &crypto_, false, true);
		stor_journal_set_zone_alloc_cb(&j_, zone_cb, this);
		stor_journal_zone first;
		zone_cb(STOR_ZONE_OP_ALLOC, 0, &first, this);
		if (stor_journal_format(&j_, &first))
			abort();
	}
	~bare_journal()
	{
		stor_journal_fini(&j_);
		disk_.close(&disk_);
	}
	bare_journal(const bare_journal &) = delete;
	bare_journal &operator=(const bare_journal &) = delete;

	// One write of len bytes; committed every 64 writes, as the bench's
	// fs_write side syncs.
	int write(const u8 *src, u64 len)
	{
		struct iovec v{const_cast<u8 *>(src), len};
		u64 phys, seq;
		int rc = stor_journal_write_data(&j_, 1, &v, STOR_JW_PARTIAL, &phys);
		if (rc < 0)
			return rc;
		u8 rec[FS_REC_WRITE_DATA_SIZE];
		const u32 n = fs_encode_write_data(rec, 1, 0, u32(len / 4096), phys);
		rc = stor_journal_write_transaction(&j_, rec, n, 0, &seq);
		if (rc == 0 && ++writes_ % 64 == 0)
			rc = stor_journal_commit(&j_, seq);
		return rc;
	}

private:
	static int zone_cb(int op, u32, stor_journal_zone *z, void *user)
	{
		auto *b = static_cast<bare_journal *>(user);
		if (op == STOR_ZONE_OP_ALLOC) {
			if (b->free_.empty())
				return -RUK_ERR_NOSPACE;
			*z = b->free_.front();
			b->free_.pop_front();
			if (b->disk_.append_only)
				b->disk_.erase(&b->disk_, z->start, z->pages);
		} else if (op == STOR_ZONE_OP_FINISHED) {
			b->free_.push_back(*z);
		}
		return 0;
	}

	stor_disk disk_{};
	crypto_ctx crypto_{};
	stor_journal j_{};
	std::deque<stor_journal_zone> free_;
	u64 writes_ = 0;
};

// Where a plain write's time goes: the copy and the CRC (each timed on its
// own against the same bytes), the data journal (a journal of its own
// written alike, less the copy and the CRC) and the rest: the key space and
// what each zone change costs the store (the superblock save, the zone's
// commit and release, the memory tree flushes they force).
void print_shares(const std::string &what, const ruk::bench::result &w, disk_floor &floor, bare_journal &bj,
		  const u8 *src, u64 len)
{
	const ruk::bench::result parts =
		compare(("  " + what + " parts: copy into the disk vs CRC").c_str(), 16, [&] { return floor.copy(src, len); },
			[&] { return floor.crc(src, len); });
	const ruk::bench::result jw =
		compare(("  " + what + " parts: data journal alone vs copy into the disk + CRC").c_str(), 16,
			[&] { return bj.write(src, len); }, [&] { return floor.copy_and_check(src, len); });
	if (w.a_ns <= 0)
		return;
	const double journal = std::max(0.0, jw.a_ns - parts.a_ns - parts.b_ns);
	const double keys = std::max(0.0, w.a_ns - jw.a_ns);
	printf("  shares of fs_write: copy %.0f%%, CRC %.0f%%, journal %.0f%%, "
	       "key space and zone changes %.0f%%\n",
	       100 * parts.a_ns / w.a_ns, 100 * parts.b_ns / w.a_ns, 100 * journal / w.a_ns, 100 * keys / w.a_ns);
}

void run_setting(bool append_only, u32 key_len)
{
	fstest::inst_config c;
	c.disk = append_only ? fstest::disk_kind::mem_ao : fstest::disk_kind::mem_plain;
	c.key_len = key_len;
	c.zone_pages = 256;
	c.zones = 160;
	fstest::instance_env env(c);
	if (env.create() != 0) {
		printf("fs_io %s: skipped (create failed)\n", append_only ? "append-only" : "plain");
		return;
	}
	fs_file *f;
	fs_open(env.fs, 1, &f);
	const std::string tag = std::string(append_only ? "ao" : "plain") + (key_len ? "/key32" : "");
	constexpr u64 MIB = 1 << 20;
	aligned_buf src(MIB), dst(MIB);
	u64 writes = 0;
	// Space comes back once a zone's pages are all overwritten and the
	// journal has reached its commit; sync now and then so it does.
	const auto sync_sometimes = [&] {
		if (++writes % 64 == 0)
			fs_sync_all(env.fs);
	};
	disk_floor floor(env, c);
	bare_journal bj(c);
	for (u64 len : {MIB, u64(64 * 1024)}) {
		const std::string sz = len == MIB ? "1MiB" : "64KiB";
		const ruk::bench::result w = compare(
			("fs_write " + sz + " " + tag + " vs copy into the disk + " + floor.check_name()).c_str(), 16,
			[&] {
				const int rc = fs_write(f, 0, src.p, len, 0);
				sync_sometimes();
				return rc;
			},
			[&] { return floor.copy_and_check(src.p, len); });
		if (!key_len) // sealing is the copy: no share of its own to show
			print_shares("fs_write " + sz + " " + tag, w, floor, bj, src.p, len);
		for (bool verify : {true, false})
			compare(("fs_read " + sz + (verify ? " verify " : " ") + tag + " vs memcpy").c_str(), 16,
				[&] { return fs_read(f, 0, dst.p, len, verify); },
				[&] {
					memcpy(dst.p, src.p, len);
					return dst.p[len - 1];
				});
	}
	u64 i = 0;
	compare(("fs_write 64KiB odd offset " + tag + " vs memcpy").c_str(), 16,
		[&] {
			const u64 n = i++;
			const int rc = fs_write(f, 4096 * (n % 16) + 1 + 2 * (n % 7), src.p + 3, 64 * 1024, 0);
			sync_sometimes();
			return rc;
		},
		[&] {
			memcpy(dst.p + 1, src.p + 3, 64 * 1024);
			return dst.p[5];
		});
	fs_close(f);
	env.shutdown();
}

// The aligned 64 KiB write of run_setting with zones four times as large:
// the store then changes zones every 64 writes instead of every 16, and the
// work of a zone change (a superblock save with SHA-512 over its 32 KiB
// body, the zone's commit and release, their log lines) weighs a quarter as
// much per write. A disk without zones has 256 MiB zones, a zoned drive
// zones of that order. Full runs only: the memory disk and the floor's
// region take 520 MiB each.
void run_large_zones()
{
	const ruk::bench::settings &s = ruk::bench::config();
	const char *name = "fs_write 64KiB plain, 4MiB zones vs copy into the disk + CRC";
	if (s.quick || (s.filter && !strstr(name, s.filter)))
		return;
	fstest::inst_config c;
	c.disk = fstest::disk_kind::mem_plain;
	c.zone_pages = 1024;
	c.zones = 130;
	fstest::instance_env env(c);
	if (env.create() != 0) {
		printf("%s: skipped (create failed)\n", name);
		return;
	}
	fs_file *f;
	fs_open(env.fs, 1, &f);
	constexpr u64 LEN = 64 * 1024;
	aligned_buf src(LEN);
	disk_floor floor(env, c);
	u64 writes = 0;
	compare(name, 16,
		[&] {
			const int rc = fs_write(f, 0, src.p, LEN, 0);
			if (++writes % 64 == 0)
				fs_sync_all(env.fs);
			return rc;
		},
		[&] { return floor.copy_and_check(src.p, LEN); });
	fs_close(f);
	env.shutdown();
}

// Runs fn(k) for k < 8 in coroutines of this loop and waits for them; the
// results ORed.
template <class F>
s64 depth8(F &&fn)
{
	struct task {
		F *fn;
		u32 k;
		s64 rc;
		ruk_co_waitgroup *wg;
	};
	ruk_co_waitgroup wg;
	ruk_co_waitgroup_init(&wg, 8);
	task t[8];
	for (u32 k = 0; k < 8; k++) {
		t[k] = {&fn, k, 0, &wg};
		ruk_co_create(nullptr, [](void *a) {
			task *tk = static_cast<task *>(a);
			tk->rc = (*tk->fn)(tk->k);
			ruk_co_waitgroup_done(tk->wg);
		}, &t[k]);
	}
	ruk_co_waitgroup_wait(&wg);
	s64 rc = 0;
	for (const task &tk : t)
		rc |= tk.rc;
	return rc;
}

// A sparse file under the working directory through fs_set_disk, against
// raw O_DIRECT I/O on a second file of the same file system.
void run_file()
{
	fstest::inst_config c;
	c.disk = fstest::disk_kind::file;
	fstest::instance_env env(c);
	const std::string raw_path = env.dir->file("raw.img");
	ruk_co_file *raw = nullptr;
	if (ruk_co_file_open(raw_path.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600, &raw) != 0 || env.create() != 0) {
		printf("fs_io file cases: skipped (the file system refuses O_DIRECT)\n");
		if (raw)
			ruk_co_file_close(raw);
		return;
	}
	fs_file *f;
	fs_open(env.fs, 1, &f);
	constexpr u64 MIB = 1 << 20, SPAN = 16 * MIB;
	aligned_buf buf(MIB);
	compare("fs_write 1MiB seq, fsync per 16 writes (file) vs raw write, fdatasync", 16,
		[&](u64 i) {
			int rc = fs_write(f, (i * MIB) % SPAN, buf.p, MIB, 0);
			if (i % 16 == 15)
				rc |= fs_fsync(f);
			return rc;
		},
		[&](u64 i) {
			s64 rc = ruk_co_file_write(raw, buf.p, MIB, (i * MIB) % SPAN);
			if (i % 16 == 15)
				rc |= ruk_co_file_sync(raw);
			return rc;
		});
	// Depth 8: 8 coroutines on 8 objects, against 8 on disjoint ranges.
	fs_file *objs[8];
	for (u32 k = 0; k < 8; k++)
		fs_open(env.fs, 10 + k, &objs[k]);
	compare("fs_write 1MiB seq depth 8, fsync per 16 writes (file) vs raw depth 8, fdatasync", 4,
		[&](u64 i) {
			s64 rc = depth8([&](u32 k) { return fs_write(objs[k], (i * MIB) % (SPAN / 8), buf.p, MIB, 0); });
			if (i % 2 == 1)
				rc |= fs_fsync_to(env.fs, ~0ull);
			return rc;
		},
		[&](u64 i) {
			s64 rc = depth8([&](u32 k) {
				return ruk_co_file_write(raw, buf.p, MIB, k * (SPAN / 8) + (i * MIB) % (SPAN / 8));
			});
			if (i % 2 == 1)
				rc |= ruk_co_file_sync(raw);
			return rc;
		});
	for (fs_file *o : objs)
		fs_close(o);
	compare("fs_write 4KiB sync (file) vs raw 4KiB write, fdatasync", 16,
		[&](u64 i) { return fs_write(f, (i * 4096) % SPAN, buf.p, 4096, FS_WRITE_SYNC); },
		[&](u64 i) { return ruk_co_file_write(raw, buf.p, 4096, (i * 4096) % SPAN) | ruk_co_file_sync(raw); });
	compare("fs_read 1MiB (file) vs raw read", 16,
		[&](u64 i) { return fs_read(f, (i * MIB) % SPAN, buf.p, MIB, true); },
		[&](u64 i) { return ruk_co_file_read(raw, buf.p, MIB, (i * MIB) % SPAN); });
	fs_close(f);
	env.shutdown();
	ruk_co_file_close(raw);
	ruk_co_file_unlink(raw_path.c_str());
}

} // namespace

// Aligned 64 KiB writes placed in a rewrite zone (a plain storage, a fresh
// zone handed over whenever the last one is full) against the same writes
// appended by the data journal of an append-only storage. A zone takes 16
// writes; the rewrite side syncs at each hand-over (which needs it), the
// journal side every 16 writes, and both overwrite one span, so that
// replaced zones come free.
void run_rewrite(u32 key_len)
{
	fstest::inst_config c;
	c.key_len = key_len;
	c.zone_pages = 256;
	c.zones = 160;
	c.disk = fstest::disk_kind::mem_plain;
	fstest::instance_env plain(c);
	c.disk = fstest::disk_kind::mem_ao;
	fstest::instance_env ao(c);
	const std::string tag = key_len ? " key32" : "";
	const int rp = plain.create(), ra = ao.create();
	if (rp || ra) {
		printf("fs_write 64KiB rewrite%s: skipped (create failed: %d, %d)\n", tag.c_str(), rp, ra);
		return;
	}
	fs_file *fp, *fa;
	fs_open(plain.fs, 1, &fp);
	fs_open(ao.fs, 1, &fa);
	constexpr u64 LEN = 64 * 1024, SPAN = 8 << 20;
	aligned_buf src(LEN);
	u64 written = 0;
	compare(("fs_write 64KiB rewrite placement vs journal placement" + tag).c_str(), 64,
		[&](u64 i) {
			fs_instance *fs = plain.fs;
			if (!fs->rw_pages && !fs->gc.nr_rewrite) {
				fstest::inject_rewrite_zone(fs);
				fs_sync_all(fs);
			}
			written += LEN / 4096;
			return fs_write(fp, (i * LEN) % SPAN, src.p, LEN, 0);
		},
		[&](u64 i) {
			if (i % 16 == 0)
				fs_sync_all(ao.fs);
			return fs_write(fa, (i * LEN) % SPAN, src.p, LEN, 0);
		});
	printf("  rewrite side: %llu of %llu pages placed by rewrite, %llu zones handed over\n",
	       (unsigned long long)plain.fs->gc.rewrite_pages, (unsigned long long)written,
	       (unsigned long long)plain.fs->gc.rewrite_handed_over);
	fs_close(fp);
	fs_close(fa);
	plain.shutdown();
	ao.shutdown();
}

void run_io_bench()
{
	for (bool ao : {false, true})
		for (u32 key : {0u, 32u})
			run_setting(ao, key);
	run_large_zones();
	for (u32 key : {0u, 32u})
		run_rewrite(key);
	run_file();
}
