// Page checksums, page encryption and the key-check record, checked against
// OpenSSL's EVP AES-GCM and the runtime's CRC-32C.
#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include <ruk/byteorder.h>
#include <ruk/crc.h>

#include "engine_test.h"
#include "stor_eng.h"

using engine_test::page;
using engine_test::PageBuf;
using engine_test::stop_at;

namespace {

using Bytes = std::vector<u8>;
using Iv = std::array<u8, 12>;

struct Sealed {
	Bytes text;
	std::array<u8, 16> tag;
};

Iv page_iv(u64 page_no)
{
	Iv iv{};
	for (int i = 0; i < 8; i++)
		iv[i] = u8(page_no >> (8 * i));
	return iv;
}

// One-shot AES-GCM encryption through EVP, without AAD.
Sealed evp_seal(const u8 *key, size_t key_len, const Iv &iv, const u8 *in, size_t len)
{
	Sealed s{Bytes(len), {}};
	EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
	// Any key length other than 16 selects AES-256, so callers pass 16 or 32.
	const EVP_CIPHER *cipher = key_len == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
	int n = 0;
	EXPECT_EQ(EVP_EncryptInit_ex(c, cipher, nullptr, key, iv.data()), 1);
	EXPECT_EQ(EVP_EncryptUpdate(c, s.text.data(), &n, in, int(len)), 1);
	// GCM gives as many bytes as it takes. The tag can be read only after the final call.
	EXPECT_EQ(EVP_EncryptFinal_ex(c, s.text.data() + n, &n), 1);
	EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, s.tag.data()), 1);
	EVP_CIPHER_CTX_free(c);
	return s;
}

Bytes random_key(size_t len, u64 seed)
{
	// The same length and seed always give the same key.
	Bytes k(len);
	engine_test::fill_pattern(k.data(), len, seed);
	return k;
}

// The working key of a record made for `user_key`, computed with EVP: the
// GCM decryption of the user key under R is, as in CTR mode, its encryption.
Bytes evp_working_key(const u8 *record, const Bytes &user_key)
{
	// The record's first 32 bytes serve as the AES-256 key with an all-zero IV. The working key
	// has the user key's length: 16 bytes in, 16 bytes out.
	return evp_seal(record, 32, Iv{}, user_key.data(), user_key.size()).text;
}

u32 prefix(const u8 *tag)
{
	// A tag's first 4 bytes read as little-endian, the per-page check value that
	// crypto_ctx_decrypt and crypto_ctx_reencrypt take.
	return ruk_load_le32(tag);
}

// A context keyed through a fresh record, with the working key beside it.
struct Keyed {
	crypto_ctx ctx;
	Bytes working_key;
};

Keyed keyed(size_t key_len, u64 seed)
{
	// EXPECT rather than ASSERT, so a failed record still returns a context, and the test's own
	// comparisons then fail too.
	Keyed k{};
	u8 record[KEK_RECORD_SIZE];
	Bytes user = random_key(key_len, seed);
	EXPECT_TRUE(crypto_ctx_init_kek(record, user.data(), u32(key_len)));
	EXPECT_TRUE(crypto_ctx_set_key(&k.ctx, record, user.data(), u32(key_len)));
	k.working_key = evp_working_key(record, user);
	return k;
}

} // namespace

