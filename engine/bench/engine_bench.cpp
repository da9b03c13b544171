// Side-by-side costs of the engine's hot paths over 1 MiB of pages:
//  (a) per-page CRC-32C against one CRC over the buffer and against memcpy;
//  (b) per-page AES-GCM encryption and checked decryption against one raw
//      EVP AES-256-GCM encryption of the whole MiB;
//  (c) a barrier lock and unlock against a bare co-mutex lock and unlock;
//  (d) an unaligned write to the memory disk against two memcpy of its size;
//  (e) a space reservation and its release against a bare write lock and
//      unlock of the zone table's read-write lock;
//  (f) the superblock fill under the zone write lock against a memcpy of the
//      zone table image;
//  (g) a superblock save on the memory disk against a SHA-512 over the body
//      plus a memcpy of body and trailer;
//  (h) a plain journal's data write of 64 KiB and 1 MiB against a write of
//      the same pages to the memory disk plus a CRC-32C per page;
//  (i) the same on an encrypted journal against per-page AES-GCM plus the
//      disk write;
//  (j) 100-byte journal transactions against packing them into 4 KiB blocks
//      with one SHA-512 and one AES-GCM per block;
//  (k) the analysis of k full zones of a plain and an encrypted journal
//      against reading the same pages plus a CRC-32C or one AES-GCM
//      decryption per page.
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include <ruk/co_sync.h>
#include <ruk/crc.h>
#include <ruk/ruk_io.h>

#include "ruk_bench.h"
#include "stor_eng.h"
#include "stor_int.h"
#include "stor_journal.h"

