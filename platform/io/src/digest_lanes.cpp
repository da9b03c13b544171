// The lane scheduler behind every multi-lane digest call, the calls
// themselves, capabilities and the MD5 context conversion.
//
// Each lane holds one job at a time: its next block and the number of blocks
// left in its current segment (first the whole blocks of the job's data,
// then, for a last part, the tail and padding built once in the lane's own
// buffer). The kernel runs the smallest count left among the busy lanes;
// the lanes that reach the end of a segment move to the tail or retire
// their job and take the next one. So every lane stays busy until fewer jobs
// than lanes remain. Idle lanes read the blocks of a busy lane, which are
// valid for the whole run, and their results are dropped.
#include <algorithm>
#include <bit>
#include <cstring>

#include "digest_int.h"
#include "digest_rounds.h"
#include "ruk/cpu.h"
#include "ruk/digest.h"
#include "ruk/log.h"

static_assert(std::endian::native == std::endian::little);

int ruk_digest_path = RUK_DIGEST_PATH_AVX512;

bool ruk_digest_path_supported(int path)
{
	switch (path) {
	case RUK_DIGEST_PATH_SCALAR:
		return true;
	case RUK_DIGEST_PATH_AVX2:
		return ruk_is_avx2_supported();
	case RUK_DIGEST_PATH_AVX512:
		return ruk_is_avx512f_supported() && ruk_is_avx512dq_supported();
	default:
		return false;
	}
}

u32 ruk_simd_hash_get_capabilities(void)
{
	u32 caps = 0;
	if (ruk_digest_path_supported(RUK_DIGEST_PATH_AVX2))
		caps |= RUK_SIMD_HASH_MD5_X8;
	if (ruk_digest_path_supported(RUK_DIGEST_PATH_AVX512))
		caps |= RUK_SIMD_HASH_MD5_X16 | RUK_SIMD_HASH_SHA256_X16;
	return caps;
}

namespace ruk::digest {

constexpr lane_constants<8> md5_k_x8 = repeat_for_lanes<8>(md5_k);
constexpr lane_constants<16> md5_k_x16 = repeat_for_lanes<16>(md5_k);
constexpr lane_constants<16> sha256_k_x16 = repeat_for_lanes<16>(sha256_k);

unsigned pad_tail(u8 out[2 * block_size], const u8 *rest, size_t rest_len, u64 total, bool big_endian)
{
	RUK_ASSERT(rest_len < block_size);
	const unsigned n = rest_len + 1 + 8 <= block_size ? 1 : 2;
	if (rest_len)
		memcpy(out, rest, rest_len);
	out[rest_len] = 0x80;
	memset(out + rest_len + 1, 0, n * block_size - rest_len - 1);
	u64 bits = total * 8;
	if (big_endian)
		bits = __builtin_bswap64(bits);
	memcpy(out + n * block_size - 8, &bits, 8);
	return n;
}

namespace {

struct algorithm {
	unsigned words;	 // state words: 4 (MD5) or 8 (SHA-256)
	const u32 *iv;
	bool big_endian; // of the state words in the digest and of the bit length
};

constexpr algorithm md5 = {4, md5_iv, false};
constexpr algorithm sha256 = {8, sha256_iv, true};

// Between native words and the digest's byte order.
u32 digest_word(const algorithm &a, u32 w)
{
	return a.big_endian ? __builtin_bswap32(w) : w;
}

struct kernel {
	lane_kernel run;
	unsigned lanes;
};

// The best kernel of a call allowed by ruk_digest_path and run by the processor.
kernel md5_kernel(unsigned width)
{
	if (width == 16 && ruk_digest_path >= RUK_DIGEST_PATH_AVX512 &&
	    ruk_digest_path_supported(RUK_DIGEST_PATH_AVX512))
		return {md5_x16_avx512, 16};
	if (ruk_digest_path >= RUK_DIGEST_PATH_AVX2 && ruk_digest_path_supported(RUK_DIGEST_PATH_AVX2))
		return {md5_x8_avx2, 8};
	return {md5_lanes_scalar, width};
}

kernel sha256_kernel()
{
	if (ruk_digest_path >= RUK_DIGEST_PATH_AVX512 && ruk_digest_path_supported(RUK_DIGEST_PATH_AVX512))
		return {sha256_x16_avx512, 16};
	return {sha256_lanes_scalar, 16};
}

// What one job asks of a lane.
struct part {
	const u8 *data;
	u64 length;
	u64 total; // message length once this part is hashed
	bool last;
};

// One-shot jobs: the whole message, from the initial value.
part start(const algorithm &a, ruk_simd_hash_job &j, u32 *words)
{
	std::copy_n(a.iv, a.words, words);
	return {static_cast<const u8 *>(j.data), j.length, j.length, true};
}

void finish(const algorithm &a, ruk_simd_hash_job &j, const u32 *words)
{
	for (unsigned i = 0; i < a.words; i++) {
		const u32 w = digest_word(a, words[i]);
		memcpy(j.digest + 4 * i, &w, 4);
	}
}

// Multi-part jobs: FIRST restarts, the state travels in digest byte order.
part start(const algorithm &a, ruk_simd_hash_update_job &j, u32 *words)
{
	const bool last = j.flags & RUK_SIMD_HASH_LAST;
	RUK_ASSERT(last || j.length % block_size == 0);
	if (j.flags & RUK_SIMD_HASH_FIRST) {
		std::copy_n(a.iv, a.words, words);
		j.total_length = 0;
	} else {
		RUK_ASSERT(j.total_length % block_size == 0);
		for (unsigned i = 0; i < a.words; i++)
			words[i] = digest_word(a, j.state[i]);
	}
	j.total_length += j.length;
	return {static_cast<const u8 *>(j.data), j.length, j.total_length, last};
}

void finish(const algorithm &a, ruk_simd_hash_update_job &j, const u32 *words)
{
	for (unsigned i = 0; i < a.words; i++)
		j.state[i] = digest_word(a, words[i]);
}

struct lane {
	const u8 *pos;	     // next block
	u64 blocks;	     // blocks left in the current segment
	unsigned tail;	     // blocks in `pad` still to run after this segment
	u32 job;	     // index of the job held
	u8 pad[2 * block_size]; // the job's last partial block and padding
};

template <class Job>
class scheduler {
public:
	scheduler(const algorithm &a, kernel k, Job *jobs, u32 count) : a_(a), k_(k), jobs_(jobs), count_(count) {}

