// Request bytes against hand-made tables, replies parsed only within their
// length, and the range dump's merge against the cases that decide it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ruk/errors.h>

#include "mds_dump.h"
#include "mds_proto.h"

namespace {

// A little-endian value of width bytes expected at offset off.
struct field {
	u32 off, width;
	u64 value;
};

// Every byte of the request is the tables' or zero; names sit at name_off.
void expect_bytes(const std::vector<u8> &buf, int len, std::vector<field> fields, u32 name_off,
		  std::string_view name)
{
	// A negative error would otherwise give an empty expectation and pass without checking
	// anything.
	ASSERT_GT(len, 0);
	// want starts all zero, so any byte not set by a field or the name must be zero in buf.
	// Because buf is filled with 0xEE, a byte the builder never wrote shows up as a mismatch.
	std::vector<u8> want(static_cast<size_t>(len));
	for (const field &f : fields)
		for (u32 i = 0; i < f.width; i++)
			want[f.off + i] = static_cast<u8>(f.value >> (8 * i));
	mds_put_bytes(want.data(), name_off, name);
	for (int i = 0; i < len; i++)
		ASSERT_EQ(buf[i], want[i]) << "byte " << i;
}

// This path is 25 bytes long; rows take a prefix of it of length n.
const char path25[] = "ab/cd/efg/hklm/1234567890";

TEST(MdsRequest, FileAndLeaseGolden)
{
	// The expected totals match these rules: the lease check rounds 184 + n up to a multiple of 8,
	// the listing check rounds 183 + n up, and the failover check is 184 + n unrounded. For
	// example, n = 25 gives 216, 208 and 209.
	struct row {
		size_t n;
		int lease_check, listing, failover;
	};
	// Lengths worked out by hand for each client's rule.
	const row rows[] = {{0, 184, 184, 184}, {1, 192, 184, 185}, {4, 192, 192, 188},
			    {7, 192, 192, 191}, {8, 192, 192, 192}, {25, 216, 208, 209}};
	// mds_gen is a global that each request copies to offset 24. A value with all distinct bytes
	// shows the byte order, and it is reset to 0 at the end so later tests start clean.
	mds_gen = 0x1122334455667788;
	// The buffer is filled once and reused, so a shorter request after a longer one still needs
	// its padding written as zero to pass expect_bytes.
	std::vector<u8> buf(4096, 0xEE);
	for (const row &r : rows) {
		std::string_view name(path25, r.n);
		SCOPED_TRACE(r.n);
		int n = mds_file_req(buf.data(), 4096, MDS_LEASE_CHECK, MDS_FILE_RENAME, 0x10101, 77, 0, name);
		EXPECT_EQ(n, r.lease_check);
		expect_bytes(buf, n, {{0, 4, u64(r.lease_check)}, {4, 4, 516}, {24, 8, mds_gen}, {48, 4, 2},
				      {52, 4, 0x10101}, {72, 8, 77}, {96, 4, 12345}, {168, 2, 258},
				      {176, 4, r.n}}, 180, name);
		n = mds_file_req(buf.data(), 4096, MDS_LISTING_CHECK, MDS_FILE_RESOLVE, 0x10, 0, 0, name);
		EXPECT_EQ(n, r.listing);
		expect_bytes(buf, n, {{0, 4, u64(r.listing)}, {4, 4, 516}, {24, 8, mds_gen}, {48, 4, 1},
				      {52, 4, 0x10}, {80, 4, 4096}, {96, 4, 12345}, {176, 4, r.n}}, 180, name);
		n = mds_file_req(buf.data(), 4096, MDS_FAILOVER_CHECK, MDS_FILE_RESOLVE, 0x11, 0,
				 0x100000000, name);
		EXPECT_EQ(n, r.failover);
		expect_bytes(buf, n, {{0, 4, u64(r.failover)}, {4, 4, 516}, {24, 8, mds_gen}, {48, 4, 1},
				      {52, 4, 0x11}, {88, 8, 0x100000000}, {96, 4, 12345}, {176, 4, r.n}},
			     180, name);
		n = mds_lease_req(buf.data(), 4096, MDS_LEASE_CHECK, 0x1013, name);
		EXPECT_EQ(n, r.lease_check);
		expect_bytes(buf, n, {{0, 4, u64(r.lease_check)}, {4, 4, 514}, {24, 8, mds_gen},
				      {48, 4, 0x1013}, {176, 4, r.n}}, 180, name);
		for (mds_variant v : {MDS_LISTING_CHECK, MDS_FAILOVER_CHECK}) {
			n = mds_lease_req(buf.data(), 4096, v, 2, name);
			// For the listing and failover variants, lease requests are not rounded: each one is
			// exactly n + 184 bytes.
			EXPECT_EQ(n, int(r.n + 184));
			expect_bytes(buf, n, {{0, 4, r.n + 184}, {4, 4, 514}, {24, 8, mds_gen}, {48, 4, 2},
					      {176, 4, r.n}}, 180, name);
		}
	}
	mds_gen = 0;
}

TEST(MdsRequest, ReaddirMapAndKvGolden)
{
	std::vector<u8> buf(4096, 0xEE);
	// Root, by id, by path (lengths 1 to 5), and a cookie entry of name "abcd".
	int n = mds_readdir_req(buf.data(), 4096, true, 0, {}, {});
	// With the root flag set, no path record is written, so the request is the bare 88 bytes.
	expect_bytes(buf, n, {{0, 4, 88}, {4, 4, 520}, {48, 4, 5}, {60, 4, 4096}, {64, 4, 0x10000}}, 0, {});
	n = mds_readdir_req(buf.data(), 4096, false, 1234, {}, {});
	expect_bytes(buf, n, {{0, 4, 88}, {4, 4, 520}, {48, 4, 5}, {60, 4, 4096}, {72, 8, 1234}}, 0, {});
	// The path record starts at 80, with its length there and its bytes from 84. For example, P =
	// 3 gives (15 & ~7) + 80 = 88, and P = 4 gives 16 + 80 = 96.
	const int by_path[] = {88, 88, 88, 96, 96}; // ((P + 12) & ~7) + 80 for P = 1..5
	for (size_t p = 1; p <= 5; p++) {
		n = mds_readdir_req(buf.data(), 4096, false, 0, std::string_view("/abcd", p), {});
		EXPECT_EQ(n, by_path[p - 1]);
		expect_bytes(buf, n, {{0, 4, u64(n)}, {4, 4, 520}, {48, 4, 5}, {60, 4, 4096}, {80, 4, p}}, 84,
			     std::string_view("/abcd", p));
	}
	u8 cookie[32];
	// A dirent with the name "abcd" takes 32 bytes. Passed as a cookie, it is appended after the
	// 88-byte request, giving 120, with its fields starting at 88.
	ASSERT_EQ(mds_put_dirent(cookie, 1, 99, "abcd"), 32u);
	n = mds_readdir_req(buf.data(), 4096, false, 0, "/ab", cookie);
	ASSERT_EQ(n, 88 + 32);
	expect_bytes(buf, n, {{0, 4, 120}, {4, 4, 520}, {48, 4, 5}, {52, 4, 1}, {60, 4, 4096}, {80, 4, 3},
			      {88, 4, 1}, {96, 8, 99}, {104, 4, 4}, {108, 4, 0x64636261 /* "abcd" */}},
		     84, "/ab");

	u8 token[24];
	for (int i = 0; i < 24; i++)
		token[i] = u8(i + 1);
	// A map request is always 176 bytes, and the 24-byte token is copied to offsets 80 to 103.
	n = mds_map_req(buf.data(), 4096, 555, 4096, 0x103, 4, 7, token);
	std::vector<field> map_fields = {{0, 4, 176}, {4, 4, 528}, {48, 8, 555}, {56, 8, 4096},
					 {64, 4, 0x103}, {68, 4, 4}, {72, 8, 7}};
	for (u32 i = 0; i < 24; i++)
		map_fields.push_back({80 + i, 1, u64(i + 1)});
	expect_bytes(buf, n, map_fields, 0, {});
	// With an empty token, bytes 80 to 103 stay zero, and a zero size leaves offset 56 zero.
	n = mds_map_req(buf.data(), 4096, 555, 0, 3, 0, 0, {});
	expect_bytes(buf, n, {{0, 4, 176}, {4, 4, 528}, {48, 8, 555}, {64, 4, 3}}, 0, {});

	// Key-value: (K + V + 167) & ~7 for K + V of 0, 1, 4, 7, 8 and 25.
	const size_t kv[][2] = {{0, 0}, {1, 0}, {2, 2}, {3, 4}, {4, 4}, {20, 5}};
	const int kv_len[] = {160, 168, 168, 168, 168, 192};
	for (size_t i = 0; i < 6; i++) {
		std::string_view key(path25, kv[i][0]), val(path25 + 10, kv[i][1]);
		// rec is the record length the builder must store: the key and value lengths plus 56.
		u32 rec = u32(kv[i][0] + kv[i][1] + 56);
		n = mds_kvstore_req(buf.data(), 4096,
				    {.op = MDS_KV_RANGE, .flags = 4, .gen56 = 9, .generation = 10, .ttl = 11,
				     .item_flags = 2, .header_flags = 2, .key = key, .value = val});
		EXPECT_EQ(n, kv_len[i]);
		std::string both = std::string(key) + std::string(val);
		expect_bytes(buf, n, {{0, 4, u64(kv_len[i])}, {4, 4, 576}, {40, 4, 2}, {48, 4, 4}, {52, 4, 4},
				      {56, 8, 9}, {96, 4, 4096}, {100, 4, rec}, {104, 8, 10}, {112, 8, 11},
				      {136, 4, 2}, {140, 4, rec}, {144, 4, kv[i][0]}, {148, 4, kv[i][0]},
				      {152, 4, kv[i][1]}}, 160, both);
	}
}

TEST(MdsRequest, TooLongWritesNothing)
{
	std::vector<u8> buf(4096, 0xEE);
	// Each size overflows its rule: 3920 + 184 = 4104 for the file and lease requests, and for
	// readdir (4020 + 12) & ~7 + 80 = 4112, both past 4096.
	std::string big(3920, 'x');
	EXPECT_EQ(mds_file_req(buf.data(), 4096, MDS_FAILOVER_CHECK, MDS_FILE_TOUCH, 0, 0, 0, big),
		  -RUK_ERR_INVAL);
	EXPECT_EQ(mds_lease_req(buf.data(), 4096, MDS_LEASE_CHECK, 0, big), -RUK_ERR_INVAL);
	EXPECT_EQ(mds_readdir_req(buf.data(), 4096, false, 0, std::string(4020, 'p'), {}), -RUK_ERR_INVAL);
	// 3936 + 1 + 167 = 4104 rounds down to 4104 > 4096; one byte less fits.
	EXPECT_EQ(mds_kvstore_req(buf.data(), 4096, {.op = MDS_KV_PUT, .key = std::string(3936, 'k'),
						     .value = "v"}), -RUK_ERR_INVAL);
	// A 100-byte buffer is smaller than the fixed header, so even a one-byte name is refused.
	EXPECT_EQ(mds_file_req(buf.data(), 100, MDS_LEASE_CHECK, MDS_FILE_TOUCH, 0, 0, 0, "a"), -RUK_ERR_INVAL);
	// Every byte must still be 0xEE, which means each refusal happens before any write.
	for (u8 b : buf)
		ASSERT_EQ(b, 0xEE) << "a refused request wrote bytes";
	// Here 3935 + 1 + 167 = 4103 rounds down to 4096, which fills the buffer exactly.
	EXPECT_EQ(mds_kvstore_req(buf.data(), 4096, {.op = MDS_KV_PUT, .key = std::string(3935, 'k'),
						     .value = "v"}), 4096);
}

TEST(MdsGen, KeepsNewerOrZero)
{
	u8 r[32] = {};
	struct row {
		u64 have, reply;
		u32 len;
		u64 want;
	};
	// The rows show the rule: a larger reply generation is adopted, a smaller one is kept out, a
	// zero reply resets to 0, and 1 counts as newer than ~0. A length below 32 leaves mds_gen
	// unchanged, because the field at 24 to 31 is not fully inside the reply.
	const row rows[] = {{0, 5, 32, 5},	  {5, 4, 32, 5}, {5, 6, 32, 6}, {5, 0, 32, 0},
			    {~0ull, 1, 32, 1}, {5, 9, 24, 5}, {5, 9, 31, 5}};
	for (const row &w : rows) {
		mds_gen = w.have;
		mds_put<u64>(r, 24, w.reply);
		mds_gen_update(r, w.len);
		EXPECT_EQ(mds_gen, w.want) << w.have << " " << w.reply << " len " << w.len;
	}
	mds_gen = 0;
}

// ------------------------------------------------------------------ replies

std::vector<u8> readdir_reply(std::string_view path, std::vector<std::string> names)
{
	// The reply is built with its type at 4, the entry count at 52, the path record at 80 and the
	// entries after it. It is then trimmed to exactly off bytes, with that length stored at 0.
	std::vector<u8> r(4096);
	mds_put<u32>(r.data(), 4, MDS_READDIR);
	mds_put<u32>(r.data(), 52, u32(names.size()));
	u32 off = 80 + mds_put_rec(r.data() + 80, path);
	u64 id = 1000;
	for (const std::string &n : names)
		off += mds_put_dirent(r.data() + off, 1, id++, n);
	r.resize(off);
	mds_put<u32>(r.data(), 0, off);
	return r;
}

TEST(MdsReply, ReaddirLayoutAndCookie)
{
	// Names of 1 to 5 bytes: 24, 24, 24, 32, 32 bytes each.
	auto r = readdir_reply("/x", {"a", "ab", "abc", "abcd", "abcde"});
	// 88 is the 80-byte header plus the 8-byte path record for "/x".
	EXPECT_EQ(r.size(), 88u + 24 * 3 + 32 * 2);
	mds_readdir_reply rd;
	ASSERT_EQ(mds_read_readdir_reply(r.data(), u32(r.size()), &rd), 0);
	EXPECT_EQ(rd.path, "/x");
	mds_dirent e;
	std::vector<std::string> seen;
	const size_t sizes[] = {24, 24, 24, 32, 32};
	// When the loop ends, e still holds the last entry, whose raw bytes are reused below as a
	// cookie.
	while (rd.next(&e)) {
		EXPECT_EQ(e.raw.size(), sizes[seen.size()]);
		EXPECT_EQ(e.id, 1000 + seen.size());
		seen.emplace_back(e.name);
	}
	EXPECT_EQ(seen, (std::vector<std::string>{"a", "ab", "abc", "abcd", "abcde"}));
	// The last entry as a cookie fits a request exactly.
	std::vector<u8> req(4096);
	EXPECT_EQ(mds_readdir_req(req.data(), 4096, false, 0, "/x", e.raw), 88 + 32);
}

TEST(MdsReply, MalformedIsRejectedWithinLength)
{
	// Each case is a reply whose last bytes are cut off or whose counts and
	// lengths point past its end; the buffer is exactly the reply's size, so
	// the address sanitizer sees any read beyond it.
	struct row {
		const char *name;
		std::vector<u8> bytes;
		int (*read)(const std::vector<u8> &);
	};
	// Each reader parses into a local struct and returns only the status, so all the cases share
	// one row type.
	auto file = [](const std::vector<u8> &b) { mds_file_reply r; return mds_read_file_reply(b.data(), u32(b.size()), &r); };
	auto lease = [](const std::vector<u8> &b) { mds_lease_reply r; return mds_read_lease_reply(b.data(), u32(b.size()), &r); };
	auto rd = [](const std::vector<u8> &b) { mds_readdir_reply r; return mds_read_readdir_reply(b.data(), u32(b.size()), &r); };
	auto map = [](const std::vector<u8> &b) { mds_map_reply r; return mds_read_map_reply(b.data(), u32(b.size()), &r); };
	auto kv = [](const std::vector<u8> &b) { mds_kv_reply r; return mds_read_kv_reply(b.data(), u32(b.size()), &r); };

	auto good_rd = readdir_reply("/x", {"abcd", "e"});
	auto rd_name_past = good_rd;
	// The second entry starts at 88 + 32, and its name length field sits 16 bytes in, just as the
	// cookie's name length sat at 104 = 88 + 16.
	mds_put<u32>(rd_name_past.data(), 88 + 32 + 16, 9); // "e" claims 9 bytes
	auto rd_count = good_rd;
	mds_put<u32>(rd_count.data(), 52, 3);
	auto rd_zero = good_rd;
	mds_put<u32>(rd_zero.data(), 52, 0);
	auto rd_path = good_rd;
	// A path length this large would wrap 32-bit offset arithmetic, so the reader must reject it
	// rather than add it.
	mds_put<u32>(rd_path.data(), 80, 0xFFFFFFF0);
	auto rd_type = good_rd;
	mds_put<u32>(rd_type.data(), 4, MDS_FILE);

	// The map reply is a 176-byte header with its entry count at 172, followed by 24-byte entries;
	// a count of 2 fills the 224 bytes exactly.
	std::vector<u8> map_ok(176 + 2 * 24);
	map_ok[172] = 2;
	auto map_count = map_ok;
	map_count[172] = 255;
	std::vector<u8> map_big(4096);
	// 255 entries need 176 + 255 * 24 = 6296 bytes, more than the 4096 present.
	map_big[172] = 255;

	std::vector<u8> kv_ok(256);
	// The record starts at 104 and its size is stored at 100. Within the record, the offsets
	// changed below are the record length at 36, the key length at 40 and the value offset at 44.
	u32 sz = mds_put_kv_rec(kv_ok.data() + 104, {.generation = 1, .ttl = 0, .flags = 0, .key = "k1", .value = "v1"});
	mds_put<u32>(kv_ok.data(), 100, sz);
	kv_ok.resize(104 + sz);
	auto kv_zero = kv_ok;
	mds_put<u32>(kv_zero.data(), 104 + 36, 0);
	auto kv_short_rec = kv_ok;
	mds_put<u32>(kv_short_rec.data(), 104 + 36, 57); // below 56 + key length 2
	auto kv_voff = kv_ok;
	mds_put<u32>(kv_voff.data(), 104 + 44, 20);
	auto kv_payload = kv_ok;
	// The payload length at 100 claims 8 more bytes than the reply holds.
	mds_put<u32>(kv_payload.data(), 100, sz + 8);
	auto kv_key = kv_ok;
	mds_put<u32>(kv_key.data(), 104 + 40, 0xFFFFFFFF);

	// cut takes its vector by value, so each truncated case is a separate copy of the good reply.
	auto cut = [](std::vector<u8> v, size_t n) { v.resize(n); return v; };
	const row bad[] = {
		{"file reply of 24 bytes", std::vector<u8>(24), file},
		{"file reply without its directory byte", std::vector<u8>(81), file},
		{"lease reply without its id", std::vector<u8>(71), lease},
		{"readdir of 24 bytes", std::vector<u8>(24), rd},
		{"readdir cut in its path record", cut(good_rd, 82), rd},
		{"readdir cut in an entry", cut(good_rd, good_rd.size() - 1), rd},
		{"readdir name past the end", rd_name_past, rd},
		{"readdir count past the entries", rd_count, rd},
		{"readdir count 0", rd_zero, rd},
		{"readdir path length past the end", rd_path, rd},
		{"readdir of another type", rd_type, rd},
		{"map of 24 bytes", std::vector<u8>(24), map},
		{"map cut before its entries", std::vector<u8>(175), map},
		{"map count past the end", map_count, map},
		{"map count 255 in 4096 bytes", map_big, map},
		{"kv of 24 bytes", std::vector<u8>(24), kv},
		{"kv cut in its record", cut(kv_ok, kv_ok.size() - 1), kv},
		{"kv zero record length", kv_zero, kv},
		{"kv record shorter than its key", kv_short_rec, kv},
		{"kv value offset past the record", kv_voff, kv},
		{"kv payload past the end", kv_payload, kv},
		{"kv key length past the end", kv_key, kv},
	};
	for (const row &r : bad) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(r.read(r.bytes), -RUK_ERR_BADDATA);
	}
	// 82 and 72 bytes are the smallest file and lease replies accepted; one byte less is rejected
	// above.
	const row good[] = {{"readdir", good_rd, rd}, {"map", map_ok, map}, {"kv", kv_ok, kv},
			    {"file", std::vector<u8>(82), file}, {"lease", std::vector<u8>(72), lease}};
	for (const row &r : good) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(r.read(r.bytes), 0);
	}
	mds_kv_reply k;
	ASSERT_EQ(mds_read_kv_reply(kv_ok.data(), u32(kv_ok.size()), &k), 0);
	mds_kv_item it;
	// The good reply holds exactly one record, so a second next must return false.
	ASSERT_TRUE(k.next(&it));
	EXPECT_EQ(it.key, "k1");
	EXPECT_EQ(it.value, "v1");
	EXPECT_FALSE(k.next(&it));
}