TEST(EnginePageCrypto, KeyCheckTable)
{
	for (u32 len : {16u, 32u}) {
		SCOPED_TRACE(len);
		Bytes key = random_key(len, len);
		u8 record[KEK_RECORD_SIZE];
		ASSERT_TRUE(crypto_ctx_init_kek(record, key.data(), len));
		crypto_ctx ctx{};
		EXPECT_TRUE(crypto_ctx_set_key(&ctx, record, key.data(), len));
		EXPECT_EQ(ctx.key_len, len);
		// Flips bit 0, bit 7 and the key's last bit; for 16 bytes that is bit 127, in byte 15. Any
		// one of them must make the record refuse the key.
		for (u32 bit : {0u, 7u, 8 * len - 1}) {
			Bytes wrong = key;
			wrong[bit / 8] ^= u8(1 << (bit % 8));
			EXPECT_FALSE(crypto_ctx_set_key(&ctx, record, wrong.data(), len)) << bit;
		}
		EXPECT_FALSE(crypto_ctx_set_key(&ctx, record, nullptr, 0));
		const u32 other = len == 16 ? 32 : 16;
		Bytes longer = random_key(other, len);
		// A key of the other allowed length is refused as well: the record is tied to the length
		// it was made with.
		EXPECT_FALSE(crypto_ctx_set_key(&ctx, record, longer.data(), other));
	}

	u8 keyless[KEK_RECORD_SIZE];
	// A record made without a key has all bytes from offset 16 onward zero.
	ASSERT_TRUE(crypto_ctx_init_kek(keyless, nullptr, 0));
	for (size_t i = 16; i < KEK_RECORD_SIZE; i++)
		EXPECT_EQ(keyless[i], 0) << i;
	crypto_ctx ctx{};
	// Setting no key on it gives a 16-byte key, and both key lengths are then refused.
	EXPECT_TRUE(crypto_ctx_set_key(&ctx, keyless, nullptr, 0));
	EXPECT_EQ(ctx.key_len, 16u);
	Bytes k16 = random_key(16, 5), k32 = random_key(32, 6);
	EXPECT_FALSE(crypto_ctx_set_key(&ctx, keyless, k16.data(), 16));
	EXPECT_FALSE(crypto_ctx_set_key(&ctx, keyless, k32.data(), 32));

	// Other lengths: refused by both calls, the record left alone.
	Bytes big = random_key(64, 7);
	for (u32 len : {8u, 24u, 33u}) {
		u8 record[KEK_RECORD_SIZE];
		// Pre-filling with 0x3C shows that a refused length writes nothing into the record.
		memset(record, 0x3C, sizeof(record));
		EXPECT_FALSE(crypto_ctx_init_kek(record, big.data(), len)) << len;
		for (u8 b : record)
			ASSERT_EQ(b, 0x3C);
		EXPECT_FALSE(crypto_ctx_set_key(&ctx, keyless, big.data(), len)) << len;
	}
}

TEST(EnginePageCrypto, DerivationMatchesEvp)
{
	for (u32 len : {16u, 32u}) {
		SCOPED_TRACE(len);
		Bytes user = random_key(len, 100 + len);
		u8 record[KEK_RECORD_SIZE];
		ASSERT_TRUE(crypto_ctx_init_kek(record, user.data(), len));
		crypto_ctx ctx{};
		ASSERT_TRUE(crypto_ctx_set_key(&ctx, record, user.data(), len));

		// The working key as EVP computes it; a page sealed through the
		// context equals EVP's sealing of the page under that key.
		Bytes w = evp_working_key(record, user);
		PageBuf plain(1), out(1);
		engine_test::fill_pattern(plain.data(), page, 9);
		u8 tag[16];
		iovec v = plain.vec(0, 1);
		// The context seals one page at page number 0x1234. EVP must give the same bytes and tag
		// when it uses the working key and page_iv(0x1234).
		crypto_ctx_encrypt(&ctx, out.data(), tag, 1, &v, 0x1234);
		Sealed want = evp_seal(w.data(), len, page_iv(0x1234), plain.data(), page);
		EXPECT_EQ(out.bytes(), want.text);
		EXPECT_EQ(memcmp(tag, want.tag.data(), 16), 0);

		// T: sealing the working key under R gives back the user key and
		// the tag whose prefix the record keeps.
		Sealed t = evp_seal(record, 32, Iv{}, w.data(), w.size());
		EXPECT_EQ(t.text, user);
		// The record's bytes 32–35 must equal the first 4 bytes of that tag.
		EXPECT_EQ(memcmp(record + 32, t.tag.data(), 4), 0);
	}
}