	void run()
	{
		for (unsigned l = 0; l < k_.lanes; l++)
			load(l);
		while (busy_) {
			const u8 *blocks[max_lanes];
			u64 n = UINT64_MAX;
			const u8 *spare = lanes_[std::countr_zero(busy_)].pos;
			for (unsigned l = 0; l < k_.lanes; l++) {
				const bool on = busy_ & (1u << l);
				blocks[l] = on ? lanes_[l].pos : spare;
				if (on)
					n = std::min(n, lanes_[l].blocks);
			}
			k_.run(&st_, blocks, busy_, n);
			for (u32 b = busy_; b; b &= b - 1)
				advance(std::countr_zero(b), n);
		}
	}

private:
	// Puts the next job that needs blocks into lane l, or leaves it idle.
	void load(unsigned l)
	{
		lane &ln = lanes_[l];
		busy_ &= ~(1u << l);
		while (next_ < count_) {
			Job &j = jobs_[next_];
			u32 words[8];
			const part p = start(a_, j, words);
			if (!p.last && p.length == 0) { // nothing to hash: retire at once
				finish(a_, j, words);
				next_++;
				continue;
			}
			for (unsigned i = 0; i < a_.words; i++)
				st_.w[i][l] = words[i];
			ln.job = next_++;
			ln.pos = p.data;
			ln.blocks = p.length / block_size;
			ln.tail = p.last ? pad_tail(ln.pad, p.data + (p.length - p.length % block_size),
						    p.length % block_size, p.total, a_.big_endian)
					 : 0;
			if (ln.blocks == 0)
				to_tail(ln);
			busy_ |= 1u << l;
			return;
		}
	}

	static void to_tail(lane &ln)
	{
		ln.pos = ln.pad;
		ln.blocks = ln.tail;
		ln.tail = 0;
	}

	// Lane l has run n more blocks.
	void advance(unsigned l, u64 n)
	{
		lane &ln = lanes_[l];
		ln.pos += n * block_size;
		ln.blocks -= n;
		if (ln.blocks)
			return;
		if (ln.tail) {
			to_tail(ln);
			return;
		}
		u32 words[8];
		for (unsigned i = 0; i < a_.words; i++)
			words[i] = st_.w[i][l];
		finish(a_, jobs_[ln.job], words);
		load(l);
	}

	const algorithm &a_;
	const kernel k_;
	Job *const jobs_;
	const u32 count_;
	u32 next_ = 0; // first job not yet loaded
	u32 busy_ = 0; // lanes holding a job
	lane_state st_{};
	lane lanes_[max_lanes];
};

template <class Job>
void run_jobs(const algorithm &a, kernel k, Job *jobs, u32 count)
{
	if (count)
		scheduler<Job>(a, k, jobs, count).run();
}

} // namespace
} // namespace ruk::digest

using namespace ruk::digest;

void ruk_simd_md5_hash_8(ruk_simd_hash_job *jobs, u32 count)
{
	run_jobs(md5, md5_kernel(8), jobs, count);
}

void ruk_simd_md5_hash_16(ruk_simd_hash_job *jobs, u32 count)
{
	run_jobs(md5, md5_kernel(16), jobs, count);
}

void ruk_simd_md5_update_8(ruk_simd_hash_update_job *jobs, u32 count)
{
	run_jobs(md5, md5_kernel(8), jobs, count);
}

void ruk_simd_md5_update_16(ruk_simd_hash_update_job *jobs, u32 count)
{
	run_jobs(md5, md5_kernel(16), jobs, count);
}

void ruk_simd_sha256_hash_16(ruk_simd_hash_job *jobs, u32 count)
{
	run_jobs(sha256, sha256_kernel(), jobs, count);
}

void ruk_simd_sha256_update_16(ruk_simd_hash_update_job *jobs, u32 count)
{
	run_jobs(sha256, sha256_kernel(), jobs, count);
}

void ruk_md5_ctx_to_job(const ruk_md5_ctx *ctx, ruk_simd_hash_update_job *job)
{
	RUK_ASSERT(ctx->length % block_size == 0);
	memcpy(job->state, ctx->state, sizeof ctx->state);
	job->total_length = ctx->length;
}

void ruk_md5_job_to_ctx(const ruk_simd_hash_update_job *job, ruk_md5_ctx *ctx)
{
	RUK_ASSERT(job->total_length % block_size == 0);
	memcpy(ctx->state, job->state, sizeof ctx->state);
	ctx->length = job->total_length;
	memset(ctx->buffer, 0, sizeof ctx->buffer);
}
