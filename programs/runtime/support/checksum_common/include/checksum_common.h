// Shared pieces of the checksum and digest check programs: the test string
// and buffers whose prefixes the expected tables cover, the 16 MiB buffer
// of the speed tests, the speed line, and the lane digest tests.
//
// ruk_tablegen builds the same buffers with code of its own; the repetition
// is deliberate, so that a slip in either is caught by the other.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <ruk/clock.h>
#include <ruk/cpu.h>
#include <ruk/digest.h>
#include <ruk/mem.h>
#include <ruk/types.h>

namespace checksum {

// The 48 characters, then 0xFF and the literal's terminating zero: 50 bytes.
inline constexpr char TEST_STR[] = "this is a test string12350011!@#$%^&()-=/'{}<>~~\xff";
static_assert(sizeof(TEST_STR) == 50);

// Fills buf with 0x1F and copies TEST_STR to each offset.
inline void build_test_buffer(u8 *buf, size_t size, std::initializer_list<size_t> offsets)
{
	memset(buf, 0x1F, size);
	for (size_t off : offsets)
		memcpy(buf + off, TEST_STR, sizeof TEST_STR);
}

// The test buffers of the three table shapes.
inline constexpr size_t CRC_BUF_SIZE = 128;    // CRC-32C, CRC-64
inline constexpr size_t ADLER_BUF_SIZE = 256;  // Adler-32
inline constexpr size_t DIGEST_BUF_SIZE = 192; // MD5, SHA-256

inline void build_crc_buffer(u8 (&buf)[CRC_BUF_SIZE])
{
	build_test_buffer(buf, sizeof buf, {0, 64});
}

inline void build_adler_buffer(u8 (&buf)[ADLER_BUF_SIZE])
{
	build_test_buffer(buf, sizeof buf, {0, 64, 128, 196});
}

inline void build_digest_buffer(u8 (&buf)[DIGEST_BUF_SIZE])
{
	build_test_buffer(buf, sizeof buf, {0, 64, 128});
}

// The long buffer of the speed tests: byte i is (i + (i >> 9)) mod 256, or
// all zero. Freed with ruk_free.
inline constexpr size_t LBUF_SIZE = 16 << 20;

enum class lbuf_fill { pattern, zeros };

inline u8 *alloc_lbuf(lbuf_fill fill)
{
	u8 *p = static_cast<u8 *>(ruk_zmalloc_nofail(LBUF_SIZE));
	if (fill == lbuf_fill::pattern)
		for (size_t i = 0; i < LBUF_SIZE; i++)
			p[i] = u8(i + (i >> 9));
	return p;
}

// Runs fn once and returns the milliseconds it took.
template <class Fn>
u64 time_ms(Fn &&fn)
{
	const u64 t0 = get_abs_time_ms();
	fn();
	return get_abs_time_ms() - t0;
}

// Megabytes per second as bytes / ms / 1000. A 0 ms measurement counts as
// 1 ms: the sizes measured make it unreachable, and it must not divide by 0.
inline void print_speed(const char *name, u64 bytes, u64 ms)
{
	printf("%s: %lluMB/sec\n", name, (unsigned long long)(bytes / std::max<u64>(ms, 1) / 1000));
}

// Calls check(n, label) for every prefix length n = 0 .. size, with the
// label "<n> bytes".
template <class Check>
void for_each_prefix(size_t size, Check &&check)
{
	char label[32];
	for (int n = 0; n <= int(size); n++) {
		snprintf(label, sizeof label, "%d bytes", n);
		check(n, label);
	}
}

inline const char *verdict(bool pass)
{
	return pass ? "PASS" : "***FAIL***";
}

// "PASS: <digest in hex> (<n> bytes)", or ***FAIL*** when it is not `want`.
inline void print_digest(const u8 *got, const u8 *want, size_t dlen, int n)
{
	printf("%s: ", verdict(memcmp(got, want, dlen) == 0));
	for (size_t i = 0; i < dlen; i++)
		printf("%02x", got[i]);
	printf(" (%d bytes)\n", n);
}

// Both AVX-512 foundations the 16-lane digests need.
inline bool is_avx512_supported()
{
	return ruk_is_avx512dq_supported() && ruk_is_avx512f_supported();
}

using hash_fn = void (*)(ruk_simd_hash_job *, u32);
using update_fn = void (*)(ruk_simd_hash_update_job *, u32);

// Digests of every prefix of the digest test buffer, one job each, in one call.
inline void test_calc_hash(const char *name, hash_fn fn, const u8 *exps, size_t dlen)
{
	u8 buf[DIGEST_BUF_SIZE];
	build_digest_buffer(buf);
	printf("\nHASH TEST %s\n", name);
	ruk_simd_hash_job jobs[DIGEST_BUF_SIZE + 1] = {};
	for (int n = 0; n <= int(DIGEST_BUF_SIZE); n++) {
		jobs[n].data = buf;
		jobs[n].length = n;
	}
	fn(jobs, DIGEST_BUF_SIZE + 1);
	for (int n = 0; n <= int(DIGEST_BUF_SIZE); n++)
		print_digest(jobs[n].digest, exps + n * dlen, dlen, n);
}

// The same digests as multi-part jobs in three calls: the first 64 bytes
// (the whole message up to 64), then bytes 64 .. 127 (ending the messages up
// to 128), then the rest.
inline void test_calc_update(const char *name, update_fn fn, const u8 *exps, size_t dlen)
{
	u8 buf[DIGEST_BUF_SIZE];
	build_digest_buffer(buf);
	printf("\nUPDATE TEST %s\n", name);
	ruk_simd_hash_update_job jobs[DIGEST_BUF_SIZE + 1] = {};
	for (int n = 0; n <= int(DIGEST_BUF_SIZE); n++) {
		jobs[n].data = buf;
		jobs[n].length = std::min(n, 64);
		jobs[n].flags = n <= 64 ? RUK_SIMD_HASH_FIRST | RUK_SIMD_HASH_LAST : RUK_SIMD_HASH_FIRST;
	}
	fn(jobs, DIGEST_BUF_SIZE + 1);
	for (int n = 65; n <= int(DIGEST_BUF_SIZE); n++) {
		jobs[n].data = buf + 64;
		jobs[n].length = std::min(n, 128) - 64;
		jobs[n].flags = n <= 128 ? RUK_SIMD_HASH_LAST : 0;
	}
	fn(jobs + 65, 128);
	for (int n = 129; n <= int(DIGEST_BUF_SIZE); n++) {
		jobs[n].data = buf + 128;
		jobs[n].length = n - 128;
		jobs[n].flags = RUK_SIMD_HASH_LAST;
	}
	fn(jobs + 129, 64);
	for (int n = 0; n <= int(DIGEST_BUF_SIZE); n++)
		print_digest(reinterpret_cast<const u8 *>(jobs[n].state), exps + n * dlen, dlen, n);
}

// Runs `passes` passes over the long buffer, each pass() returning a
// checksum that is kept, and prints the speed line.
template <class Pass>
void pass_speed(const char *name, int passes, Pass &&pass)
{
	volatile u64 sink = 0;
	const u64 ms = time_ms([&] {
		for (int i = 0; i < passes; i++)
			sink = sink + pass();
	});
	print_speed(name, u64(passes) * LBUF_SIZE, ms);
}

// One call hashing 100 jobs of the 16 MiB buffer.
inline void lane_speed(const char *name, hash_fn fn, const u8 *lbuf)
{
	constexpr u32 jobs_n = 100;
	static ruk_simd_hash_job jobs[jobs_n];
	for (ruk_simd_hash_job &j : jobs) {
		j.data = lbuf;
		j.length = LBUF_SIZE;
	}
	const u64 ms = time_ms([&] { fn(jobs, jobs_n); });
	print_speed(name, u64(jobs_n) * LBUF_SIZE, ms);
}

} // namespace checksum
