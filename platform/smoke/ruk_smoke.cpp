// Smoke program: exercises the runtime's basic services and prints "smoke ok".
#include <cstdio>
#include <cstring>
#include <span>

#include "aes_gcm.h"
#include "ruk/ruk_io.h"

#ifndef RUK_BUILD_VERSION
#error "RUK_BUILD_VERSION must be set by the build"
#endif

static bool aes_round_trip()
{
	u8 key[32], iv[12], page[4096], copy[4096], tag[16], tag2[16];
	ruk_rand_state rs;
	ruk_srandomdev(&rs);
	for (std::span<u8> b : {std::span<u8>(key), std::span<u8>(iv), std::span<u8>(page)})
		for (auto &c : b)
			c = (u8)ruk_random(&rs);
	memcpy(copy, page, sizeof(page));
	gcm_key_data kd;
	gcm_context_data cd;
	aes_gcm_pre_256(key, &kd);
	aes_gcm_enc_256(&kd, &cd, page, page, sizeof(page), iv, nullptr, 0, tag, sizeof(tag));
	aes_gcm_dec_256(&kd, &cd, page, page, sizeof(page), iv, nullptr, 0, tag2, sizeof(tag2));
	return memcmp(page, copy, sizeof(page)) == 0 && memcmp(tag, tag2, sizeof(tag)) == 0;
}

static bool lz4_round_trip()
{
	static const char text[] = "smoke smoke smoke: the quick brown fox jumps over the lazy dog, "
				   "the quick brown fox jumps over the lazy dog";
	char packed[256], unpacked[sizeof(text)];
	int n = LZ4t_compress_default(text, packed, sizeof(text), LZ4t_compressBound(sizeof(text)));
	if (n <= 0)
		return false;
	int m = LZ4t_decompress_safe(packed, unpacked, n, sizeof(unpacked));
	printf("lz4t: %zu -> %d -> %d bytes\n", sizeof(text), n, m);
	return m == (int)sizeof(text) && memcmp(text, unpacked, sizeof(text)) == 0;
}

int main()
{
	ruk_check_build_version(RUK_BUILD_VERSION);
	__ruk_log_level = 2;
	ruk_log(2, "smoke: runtime %s, program %s", ruk_build_version(), RUK_BUILD_VERSION);

	void *p = ruk_zmalloc(4096);
	char *s = ruk_asprintf("%s-%d", "smoke", 1);
	ruk_malloc_dump(2);
	ruk_free(s);
	ruk_free(p);

	static const u8 zero_page[4096] = {};
	printf("crc32c(zero page) = %08x\n", ruk_crc32(zero_page, sizeof(zero_page)));
	printf("crc64(\"123456789\") = %016llx\n",
	       (unsigned long long)ruk_crc64(0, "123456789", 9));
	if (!lz4_round_trip()) {
		printf("lz4t round trip failed\n");
		return 1;
	}
	if (!aes_round_trip()) {
		printf("aes-gcm round trip failed\n");
		return 1;
	}
	printf("aes-gcm: 4096-byte page round trip\n");
	printf("smoke ok\n");
	return 0;
}
