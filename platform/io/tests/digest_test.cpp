// Every digest path the processor has gives OpenSSL's MD5 and SHA-256 for
// any mix of job counts, lengths, alignments, part boundaries and call
// boundaries; sequential MD5 and the context conversions agree with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "digest_int.h"
#include "ruk/cpu.h"
#include "ruk/digest.h"

namespace {

using Bytes = std::vector<u8>;

// A failed EVP_Digest is recorded as a non-fatal failure, and the caller still gets a buffer of
// the digest's size.
Bytes model(const EVP_MD *md, const u8 *p, size_t n)
{
	Bytes out(EVP_MD_get_size(md));
	unsigned len = 0;
	EXPECT_EQ(EVP_Digest(p, n, out.data(), &len, md, nullptr), 1);
	return out;
}

Bytes random_bytes(std::mt19937_64 &rng, size_t n)
{
	Bytes b(n);
	for (u8 &x : b)
		x = u8(rng());
	return b;
}

// Both ends of the range are included.
size_t pick(std::mt19937_64 &rng, size_t lo, size_t hi)
{
	return std::uniform_int_distribution<size_t>(lo, hi)(rng);
}

// The lane calls of one algorithm.
struct lane_calls {
	const char *name;
	// Taking the OpenSSL algorithm as a function lets the digest size and the model digest come
	// from the same source.
	const EVP_MD *(*md)();
	// hash digests whole messages in one call; update feeds one part of each job and keeps the
	// running state in the job itself.
	void (*hash)(ruk_simd_hash_job *, u32);
	void (*update)(ruk_simd_hash_update_job *, u32);
};

const lane_calls all_calls[] = {
	{"md5 x8", EVP_md5, ruk_simd_md5_hash_8, ruk_simd_md5_update_8},
	{"md5 x16", EVP_md5, ruk_simd_md5_hash_16, ruk_simd_md5_update_16},
	{"sha256 x16", EVP_sha256, ruk_simd_sha256_hash_16, ruk_simd_sha256_update_16},
};
// Only the MD5 entries, because the conversion functions used with them are MD5 ones.
const lane_calls md5_calls[] = {all_calls[0], all_calls[1]};

// Any value other than scalar or AVX2 is named avx512, which covers the third value the suite is
// instantiated with.
const char *path_name(int path)
{
	switch (path) {
	case RUK_DIGEST_PATH_SCALAR:
		return "scalar";
	case RUK_DIGEST_PATH_AVX2:
		return "avx2";
	default:
		return "avx512";
	}
}

// Each test runs with the lane calls held to one path.
class DigestLanes : public ::testing::TestWithParam<int> {
protected:
	// A path the processor cannot run is skipped rather than failed. Otherwise the global
	// ruk_digest_path is set for the whole test, and TearDown puts the saved value back.
	void SetUp() override
	{
		if (!ruk_digest_path_supported(GetParam()))
			GTEST_SKIP() << "the processor has no " << path_name(GetParam()) << " path";
		ruk_digest_path = GetParam();
	}
	void TearDown() override { ruk_digest_path = saved_; }

