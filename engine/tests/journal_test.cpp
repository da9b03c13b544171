// Zone journal: block layout, chain digests, commits, zones, data path and
// errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ruk/co.h>

#include "journal_fixture.h"
#include "volatile_disk.h"

using engine_test::spawn;
using engine_test::yield;

namespace {

// Tests for the zone journal, run as coroutines against an in-memory disk. TestDisk wraps that
// disk and records each write, flush and finish as an "op page count" string. It can also hold one
// write that touches a chosen page until release(), and it can fail the k-th call of an operation.
// JournalCase::open builds the disk, crypto context, zone source and journal, then formats the
// first zone. The `live` flag tells TearDown whether fini is still owed; tests that reopen in a
// loop call fini themselves and clear it. blocks() and check_chain walk a zone on disk so tests
// can compare block headers, digests and checksum areas with values they compute. Concurrent cases
// spawn coroutines and yield to interleave writers, commits and the held write.
constexpr u32 jid = 0x400;
constexpr u64 jkey = 0x1122334455667788ull;

// A memory disk behind a wrapper that logs operations, can hold writes that
// touch a page until released, and can fail the k-th call of an operation.
struct TestDisk {
	// self() casts the stor_disk pointer handed to each operation back to TestDisk, which holds
	// only while d stays at offset zero.
	stor_disk d{}; // first: the operations receive &d
	// The real memory disk. d starts as a copy of its function table and then has selected entries
	// replaced to route through enter().
	stor_disk mem{};
	std::vector<std::string> log;
	// Only consulted while gate_armed is set; ~0 matches no page.
	u64 gate_page = ~0ull;
	// One-shot: enter() clears it on the first matching call, so at most one write is held per
	// gate().
	bool gate_armed = false;
	bool gated = false; // a write is held at the gate
	ruk_co_event gate_ev = RUK_CO_EVENT_INIT;
	// Returned by the held call after release(); nonzero makes that write fail without reaching
	// the memory disk.
	int gate_err = 0;
	std::string fail_op;
	// Absolute call count of fail_op at which it fails. Counts start at 1 after the increment, so
	// the initial 0 never matches.
	int fail_at = 0;
	int fail_err = -EIO;
	std::map<std::string, int> calls;
	// When set, every write yields 0 to 3 times before reaching the memory disk, which reorders
	// concurrent writers in a way that repeats from run to run.
	bool yield_writes = false;
	u32 yield_seed = 1;

	// read, is_append_only, get_write_ptr and erase forward unchanged. write, flush and finish
	// first pass through enter(), so only those three are counted, logged, gated or failed.
	TestDisk(u64 pages, u32 zone_pages, bool append_only)
	{
		mem_disk_create(&mem, pages, zone_pages, append_only);
		d = mem;
		d.read = [](stor_disk *s, u64 p, int n, iovec *v) {
			return self(s)->mem.read(&self(s)->mem, p, n, v);
		};
		d.is_append_only = [](stor_disk *s, u64 p) {
			return self(s)->mem.is_append_only(&self(s)->mem, p);
		};
		d.get_write_ptr = [](stor_disk *s, u64 p, u32 *w) {
			return self(s)->mem.get_write_ptr(&self(s)->mem, p, w);
		};
		d.write = [](stor_disk *s, u64 p, int n, iovec *v) {
			auto *t = self(s);
			// The gate check needs the total page span of the vector. For example, iovecs of 2
			// pages and 1 page give 3, so a gate at p + 2 is caught.
			u64 pages = 0;
			for (int i = 0; i < n; i++)
				pages += v[i].iov_len / STOR_PAGE_SIZE;
			if (int e = t->enter("write", p, pages))
				return e;
			if (t->yield_writes) {
				// Linear congruential step. The high bits give the yield count: (seed >> 16) % 4,
				// always 0 to 3.
				t->yield_seed = t->yield_seed * 1103515245 + 12345;
				yield(int(t->yield_seed >> 16) % 4);
			}
			return t->mem.write(&t->mem, p, n, v);
		};
		d.flush = [](stor_disk *s, u64 p, u32 n) {
			auto *t = self(s);
			if (int e = t->enter("flush", p, n))
				return e;
			return t->mem.flush(&t->mem, p, n);
		};
		d.finish = [](stor_disk *s, u64 p, u32 n) {
			auto *t = self(s);
			if (int e = t->enter("finish", p, n))
				return e;
			return t->mem.finish(&t->mem, p, n);
		};
		d.erase = [](stor_disk *s, u64 p, u32 n) {
			return self(s)->mem.erase(&self(s)->mem, p, n);
		};
		// The destructor closes mem directly, so d carries no close of its own.
		d.close = nullptr;
	}
	~TestDisk() { mem.close(&mem); }

	// The event is reset so that a signal left from an earlier release cannot free the next held
	// write at once.
	void gate(u64 page)
	{
		gate_page = page;
		gate_armed = true;
		ruk_co_event_reset(&gate_ev);
	}
	void release(int err = 0)
	{
		// Set before the signal so that the woken writer reads it after its wait returns.
		gate_err = err;
		ruk_co_event_signal(&gate_ev);
	}
	void fail(const std::string &op, int k, int err)
	{
		fail_op = op;
		// k counts from the calls already made. For example, with 5 writes so far, fail("write",
		// 1, err) fails the 6th.
		fail_at = calls[op] + k;
		fail_err = err;
	}
	bool logged(const std::string &line) const
	{
		return std::find(log.begin(), log.end(), line) != log.end();
	}

private:
	static TestDisk *self(stor_disk *s) { return reinterpret_cast<TestDisk *>(s); }