TEST(EnginePageCrypto, PageTransformsMatchEvp)
{
	const u64 n = 0x1122334455667700ull, m = 42;
	for (size_t key_len : {16u, 32u}) {
		SCOPED_TRACE(key_len);
		Keyed k = keyed(key_len, key_len);
		PageBuf plain(6), enc(6);
		engine_test::fill_pattern(plain.data(), plain.size(), key_len);

		// Mixed page counts, empty iovecs skipped.
		iovec in[] = {plain.vec(0, 1), {plain.data(), 0}, plain.vec(1, 3), plain.vec(4, 2)};
		std::vector<u8> tags(6 * 16);
		crypto_ctx_encrypt(&k.ctx, enc.data(), tags.data(), 4, in, n);
		std::vector<u32> prefixes(6), wrong_iv(6);
		for (u64 i = 0; i < 6; i++) {
			Sealed want = evp_seal(k.working_key.data(), key_len, page_iv(n + i),
					       plain.page_at(i), page);
			ASSERT_EQ(memcmp(enc.page_at(i), want.text.data(), page), 0) << i;
			ASSERT_EQ(memcmp(&tags[i * 16], want.tag.data(), 16), 0) << i;
			prefixes[i] = prefix(&tags[i * 16]);
			// wrong_iv holds the prefixes the right plaintext would have one page number further
			// on. Decrypting the pages made at n as if they were at n + 1 must fail even so.
			wrong_iv[i] = prefix(evp_seal(k.working_key.data(), key_len, page_iv(n + i + 1),
						      plain.page_at(i), page).tag.data());
		}

		// A NULL tag array changes nothing but the tags.
		PageBuf enc2(6);
		crypto_ctx_encrypt(&k.ctx, enc2.data(), nullptr, 4, in, n);
		EXPECT_EQ(enc2.bytes(), enc.bytes());

		// Decrypts a copy split as 2, 0, 1 and 3 pages, a layout unlike the encryption's. Returns
		// the result flag and the bytes.
		auto decrypt = [&](const PageBuf &src, const u32 *pfx, u64 first) {
			PageBuf buf(6);
			memcpy(buf.data(), src.data(), src.size());
			iovec vecs[] = {buf.vec(0, 2), {buf.data(), 0}, buf.vec(2, 1), buf.vec(3, 3)};
			bool ok = crypto_ctx_decrypt(&k.ctx, 4, vecs, pfx, first);
			return std::make_pair(ok, buf.bytes());
		};
		EXPECT_EQ(decrypt(enc, prefixes.data(), n), std::make_pair(true, plain.bytes()));
		// With no prefixes the pages are decrypted without a check and the call returns true.
		EXPECT_EQ(decrypt(enc, nullptr, n), std::make_pair(true, plain.bytes()));
		EXPECT_FALSE(decrypt(enc, wrong_iv.data(), n + 1).first);
		PageBuf flipped(6);
		memcpy(flipped.data(), enc.data(), enc.size());
		// One flipped bit in page 3 must make the whole call fail.
		flipped.page_at(3)[100] ^= 0x10;
		EXPECT_FALSE(decrypt(flipped, prefixes.data(), n).first);

		// Re-encryption from n to m equals encryption at m.
		PageBuf at_m(6);
		std::vector<u8> tags_m(6 * 16);
		iovec whole = plain.vec(0, 6);
		crypto_ctx_encrypt(&k.ctx, at_m.data(), tags_m.data(), 1, &whole, m);
		for (const u32 *pfx : {static_cast<const u32 *>(prefixes.data()),
				       static_cast<const u32 *>(nullptr)}) {
			PageBuf moved(6);
			memcpy(moved.data(), enc.data(), enc.size());
			std::vector<u8> new_tags(6 * 16);
			// Re-encryption from n to m must give the same bytes and tags as sealing the plaintext
			// at m, with or without prefix checks.
			EXPECT_TRUE(crypto_ctx_reencrypt(&k.ctx, moved.data(), u32(moved.size()),
							 new_tags.data(), pfx, n, m));
			EXPECT_EQ(moved.bytes(), at_m.bytes());
			EXPECT_EQ(new_tags, tags_m);
		}
		PageBuf moved(6);
		memcpy(moved.data(), enc.data(), enc.size());
		// A zero-length re-encryption returns true and needs no tags or prefixes.
		EXPECT_TRUE(crypto_ctx_reencrypt(&k.ctx, moved.data(), 0, nullptr, nullptr, n, m));
		std::vector<u32> bad = prefixes;
		// One wrong prefix, for page 2, makes the call fail.
		bad[2] ^= 1;
		EXPECT_FALSE(crypto_ctx_reencrypt(&k.ctx, moved.data(), u32(moved.size()), nullptr,
						  bad.data(), n, m));
	}
}

