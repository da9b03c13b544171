// Journal create, open, replay, recommit, reopen and close on hand-made and
// journal-written files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "journal_test_util.h"
#include "ruk/byteorder.h"
#include "ruk/crc.h"
#include "ruk_local_io.h"

using namespace jt;

namespace {

// Commits each group of records as one transaction (inline manager).
void commit_groups(journal *j, const std::vector<Recs> &groups, Acks *acks = nullptr)
{
	for (const Recs &g : groups) {
		for (const std::string &r : g)
			journal_add(j, r.data(), static_cast<int>(r.size()), acks ? Acks::cb : nullptr, acks);
		journal_commit(j);
	}
}

// Offsets of the transactions of a file, from the disk lengths.
std::vector<u64> tx_offsets(const Bytes &img, u32 version)
{
	std::vector<u64> offs;
	u64 off = journal_data_start(version);
	while (off + JOURNAL_SECTOR <= img.size() && img[off] != 0) {
		offs.push_back(off);
		off += ruk_load_le32(img.data() + off + 8);
	}
	return offs;
}

// A journal of `version` (uncompressed) holding the empty transaction and
// then one transaction per group; returns the records.
Recs write_journal(Env &e, int version, const std::vector<Recs> &groups)
{
	Lz4Env lz("0");
	EXPECT_EQ(e.create(version), 0);
	Recs none;
	EXPECT_EQ(e.open_replay(false, none), 0);
	commit_groups(&e.j, groups);
	EXPECT_EQ(e.j.error, 0u);
	e.reset();
	Recs all;
	for (const Recs &g : groups)
		all.insert(all.end(), g.begin(), g.end());
	return all;
}

size_t count_ops(const mem_file_mgr *m, mem_file_kind k, size_t from = 0)
{
	const auto &log = mem_file_mgr_log(m);
	return std::count_if(log.begin() + static_cast<long>(from), log.end(),
			     [k](const mem_file_log_entry &x) { return x.kind == k; });
}

TEST(JournalReplay, HeaderOnlyFile)
{
	for (int version = 0x10; version <= 0x14; version++) {
		SCOPED_TRACE(version);
		Env e;
		ASSERT_EQ(e.create(version), 0);
		const u32 unit = journal_unit(version);
		Recs out;
		size_t mark = mem_file_mgr_log(e.m).size();
		ASSERT_EQ(e.open_replay(true, out), 0);
		EXPECT_TRUE(out.empty());
		EXPECT_EQ(count_ops(e.m, MEM_OP_WRITE, mark) + count_ops(e.m, MEM_OP_TRUNCATE, mark), 0u);
		e.reset();
		ASSERT_EQ(e.open_replay(false, out), 0);
		EXPECT_TRUE(out.empty());
		EXPECT_EQ(e.image().size(), 2u * unit);
		EXPECT_EQ(e.j.write_off, 2u * unit);
		EXPECT_EQ(journal_get_durable_end(&e.j), 2u * unit);
		journal_add(&e.j, "x", 1, nullptr, nullptr);
		journal_commit(&e.j);
		EXPECT_EQ(tx_offsets(e.image(), version).back(), 2u * unit);
	}
}

// Damage done to a written file, and what replay must make of it.
struct Damage {
	const char *name;
	int version;
	std::function<void(Env &, Bytes &, const std::vector<u64> &)> damage;
	int err;
	u32 kind;
	size_t records; // records replayed (of a, b, c)
	bool truncated_at_last;
};

TEST(JournalReplay, DamagedLogs)
{
	const std::vector<Recs> groups = {{"a1", "a2"}, {std::string(3000, 'b')}, {"c"}};
	const Damage cases[] = {
		{"torn last transaction", 0x11,
		 [](Env &, Bytes &img, const std::vector<u64> &t) {
			 // The last transaction spans sectors; drop its second one.
			 memset(img.data() + t[3] + JOURNAL_SECTOR, 0, JOURNAL_SECTOR);
		 },
		 0, 0, 3, true},
		{"torn multi-sector transaction", 0x10,
		 [](Env &, Bytes &img, const std::vector<u64> &t) {
			 memset(img.data() + t[2] + 3 * JOURNAL_SECTOR, 0, JOURNAL_SECTOR);
		 },
		 0, 0, 2, true},
		{"corrupt sector inside the log", 0x13,
		 [](Env &, Bytes &img, const std::vector<u64> &t) { img[t[1] + 20] ^= 1; }, -EINVAL,
		 JOURNAL_KIND_FAILED, 0, false},
		{"never-written sector with a CRC", 0x12,
		 [](Env &, Bytes &img, const std::vector<u64> &t) {
			 memset(img.data() + t[3], 0, 4);
		 },
		 -EINVAL, JOURNAL_KIND_FAILED, 3, false},
	};
	for (const Damage &c : cases) {
		SCOPED_TRACE(c.name);
		Env e;
		Recs all = write_journal(e, c.version, groups);
		Bytes img = e.image();
		auto t = tx_offsets(img, c.version);
		ASSERT_EQ(t.size(), 4u); // the empty transaction and three more
		c.damage(e, img, t);
		e.set_image(img);
		Recs out;
		ASSERT_EQ(e.open(false), 0);
		EXPECT_EQ(e.replay(out), c.err);
		EXPECT_EQ(journal_get_error(&e.j), c.kind);
		Recs want(all.begin(), all.begin() + static_cast<long>(c.records));
		if (c.err == 0) {
			EXPECT_EQ(out, want);
		}
		if (c.truncated_at_last) {
			u64 end = c.records == 3 ? t[3] : t[2];
			EXPECT_EQ(e.image().size(), end);
			EXPECT_EQ(e.j.write_off, end);
		}
		if (c.kind) {
			Acks acks;
			journal_add(&e.j, "late", 4, Acks::cb, &acks);
			journal_commit(&e.j);
			ASSERT_EQ(acks.got.size(), 1u);
			EXPECT_EQ(acks.got[0].second, c.kind);
		}
	}
}

// A transaction of an older epoch right after the tail ends the log.
TEST(JournalReplay, OlderEpochAfterTail)
{
	Env e;
	Recs all = write_journal(e, 0x14, {{"a"}, {"b"}});
	Bytes full = e.image();
	auto t = tx_offsets(full, 0x14);
	Bytes cut(full.begin(), full.begin() + static_cast<long>(t[2]));
	e.set_image(cut);
	Recs out;
	ASSERT_EQ(e.open_replay(false, out), 0); // epoch 3 now
	EXPECT_EQ(out, Recs{"a"});
	e.reset();
	Bytes img = e.image();
	img.insert(img.end(), full.begin() + static_cast<long>(t[2]), full.end());
	e.set_image(img);
	out.clear();
	ASSERT_EQ(e.open_replay(false, out), 0);
	EXPECT_EQ(out, Recs{"a"});
	EXPECT_EQ(e.j.error, 0u);
	EXPECT_EQ(e.image().size(), t[2]);
}

// A log of `version` with the version's own flags, written by two writer
// sessions: the empty transaction and three transactions at epoch 2, the last
// of them recommitted by the second session (its last sector at epoch 3),
// then three transactions at epoch 3. Records are incompressible and span
// sectors; each transaction holds at most 4095 record bytes, so compression
// runs inline.
struct SessionLog {
	Bytes img;
	std::vector<u64> tx;	 // transaction offsets, the empty one first
	std::vector<Recs> groups; // records of each transaction
	Recs upto(size_t n) const // records of the first n transactions
	{
		Recs r;
		for (size_t i = 0; i < n; i++)
			r.insert(r.end(), groups[i].begin(), groups[i].end());
		return r;
	}
};

SessionLog two_session_log(int version)
{
	Lz4Env lz(nullptr);
	std::mt19937 rng(static_cast<u32>(version));
	Env e;
	EXPECT_EQ(e.create(version), 0);
	SessionLog log;
	log.groups.push_back({});
	for (int session = 0; session < 2; session++) {
		Recs seen;
		EXPECT_EQ(e.open_replay(false, seen), 0);
		EXPECT_TRUE(seen == log.upto(log.groups.size()));
		for (int t = 0; t < 3; t++) {
			Recs g;
			for (size_t i = 0, n = 1 + rng() % 2; i < n; i++) {
				std::string r(10 + rng() % 1800, 0);
				for (char &ch : r)
					ch = static_cast<char>(rng());
				journal_add(&e.j, r.data(), static_cast<int>(r.size()), nullptr, nullptr);
				g.push_back(r);
			}
			journal_commit(&e.j);
			log.groups.push_back(g);
		}
		EXPECT_EQ(e.j.error, 0u);
		e.reset();
	}
	log.img = e.image();
	log.tx = tx_offsets(log.img, version);
	EXPECT_EQ(log.tx.size(), log.groups.size());
	return log;
}

// Replays an image read-only and then writable. Either every record comes
// back, or both replays fail with -EINVAL and JOURNAL_KIND_FAILED and the writable one leaves
// the bytes as they were. "" when that holds, else what went wrong.
std::string replay_all_or_fail(const Bytes &img, const Recs &all, bool *refused)
{
	for (bool ro : {true, false}) {
		Env e;
		e.set_image(img);
		Recs out;
		int r = e.open_replay(ro, out);
		*refused = r != 0;
		const std::string mode = ro ? "read-only: " : "writable: ";
		if (r == 0 && out != all)
			return mode + std::to_string(out.size()) + " of " + std::to_string(all.size()) +
			       " records and status 0";
		if (r != 0 && (r != -EINVAL || journal_get_error(&e.j) != JOURNAL_KIND_FAILED))
			return mode + "status " + std::to_string(r) + " kind " +
			       std::to_string(journal_get_error(&e.j));
		if (r != 0 && e.image() != img)
			return mode + "the failed replay changed the file";
	}
	return "";
}

// One bit flipped in a sector header inside the log (sequence byte, epoch
// bytes, checksum): replay returns every record or fails as corrupt; it never
// drops the rest of the log and reports success. Versions below 0x13 leave
// the header out of the sector checksum.
//
// Left out: the last sector of the last transaction, where nothing follows
// to tell damage from a torn tail, and the last sector of the one before it,
// where a newer epoch is what a recommit writes and the whole older
// transaction after it what a crash before the truncate leaves
// (OlderEpochAfterTail).
TEST(JournalReplay, FlippedHeaderBitInsideTheLog)
{
	QuietLog quiet; // thousands of replays
	for (int version = 0x10; version <= 0x14; version++) {
		SCOPED_TRACE(version);
		const SessionLog log = two_session_log(version);
		const Recs all = log.upto(log.groups.size());
		const u64 last = log.tx.back();
		const u64 end = last + ruk_load_le32(log.img.data() + last + 8);
		std::vector<std::string> bad;
		size_t refused = 0, cases = 0;
		for (u64 s = log.tx[0]; s < end; s += JOURNAL_SECTOR) {
			if (s + JOURNAL_SECTOR == last || s + JOURNAL_SECTOR == end)
				continue;
			for (u32 byte = 0; byte <= 4; byte++) {
				for (int bit = 0; bit < 8; bit++) {
					Bytes img = log.img;
					img[s + byte] ^= static_cast<u8>(1 << bit);
					bool r;
					std::string why = replay_all_or_fail(img, all, &r);
					cases++;
					refused += r;
					if (!why.empty())
						bad.push_back("sector at " + std::to_string(s) + " byte " +
							      std::to_string(byte) + " bit " +
							      std::to_string(bit) + ": " + why);
				}
			}
		}
		for (size_t i = 0; i < bad.size() && i < 10; i++)
			ADD_FAILURE() << bad[i];
		EXPECT_TRUE(bad.empty()) << bad.size() << " of " << cases << " flips";
		if (version >= JOURNAL_VERSION_FULL_CRC) {
			EXPECT_EQ(refused, cases); // the checksum covers the header
		}
	}
}

// Real torn tails still end the log without error: the last transaction cut
// at each of its sectors (file end, or zeros as pre-expansion leaves), and
// the same cut transaction left after a recommitted one by a crash between
// the recommit's write and its truncate. Then, at the data start, the empty
// transaction that a recommit writes torn over the torn one it replaces.
TEST(JournalReplay, TornTailsEndTheLog)
{
	for (int version = 0x11; version <= 0x14; version++) {
		SCOPED_TRACE(version);
		Env e;
		ASSERT_EQ(e.create(version), 0);
		Recs out;
		ASSERT_EQ(e.open_replay(false, out), 0);
		e.reset();
		const u64 start = journal_data_start(version);
		const Bytes first = e.image(); // the empty transaction at epoch 2
		Bytes img = first;
		for (u64 s = start; s < img.size(); s += JOURNAL_SECTOR)
			sector_stamp(static_cast<u32>(version), img.data() + s, 1, 3);
		// Sector 1 still the first one's, sector 5 written by neither.
		std::copy_n(first.begin() + static_cast<long>(start + JOURNAL_SECTOR), JOURNAL_SECTOR,
			    img.begin() + static_cast<long>(start + JOURNAL_SECTOR));
		std::fill_n(img.begin() + static_cast<long>(start + 5 * JOURNAL_SECTOR), JOURNAL_SECTOR, 0);
		for (bool ro : {true, false}) {
			Env t;
			t.set_image(img);
			EXPECT_EQ(t.open_replay(ro, out), 0) << (ro ? "read-only" : "writable");
			EXPECT_TRUE(out.empty());
		}
	}
	enum Cut { TRUNCATED, ZEROED, AFTER_RECOMMIT };
	for (int version = 0x10; version <= 0x14; version++) {
		SCOPED_TRACE(version);
		const SessionLog log = two_session_log(version);
		const size_t n = log.tx.size();
		const u64 last = log.tx[n - 1];
		const u64 end = last + ruk_load_le32(log.img.data() + last + 8);
		const Recs prefix = log.upto(n - 1);
		for (Cut cut : {TRUNCATED, ZEROED, AFTER_RECOMMIT}) {
			for (u64 at = last; at < end; at += JOURNAL_SECTOR) {
				SCOPED_TRACE(std::to_string(cut) + " at " + std::to_string(at));
				Bytes img = log.img;
				if (cut == TRUNCATED) {
					img.resize(at);
				} else {
					std::fill(img.begin() + static_cast<long>(at), img.end(), 0);
				}
				if (cut == AFTER_RECOMMIT) {
					if (at == last)
						continue; // sector 0 gone: an ordinary zero end
					u8 *s = img.data() + last - JOURNAL_SECTOR;
					sector_stamp(static_cast<u32>(version), s, s[0], 4);
				}
				for (bool ro : {true, false}) {
					Env e;
					e.set_image(img);
					Recs out;
					ASSERT_EQ(e.open_replay(ro, out), 0) << (ro ? "read-only" : "writable");
					EXPECT_TRUE(out == prefix) << out.size() << " records, not " << prefix.size();
					if (!ro) {
						EXPECT_EQ(e.image().size(), last);
					}
				}
			}
		}
	}
}

TEST(JournalReplay, BadHeaders)
{
	auto hdr = [](u32 version) {
		Bytes b(JOURNAL_HDR_BLOCK);
		journal_hdr_build(b.data(), version, 0);
		return b;
	};
	struct Case {
		const char *name;
		Bytes file;
	} cases[] = {
		{"version 0x15", hdr(0x15)},
		{"version 0x0F", hdr(0x0F)},
		{"signature", [&] { Bytes b = hdr(0x14); b[5] ^= 1; u32 c = ruk_crc32(b.data() + 4, 508); memcpy(b.data(), &c, 4); return b; }()},
		{"crc", [&] { Bytes b = hdr(0x14); b[100] ^= 1; return b; }()},
		{"short", [&] { Bytes b = hdr(0x14); b.resize(511); return b; }()},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Env e;
		e.set_image(c.file);
		EXPECT_EQ(e.open(false), -EINVAL);
		EXPECT_EQ(journal_get_error(&e.j), u32{JOURNAL_KIND_BAD_HEADER});
		EXPECT_EQ(journal_get_file(&e.j), nullptr);
	}
	Env e;
	EXPECT_EQ(e.open(true), -ENOENT);
	EXPECT_EQ(journal_get_error(&e.j), u32{JOURNAL_KIND_NOENT});
}

// A log written before epochs existed: every sector carries epoch 0.
TEST(JournalReplay, LegacyEpochZero)
{
	for (int version : {0x11, 0x13}) {
		SCOPED_TRACE(version);
		Env e;
		Recs all = write_journal(e, version, {{"a"}, {std::string(1200, 'b')}, {"c"}});
		Bytes img = e.image();
		auto t = tx_offsets(img, version);
		const u64 end = t.back() + ruk_load_le32(img.data() + t.back() + 8);
		for (size_t s = journal_data_start(version); s < end; s += JOURNAL_SECTOR) {
			memset(img.data() + s + 1, 0, 3);
			u32 crc = sector_crc(version, img.data() + s);
			memcpy(img.data() + s + 4, &crc, 4);
		}
		e.set_image(img);
		Recs out;
		ASSERT_EQ(e.open_replay(false, out), 0);
		EXPECT_EQ(out, all);
		Bytes now = e.image();
		ASSERT_EQ(now.size(), end);
		EXPECT_EQ(sector_epoch(now.data() + end - JOURNAL_SECTOR), 2u);
		EXPECT_EQ(sector_epoch(now.data() + end - 2 * JOURNAL_SECTOR), 0u);
	}
}

TEST(JournalReplay, CreateFlagsFromEnvironment)
{
	const char *values[] = {nullptr, "1", "0", "11"};
	const u32 lz4[] = {0, 0, 0x1, 0x11, 0x13}; // by version - 0x10
	for (const char *v : values) {
		for (int version = 0x10; version <= 0x14; version++) {
			SCOPED_TRACE(std::string(v ? v : "unset") + " " + std::to_string(version));
			Lz4Env lz(v);
			Env e;
			ASSERT_EQ(e.create(version), 0);
			Bytes img = e.image();
			ASSERT_EQ(img.size(), u64{JOURNAL_HDR_BLOCK});
			EXPECT_EQ(journal_chk_hdr(img.data()), JOURNAL_HDR_OK);
			EXPECT_EQ(journal_hdr_version(img.data()), u32(version));
			bool allowed = !v || std::string(v) == "1";
			EXPECT_EQ(journal_hdr_flags(img.data()), allowed ? lz4[version - 0x10] : 0u);
		}
	}
}

TEST(JournalReplay, ReopenRecommitsOnce)
{
	for (bool with_tx : {false, true}) {
		SCOPED_TRACE(with_tx);
		Env e;
		Recs all = write_journal(e, 0x14, with_tx ? std::vector<Recs>{{"a"}} : std::vector<Recs>{});
		Recs out;
		ASSERT_EQ(e.open_replay(true, out), 0);
		EXPECT_EQ(out, all);
		ASSERT_EQ(e.close(), 0);
		size_t mark = mem_file_mgr_log(e.m).size();
		ASSERT_EQ(journal_reopen(&e.j, e.g, e.name.c_str(), 0, 0, nullptr), 0);
		EXPECT_EQ(count_ops(e.m, MEM_OP_WRITE, mark), 1u);
		EXPECT_EQ(count_ops(e.m, MEM_OP_TRUNCATE, mark), 1u);
		EXPECT_EQ(count_ops(e.m, MEM_OP_FSYNC, mark), 1u);
		ASSERT_EQ(e.close(), 0);
		mark = mem_file_mgr_log(e.m).size();
		ASSERT_EQ(journal_reopen(&e.j, e.g, e.name.c_str(), 0, 0, nullptr), 0);
		EXPECT_EQ(count_ops(e.m, MEM_OP_WRITE, mark) + count_ops(e.m, MEM_OP_TRUNCATE, mark) +
				  count_ops(e.m, MEM_OP_FSYNC, mark),
			  0u);
		journal_add(&e.j, "z", 1, nullptr, nullptr);
		journal_commit(&e.j);
		e.reset();
		out.clear();
		ASSERT_EQ(e.open_replay(true, out), 0);
		all.push_back("z");
		EXPECT_EQ(out, all);
	}
}

// Large uncompressed transactions among small ones, across the buffer switch.
TEST(JournalReplay, LargeFileAcrossBufferSwitch)
{
	std::mt19937 rng(7);
	std::vector<Recs> groups;
	u64 total = 0;
	while (total < (21u << 20)) {
		size_t n = rng() % 5 == 0 ? (3u << 19) + rng() % 5000 : rng() % 3000;
		std::string s(n, 0);
		for (char &ch : s)
			ch = static_cast<char>('a' + rng() % 26);
		total += n;
		groups.push_back({s});
	}
	Env e;
	Recs all = write_journal(e, 0x11, groups);
	Recs out;
	ASSERT_EQ(e.open_replay(true, out), 0);
	ASSERT_EQ(out.size(), all.size());
	EXPECT_TRUE(out == all);
}

std::string random_record(std::mt19937 &rng)
{
	size_t n = rng() % 4 == 0 ? 0 : rng() % 9000;
	std::string s(n, 0);
	for (char &ch : s)
		ch = static_cast<char>(rng() % 4 ? 'a' + rng() % 3 : rng());
	return s;
}

// Records through commit, close, open and replay for every version, with and
// without compression, on the in-memory manager in a process.
TEST(JournalReplay, RoundTripEveryVersion)
{
	in_process([](ruk_process *p) {
		std::mt19937 rng(11);
		for (const char *lz : {"1", "0"}) {
			for (int version = 0x10; version <= 0x14; version++) {
				SCOPED_TRACE(std::string(lz) + " " + std::to_string(version));
				Lz4Env env(lz);
				Env e(MEM_FILE_LOOP, p);
				ASSERT_EQ(e.create(version), 0);
				Recs all, out;
				ASSERT_EQ(e.open_replay(false, out), 0);
				Acks acks;
				for (int t = 0; t < 12; t++) {
					int n = 1 + rng() % 4;
					for (int i = 0; i < n; i++) {
						all.push_back(random_record(rng));
						journal_add(&e.j, all.back().data(), static_cast<int>(all.back().size()),
							    Acks::cb, &acks);
					}
					journal_commit(&e.j);
				}
				while (acks.got.size() < all.size())
					co_sleep_ms(1);
				for (auto &a : acks.got)
					EXPECT_EQ(a.second, 0u);
				e.reset();
				Recs nonempty;
				for (auto &s : all)
					if (!s.empty())
						nonempty.push_back(s);
				ASSERT_EQ(e.open_replay(true, out), 0);
				EXPECT_TRUE(out == nonempty);
			}
		}
	});
}

TEST(JournalReplay, RoundTripLocalFiles)
{
	auto dir = std::filesystem::temp_directory_path() /
		   ("journal_replay_test." + std::to_string(getpid()));
	std::filesystem::create_directories(dir);
	std::string path = (dir / "j").string();
	in_process([&](ruk_process *p) {
		ruk_local_file_mgr lm;
		ASSERT_EQ(ruk_local_file_mgr_init(&lm, p, 1), 0);
		gio_file_mgr *g = &lm.gio;
		journal j;
		journal_init(&j, p);
		ASSERT_EQ(journal_create(g, path.c_str(), nullptr, nullptr), 0);
		Recs out;
		ASSERT_EQ(journal_open(&j, g, path.c_str(), 0, 0, nullptr), 0);
		ASSERT_EQ(journal_replay(&j, collect, &out, nullptr), 0);
		Recs all = {"one", "", std::string(30000, 'x'), "four"};
		Acks acks;
		for (auto &s : all)
			journal_add(&j, s.data(), static_cast<int>(s.size()), Acks::cb, &acks);
		journal_commit(&j);
		ASSERT_EQ(journal_close(&j, nullptr), 0);
		ASSERT_EQ(acks.got.size(), all.size());
		journal_deinit(&j);
		journal_init(&j, p);
		ASSERT_EQ(journal_open(&j, g, path.c_str(), 1, 0, nullptr), 0);
		ASSERT_EQ(journal_replay(&j, collect, &out, nullptr), 0);
		EXPECT_EQ(out, (Recs{"one", std::string(30000, 'x'), "four"}));
		ASSERT_EQ(journal_close(&j, nullptr), 0);
		journal_deinit(&j);
		ruk_local_file_mgr_fini(&lm);
	});
	std::filesystem::remove_all(dir);
}

} // namespace
