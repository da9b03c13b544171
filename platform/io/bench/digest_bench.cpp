// Digest benchmark: the lane calls side by side with one-buffer-at-a-time
// hashing over the same buffers, and with each other.
#include <cstdint>
#include <random>
#include <vector>

#include <openssl/evp.h>

#include "digest_int.h"
#include "ruk/digest.h"
#include "ruk_bench.h"

namespace {

using ruk::bench::compare;

// Sixteen buffers of 256 KiB each make 4 MiB in total.
constexpr size_t buf_size = 256 << 10;

std::vector<std::vector<u8>> random_buffers(unsigned n)
{
	std::mt19937_64 rng(n);
	std::vector<std::vector<u8>> bufs(n, std::vector<u8>(buf_size));
	for (auto &b : bufs)
		for (u8 &x : b)
			x = u8(rng());
	return bufs;
}

// The jobs point into bufs, so bufs must outlive them. jobs8 and jobs16 share the first eight
// buffers.
std::vector<ruk_simd_hash_job> jobs_over(const std::vector<std::vector<u8>> &bufs, unsigned n)
{
	std::vector<ruk_simd_hash_job> jobs(n);
	for (unsigned i = 0; i < n; i++) {
		jobs[i].data = bufs[i].data();
		jobs[i].length = buf_size;
	}
	return jobs;
}

// Sequential MD5 of the first n buffers, one after the other.
u32 md5_one_by_one(const std::vector<std::vector<u8>> &bufs, unsigned n)
{
	// Summing the first digest byte of each buffer gives the loop a result that depends on every
	// hash.
	u32 sum = 0;
	for (unsigned i = 0; i < n; i++) {
		ruk_md5_ctx ctx;
		u8 d[16];
		ruk_md5_init(&ctx);
		ruk_md5_update(&ctx, bufs[i].data(), buf_size);
		ruk_md5_final(&ctx, d);
		sum += d[0];
	}
	return sum;
}

// Lane call over `jobs` with the path held to `path`.
template <class Call>
u8 on_path(int path, Call call, std::vector<ruk_simd_hash_job> &jobs)
{
	// ruk_digest_path is a global. It is restored after the call so the next comparison starts
	// from the prior setting. The return value is byte 0 of the first job's digest.
	const int saved = ruk_digest_path;
	ruk_digest_path = path;
	call(jobs.data(), u32(jobs.size()));
	ruk_digest_path = saved;
	return jobs[0].digest[0];
}

} // namespace

int main(int argc, char **argv)
{
	if (ruk::bench::parse_args(argc, argv))
		return 2;
	const auto bufs = random_buffers(16);
	auto jobs8 = jobs_over(bufs, 8), jobs16 = jobs_over(bufs, 16);
	constexpr int best = RUK_DIGEST_PATH_AVX512, scalar = RUK_DIGEST_PATH_SCALAR;

	compare("md5 8 x 256KiB: lanes x8 vs sequential", 4,
		[&] { return on_path(best, ruk_simd_md5_hash_8, jobs8); },
		[&] { return md5_one_by_one(bufs, 8); });
	// Both sides are handed all 16 jobs. The 8-lane call receives a count of 16, so both sides
	// hash the same 4 MiB.
	compare("md5 16 x 256KiB: lanes x16 vs lanes x8", 2,
		[&] { return on_path(best, ruk_simd_md5_hash_16, jobs16); },
		[&] { return on_path(best, ruk_simd_md5_hash_8, jobs16); });

	// One EVP context is reused and re-initialised for each buffer, so context allocation stays
	// out of the timed loop.
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	compare("sha256 16 x 256KiB: lanes x16 vs openssl one by one", 2,
		[&] { return on_path(best, ruk_simd_sha256_hash_16, jobs16); },
		[&] {
			u8 d[32];
			unsigned len;
			for (const auto &b : bufs) {
				EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
				EVP_DigestUpdate(ctx, b.data(), buf_size);
				EVP_DigestFinal_ex(ctx, d, &len);
			}
			return d[0];
		});
	EVP_MD_CTX_free(ctx);

	// The same 8-buffer comparison is repeated with the lane call held to its scalar path.
	compare("md5 8 x 256KiB: scalar lanes vs sequential", 2,
		[&] { return on_path(scalar, ruk_simd_md5_hash_8, jobs8); },
		[&] { return md5_one_by_one(bufs, 8); });
	return 0;
}