	// Steps run in order: count, injected failure, gate, log. A failed or gate-errored call is
	// never logged, and a held call is logged only after release, so the log shows the order in
	// which calls got past the wrapper.
	int enter(const std::string &op, u64 p, u64 n)
	{
		if (++calls[op] == fail_at && op == fail_op)
			return fail_err;
		// Half-open range [p, p + n). A 62-page write at page 1 covers pages 1 to 62 and does not
		// trip a gate on page 63.
		if (gate_armed && gate_page >= p && gate_page < p + n) {
			gate_armed = false;
			gated = true;
			ruk_co_event_wait(&gate_ev);
			gated = false;
			if (gate_err)
				return gate_err;
		}
		log.push_back(op + " " + std::to_string(p) + " " + std::to_string(n));
		return 0;
	}
};

// Fixture state shared by every journal test; each TEST_F gets a fresh instance, so bufs and
// aligned start empty.
struct JournalCase : engine_test::CoFixture {
	std::unique_ptr<TestDisk> disk;
	crypto_ctx crypto{};
	engine_test::ZoneSource zones;
	stor_journal j{};
	// True between open() and a fini; keeps TearDown from calling fini a second time.
	bool live = false;

	// Reassigning disk destroys the previous TestDisk, so looping tests must fini the journal
	// before calling open() again. zones.durable points at the journal's durable_seq so the zone
	// source can note durability at each zone operation. The callback is set before format, and
	// format takes its zone from the same source.
	void open(u32 zone_pages, u32 nzones, bool append_only, bool encrypted, bool cksums)
	{
		zones = engine_test::ZoneSource{};
		disk = std::make_unique<TestDisk>(u64(zone_pages) * nzones, zone_pages, append_only);
		crypto = engine_test::make_crypto(encrypted ? 32 : 0);
		zones.disk = &disk->d;
		zones.zone_pages = zone_pages;
		zones.log = &disk->log;
		zones.durable = &j.durable_seq;
		stor_journal_init(&j, jid, jkey, &disk->d, &crypto, encrypted, cksums);
		stor_journal_set_zone_alloc_cb(&j, engine_test::ZoneSource::cb, &zones);
		live = true;
		stor_journal_zone first = zones.take();
		ASSERT_EQ(stor_journal_format(&j, &first), 0);
	}

	void TearDown() override
	{
		if (live)
			stor_journal_fini(&j);
		engine_test::CoFixture::TearDown();
	}