// --------------------------------------------------------------- range dump

struct ev {
	const char *key, *value;
	u64 gen;
	u32 flags;
};

// A reply holding the records, built as the server builds it.
std::vector<u8> kv_reply(u64 storage_gen, u32 flags, std::vector<ev> recs)
{
	std::vector<u8> r(4096);
	u32 off = 104;
	for (const ev &e : recs)
		off += mds_put_kv_rec(r.data() + off, {.generation = e.gen, .ttl = 0, .flags = e.flags,
						       .key = e.key, .value = e.value});
	mds_put<u32>(r.data(), 0, off);
	mds_put<u32>(r.data(), 52, flags);
	mds_put<u64>(r.data(), 56, storage_gen);
	mds_put<u32>(r.data(), 100, off - 104);
	r.resize(off);
	return r;
}

mds_kv_reply parsed(const std::vector<u8> &r)
{
	// k is value-initialized, and a failed parse is recorded by EXPECT_EQ but still returned.
	mds_kv_reply k{};
	EXPECT_EQ(mds_read_kv_reply(r.data(), u32(r.size()), &k), 0);
	return k;
}

std::string dump(const mds_dump_state &s)
{
	std::string out;
	// items is walked in its own order, which gives the sorted key order the expected strings use.
	for (const auto &[k, v] : s.items)
		out += k + "=" + v.value + "@" + std::to_string(v.generation) + " ";
	return out;
}

