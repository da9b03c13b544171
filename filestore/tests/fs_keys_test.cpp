// Every journal of the store works under the key fs_init sets: data pages
// are sealed with the working key derived from the user's key, and every
// journal's commit blocks open under the stored record and that key only.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <vector>

#include "fs_instance_env.h"
#include "journal_fixture.h"

namespace {

using fstest::disk_kind;
using fstest::inst_config;
using fstest::instance_env;

struct FsKeys : engine_test::CoFixture {};

using Bytes = std::vector<u8>;

// AES-GCM encryption through EVP, no additional data; the ciphertext.
Bytes evp_seal(const u8 *key, size_t key_len, const std::array<u8, 12> &iv, const u8 *in, size_t len)
{
	Bytes out(len);
	EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
	int n = 0;
	EXPECT_EQ(EVP_EncryptInit_ex(c, key_len == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr, key, iv.data()), 1);
	EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &n, in, int(len)), 1);
	EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + n, &n), 1);
	EVP_CIPHER_CTX_free(c);
	return out;
}

std::array<u8, 12> page_iv(u64 page)
{
	std::array<u8, 12> iv{};
	for (int i = 0; i < 8; i++)
		iv[i] = u8(page >> (8 * i));
	return iv;
}

TEST_F(FsKeys, JournalsUseTheKey)
{
	for (u32 key_len : {32u, 16u, 0u}) {
		SCOPED_TRACE(key_len);
		inst_config c;
		c.disk = disk_kind::volatile_plain;
		c.key_len = key_len;
		instance_env env(c);
		ASSERT_EQ(env.create(), 0);
		fs_instance *fs = env.fs;
		stor_disk *disk = env.vd->disk();
		const u8 *record = fs->engine.info.kek_record;

		if (key_len) {
			// The working key: the user key encrypted under R, zero IV.
			const Bytes working = evp_seal(record, 32, {}, env.key.data(), key_len);
			fstest::record_driver drv{fs};
			u64 phys = 0;
			ASSERT_EQ(drv.place(1, 0x5C, &phys), 1);
			ASSERT_EQ(fs_sync_all(fs), 0);
			Bytes raw(STOR_PAGE_SIZE), plain(STOR_PAGE_SIZE, 0x5C);
			iovec v{raw.data(), raw.size()};
			ASSERT_EQ(disk->read(disk, phys, 1, &v), 0);
			EXPECT_EQ(raw, evp_seal(working.data(), key_len, page_iv(phys), plain.data(), plain.size()));
		}

		crypto_ctx keyed{}, zeroed{};
		ASSERT_TRUE(crypto_ctx_set_key(&keyed, record, env.key.data(), key_len));
		for (stor_journal *j : {&fs->kv.journals[0].j, fs->data_journal, &fs->gc.journal, &fs->gc_lsm.journal}) {
			SCOPED_TRACE(j->id);
			const stor_journal_zone &z = j->zones[0];
			EXPECT_FALSE(engine_test::walk_blocks(disk, &keyed, z, j->id, j->key).empty());
			EXPECT_TRUE(engine_test::walk_blocks(disk, &zeroed, z, j->id, j->key).empty());
		}
	}
}

} // namespace