	// Zone k as the tests lay it out from page 0. For example, k = 2 with 256-page zones starts at
	// page 512 with id 0x102 and last_seq 0.
	stor_journal_zone zone(u32 k) const
	{
		return {u64(k) * zones.zone_pages, zones.zone_pages, 0x100 + k, 0};
	}
	std::vector<engine_test::Block> blocks(u32 k)
	{
		return engine_test::walk_blocks(&disk->d, &crypto, zone(k), jid, jkey);
	}
	// Returns the sequence assigned to the transaction. It uses EXPECT rather than ASSERT so it
	// can sit inside expressions.
	u64 txn(u32 len, u8 fill = 0x5a, u32 flags = 0)
	{
		std::vector<u8> b(len, fill);
		u64 s = 0;
		EXPECT_EQ(stor_journal_write_transaction(&j, b.data(), len, flags, &s), 0);
		return s;
	}
	// Page-aligned data pages; page i of the run is filled with fill + i.
	std::vector<u8> *pages(u32 n, u8 fill)
	{
		bufs.emplace_back();
		auto &b = bufs.back();
		b.resize(size_t(n + 1) * STOR_PAGE_SIZE);
		const size_t skew = (STOR_PAGE_SIZE - reinterpret_cast<uintptr_t>(b.data()) % STOR_PAGE_SIZE) % STOR_PAGE_SIZE;
		aligned.push_back(b.data() + skew);
		for (u32 i = 0; i < n; i++)
			memset(aligned.back() + size_t(i) * STOR_PAGE_SIZE, fill + i, STOR_PAGE_SIZE);
		return &b;
	}
	// A single aligned iovec with no old pages, so the pages are written as new data. Returns the
	// bytes written or a negative error; ck, when given, supplies the caller's checksums.
	int write(u32 n, u8 fill, u32 flags, u64 *page, const u32 *ck = nullptr)
	{
		pages(n, fill);
		iovec v{aligned.back(), size_t(n) * STOR_PAGE_SIZE};
		return stor_journal_write_data_reencrypt(&j, 1, &v, nullptr, ck, flags, page);
	}
	std::vector<std::vector<u8>> bufs;
	std::vector<u8 *> aligned;
};

// ---- layout ----

using EngineJournalLayout = JournalCase;

// Runs once for a normal disk and once for an append-only disk. fini runs inside the loop because
// the next iteration reopens.
TEST_F(EngineJournalLayout, FormatWritesOneEmptyBlock)
{
	for (bool ao : {false, true}) {
		SCOPED_TRACE(ao);
		open(256, 4, ao, false, false);
		auto b = blocks(0);
		ASSERT_EQ(b.size(), 1u);
		EXPECT_EQ(b[0].offset, 0u);
		EXPECT_EQ(b[0].base, 0u);
		EXPECT_EQ(b[0].count, 0u);
		EXPECT_EQ(b[0].durable, 0u);
		EXPECT_EQ(b[0].flags, 0u);
		EXPECT_EQ(b[0].version, 1);
		u8 empty[64];
		// The block at offset 0 has no data pages before it, so its digest must be the SHA-512 of
		// empty input, and the next write lands at page 1.
		engine_test::sha512(nullptr, 0, empty);
		EXPECT_EQ(memcmp(empty, b[0].digest, 64), 0);
		EXPECT_EQ(stor_journal_get_write_offs(&j), 1u);
		stor_journal_fini(&j);
		live = false;
	}
}

// The first 255 three-byte transactions fill block 1, so the 256th (sequence 256) goes alone into
// block 2. The full-size inline transaction needs an empty block of its own (block 3), and the
// oversize one becomes a large entry in block 4.
TEST_F(EngineJournalLayout, BlockCountAndInlineLimits)
{
	open(256, 4, true, false, false);
	u64 last = 0;
	for (int i = 0; i < 256; i++)
		last = txn(3, u8(i));
	EXPECT_EQ(last, 256u);
	// 3962 bytes fill an empty block exactly; 3963 become a large entry.
	EXPECT_EQ(txn(STOR_CB_MAX_INLINE, 0x11), 257u);
	// Reading from big.data() + 1 gives an odd source address, which the journal must copy into an
	// aligned page.
	std::vector<u8> big(STOR_CB_MAX_INLINE + 2); // 3963 bytes from an odd address
	for (size_t i = 0; i < big.size(); i++)
		big[i] = u8(i * 13);
	u64 s = 0;
	ASSERT_EQ(stor_journal_write_transaction(&j, big.data() + 1, u32(big.size() - 1), 0, &s), 0);
	ASSERT_EQ(s, 258u);
	ASSERT_EQ(stor_journal_commit(&j, s), 0);
	EXPECT_EQ(j.durable_seq, 258u);

	auto b = blocks(0);
	ASSERT_EQ(b.size(), 5u);
	EXPECT_EQ(b[1].count, 255u);
	EXPECT_EQ(b[2].base, 255u);
	EXPECT_EQ(b[2].count, 1u);
	ASSERT_EQ(b[3].inline_txns.size(), 1u);
	EXPECT_EQ(b[3].inline_txns[0].size(), size_t(STOR_CB_MAX_INLINE));
	ASSERT_EQ(b[4].large.size(), 1u);
	EXPECT_EQ(b[4].large[0].first, STOR_CB_MAX_INLINE + 1);
	EXPECT_EQ(b[4].large[0].second + 1, b[4].offset); // one data page before the block
	std::vector<u8> back(STOR_PAGE_SIZE);
	iovec v{back.data(), STOR_PAGE_SIZE};
	// Reads the large entry's data page without checksums. Only the 3963 payload bytes are
	// compared because the rest of the page is fill.
	ASSERT_EQ(stor_journal_read_data(&j, b[4].page - 1, 1, &v, nullptr), 0);
	EXPECT_EQ(memcmp(back.data(), big.data() + 1, big.size() - 1), 0);
	engine_test::check_chain(&disk->d, &crypto, false, zone(0), jid, jkey);
}

TEST_F(EngineJournalLayout, ZoneEndAndPadding)
{
	// 256-page zones with page checksums: c = 1, 254 usable pages at offset 1.
	open(256, 4, true, false, true);
	txn(10);
	u64 p = 0;
	// With the format block at page 0, data starts at page 1. After 200 pages, 54 of the 254
	// usable pages remain, and the 53 quoted below leaves one of them for the block that ends the
	// zone.
	ASSERT_EQ(write(200, 1, 0, &p), 200 * STOR_PAGE_SIZE);
	EXPECT_EQ(p, 1u);
	// 60 pages do not fit the rest (53): the zone ends, the write goes whole
	// into the next zone.
	ASSERT_EQ(write(60, 3, 0, &p), 60 * STOR_PAGE_SIZE);
	auto b0 = blocks(0);
	ASSERT_FALSE(b0.empty());
	EXPECT_EQ(b0.back().flags, u32(STOR_CB_FLAG_ZONE_END));
	EXPECT_EQ(p, zone(1).start);
	// -STOR_ERR_NEW_ZONE until a transaction is added to the new zone.
	u64 s = 0;
	u8 x = 1;
	// STOR_JW_NEW_ZONE_FAIL asks to be refused with -STOR_ERR_NEW_ZONE while the new zone holds no
	// transaction; the plain txn(5) ends that state for the data write below.
	EXPECT_EQ(stor_journal_write_transaction(&j, &x, 1, STOR_JW_NEW_ZONE_FAIL, &s), -STOR_ERR_NEW_ZONE);
	EXPECT_EQ(write(1, 9, STOR_JW_NEW_ZONE_FAIL, &p), -STOR_ERR_NEW_ZONE);
	txn(5);
	EXPECT_EQ(write(1, 9, STOR_JW_NEW_ZONE_FAIL, &p), int(STOR_PAGE_SIZE));
	// Padding filled the append-only zone up to its checksum area.
	for (int i = 0; i < 100 && !disk->logged("finish 0 256"); i++)
		yield();
	EXPECT_TRUE(disk->logged("write 255 1"));
	EXPECT_TRUE(disk->logged("finish 0 256"));
	engine_test::check_chain(&disk->d, &crypto, false, zone(0), jid, jkey);
	// The area on disk: zero-page CRC for padding, 0 for blocks.
	std::vector<u8> area(STOR_PAGE_SIZE);
	iovec v{area.data(), STOR_PAGE_SIZE};
	ASSERT_EQ(disk->d.read(&disk->d, 255, 1, &v), 0);
	// The area holds one little-endian u32 per page, indexed by the page's offset in the zone.
	// Slot 254 is padding, slots 0 and the zone-end block's offset are blocks, and slot 1 is the
	// first data page, whose CRC is over the plaintext of the 200-page run filled with 1.
	EXPECT_EQ(ruk_load_le32(area.data() + 4 * 254), STOR_ZERO_PAGE_CRC);
	EXPECT_EQ(ruk_load_le32(area.data() + 4 * 0), 0u);
	EXPECT_EQ(ruk_load_le32(area.data() + 4 * b0.back().offset), 0u);
	EXPECT_EQ(ruk_load_le32(area.data() + 4 * 1), ruk_crc32(aligned[0], STOR_PAGE_SIZE));
}

// ---- chain digests ----

using EngineJournalChain = JournalCase;

// Each row writes 3 pages and then a transaction, so the commit's block sits right after the data
// at p + 3. The digest is compared against records the test builds from the plaintext, and the
// slots returned by get_cksums are compared per row.
TEST_F(EngineJournalChain, RecordsAreRealChecksumsOrTags)
{
	const u32 wrong[3] = {1, 2, 3};
	struct Row {
		const char *name;
		bool encrypted;
		u32 flags;
		const u32 *cksums;
	} rows[] = {
		{"plain", false, 0, nullptr},
		{"plain, no checksums", false, STOR_JW_NO_CKSUM, nullptr},
		{"plain, wrong caller checksums", false, 0, wrong},
		{"encrypted", true, 0, nullptr},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		open(256, 4, false, r.encrypted, true);
		u64 p = 0;
		ASSERT_EQ(write(3, 0x40, r.flags, &p, r.cksums), 3 * int(STOR_PAGE_SIZE));
		const u64 s = txn(20);
		ASSERT_EQ(stor_journal_commit(&j, s), 0);
		auto b = blocks(0);
		ASSERT_EQ(b.size(), 2u);
		ASSERT_EQ(b[1].page, p + 3);
		// The test's own records over the plaintext.
		std::vector<u8> rec;
		u32 slot_want[3];
		for (u32 i = 0; i < 3; i++) {
			u8 *pg = aligned.back() + size_t(i) * STOR_PAGE_SIZE;
			if (r.encrypted) {
				std::vector<u8> out(STOR_PAGE_SIZE);
				u8 tag[16];
				iovec v{pg, STOR_PAGE_SIZE};
				// Encrypted rows record the 16-byte tag from encrypting each page with its disk
				// page as the last argument; the slot expected for the page is the tag's first 4
				// bytes.
				crypto_ctx_encrypt(&crypto, out.data(), tag, 1, &v, p + i);
				rec.insert(rec.end(), tag, tag + 16);
				slot_want[i] = ruk_load_le32(tag);
			} else {
				const u32 crc = ruk_crc32(pg, STOR_PAGE_SIZE);
				// Plain rows record the page's CRC in host byte order followed by the page's last
				// 4 bytes. This does not depend on the caller's checksums or on NO_CKSUM, so all
				// three plain rows expect the same kind of digest.
				rec.insert(rec.end(), (u8 *)&crc, (u8 *)&crc + 4);
				rec.insert(rec.end(), pg + STOR_PAGE_SIZE - 4, pg + STOR_PAGE_SIZE);
				// Only the slots vary: the caller's values when given, all ones under
				// STOR_JW_NO_CKSUM (the only row with flags), and otherwise the real CRC.
				slot_want[i] = r.cksums ? r.cksums[i] : r.flags ? 0xFFFFFFFFu : crc;
			}
		}
		u8 want[64];
		engine_test::sha512(rec.data(), rec.size(), want);
		EXPECT_EQ(memcmp(want, b[1].digest, 64), 0);
		u32 slots[3];
		ASSERT_TRUE(stor_journal_get_cksums(&j, p, slots, 3));
		for (u32 i = 0; i < 3; i++)
			EXPECT_EQ(slots[i], slot_want[i]) << i;
		stor_journal_fini(&j);
		live = false;
	}
}

// Two writers overlapping on an encrypted journal with disk yields: every
// block still carries the digest of the pages before it.
TEST_F(EngineJournalChain, OverlappingWriters)
{
	// Two writers of 65-page and 2-page runs do 12 rounds each and commit on rounds 0, 3, 6 and 9.
	// Yielding disk writes let their page and block writes interleave.
	open(1024, 4, false, true, false);
	int done = 0;
	auto writer = [&](u8 fill, u32 n) {
		for (int i = 0; i < 12; i++) {
			std::vector<u8> b(size_t(n) * STOR_PAGE_SIZE + STOR_PAGE_SIZE);
			u8 *a = b.data() + (STOR_PAGE_SIZE - reinterpret_cast<uintptr_t>(b.data()) % STOR_PAGE_SIZE) % STOR_PAGE_SIZE;
			memset(a, fill + i, size_t(n) * STOR_PAGE_SIZE);
			iovec v{a, size_t(n) * STOR_PAGE_SIZE};
			u64 p = 0, s = 0;
			EXPECT_GT(stor_journal_write_data(&j, 1, &v, 0, &p), 0);
			u8 t = fill;
			EXPECT_EQ(stor_journal_write_transaction(&j, &t, 1, 0, &s), 0);
			if (i % 3 == 0) {
				EXPECT_EQ(stor_journal_commit(&j, s), 0);
			}
		}
		done++;
	};
	disk->yield_writes = true;
	spawn([&] { writer(0x10, 65); });
	spawn([&] { writer(0x80, 2); });
	while (done < 2)
		yield();
	// ~0 commits every transaction written so far, so all blocks are on disk before the chain is
	// checked.
	ASSERT_EQ(stor_journal_commit(&j, ~0ull), 0);
	EXPECT_GE(blocks(0).size(), 5u);
	engine_test::check_chain(&disk->d, &crypto, true, zone(0), jid, jkey);
}

// ---- commits ----

using EngineJournalCommit = JournalCase;

TEST_F(EngineJournalCommit, CommitSealsWritesAndFlushes)
{
	open(256, 4, true, false, false);
	const u64 s1 = txn(8);
	const u64 s2 = txn(8);
	disk->log.clear();
	// s1 and s2 share the open block, so committing s1 seals and writes that whole block (one page
	// at offset 1), then flushes the zone, and durable_seq reaches s2.
	ASSERT_EQ(stor_journal_commit(&j, s1), 0);
	EXPECT_EQ(j.durable_seq, s2); // the whole block: base + count
	ASSERT_GE(disk->log.size(), 2u);
	EXPECT_EQ(disk->log[0], "write 1 1");
	EXPECT_EQ(disk->log[1], "flush 0 256");
	auto b = blocks(0);
	ASSERT_EQ(b.size(), 2u);
	EXPECT_EQ(b[1].count, 2u);
	// The block records the durable sequence known when it was written, which was still 0 before
	// this commit.
	EXPECT_EQ(b[1].durable, 0u);
}

// On a disk with a volatile cache: after a commit and a crash that loses
// every pending write, each committed transaction is in a durable block.
TEST_F(EngineJournalCommit, CommittedTransactionsSurviveACrash)
{
	for (bool ao : {false, true}) {
		SCOPED_TRACE(ao);
		// Four 64-page zones on a disk whose unflushed writes can be dropped.
		engine_test::VolatileDisk vd(64 * 4, 64, ao);
		stor_disk *d = vd.disk();
		crypto_ctx c = engine_test::make_crypto(16);
		engine_test::ZoneSource src;
		src.disk = d;
		src.zone_pages = 64;
		stor_journal jj;
		stor_journal_init(&jj, jid, jkey, d, &c, true, true);
		stor_journal_set_zone_alloc_cb(&jj, engine_test::ZoneSource::cb, &src);
		stor_journal_zone first = src.take();
		ASSERT_EQ(stor_journal_format(&jj, &first), 0);
		u64 committed = 0;
		for (int i = 0; i < 30; i++) {
			u64 s = 0;
			// Sizes run from 300 to 3113 bytes, all below the inline limit. Commits fall on i = 3,
			// 10, 17 and 24, so `committed` ends as the sequence of transaction 24.
			std::vector<u8> t(300 + i * 97, u8(i));
			ASSERT_EQ(stor_journal_write_transaction(&jj, t.data(), u32(t.size()), 0, &s), 0);
			if (i % 7 == 3) {
				ASSERT_EQ(stor_journal_commit(&jj, s), 0);
				committed = s;
			}
		}
		vd.crash(engine_test::VolatileDisk::Plan::LoseAll);
		u64 end = 0;
		// Every zone the source handed out is walked. The highest base + count found on disk after
		// the crash must reach the last committed sequence.
		for (u32 z = 0; z < src.next; z++) {
			stor_journal_zone zz{u64(z) * 64, 64, 0x100 + z, 0};
			for (const auto &b : engine_test::walk_blocks(d, &c, zz, jid, jkey))
				end = std::max(end, b.base + b.count);
			engine_test::check_chain(d, &c, true, zz, jid, jkey);
		}
		EXPECT_GE(end, committed);
		stor_journal_fini(&jj);
	}
}

// A commit for a sequence inside a block whose write is held at the disk
// must not return before that write completes; nor may the zone manager
// finish a zone whose closing block is still being written.
TEST_F(EngineJournalCommit, CommitWaitsForTheWriteHoldingItsBlock)
{
	// DataCarriesHeld holds the sealed block while a data write carries it out.
	// SealWritesHeldAndCurrent holds it while commit(256) writes it and the open block. ZoneEnd
	// fills a 64-page zone with 62 data pages and holds the zone-ending block at page 63.
	enum Kind { DataCarriesHeld, SealWritesHeldAndCurrent, ZoneEnd };
	for (Kind k : {DataCarriesHeld, SealWritesHeldAndCurrent, ZoneEnd}) {
		SCOPED_TRACE(int(k));
		open(64, 4, false, false, false);
		u64 want = 0;
		bool first_done = false, second_done = false;
		if (k == ZoneEnd) {
			want = txn(8);
			u64 p = 0;
			ASSERT_EQ(write(62, 1, 0, &p), 62 * int(STOR_PAGE_SIZE));
			disk->gate(63);
			spawn([&] { EXPECT_EQ(stor_journal_commit(&j, want), 0); first_done = true; });
		} else {
			for (int i = 0; i < 256; i++)
				txn(4); // the 256th seals the first 255: held at page 1
			want = 100;
			disk->gate(1);
			if (k == DataCarriesHeld) {
				spawn([&] { u64 p; EXPECT_EQ(write(2, 7, 0, &p), 2 * int(STOR_PAGE_SIZE)); first_done = true; });
			} else {
				spawn([&] { EXPECT_EQ(stor_journal_commit(&j, 256), 0); first_done = true; });
			}
		}
		// Waits up to 20 yields for some coroutine to reach the held write before starting the
		// second commit.
		for (int i = 0; i < 20 && !disk->gated; i++)
			yield();
		ASSERT_TRUE(disk->gated);
		spawn([&] { EXPECT_EQ(stor_journal_commit(&j, want), 0); second_done = true; });
		// Gives the second commit 50 yields to return too early, and checks that zone 0 was not
		// finished while its closing block was still held.
		yield(50);
		EXPECT_FALSE(second_done);
		EXPECT_FALSE(disk->logged("finish 0 64"));
		disk->release();
		for (int i = 0; i < 200 && !(first_done && second_done); i++)
			yield();
		EXPECT_TRUE(first_done && second_done);
		EXPECT_GE(j.durable_seq, want);
		stor_journal_fini(&j);
		live = false;
	}
}

// Overlapping migrating and small writers on an append-only disk: the
// memory disk stops the program at any write off its write pointer.
TEST_F(EngineJournalCommit, AppendOnlyWritesStayInOrder)
{
	// Eight 512-page zones with three writers of 70, 3 and 1 pages that commit on rounds 0, 4 and
	// 8. j.error must stay 0, so no write was refused along the way.
	open(512, 8, true, false, true);
	int done = 0;
	auto writer = [&](u32 n) {
		for (int i = 0; i < 10; i++) {
			std::vector<u8> b(size_t(n + 1) * STOR_PAGE_SIZE, u8(n + i));
			u8 *a = b.data() + (STOR_PAGE_SIZE - reinterpret_cast<uintptr_t>(b.data()) % STOR_PAGE_SIZE) % STOR_PAGE_SIZE;
			iovec v{a, size_t(n) * STOR_PAGE_SIZE};
			u64 p = 0, s = 0;
			EXPECT_GT(stor_journal_write_data(&j, 1, &v, 0, &p), 0);
			u8 t = 1;
			EXPECT_EQ(stor_journal_write_transaction(&j, &t, 1, 0, &s), 0);
			if (i % 4 == 0) {
				EXPECT_EQ(stor_journal_commit(&j, s), 0);
			}
		}
		done++;
	};
	disk->yield_writes = true;
	spawn([&] { writer(70); });
	spawn([&] { writer(3); });
	spawn([&] { writer(1); });
	while (done < 3)
		yield();
	EXPECT_EQ(stor_journal_commit(&j, ~0ull), 0);
	EXPECT_EQ(j.error, 0);
	for (u32 z = 0; z < zones.next; z++)
		engine_test::check_chain(&disk->d, &crypto, false, zone(z), jid, jkey);
}

// ---- zones ----

using EngineJournalZones = JournalCase;

TEST_F(EngineJournalZones, LifeCycle)
{
	open(256, 8, true, false, true);
	// Polls until the zone source reports a first operation, which must be the spare allocated
	// after format.
	for (int i = 0; i < 100 && zones.ops.empty(); i++)
		yield();
	ASSERT_FALSE(zones.ops.empty());
	EXPECT_EQ(zones.ops[0].first, 0); // a spare after format
	u64 s = 0;
	// 40 rounds put 1200 data pages through zones with at most 255 pages each, so more than four
	// zones fill and at least three must finish. At no point may more than three zones be active.
	for (int i = 0; i < 40; i++) {
		u64 p = 0;
		ASSERT_EQ(write(30, u8(i), 0, &p), 30 * int(STOR_PAGE_SIZE));
		s = txn(16);
		if (i % 5 == 4) {
			ASSERT_EQ(stor_journal_commit(&j, s), 0);
		}
		EXPECT_LE(j.nr_active, 3u);
	}
	ASSERT_EQ(stor_journal_commit(&j, s), 0);
	yield(50);
	// Each committed zone: checksum area, then finish, then the hand-over
	// (STOR_ZONE_OP_FINISHED).
	int committed = 0;
	for (size_t k = 0; k < zones.ops.size(); k++) {
		if (zones.ops[k].first != STOR_ZONE_OP_FINISHED)
			continue;
		const u64 start = zones.ops[k].second.start;
		const std::string area = "write " + std::to_string(start + 255) + " 1";
		const std::string fin = "finish " + std::to_string(start) + " 256";
		const std::string op1 = "op1 " + std::to_string(start);
		// Returns log.size() for a missing line. The third check therefore proves the hand-over
		// was logged, and the first two prove the order: area, then finish, then hand-over.
		auto at = [&](const std::string &l) {
			return std::find(disk->log.begin(), disk->log.end(), l) - disk->log.begin();
		};
		EXPECT_LT(at(area), at(fin));
		EXPECT_LT(at(fin), at(op1));
		EXPECT_LT(at(op1), ptrdiff_t(disk->log.size()));
		// A zone is handed over only once every sequence in it is durable.
		EXPECT_GE(zones.durable_at[k], zones.ops[k].second.last_seq);
		committed++;
	}
	EXPECT_GE(committed, 3);
	for (u32 z = 0; z < zones.next; z++)
		engine_test::check_chain(&disk->d, &crypto, false, zone(z), jid, jkey);
}

TEST_F(EngineJournalZones, RefusedAllocation)
{
	open(64, 4, false, false, false);
	// Set after the spare was already allocated, so the refusal hits the next allocation. Each
	// 40-page write needs a fresh 64-page zone.
	zones.refuse = -EIO;
	// The spare was already handed out; refuse the one after.
	yield(20);
	u64 p = 0;
	int r = 0;
	for (int i = 0; i < 10 && r >= 0; i++)
		r = write(40, 1, 0, &p);
	EXPECT_EQ(r, -EIO);
	EXPECT_EQ(j.error, -EIO);
	// A commit still returns 0 when everything was already durable before the error; otherwise it
	// reports the sticky error.
	EXPECT_EQ(stor_journal_commit(&j, ~0ull), j.durable_seq >= j.last_seq ? 0 : -EIO);
}

TEST_F(EngineJournalZones, FreeWorker)
{
	enum Kind { CommitsFirst, BarrierPinned, CommitWakesWorker };
	for (Kind k : {CommitsFirst, BarrierPinned, CommitWakesWorker}) {
		SCOPED_TRACE(int(k));
		open(256, 4, false, false, false);
		yield(10);
		zones.ops.clear();
		zones.durable_at.clear();
		const u64 s1 = txn(4), s2 = txn(4);
		stor_barrier_node *pin = nullptr;
		// BarrierPinned commits first and then holds the barrier, so zone a stays unreleased until
		// the unlock even though s1 is durable.
		if (k == BarrierPinned) {
			ASSERT_EQ(stor_journal_commit(&j, s2), 0);
			pin = stor_barrier_lock(&j.barrier);
		}
		// advance_epoch returns the last sequence written, here s2.
		EXPECT_EQ(stor_journal_advance_epoch(&j), s2);
		stor_journal_zone a{1000, 8, 77, s1}, b{2000, 8, 78, s2};
		stor_journal_free_zone(&j, &a);
		// With both a and b freed, both releases happen with no explicit commit from the test.
		// With only a freed in CommitWakesWorker, nothing is released until commit(s1).
		if (k == CommitsFirst)
			stor_journal_free_zone(&j, &b);
		yield(30);
		if (k == BarrierPinned) {
			EXPECT_TRUE(zones.ops.empty());
			stor_barrier_unlock(pin);
			yield(30);
		}
		if (k == CommitWakesWorker) {
			EXPECT_TRUE(zones.ops.empty());
			ASSERT_EQ(stor_journal_commit(&j, s1), 0);
			yield(30);
		}
		ASSERT_EQ(zones.ops.size(), k == CommitsFirst ? 2u : 1u);
		EXPECT_EQ(zones.ops[0].first, 2);
		EXPECT_EQ(zones.ops[0].second.start, 1000u);
		EXPECT_GE(zones.durable_at[0], s1);
		stor_journal_fini(&j);
		live = false;
	}
}

// ---- data path ----

using EngineJournalDataPath = JournalCase;

TEST_F(EngineJournalDataPath, PartialAllocationAndChecksumAreas)
{
	// 256, 2048 and 3072 pages, each with its own checksum area size c.
	for (u32 pages : {256u, 2048u, 3072u}) {
		SCOPED_TRACE(pages);
		const u32 c = stor_cksum_area_pages(pages);
		open(pages, 3, false, false, true);
		u64 p = 0;
		// Offset 1 after format: pages - 1 - 1 - c usable.
		const int got = write(pages, 1, STOR_JW_PARTIAL, &p);
		EXPECT_EQ(got, int(pages - 2 - c) * int(STOR_PAGE_SIZE));
		EXPECT_EQ(p, 1u);
		txn(4);
		ASSERT_EQ(write(1, 2, 0, &p), int(STOR_PAGE_SIZE));
		// The first zone has no room left, so the 1-page write starts the second zone at page
		// `pages`, and the first zone gets its c-page area at pages - c and is finished.
		EXPECT_EQ(p, u64(pages)); // the next zone took it
		for (int i = 0; i < 100 && !disk->logged("finish 0 " + std::to_string(pages)); i++)
			yield();
		EXPECT_TRUE(disk->logged("write " + std::to_string(pages - c) + " " + std::to_string(c)));
		EXPECT_TRUE(disk->logged("finish 0 " + std::to_string(pages)));
		stor_journal_fini(&j);
		live = false;
	}
}

TEST_F(EngineJournalDataPath, LargeWritesMigrate)
{
	struct Row {
		u32 pages;
		u32 flags;
		bool migrates;
	};
	for (bool encrypted : {false, true}) {
		// Sealing moves from 256 KiB on, a CRC pass only above 2 MiB.
		const u32 at = encrypted ? 64 : 513;
		const Row rows[] = {{at, 0, true}, {at - 1, 0, false}, {at, STOR_JW_NO_CKSUM, false}};
		open(2048, 2, false, encrypted, true);
		yield(20);
		for (const Row &r : rows) {
			SCOPED_TRACE(r.pages);
			bool ran = false;
			// The spawned coroutine runs before the write returns only if the write yielded, which
			// is how the test sees the work move off the caller.
			spawn([&] { ran = true; });
			u64 p = 0;
			ASSERT_EQ(write(r.pages, 3, r.flags, &p), int(r.pages * STOR_PAGE_SIZE));
			EXPECT_EQ(ran, r.migrates);
			// Lets this row's spawned coroutine run before the next row spawns its own.
			yield(2);
		}
		stor_journal_fini(&j);
		live = false;
	}
}

TEST_F(EngineJournalDataPath, EncryptedPagesReadAndMove)
{
	open(256, 2, false, true, true);
	u64 p = 0;
	ASSERT_EQ(write(4, 0x21, 0, &p), 4 * int(STOR_PAGE_SIZE));
	u8 *plain = aligned.back();
	u32 ck[4];
	ASSERT_TRUE(stor_journal_get_cksums(&j, p, ck, 4));
	std::vector<u8> raw(5 * STOR_PAGE_SIZE);
	u8 *buf = raw.data() + (STOR_PAGE_SIZE - reinterpret_cast<uintptr_t>(raw.data()) % STOR_PAGE_SIZE) % STOR_PAGE_SIZE;
	iovec v{buf, 4 * STOR_PAGE_SIZE};
	// One iovec of four pages reads the raw ciphertext, which must differ from the plaintext until
	// read_data decrypts it using the tag prefixes in ck.
	ASSERT_EQ(disk->d.read(&disk->d, p, 1, &v), 0);
	EXPECT_NE(memcmp(buf, plain, 4 * STOR_PAGE_SIZE), 0); // ciphertext on disk
	ASSERT_EQ(stor_journal_read_data(&j, p, 1, &v, ck), 0);
	EXPECT_EQ(memcmp(buf, plain, 4 * STOR_PAGE_SIZE), 0);

	ASSERT_EQ(disk->d.read(&disk->d, p + 2, 1, &v), 0);
	// Flipping one bit in the third page makes the whole read fail with -STOR_ERR_CHECKSUM.
	buf[100] ^= 0x40;
	ASSERT_EQ(disk->d.write(&disk->d, p + 2, 1, &v), 0);
	EXPECT_EQ(stor_journal_read_data(&j, p, 1, &v, ck), -STOR_ERR_CHECKSUM);

	// Move the first two pages: re-encrypted in place, they read back equal.
	ASSERT_EQ(disk->d.read(&disk->d, p, 1, &v), 0);
	iovec mv{buf, 2 * STOR_PAGE_SIZE};
	const u64 old_page = p;
	u64 q = 0;
	// The raw ciphertext of the first two pages is passed with their old page, so the journal can
	// decrypt under the old position and encrypt under the new page q.
	ASSERT_EQ(stor_journal_write_data_reencrypt(&j, 1, &mv, &old_page, ck, 0, &q), 2 * int(STOR_PAGE_SIZE));
	u32 ck2[2];
	ASSERT_TRUE(stor_journal_get_cksums(&j, q, ck2, 2));
	iovec rv{buf, 2 * STOR_PAGE_SIZE};
	ASSERT_EQ(stor_journal_read_data(&j, q, 1, &rv, ck2), 0);
	EXPECT_EQ(memcmp(buf, plain, 2 * STOR_PAGE_SIZE), 0);

	// A wrong tag prefix: -STOR_ERR_CHECKSUM, sticky.
	ASSERT_EQ(disk->d.read(&disk->d, p, 1, &mv), 0);
	// Altering the first tag prefix fails the move with -STOR_ERR_CHECKSUM. The error stays in
	// j.error and later refuses even a new transaction.
	u32 bad[2] = {ck[0] ^ 1, ck[1]};
	EXPECT_EQ(stor_journal_write_data_reencrypt(&j, 1, &mv, &old_page, bad, 0, &q), -STOR_ERR_CHECKSUM);
	EXPECT_EQ(j.error, -STOR_ERR_CHECKSUM);
	EXPECT_EQ(stor_journal_commit(&j, ~0ull), j.durable_seq >= j.last_seq ? 0 : -STOR_ERR_CHECKSUM);
	u64 s;
	u8 t = 1;
	EXPECT_EQ(stor_journal_write_transaction(&j, &t, 1, 0, &s), -STOR_ERR_CHECKSUM);
}

// ---- errors ----

using EngineJournalErrors = JournalCase;

TEST_F(EngineJournalErrors, FirstErrorIsSticky)
{
	enum Kind { Write, Flush, Finish, CommitOp };
	for (Kind k : {Write, Flush, Finish, CommitOp}) {
		SCOPED_TRACE(int(k));
		// Six 64-page zones, so 20-page rounds soon reach block writes, flushes, zone finishes and
		// the source's commit operation.
		open(64, 6, false, false, false);
		yield(10);
		int err = -EIO;
		switch (k) {
		case Write: disk->fail("write", 1, err); break;
		case Flush: disk->fail("flush", 1, err); break;
		case Finish: disk->fail("finish", 1, err); break;
		// The failure comes from the zone source's commit operation instead of the disk, using a
		// value distinct from -EIO.
		case CommitOp: err = -7; zones.commit_result = err; break;
		}
		int r = 0;
		// Up to 12 rounds, stopping at the first negative return from any of the three calls.
		for (int i = 0; i < 12 && r >= 0; i++) {
			u64 p = 0, s = 0;
			u8 t = 1;
			r = write(20, 1, 0, &p);
			if (r >= 0)
				r = stor_journal_write_transaction(&j, &t, 1, 0, &s);
			if (r >= 0)
				r = stor_journal_commit(&j, s);
			yield(5);
		}
		EXPECT_EQ(j.error, err);
		u64 p = 0, s = 0;
		u8 t = 1;
		EXPECT_EQ(write(1, 1, 0, &p), err);
		EXPECT_EQ(stor_journal_write_transaction(&j, &t, 1, 0, &s), err);
		std::vector<u8> large(5000, 3);
		// 5000 bytes is above the inline limit, so the large-entry path must also return the
		// sticky error.
		EXPECT_EQ(stor_journal_write_transaction(&j, large.data(), 5000, 0, &s), err);
		stor_journal_fini(&j);
		live = false;
	}
}

// A commit waiting for a zone to finish and a writer waiting for its zone-
// ending block get -RUK_ERR_STOPPING from fini, which returns once the write is done.
TEST_F(EngineJournalErrors, FiniEndsWaitingCallers)
{
	// Data fills pages 1 to 62, so the next write needs the zone-ending block at page 63, which is
	// held.
	open(64, 4, false, false, false);
	const u64 s = txn(8);
	u64 p = 0;
	ASSERT_EQ(write(62, 1, 0, &p), 62 * int(STOR_PAGE_SIZE));
	disk->gate(63);
	int wr = 1, cr = 1;
	bool fini_done = false;
	spawn([&] { u64 q; wr = write(1, 2, 0, &q); });
	for (int i = 0; i < 20 && !disk->gated; i++)
		yield();
	ASSERT_TRUE(disk->gated);
	spawn([&] { cr = stor_journal_commit(&j, s); });
	yield(5);
	EXPECT_EQ(cr, 1); // waiting for the zone to finish
	// Cleared before fini is spawned, so TearDown does not call fini again.
	live = false;
	spawn([&] { stor_journal_fini(&j); fini_done = true; });
	yield(5);
	EXPECT_EQ(cr, -RUK_ERR_STOPPING);
	// The commit has already been woken with -RUK_ERR_STOPPING, but fini waits until the held
	// zone-ending write finishes after release.
	EXPECT_FALSE(fini_done); // the zone-ending write is still in flight
	disk->release();
	for (int i = 0; i < 50 && !fini_done; i++)
		yield();
	EXPECT_TRUE(fini_done);
	EXPECT_EQ(wr, -RUK_ERR_STOPPING);
}

// fini ends a free worker that waits for durability.
TEST_F(EngineJournalErrors, FiniEndsWaitingWorkers)
{
	open(64, 4, false, false, false);
	// The zone's last_seq s is never committed, so the free worker keeps waiting on durability
	// until fini stops it; free_running shows it is still waiting.
	const u64 s = txn(4);
	stor_journal_advance_epoch(&j);
	stor_journal_zone a{1000, 8, 77, s};
	stor_journal_free_zone(&j, &a);
	yield(10);
	EXPECT_TRUE(j.free_running);
	stor_journal_fini(&j);
	live = false;
	// At most one operation, the spare allocation after format, can appear.
	EXPECT_TRUE(zones.ops.size() <= 1); // never a release (STOR_ZONE_OP_RELEASE)
}

} // namespace