TEST(MdsDump, WatchMerge)
{
	// want_G is the state's G after the watch batch.
	struct row {
		const char *name;
		std::vector<ev> events;
		const char *want;
		u64 want_G;
	};
	// The range read k1@5, k2@8 at N = 10 with G = 4 (an earlier page).
	const row rows[] = {
		{"older event leaves the item", {{"k2", "old", 7, 0}}, "k1=a@5 k2=b@8 ", 7},
		{"equal generation leaves the item", {{"k2", "b2", 8, 0}}, "k1=a@5 k2=b@8 ", 8},
		{"newer update replaces", {{"k1", "a2", 6, 0}}, "k1=a2@6 k2=b@8 ", 6},
		{"newer delete removes", {{"k1", "", 6, MDS_KV_EV_DELETED}}, "k2=b@8 ", 6},
		{"expiry removes", {{"k1", "", 9, MDS_KV_EV_EXPIRED}}, "k2=b@8 ", 9},
		{"new key inserted", {{"k0", "z", 9, 0}}, "k0=z@9 k1=a@5 k2=b@8 ", 9},
		{"delete of an absent key ignored", {{"k3", "", 9, MDS_KV_EV_DELETED}}, "k1=a@5 k2=b@8 ", 9},
		{"event above N ends the batch",
		 {{"k1", "a2", 6, 0}, {"k3", "c", 11, 0}, {"k1", "a3", 12, 0}}, "k1=a2@6 k2=b@8 ", 10},
		{"no events: caught up", {}, "k1=a@5 k2=b@8 ", 10},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		mds_dump_state s;
		s.G = 4;
		auto page = kv_reply(10, 0, {{"k1", "a", 5, 0}, {"k2", "b", 8, 0}});
		mds_dump_add_range(&s, parsed(page));
		// N takes the page's storage generation, 10.
		EXPECT_EQ(s.N, 10u);
		// With G at 4 below N at 10, the dump must watch for changes before it can finish.
		EXPECT_EQ(mds_dump_step(&s), MDS_DUMP_WATCH);
		auto w = kv_reply(12, 0, r.events);
		mds_dump_apply_watch(&s, parsed(w), nullptr);
		EXPECT_EQ(dump(s), r.want);
		EXPECT_EQ(s.G, r.want_G);
	}
}