TEST(EnginePageCrypto, CommitBlocks)
{
	for (size_t key_len : {16u, 32u}) {
		SCOPED_TRACE(key_len);
		Keyed k = keyed(key_len, 50 + key_len);
		const u64 at = 0x7700;
		PageBuf plain(1), block(1), data(1);
		engine_test::fill_pattern(plain.data(), page, 11);
		memcpy(block.data(), plain.data(), page);
		// The block is sealed in place at page number at. Its body must equal a data page sealed
		// at the same number, the same keystream.
		crypto_ctx_encrypt_cb(&k.ctx, block.data(), at);
		iovec v = plain.vec(0, 1);
		crypto_ctx_encrypt(&k.ctx, data.data(), nullptr, 1, &v, at);
		EXPECT_EQ(memcmp(block.data(), data.data(), STOR_CB_BODY_SIZE), 0);

		struct Case {
			const char *name;
			// An offset of page means no byte is flipped.
			size_t flip; // byte to flip, or page for none
			bool ok;
		};
		for (Case c : {Case{"intact", page, true}, Case{"body", 17, false},
			       Case{"last body byte", STOR_CB_BODY_SIZE - 1, false},
			       Case{"tag", STOR_CB_BODY_SIZE + 5, false}}) {
			PageBuf copy(1);
			memcpy(copy.data(), block.data(), page);
			if (c.flip < page)
				copy.data()[c.flip] ^= 0x01;
			EXPECT_EQ(crypto_ctx_decrypt_cb(&k.ctx, copy.data(), at), c.ok) << c.name;
			if (c.ok) {
				EXPECT_EQ(memcmp(copy.data(), plain.data(), STOR_CB_BODY_SIZE), 0);
			}
		}
		PageBuf copy(1);
		memcpy(copy.data(), block.data(), page);
		// The right block at the wrong page number fails too.
		EXPECT_FALSE(crypto_ctx_decrypt_cb(&k.ctx, copy.data(), at + 1));

		// Heads of any length read as the full decryption's first bytes,
		// for a block and a data page side by side, and leave them as
		// they were.
		PageBuf two(2);
		memcpy(two.page_at(0), block.data(), page);
		crypto_ctx_encrypt(&k.ctx, two.page_at(1), nullptr, 1, &v, at + 1);
		// The lengths 1 and 33 do not end on a 16-byte boundary. head gets page 0's head, then
		// page 1's head, and page 1 is taken at number at + 1.
		for (u32 len : {1u, 16u, 32u, 33u, 64u}) {
			std::vector<u8> head(2 * len);
			crypto_ctx_decrypt_heads(&k.ctx, two.data(), 2, len, at, head.data());
			EXPECT_EQ(memcmp(head.data(), plain.data(), len), 0) << len;
			EXPECT_EQ(memcmp(head.data() + len, plain.data(), len), 0) << len;
		}
		// The source pages stay sealed: the block is unchanged and still verifies.
		EXPECT_EQ(memcmp(two.page_at(0), block.data(), page), 0);
		EXPECT_TRUE(crypto_ctx_decrypt_cb(&k.ctx, block.data(), at));
	}
}

TEST(EnginePageCrypto, Crc)
{
	PageBuf zero(1);
	memset(zero.data(), 0, page);
	u32 c = 0;
	iovec z = zero.vec(0, 1);
	stor_calculate_crc32(1, &z, &c, 1);
	// A zero page must give a fixed sum, checked without ruk_crc32.
	EXPECT_EQ(c, 0x98F94189u);

	PageBuf buf(3);
	engine_test::fill_pattern(buf.data(), buf.size(), 77);
	std::vector<u32> want(3);
	for (size_t i = 0; i < 3; i++)
		want[i] = ruk_crc32(buf.page_at(i), page);
	iovec one[] = {buf.vec(0, 3)};
	iovec three[] = {buf.vec(0, 1), buf.vec(1, 1), buf.vec(2, 1)};
	for (iovec *vecs : {one, three}) {
		int nvec = vecs == one ? 1 : 3;
		// The sums array has one slot more than pages; the fourth slot must stay untouched.
		std::vector<u32> out(4, 0xDEADBEEF);
		stor_calculate_crc32(nvec, vecs, out.data(), 3);
		EXPECT_EQ(std::vector<u32>(out.begin(), out.begin() + 3), want);
		EXPECT_EQ(out[3], 0xDEADBEEF);
		std::vector<u32> part(3, 0xDEADBEEF);
		stor_calculate_crc32(nvec, vecs, part.data(), 2); // stops when full
		EXPECT_EQ(part, (std::vector<u32>{want[0], want[1], 0xDEADBEEF}));
		EXPECT_EQ(stor_validate_crc32(nvec, vecs, want.data()), 0);
	}
	for (size_t k = 0; k < 3; k++) {
		for (size_t byte : {size_t(0), page / 2, page - 1}) {
			// Flips one bit at the start, middle and end of each page. Both layouts must report
			// -STOR_ERR_CHECKSUM, and the bit is restored each time.
			buf.page_at(k)[byte] ^= 0x80;
			EXPECT_EQ(stor_validate_crc32(3, three, want.data()), -STOR_ERR_CHECKSUM) << k;
			EXPECT_EQ(stor_validate_crc32(1, one, want.data()), -STOR_ERR_CHECKSUM) << k;
			buf.page_at(k)[byte] ^= 0x80;
		}
	}
}

