// Drives one zone journal on a memory disk, optionally through the
// persistent-memory write cache, over every combination of append-only
// disk, cache, data encryption and page checksums. Each run writes 16384
// transactions mixed with data writes, crashes at random moments and
// reopens, then checks that a wrong key finds nothing and that flipped bits
// are tolerated after the last durable point and reported before it.
// Checks are fatal stops.
#include <cmath>
#include <cstring>

#include <ruk/co.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/process.h>
#include <ruk/random.h>
#include <ruk/version.h>

#include <ruk/args.h>
#include "pmem_cache.h"
#include "stor_eng.h"
#include "stor_journal.h"

#define CHECK(cond) RUK_CHECK(cond)

namespace {

constexpr u64 disk_pages = 25600;
constexpr u32 zone_pages = 256;
constexpr u32 nr_zones = 100;
constexpr u64 area_len = 0x400000;
constexpr u32 journal_id = 1;
constexpr u64 nr_txns = 16384;
constexpr u64 zone_bytes = u64(zone_pages) * STOR_PAGE_SIZE;

ruk_rand_state rs;

struct {
	stor_disk mem;	   // the memory disk of the current append-only setting
	u8 *area;	   // the cache's area, ordinary memory
	bool with_pmem, encrypt, cksums;
	pmem_cache cache;
	stor_info info;
	u64 pmem_id;
	crypto_ctx crypto;
	stor_journal j;
	u32 allocated; // zones handed out after zone 0
	u32 committed; // zones taken over; the first one still to analyse
	bool have_data;
	u64 data_page;
	u32 data_len;
} t;

stor_disk *journal_disk()
{
	return t.with_pmem ? pmem_cache_disk(&t.cache) : &t.mem;
}

stor_journal_zone zone(u32 k)
{
	return {u64(k) * zone_pages, zone_pages, u64(k) + 1, 0};
}

int alloc_zone_cb(int op, u32, stor_journal_zone *z, void *)
{
	if (op == STOR_ZONE_OP_ALLOC) {
		if (t.allocated == nr_zones - 1)
			return -RUK_ERR_NOSPACE;
		*z = zone(++t.allocated);
		CHECK(journal_disk()->erase(journal_disk(), z->start, z->pages) == 0);
		return 0;
	}
	CHECK(op == STOR_ZONE_OP_FINISHED);
	CHECK(z->start == u64(t.committed) * zone_pages && z->pages == zone_pages &&
	      z->zone_id == u64(t.committed) + 1);
	t.committed++;
	return 0;
}

int transaction_cb(const void *, u32, u64, void *)
{
	return 0;
}

void set_up(u64 key)
{
	pmem_cache_init(&t.cache, &t.mem, &t.info);
	stor_journal_init(&t.j, journal_id, key, journal_disk(), &t.crypto, t.encrypt, t.cksums);
	stor_journal_set_zone_alloc_cb(&t.j, alloc_zone_cb, nullptr);
}

void crash()
{
	stor_journal_fini(&t.j);
	pmem_cache_fini(&t.cache);
}

// Reconciles the cache, analyses the zones from the first uncommitted one to
// the last allocated one, writes the cache out and replays. Returns the
// journal's maximum sequence or an analysis error.
s64 analyze_journal()
{
	int err = t.with_pmem ? pmem_cache_analyze(&t.cache, t.area, area_len, t.pmem_id)
			      : pmem_cache_analyze(&t.cache, nullptr, 0, 0);
	if (err)
		return err;
	stor_journal_zone zones[nr_zones];
	u32 n = 0;
	for (u32 k = t.committed; k <= t.allocated; k++)
		zones[n++] = zone(k);
	if ((err = stor_journal_analyze(&t.j, zones, n)))
		return err;
	CHECK(pmem_cache_write_out(&t.cache) == 0);
	const u64 max = stor_journal_get_max_seq(&t.j);
	CHECK(stor_journal_replay(&t.j, transaction_cb, nullptr) == 0);
	return s64(max);
}

u64 write_offs_bytes()
{
	return stor_journal_get_write_offs(&t.j) * STOR_PAGE_SIZE;
}

void commit_all()
{
	CHECK(stor_journal_commit(&t.j, ~0ull) == 0);
}

void write_data()
{
	const u32 flags = (ruk_random(&rs) & 1) ? STOR_JW_PARTIAL : 0;
	int r;
	u64 page = 0;
	if (t.have_data && (ruk_random(&rs) & 1)) {
		void *buf = stor_page_alloc_nofail(t.data_len);
		iovec v{buf, t.data_len};
		CHECK(journal_disk()->read(journal_disk(), t.data_page, 1, &v) == 0);
		const u64 old = t.data_page;
		r = stor_journal_write_data_reencrypt(&t.j, 1, &v, &old, nullptr, flags, &page);
		stor_page_free(buf);
	} else {
		const u32 n = u32(ruk_rand_range(&rs, 1, 16));
		void *buf = stor_page_alloc_nofail(size_t(n) * STOR_PAGE_SIZE);
		memset(buf, int(ruk_random(&rs) & 0xFF), size_t(n) * STOR_PAGE_SIZE);
		iovec v{buf, size_t(n) * STOR_PAGE_SIZE};
		r = stor_journal_write_data(&t.j, 1, &v, flags, &page);
		stor_page_free(buf);
	}
	CHECK(r > 0 && r % STOR_PAGE_SIZE == 0);
	t.have_data = true;
	t.data_page = page;
	t.data_len = u32(r);
}

// Lengths from 1 - 1800 ln(2 - u), u uniform in [1, 2) from 52 random
// mantissa bits: at least 1 byte, mean about 1800, at most about 65 KB.
u32 txn_length()
{
	const u64 bits = 0x3FF0000000000000ull | (ruk_random(&rs) >> 12);
	double u;
	memcpy(&u, &bits, sizeof(u));
	return u32(std::floor(1 - 1800 * std::log(2 - u)));
}

void write_transaction(u64 *buf)
{
	const u32 len = txn_length();
	for (u32 w = 0; w < (len + 7) / 8; w++)
		buf[w] = ruk_random(&rs);
	u64 seq = 0;
	CHECK(stor_journal_write_transaction(&t.j, buf, len, 0, &seq) == 0);
}

void flip(u64 byte)
{
	t.mem.backend.mem.data[byte] ^= 1;
}

u64 random_byte(u64 from, u64 to)
{
	return from + ruk_rand_range(&rs, 0, to - from - 1);
}

void one_run()
{
	t.allocated = t.committed = 0;
	t.have_data = false;
	(void)ruk_random(&rs);
	const u64 key = ruk_random(&rs);
	const u32 key_len = u32(ruk_rand_range(&rs, 0, 2)) * 16;
	u8 user_key[32];
	for (u32 i = 0; i < key_len; i++)
		user_key[i] = u8(ruk_random(&rs));
	u8 rec[KEK_RECORD_SIZE];
	CHECK(crypto_ctx_init_kek(rec, user_key, key_len));
	CHECK(crypto_ctx_set_key(&t.crypto, rec, user_key, key_len));
	memset(&t.info, 0, sizeof(t.info));
	t.info.zone_size = zone_pages;
	t.info.zones = nr_zones;
	memcpy(t.info.sid, &key, sizeof(key));
	set_up(key);

	if (t.with_pmem)
		CHECK(pmem_cache_format(&t.cache, t.area, area_len, &t.pmem_id) == 0);
	CHECK(journal_disk()->erase(journal_disk(), 0, zone_pages) == 0);
	const stor_journal_zone first = zone(0);
	CHECK(stor_journal_format(&t.j, &first) == 0);

	auto *buf = static_cast<u64 *>(ruk_malloc_nofail(70000));
	u64 e = 0, f = 0;
	for (u64 i = 0;; i++) {
		if (ruk_rand_range(&rs, 0, i == 0 ? 1 : 5000) == 0) {
			commit_all();
			e = write_offs_bytes();
			if (ruk_random(&rs) & 1)
				write_data();
			crash();
			set_up(key);
			CHECK(analyze_journal() == s64(i));
		} else if (ruk_rand_range(&rs, 0, 500) == 0) {
			commit_all();
			e = write_offs_bytes();
		}
		if (ruk_rand_range(&rs, 0, 10) == 0)
			write_data();
		write_transaction(buf);
		if (i + 1 == nr_txns) {
			commit_all();
			f = write_offs_bytes();
			crash();
			set_up(key);
			CHECK(analyze_journal() == s64(nr_txns));
			crash();
			break;
		}
	}
	ruk_free(buf);

	// The first zone to analyse lies at most one zone before E's.
	const u32 ez = u32(e / zone_bytes);
	t.committed = ez ? ez - 1 : 0;

	set_up(~key);
	CHECK(analyze_journal() == -STOR_ERR_CORRUPT);
	if (!t.with_pmem) {
		const u64 g = e / zone_bytes < f / zone_bytes ? f / zone_bytes * zone_bytes : e;
		if (g < f) {
			crash();
			set_up(key);
			const u64 b = random_byte(g, f);
			flip(b);
			const s64 max = analyze_journal();
			CHECK(max >= 0 && max <= s64(nr_txns) - 1);
			flip(b);
		}
		const u64 h = u64(ez) * zone_bytes;
		if (h < e) {
			crash();
			set_up(key);
			flip(random_byte(h, e));
			CHECK(analyze_journal() == -STOR_ERR_CORRUPT);
		}
	}
	crash();
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	__ruk_log_level = 2;
	ruk_srandomdev(&rs);
	ruk_check_build_version("7.27.314");
	ruk_process proc;
	CHECK(ruk_process_init(&proc) == 0);
	CHECK(ruk_process_start(&proc, "eventloop") == 0);
	ruk_move_to_coroutine(&proc);
	t.area = static_cast<u8 *>(stor_page_alloc_nofail(area_len));
	for (u32 ao = 0; ao < 2; ao++) {
		mem_disk_create(&t.mem, disk_pages, zone_pages, ao);
		for (u32 pm = 0; pm < 2; pm++)
			for (u32 enc = 0; enc < 2; enc++)
				for (u32 ck = 0; ck < (pm ? 1u : 2u); ck++) {
					RUK_LOG(2, "Running test append_only=%u with_pmem=%u encrypt_data=%u store_cksums=%u",
						ao, pm, enc, ck);
					t.with_pmem = pm;
					t.encrypt = enc;
					t.cksums = ck;
					for (int r = 0; r < 25; r++)
						one_run();
				}
		t.mem.close(&t.mem);
	}
	stor_page_free(t.area);
	RUK_LOG(2, "All tests passed");
	ruk_move_from_coroutine();
	ruk_process_terminate(&proc);
	ruk_process_wait(&proc);
	ruk_process_fini(&proc);
	return 0;
}