	// The seed depends on the path, so each instantiation draws its own data but the same data on
	// every run.
	std::mt19937_64 rng_{0x5eed0000u + unsigned(GetParam())};

private:
	// Read when the fixture is built, before SetUp changes the global.
	int saved_ = ruk_digest_path;
};

TEST_P(DigestLanes, OneShotJobsMatchModel)
{
	const Bytes pool = random_bytes(rng_, (1 << 20) + 1024);
	// Lengths around the 64-byte block edges and around the points where MD5 and SHA-256 padding
	// no longer fits in the last block, plus 0. The first jobs of a batch take these, and the rest
	// take random lengths up to 300.
	const std::vector<u64> edges = {55, 56, 57, 63, 64, 65, 119, 120, 128, 0};
	struct batch {
		std::string name;
		std::vector<u64> lengths;
	};
	std::vector<batch> batches;
	// Counts around 8 and 16, zero jobs, and 193, which is one more than a multiple of both 8 and
	// 16.
	for (u32 count : {0, 1, 7, 8, 9, 16, 17, 193}) {
		batch b{"count " + std::to_string(count), {}};
		for (u32 i = 0; i < count; i++)
			b.lengths.push_back(i < edges.size() ? edges[i] : pick(rng_, 0, 300));
		batches.push_back(b);
	}
	// One job of just over 1 MiB sits at index 5 among short jobs, so one length far exceeds its
	// neighbours'.
	batch big{"1 MiB + 13 among short jobs", {}};
	for (u32 i = 0; i < 21; i++)
		big.lengths.push_back(i == 5 ? (1 << 20) + 13 : pick(rng_, 0, 300));
	batches.push_back(big);

	for (const lane_calls &c : all_calls)
		for (const batch &b : batches) {
			SCOPED_TRACE(std::string(c.name) + ", " + b.name);
			const size_t dlen = EVP_MD_get_size(c.md());
			std::vector<ruk_simd_hash_job> jobs(b.lengths.size());
			for (size_t i = 0; i < jobs.size(); i++) {
				// Odd addresses; every third job shares its neighbour's data.
				const size_t off = i % 3 == 2 ? static_cast<const u8 *>(jobs[i - 1].data) - pool.data()
							      : 1 + 2 * pick(rng_, 0, 300);
				// An empty message may come without data.
				jobs[i].data = b.lengths[i] == 0 && i % 3 == 0 ? nullptr : pool.data() + off;
				jobs[i].length = b.lengths[i];
				// The 0xa5 fill shows any write into the digest array beyond the algorithm's
				// digest length.
				memset(jobs[i].digest, 0xa5, sizeof jobs[i].digest);
			}
			c.hash(jobs.data(), u32(jobs.size()));
			for (size_t i = 0; i < jobs.size(); i++) {
				// The model reads the same pointer and length, including the null pointer given to
				// some empty jobs.
				const Bytes want = model(c.md(), static_cast<const u8 *>(jobs[i].data), jobs[i].length);
				ASSERT_EQ(Bytes(jobs[i].digest, jobs[i].digest + dlen), want)
					<< "job " << i << " of " << jobs[i].length << " bytes";
				for (size_t k = dlen; k < sizeof jobs[i].digest; k++)
					ASSERT_EQ(jobs[i].digest[k], 0xa5) << "write past the digest";
			}
		}
}

// A message cut into parts: whole blocks, then a last part of any length.
struct message {
	Bytes data;
	std::vector<size_t> cuts; // end of each part
	size_t next = 0;	  // parts already fed
	// Carries the running state between calls; the feeder copies it into each call's array and
	// back afterwards.
	ruk_simd_hash_update_job job{};
};

// Up to four leading parts of 0 to 3 whole 64-byte blocks each, empty ones included, then a last
// part of 0 to 200 bytes. For example, picks of 2 and 1 blocks and then 37 bytes give cuts 128,
// 192 and 229 over 229 bytes of data.
message cut_message(std::mt19937_64 &rng)
{
	message m;
	size_t at = 0;
	for (size_t parts = pick(rng, 0, 4); parts; parts--) {
		at += 64 * pick(rng, 0, 3);
		m.cuts.push_back(at);
	}
	at += pick(rng, 0, 200);
	m.cuts.push_back(at);
	m.data = random_bytes(rng, at);
	return m;
}

// Feeds every message part by part; each call carries a random subset of
// the unfinished messages, in random order, at their next part.
void feed_in_random_calls(std::mt19937_64 &rng, std::vector<message> &msgs,
			  void (*update)(ruk_simd_hash_update_job *, u32))
{
	// Each unfinished message joins a call with probability two in three. A call can therefore be
	// empty while messages remain, and that empty call is still made with a count of 0.
	for (;;) {
		std::vector<message *> chosen;
		for (message &m : msgs)
			if (m.next < m.cuts.size() && rng() % 3)
				chosen.push_back(&m);
		if (chosen.empty() && std::none_of(msgs.begin(), msgs.end(),
						   [](const message &m) { return m.next < m.cuts.size(); }))
			return;
		std::shuffle(chosen.begin(), chosen.end(), rng);
		std::vector<ruk_simd_hash_update_job> jobs;
		for (message *m : chosen) {
			// A part runs from the previous cut, or from 0, to the current cut. FIRST marks the
			// first part and LAST the last, so a one-part message carries both flags.
			const size_t from = m->next ? m->cuts[m->next - 1] : 0;
			m->job.data = m->data.data() + from;
			m->job.length = m->cuts[m->next] - from;
			m->job.flags = (m->next == 0 ? RUK_SIMD_HASH_FIRST : 0) |
				       (m->next + 1 == m->cuts.size() ? RUK_SIMD_HASH_LAST : 0);
			// The jobs are copied into a contiguous array, so the lane code sees them in shuffled
			// order and never at their message's own address.
			jobs.push_back(m->job);
		}
		update(jobs.data(), u32(jobs.size()));
		// Copying the updated jobs back is what carries the state and total_length to the next
		// part; without it, each part would start again from the pre-call copy.
		for (size_t i = 0; i < chosen.size(); i++) {
			chosen[i]->job = jobs[i];
			chosen[i]->next++;
		}
	}
}

TEST_P(DigestLanes, MultiPartJobsMatchModel)
{
	for (const lane_calls &c : all_calls) {
		SCOPED_TRACE(c.name);
		const size_t dlen = EVP_MD_get_size(c.md());
		std::vector<message> msgs;
		for (int i = 0; i < 200; i++)
			msgs.push_back(cut_message(rng_));
		feed_in_random_calls(rng_, msgs, c.update);
		for (size_t i = 0; i < msgs.size(); i++) {
			const message &m = msgs[i];
			// After the LAST part, the first dlen bytes of the state hold the digest.
			const u8 *state = reinterpret_cast<const u8 *>(m.job.state);
			ASSERT_EQ(Bytes(state, state + dlen), model(c.md(), m.data.data(), m.data.size()))
				<< "message " << i << " of " << m.data.size() << " bytes in " << m.cuts.size()
				<< " parts";
			// total_length must count every byte fed across all the parts.
			ASSERT_EQ(m.job.total_length, m.data.size());
		}
	}
}

// Feeds `n` bytes to a context in random chunks, empty ones included.
void md5_update_in_chunks(std::mt19937_64 &rng, ruk_md5_ctx *ctx, const u8 *p, size_t n)
{
	while (n) {
		// k can be 0, so empty updates happen between chunks as well as in the final zero-length
		// call.
		const size_t k = std::min(n, pick(rng, 0, 150));
		ruk_md5_update(ctx, p, k);
		p += k;
		n -= k;
	}
	ruk_md5_update(ctx, p, 0);
}

// Both directions between a sequential MD5 context and a lane job are tested, always at
// whole-block points: each head is a multiple of 64, which the death tests below show is required.
TEST_P(DigestLanes, ContextConversionsContinueTheDigest)
{
	for (const lane_calls &c : md5_calls) {
		SCOPED_TRACE(c.name);
		std::vector<Bytes> msgs;
		std::vector<size_t> heads; // whole blocks hashed before the conversion
		for (int i = 0; i < 40; i++) {
			heads.push_back(64 * pick(rng_, 0, 5));
			msgs.push_back(random_bytes(rng_, heads.back() + pick(rng_, 0, 200)));
		}

		// Sequential context to job, finished by one lane call.
		std::vector<ruk_simd_hash_update_job> jobs(msgs.size());
		for (size_t i = 0; i < msgs.size(); i++) {
			ruk_md5_ctx ctx;
			ruk_md5_init(&ctx);
			md5_update_in_chunks(rng_, &ctx, msgs[i].data(), heads[i]);
			ruk_md5_ctx_to_job(&ctx, &jobs[i]);
			jobs[i].data = msgs[i].data() + heads[i];
			jobs[i].length = msgs[i].size() - heads[i];
			// LAST without FIRST, so the job continues from the converted state instead of
			// starting a new digest.
			jobs[i].flags = RUK_SIMD_HASH_LAST;
		}
		c.update(jobs.data(), u32(jobs.size()));
		for (size_t i = 0; i < msgs.size(); i++) {
			const u8 *state = reinterpret_cast<const u8 *>(jobs[i].state);
			ASSERT_EQ(Bytes(state, state + 16), model(EVP_md5(), msgs[i].data(), msgs[i].size()))
				<< "context to job, message " << i;
		}

		// Job's first part to a sequential context, finished there.
		for (size_t i = 0; i < msgs.size(); i++) {
			// Cleared so that nothing from the first round carries into the FIRST-only call.
			jobs[i] = {};
			jobs[i].data = msgs[i].data();
			jobs[i].length = heads[i];
			jobs[i].flags = RUK_SIMD_HASH_FIRST;
		}
		c.update(jobs.data(), u32(jobs.size()));
		for (size_t i = 0; i < msgs.size(); i++) {
			ruk_md5_ctx ctx;
			// Filling the context with 0x5a first shows any field that the conversion leaves
			// unset.
			memset(&ctx, 0x5a, sizeof ctx);
			ruk_md5_job_to_ctx(&jobs[i], &ctx);
			md5_update_in_chunks(rng_, &ctx, msgs[i].data() + heads[i], msgs[i].size() - heads[i]);
			u8 digest[16];
			ruk_md5_final(&ctx, digest);
			ASSERT_EQ(Bytes(digest, digest + 16), model(EVP_md5(), msgs[i].data(), msgs[i].size()))
				<< "job to context, message " << i;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(, DigestLanes,
			 ::testing::Values(RUK_DIGEST_PATH_SCALAR, RUK_DIGEST_PATH_AVX2, RUK_DIGEST_PATH_AVX512),
			 [](const ::testing::TestParamInfo<int> &info) { return std::string(path_name(info.param)); });

// However the data is chunked, the context must count every byte, checked before final, and give
// OpenSSL's digest, including at the block-edge lengths and one length just over 1 MiB.
TEST(Digest, SequentialMd5MatchesModelOverRandomChunkings)
{
	std::mt19937_64 rng(7);
	std::vector<size_t> lengths = {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, (1 << 20) + 13};
	for (int i = 0; i < 100; i++)
		lengths.push_back(pick(rng, 0, 1000));
	for (size_t n : lengths) {
		const Bytes msg = random_bytes(rng, n);
		ruk_md5_ctx ctx;
		ruk_md5_init(&ctx);
		md5_update_in_chunks(rng, &ctx, msg.data(), n);
		EXPECT_EQ(ctx.length, n);
		u8 digest[16];
		ruk_md5_final(&ctx, digest);
		ASSERT_EQ(Bytes(digest, digest + 16), model(EVP_md5(), msg.data(), n)) << n << " bytes";
	}
}

TEST(Digest, CapabilitiesFollowCpuProbes)
{
	// The 16-wide capabilities need both AVX-512 F and DQ, while AVX2 alone brings only the 8-wide
	// MD5 one.
	const bool avx512 = ruk_is_avx512f_supported() && ruk_is_avx512dq_supported();
	u32 want = 0;
	if (ruk_is_avx2_supported())
		want |= RUK_SIMD_HASH_MD5_X8;
	if (avx512)
		want |= RUK_SIMD_HASH_MD5_X16 | RUK_SIMD_HASH_SHA256_X16;
	EXPECT_EQ(ruk_simd_hash_get_capabilities(), want);
}

// A conversion needs a whole number of blocks. With 65 bytes one is left over, so each direction
// stops on an assertion whose text the death test matches.
TEST(DigestDeathTest, ConversionOfPartialBlockStops)
{
	ruk_md5_ctx ctx;
	ruk_md5_init(&ctx);
	const u8 data[65] = {};
	ruk_md5_update(&ctx, data, sizeof data);
	ruk_simd_hash_update_job job{};
	EXPECT_DEATH(ruk_md5_ctx_to_job(&ctx, &job), "length % block_size == 0");
	// Only total_length is set for the reverse direction, so that is the check that stops it.
	job.total_length = 65;
	EXPECT_DEATH(ruk_md5_job_to_ctx(&job, &ctx), "total_length % block_size == 0");
}

TEST(DigestDeathTest, NonFinalPartOfPartialBlockStops)
{
	static const u8 data[100] = {};
	ruk_simd_hash_update_job job{};
	job.data = data;
	job.length = 100;
	job.flags = RUK_SIMD_HASH_FIRST;
	// A FIRST part that is not also LAST must be whole blocks. At 100 bytes it is not, so both the
	// MD5 and the SHA-256 update calls stop.
	EXPECT_DEATH(ruk_simd_md5_update_8(&job, 1), "length % block_size == 0");
	EXPECT_DEATH(ruk_simd_sha256_update_16(&job, 1), "length % block_size == 0");
	// A continued job whose earlier parts were not whole blocks.
	job.length = 0;
	job.flags = RUK_SIMD_HASH_LAST;
	job.total_length = 100;
	EXPECT_DEATH(ruk_simd_md5_update_16(&job, 1), "total_length % block_size == 0");
}

} // namespace