TEST(EnginePageCrypto, PartialPagesStop)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// These are static because the cases are lambdas without captures, turned into plain function
	// pointers, which can use statics but not locals.
	static PageBuf buf(4);
	static Keyed k = keyed(32, 3);
	static std::vector<u32> sums(8);
	struct Case {
		const char *func;
		void (*call)();
	};
	// Each call gives a length that is not whole pages. The second crc case has two whole pages
	// but three sums, and that stops too.
	const Case cases[] = {
		{"crypto_ctx_encrypt", [] { iovec v[] = {buf.vec(0, 1), {buf.data(), 100}}; crypto_ctx_encrypt(&k.ctx, buf.data(), nullptr, 2, v, 0); }},
		{"crypto_ctx_decrypt", [] { iovec v = {buf.data(), page + 1}; crypto_ctx_decrypt(&k.ctx, 1, &v, nullptr, 0); }},
		{"crypto_ctx_reencrypt", [] { crypto_ctx_reencrypt(&k.ctx, buf.data(), 2 * page - 16, nullptr, nullptr, 0, 1); }},
		{"stor_calculate_crc32", [] { iovec v = {buf.data(), 512}; stor_calculate_crc32(1, &v, sums.data(), 1); }},
		{"stor_calculate_crc32", [] { iovec v = buf.vec(0, 2); stor_calculate_crc32(1, &v, sums.data(), 3); }},
		{"stor_validate_crc32", [] { iovec v = {buf.data(), 3 * page / 2}; stor_validate_crc32(1, &v, sums.data()); }},
	};
	for (const Case &c : cases)
		EXPECT_DEATH(c.call(), stop_at("stor_crypto", c.func));
}

TEST(EnginePageCrypto, ThreadsShareOneContext)
{
	// Two contexts so that each thread's cipher state is re-keyed all along.
	Keyed a = keyed(16, 21), b = keyed(32, 22);
	constexpr size_t pages = 16;
	PageBuf plain(pages);
	engine_test::fill_pattern(plain.data(), plain.size(), 23);
	// Odd rounds use the 16-byte context and even rounds the 32-byte one. Round r starts at page
	// number r * 16.
	auto run = [&](u64 round, PageBuf &out, std::vector<u8> &tags) {
		iovec v = plain.vec(0, pages);
		crypto_ctx *ctx = round % 2 ? &a.ctx : &b.ctx;
		crypto_ctx_encrypt(ctx, out.data(), tags.data(), 1, &v, round * pages);
	};
	constexpr u64 rounds = 40;
	std::vector<Bytes> want_data(rounds), want_tags(rounds);
	// The expected output of each round is computed on one thread before any thread starts.
	for (u64 r = 0; r < rounds; r++) {
		PageBuf out(pages);
		want_tags[r].resize(pages * 16);
		run(r, out, want_tags[r]);
		want_data[r] = out.bytes();
	}
	std::vector<int> bad(4, 0);
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([&, t] {
			PageBuf out(pages);
			std::vector<u8> tags(pages * 16);
			for (int rep = 0; rep < 5; rep++)
				for (u64 r = 0; r < rounds; r++) {
					run(r, out, tags);
					// Each thread counts mismatches in its own slot, so no counter is shared.
					bad[t] += out.bytes() != want_data[r] || tags != want_tags[r];
				}
		});
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(bad, std::vector<int>(4, 0));
}

namespace {

// Makes getrandom fail with EIO in the calling process.
bool break_getrandom()
{
	// Loads the syscall number. For getrandom, the next statement returns EIO; any other call
	// jumps one ahead and is allowed.
	struct sock_filter filter[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	struct sock_fprog prog = {static_cast<unsigned short>(RUK_ARRAY_SIZE(filter)), filter};
	// PR_SET_NO_NEW_PRIVS is needed before an unprivileged process may install a seccomp filter.
	return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
	       prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

} // namespace

// Without random bytes no record is made, and the old one stays.
TEST(EnginePageCrypto, InitKekWithoutRandomBytes)
{
	// The filter stays for the rest of the process's life, so only a forked child installs it.
	// Exit codes: 77 no filter, 1 record accepted, 2 record changed.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		if (!break_getrandom())
			_exit(77);
		Bytes key = random_key(32, 1);
		// Even a record without a key must be refused when no random bytes can be had.
		for (u32 len : {0u, 16u, 32u}) {
			u8 record[KEK_RECORD_SIZE];
			memset(record, 0x6B, sizeof(record));
			if (crypto_ctx_init_kek(record, key.data(), len))
				_exit(1);
			for (u8 b : record)
				if (b != 0x6B)
					_exit(2);
		}
		_exit(0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	// Exit 77 means the filter could not be installed, so the test is skipped rather than failed.
	if (WEXITSTATUS(status) == 77)
		GTEST_SKIP() << "no seccomp filter in this environment";
	EXPECT_EQ(WEXITSTATUS(status), 0);
}