namespace {

constexpr size_t mib = 1 << 20;
constexpr size_t pages = mib / STOR_PAGE_SIZE;

struct PageMem {
	u8 *p;
	PageMem()
	{
		p = static_cast<u8 *>(stor_page_alloc_nofail(mib));
		memset(p, 0x5A, mib);
	}
	~PageMem() { stor_page_free(p); }
};

void bench_crc()
{
	PageMem buf, copy;
	std::vector<u32> sums(pages);
	iovec v = {buf.p, mib};
	auto per_page = [&] {
		stor_calculate_crc32(1, &v, sums.data(), u32(pages));
		return sums[pages - 1];
	};
	ruk::bench::compare("(a) stor_calculate_crc32 1MiB vs one ruk_crc32", 20, per_page,
			    [&] { return ruk_crc32(buf.p, mib); });
	ruk::bench::compare("(a) stor_calculate_crc32 1MiB vs memcpy", 20, per_page, [&] {
		memcpy(copy.p, buf.p, mib);
		ruk::bench::clobber_memory();
	});
}

void bench_gcm()
{
	u8 user_key[32] = {1, 2, 3};
	u8 record[KEK_RECORD_SIZE];
	crypto_ctx ctx;
	if (!crypto_ctx_init_kek(record, user_key, 32) ||
	    !crypto_ctx_set_key(&ctx, record, user_key, 32)) {
		fprintf(stderr, "key setup failed\n");
		exit(1);
	}
	PageMem plain, enc, work, raw;
	std::vector<u8> tags(pages * STOR_TAG_SIZE);
	std::vector<u32> prefixes(pages);
	iovec v = {plain.p, mib};
	crypto_ctx_encrypt(&ctx, enc.p, tags.data(), 1, &v, 0);
	for (size_t i = 0; i < pages; i++)
		memcpy(&prefixes[i], &tags[i * STOR_TAG_SIZE], 4);

	EVP_CIPHER_CTX *evp = EVP_CIPHER_CTX_new();
	u8 key[32] = {9}, iv[12] = {}, tag[16];
	EVP_EncryptInit_ex(evp, EVP_aes_256_gcm(), nullptr, key, nullptr);
	auto raw_evp = [&] {
		int n;
		EVP_EncryptInit_ex(evp, nullptr, nullptr, nullptr, iv);
		EVP_EncryptUpdate(evp, raw.p, &n, plain.p, int(mib));
		EVP_EncryptFinal_ex(evp, raw.p + n, &n);
		EVP_CIPHER_CTX_ctrl(evp, EVP_CTRL_AEAD_GET_TAG, 16, tag);
		return tag[0];
	};
	ruk::bench::compare("(b) crypto_ctx_encrypt 1MiB vs one EVP AES-256-GCM", 5, [&] {
		crypto_ctx_encrypt(&ctx, work.p, tags.data(), 1, &v, 0);
		return tags[0];
	}, raw_evp);
	ruk::bench::compare("(b) crypto_ctx_decrypt+prefixes 1MiB vs one EVP AES-256-GCM", 5, [&] {
		memcpy(work.p, enc.p, mib);
		iovec w = {work.p, mib};
		return crypto_ctx_decrypt(&ctx, 1, &w, prefixes.data(), 0);
	}, raw_evp);
	EVP_CIPHER_CTX_free(evp);
}

// Both sides run in a coroutine of a runtime process, uncontended.
void bench_barrier()
{
	ruk_process proc{};
	if (ruk_process_init(&proc) || ruk_process_start(&proc, "eventloop")) {
		fprintf(stderr, "can't start the runtime process\n");
		exit(1);
	}
	ruk_move_to_coroutine(&proc);
	stor_barrier b;
	stor_barrier_init(&b);
	ruk_co_mutex m;
	ruk_co_mutex_init(&m);
	ruk::bench::compare("(c) stor_barrier_lock+unlock vs co-mutex lock+unlock", 100000,
			    [&] { stor_barrier_unlock(stor_barrier_lock(&b)); },
			    [&] {
				    ruk_co_mutex_lock(&m);
				    ruk::bench::clobber_memory();
				    ruk_co_mutex_unlock(&m);
			    });
	stor_barrier_fini(&b);
	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
}

void bench_unaligned_write()
{
	stor_disk disk;
	mem_disk_create(&disk, pages, 0, false);
	std::vector<u8> src(mib + 1);
	PageMem a, b;
	iovec v = {src.data() + 1, mib};
	ruk::bench::compare("(d) stor_write_unaligned 1MiB on the memory disk vs 2 memcpy", 20,
			    [&] { return stor_write_unaligned(&disk, 0, 1, &v); },
			    [&] {
				    memcpy(a.p, src.data() + 1, mib);
				    memcpy(b.p, a.p, mib);
				    ruk::bench::clobber_memory();
			    });
	disk.close(&disk);
}

// The zone table and superblock costs, on a storage of a plain memory disk.
void bench_zones_and_superblock()
{
	ruk_process proc{};
	if (ruk_process_init(&proc) || ruk_process_start(&proc, "eventloop")) {
		fprintf(stderr, "can't start the runtime process\n");
		exit(1);
	}
	ruk_move_to_coroutine(&proc);
	stor_disk disk;
	mem_disk_create(&disk, 0x8400, 256, false);
	stor_engine e;
	if (storage_create(&e, &disk, nullptr, 0, nullptr)) {
		fprintf(stderr, "can't create the storage\n");
		exit(1);
	}
	stor_zones *zs = &e.zones;
	ruk::bench::compare("(e) stor_reserve_space+stor_unreserve_space vs rwlock wrlock+wrunlock",
			    100000,
			    [&] {
				    bool ok = stor_reserve_space(zs, 8);
				    stor_unreserve_space(zs, 8);
				    return ok;
			    },
			    [&] {
				    ruk_co_rwlock_wrlock(&zs->lock);
				    ruk::bench::clobber_memory();
				    ruk_co_rwlock_wrunlock(&zs->lock);
			    });

	size_t img = STOR_ZONE_IMAGE_SIZE(zs->info.zones);
	std::vector<u8> copy(img);
	ruk::bench::compare("(f) superblock fill under the zone write lock vs memcpy of the image", 1000,
			    [&] {
				    stor_zones_flush_lock(zs);
				    stor::fill_superblock(&e);
				    stor_zones_flush_unlock(zs);
				    stor_zones_flush_done(zs, 0);
			    },
			    [&] {
				    memcpy(copy.data(), zs->image, img);
				    ruk::bench::clobber_memory();
			    });

	size_t S = e.sb_size;
	std::vector<u8> body(S + STOR_PAGE_SIZE), out(S + STOR_PAGE_SIZE);
	u8 md[64];
	ruk::bench::compare("(g) storage_flush_sb(1) vs SHA-512 over S + memcpy of S+4096", 50,
			    [&] { return storage_flush_sb(&e, 1); },
			    [&] {
				    unsigned len;
				    EVP_Digest(body.data(), S, md, &len, EVP_sha512(), nullptr);
				    memcpy(out.data(), body.data(), S + STOR_PAGE_SIZE);
				    ruk::bench::clobber_memory();
				    return md[0];
			    });
	storage_close(&e);
	disk.close(&disk);
	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
}

// Zones handed out round-robin; a memory disk without write pointers takes
// a zone again without an erase. Zone i gets id i + 1 on the first round.
struct BenchZones {
	u32 next; // zones handed out so far, the first one included
	u32 pages;
	u32 count;
};

int bench_zone_cb(int op, u32, stor_journal_zone *z, void *user)
{
	auto *bz = static_cast<BenchZones *>(user);
	if (op == STOR_ZONE_OP_ALLOC) {
		z->start = u64(bz->next % bz->count) * bz->pages;
		z->pages = bz->pages;
		z->zone_id = ++bz->next;
	}
	return 0;
}

crypto_ctx bench_crypto(bool encrypted)
{
	u8 rec[KEK_RECORD_SIZE];
	u8 key[32] = {9};
	crypto_ctx ctx{};
	crypto_ctx_init_kek(rec, key, encrypted ? 32 : 0);
	crypto_ctx_set_key(&ctx, rec, key, encrypted ? 32 : 0);
	return ctx;
}

void bench_journal_case(bool encrypted)
{
	stor_disk disk;
	mem_disk_create(&disk, 8 * 2048, 2048, false);
	crypto_ctx ctx = bench_crypto(encrypted);
	stor_journal j;
	BenchZones bz{1, 2048, 8};
	stor_journal_init(&j, 0x400, 1, &disk, &ctx, encrypted, false);
	stor_journal_set_zone_alloc_cb(&j, bench_zone_cb, &bz);
	stor_journal_zone first{0, 2048, 1, 0};
	if (stor_journal_format(&j, &first)) {
		fprintf(stderr, "can't format the journal\n");
		exit(1);
	}
	PageMem buf, out;
	u64 floor_page = 0;
	std::vector<u32> sums(pages);
	std::vector<u8> tags(pages * STOR_TAG_SIZE);
	for (size_t len : {size_t(64 << 10), mib}) {
		const u32 n = u32(len / STOR_PAGE_SIZE);
		char name[128];
		snprintf(name, sizeof(name), "(%c) %s journal write_data %zu KiB vs disk write + %s",
			 encrypted ? 'i' : 'h', encrypted ? "encrypted" : "plain", len >> 10,
			 encrypted ? "AES-GCM per page" : "CRC-32C per page");
		ruk::bench::compare(name, len == mib ? 20 : 200,
				    [&] {
					    iovec v{buf.p, len};
					    u64 page = 0;
					    int r = stor_journal_write_data(&j, 1, &v, 0, &page);
					    u64 s = 0;
					    u8 t = 1;
					    stor_journal_write_transaction(&j, &t, 1, 0, &s);
					    return r;
				    },
				    [&] {
					    iovec v{buf.p, len};
					    if (encrypted) {
						    crypto_ctx_encrypt(&ctx, out.p, tags.data(), 1, &v, floor_page);
						    v.iov_base = out.p;
					    } else {
						    stor_calculate_crc32(1, &v, sums.data(), n);
					    }
					    floor_page = (floor_page + n) % (8 * 2048 - n);
					    return disk.write(&disk, floor_page, 1, &v);
				    });
	}
	if (!encrypted) {
		u8 txn[100];
		memset(txn, 7, sizeof(txn));
		u8 *blk = out.p;
		u32 cursor = STOR_CB_OFF_LIST, count = 0;
		u64 blk_page = 0;
		ruk::bench::compare("(j) 100-byte journal transactions vs packing 4 KiB blocks + SHA-512 + AES-GCM",
				    10000,
				    [&] {
					    u64 s = 0;
					    return stor_journal_write_transaction(&j, txn, sizeof(txn), 0, &s);
				    },
				    [&] {
					    if (STOR_CB_OFF_TAG - cursor < sizeof(txn) + 2 || count == 255) {
						    unsigned dl = 0;
						    EVP_Digest(nullptr, 0, blk + STOR_CB_OFF_DIGEST, &dl, EVP_sha512(), nullptr);
						    crypto_ctx_encrypt_cb(&ctx, blk, blk_page);
						    iovec v{blk, STOR_PAGE_SIZE};
						    disk.write(&disk, blk_page, 1, &v);
						    blk_page = (blk_page + 1) % (8 * 2048);
						    cursor = STOR_CB_OFF_LIST;
						    count = 0;
					    }
					    u16 l = sizeof(txn);
					    memcpy(blk + cursor, &l, 2);
					    memcpy(blk + cursor + 2, txn, sizeof(txn));
					    cursor += sizeof(txn) + 2;
					    count++;
				    });
	}
	stor_journal_fini(&j);
	disk.close(&disk);
}

// Analysis of k full zones against reading the same pages plus the one
// per-page pass that cannot be avoided: a CRC-32C (plain journal) or one
// AES-GCM decryption (encrypted).
void bench_analysis_case(bool encrypted)
{
	constexpr u32 zone_pages = 1024, k = 4, run = 63;
	stor_disk disk;
	mem_disk_create(&disk, (k + 2) * zone_pages, zone_pages, false);
	crypto_ctx ctx = bench_crypto(encrypted);
	BenchZones bz{1, zone_pages, k + 2};
	stor_journal j;
	stor_journal_init(&j, 0x400, 1, &disk, &ctx, encrypted, false);
	stor_journal_set_zone_alloc_cb(&j, bench_zone_cb, &bz);
	stor_journal_zone first{0, zone_pages, 1, 0};
	PageMem buf;
	u8 t = 1;
	u64 s = 0, page = 0;
	int err = stor_journal_format(&j, &first);
	// Runs of data pages, each followed by one transaction, until k zones
	// are full.
	while (!err && bz.next <= k) {
		iovec v{buf.p, size_t(run) * STOR_PAGE_SIZE};
		err = stor_journal_write_data(&j, 1, &v, 0, &page);
		err = err < 0 ? err : stor_journal_write_transaction(&j, &t, 1, 0, &s);
	}
	err = err ? err : stor_journal_commit(&j, s);
	stor_journal_fini(&j);
	if (err) {
		fprintf(stderr, "can't write the journal (err=%d)\n", err);
		exit(1);
	}
	stor_journal_zone zones[k];
	for (u32 i = 0; i < k; i++)
		zones[i] = {u64(i) * zone_pages, zone_pages, i + 1, 0};

	// The analysis logs every block at level 4.
	const int level = __ruk_log_level;
	__ruk_log_level = 1;
	auto *scan = static_cast<u8 *>(stor_page_alloc_nofail(size_t(zone_pages) * STOR_PAGE_SIZE));
	char name[128];
	snprintf(name, sizeof(name), "(k) analysis of %u zones of %u pages, %s journal vs read + %s", k,
		 zone_pages, encrypted ? "encrypted" : "plain",
		 encrypted ? "AES-GCM decryption per page" : "ruk_crc32 per page");
	ruk::bench::compare(name, 3,
			    [&] {
				    stor_journal a;
				    stor_journal_init(&a, 0x400, 1, &disk, &ctx, encrypted, false);
				    const int r = stor_journal_analyze(&a, zones, k);
				    const u64 max = stor_journal_get_max_seq(&a);
				    stor_journal_fini(&a);
				    if (r || max != s) {
					    fprintf(stderr, "analysis failed (err=%d)\n", r);
					    exit(1);
				    }
				    return max;
			    },
			    [&] {
				    u32 sum = 0;
				    for (u32 i = 0; i < k; i++) {
					    iovec v{scan, size_t(zone_pages) * STOR_PAGE_SIZE};
					    disk.read(&disk, zones[i].start, 1, &v);
					    if (encrypted) {
						    crypto_ctx_decrypt(&ctx, 1, &v, nullptr, zones[i].start);
						    sum += scan[0];
						    continue;
					    }
					    for (u32 p = 0; p < zone_pages; p++)
						    sum += ruk_crc32(scan + size_t(p) * STOR_PAGE_SIZE, STOR_PAGE_SIZE);
				    }
				    return sum;
			    });
	stor_page_free(scan);
	__ruk_log_level = level;
	disk.close(&disk);
}

void bench_journal()
{
	ruk_process proc{};
	if (ruk_process_init(&proc) || ruk_process_start(&proc, "eventloop")) {
		fprintf(stderr, "can't start the runtime process\n");
		exit(1);
	}
	ruk_move_to_coroutine(&proc);
	bench_journal_case(false);
	bench_journal_case(true);
	bench_analysis_case(false);
	bench_analysis_case(true);
	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	bench_crc();
	bench_gcm();
	bench_barrier();
	bench_unaligned_write();
	bench_zones_and_superblock();
	bench_journal();
	return 0;
}