TEST(MdsDump, PagesContinueThenFinish)
{
	mds_dump_state s;
	// The MORE flag makes the next step another read that continues from the last key, "b".
	mds_dump_add_range(&s, parsed(kv_reply(7, MDS_KV_REPLY_MORE, {{"a", "1", 3, 0}, {"b", "2", 7, 0}})));
	EXPECT_EQ(s.G, 7u);
	ASSERT_EQ(mds_dump_step(&s), MDS_DUMP_READ);
	EXPECT_EQ(s.cont, "b");
	mds_dump_add_range(&s, parsed(kv_reply(7, 0, {{"c", "3", 5, 0}})));
	// The second page has no MORE flag and G already equals N, 7, so the dump ends without a
	// watch.
	EXPECT_EQ(mds_dump_step(&s), MDS_DUMP_DONE);

	// The first read returns nothing and no more data: an empty document
	// with the reply's generation.
	mds_dump_state e;
	mds_dump_add_range(&e, parsed(kv_reply(42, 0, {})));
	EXPECT_EQ(mds_dump_step(&e), MDS_DUMP_DONE);
	std::string out;
	mds_json_dump(&out, e.items, e.N);
	EXPECT_EQ(out, "{\n  \"items\": {  },\n  \"generation\": 42\n}\n");
}

TEST(MdsDumpDeathTest, DuplicateKeyStops)
{
	// The threadsafe style re-runs the test binary for the death check instead of forking the
	// running process.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	auto r = kv_reply(7, 0, {{"a", "1", 3, 0}, {"a", "2", 4, 0}});
	// Two records with the same key in one reply must abort, with a message naming
	// mds_dump_add_range.
	EXPECT_DEATH(
		{
			mds_dump_state s;
			mds_dump_add_range(&s, parsed(r));
		},
		"mds_dump_add_range");
}

} // namespace
