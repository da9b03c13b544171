// The level block writer: blocks are stamped, packed and written where their
// ids say, compressed only when that saves space, read back (from the cache
// and from the file) equal to the blocks as built, and a write that fails or
// falls short leaves nothing behind: no buffer, no cached data, no advanced
// offset.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

#include "ext_lsm2_int.h"
#include "lsm2_test_env.h"
#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/lz4t.h"
#include "ruk_async_co.h"
#include "test_process.h"

namespace {

using ruk_test::in_process;
using Bytes = std::vector<u8>;

constexpr u32 kBlock = 4096;
constexpr u32 kXdata = 16;

// A running merge context of a created store, with domain 0 active and its
// new level file "lsm_0.l0.1" open, driven by hand.
class writer {
public:
	writer(lsm2_test_env &env, u8 flags)
		: env_(env), s_(env, lsm2_test_data_params({kXdata, 8, 1, 24, 16, 40}, 3, kBlock, flags))
	{
		EXPECT_EQ(s_.create(), u32(EXT_LSM2_OPEN));
		ctx = lsm2_merge_ctx(&s_.lsm, 0);
		ctx->state = LSM2_MERGE_RUNNING;
		ctx->level = 0;
		ctx->buf.capacity = 128 * kBlock;
		md = &ctx->domains[0];
		md->active = 1;
		md->tree.user = &s_.lsm.domains[0];
		ext_btree_init(&md->tree, EXT_BTREE_NO_BLK, kXdata,
			       (flags & EXT_LSM2_DP_COMPRESS) ? &lsm2_merge_blk_compressed_cb : &lsm2_merge_blk_cb);
		const lsm2_file_id id = lsm2_file_id_level(0, 0, 1);
		gio_file_op *op = lsm2_fop_alloc(&s_.lsm, &id);
		EXPECT_EQ(ruk_gio_co_create(op), 0);
		md->file = op->file;
		op->file = nullptr;
		lsm2_fop_free(op);
	}

	~writer()
	{
		if (ctx->buf.data)
			ruk_cache_raw_buff_free(ctx->buf.data);
		for (ext_btree_blk *b : built_)
			md->tree.cb->put_blk(&md->tree, b);
		ruk_cache_file_detach_co(&env_.cache, md->file);
		gio_file_op *op = lsm2_fop_alloc(&s_.lsm, nullptr);
		op->file = md->file;
		EXPECT_EQ(ruk_gio_co_close(op), 0);
		lsm2_fop_free(op);
		memset(static_cast<void *>(ctx), 0, sizeof *ctx);
	}

	// A sealed leaf whose records area is `random` random bytes, then
	// zeros; saved through the tree's callback. Returns it (kept until the
	// writer goes).
	ext_btree_blk *save(std::mt19937_64 &rng, u32 random)
	{
		ext_btree_blk *b = md->tree.cb->new_blk(&md->tree, 1);
		b->magic = EXT_BTREE_MAGIC;
		b->id = EXT_BTREE_NO_BLK;
		b->version = EXT_BTREE_VERSION;
		b->flags = EXT_BTREE_LEAF | EXT_BTREE_SEALED;
		b->count = b->capacity;
		for (u32 i = 0; i < random; i++)
			b->records[i] = u8(rng());
		EXPECT_EQ(md->tree.cb->save_blk(&md->tree, b, nullptr), 0);
		built_.push_back(b);
		return b;
	}

	// The block of `id` as the level's reads see it, from the cache.
	Bytes read_back(u64 id)
	{
		ruk_async_co w;
		ruk_async_co_init(&w);
		ruk_cache_blk *cb;
		while (!(cb = ruk_cache_get_blk(&env_.cache, md->file, ext_lsm2_blk_sz(id), ext_lsm2_blk_off(id),
						&w.waiter, lsm2_blk_init, 0))) {
			if (w.waiter.state != RUK_ASYNC_PENDING || ruk_async_co_wait(&w) != RUK_ASYNC_IDLE)
				return {};
		}
		const u8 *p = static_cast<const u8 *>(ruk_cache_blk_get_buff(cb));
		return Bytes(p, p + kBlock);
	}

	// Every block saved so far reads back equal to the block as built.
	void expect_read_back(const char *from)
	{
		SCOPED_TRACE(from);
		for (ext_btree_blk *b : built_) {
			const u8 *p = reinterpret_cast<const u8 *>(b);
			EXPECT_EQ(read_back(b->id), Bytes(p, p + kBlock)) << "block " << std::hex << b->id;
		}
	}

	int write_out() { return lsm2_merge_save_buff_co(ctx, 0); }
	// The next manager operation's number.
	u64 next_op() const { return mem_file_mgr_op_count(env_.mem) + 1; }

	ext_lsm2_merge_ctx *ctx;
	lsm2_merge_domain *md;

private:
	lsm2_test_env &env_;
	lsm2_test_store s_;
	std::vector<ext_btree_blk *> built_;
};

// The smallest number of random bytes whose records area compresses into
// (lo, hi] bytes with its header.
u32 random_bytes_for(u32 lo, u32 hi)
{
	for (u32 n = 0; n < kBlock - EXT_BTREE_HDR_SIZE; n += 4) {
		std::mt19937_64 rng(7);
		std::vector<char> body(kBlock - EXT_BTREE_HDR_SIZE, 0), out(LZ4t_compressBound(int(body.size())));
		for (u32 i = 0; i < n; i++)
			body[i] = char(rng());
		const int r = LZ4t_compress_fast(body.data(), out.data(), int(body.size()), int(out.size()), 17);
		if (u32(r) + EXT_BTREE_HDR_SIZE > lo && u32(r) + EXT_BTREE_HDR_SIZE <= hi)
			return n;
	}
	ADD_FAILURE() << "no size compresses into (" << lo << ", " << hi << "]";
	return 0;
}

std::vector<mem_file_log_entry> writes_since(const mem_file_mgr *m, u64 mark)
{
	std::vector<mem_file_log_entry> v;
	for (const mem_file_log_entry &e : mem_file_mgr_log(m))
		if (e.number > mark && e.kind == MEM_OP_WRITE)
			v.push_back(e);
	return v;
}

TEST(Lsm2Writer, CompressedBlocks)
{
	for (int debug : {0, 1}) {
		SCOPED_TRACE(testing::Message() << "debug stops " << debug);
		in_process([&](ruk_process *p) {
			ruk_dbg_bugon_enable = debug;
			lsm2_test_env env(p);
			{
				writer w(env, EXT_LSM2_DP_COMPRESS);
				const u32 small = random_bytes_for(768, 1024);
				std::mt19937_64 rng(7);
				// Compressing to 900 or so: stored in 1024 bytes, 256-unit id.
				ext_btree_blk *b = w.save(rng, small);
				EXPECT_EQ(b->id, ext_lsm2_blk_id_segmented(0, 1024));
				EXPECT_TRUE(b->id & EXT_LSM2_BLK_SEGMENTED);
				EXPECT_EQ(b->flags & EXT_BTREE_LZ4, u32(EXT_BTREE_LZ4));
				EXPECT_GT(b->compressed_size + 64, 768u);
				// Incompressible: stored raw in 4096 bytes, still a 256-unit id.
				b = w.save(rng, kBlock - EXT_BTREE_HDR_SIZE);
				EXPECT_EQ(b->id, ext_lsm2_blk_id_segmented(1024, kBlock));
				EXPECT_EQ(b->flags & EXT_BTREE_LZ4, 0u);
				EXPECT_EQ(b->compressed_size, 0u);
				EXPECT_EQ(w.ctx->buf.used, 1024u + kBlock);
				EXPECT_EQ(w.ctx->buf.first_id, ext_lsm2_blk_id_segmented(0, 1024));

				// Five blocks of 1024 bytes: 5120 padded to 8192 in one write.
				const u64 mark = mem_file_mgr_op_count(env.mem);
				ASSERT_EQ(w.write_out(), 0);
				for (int i = 0; i < 5; i++) {
					std::mt19937_64 same(7);
					w.save(same, small);
				}
				EXPECT_EQ(w.ctx->buf.first_id, ext_lsm2_blk_id_segmented(8192, 1024));
				ASSERT_EQ(w.write_out(), 0);
				const auto writes = writes_since(env.mem, mark);
				ASSERT_EQ(writes.size(), 2u);
				EXPECT_EQ(writes[0].off, 0u);
				EXPECT_EQ(writes[0].len, 8192u);
				EXPECT_EQ(writes[1].off, 8192u);
				EXPECT_EQ(writes[1].len, 8192u);
				EXPECT_EQ(w.md->written, 16384u);
				EXPECT_EQ(w.ctx->buf.data, nullptr);

				w.expect_read_back("from the cache");
				ruk_cache_file_detach_co(&env.cache, w.md->file);
				w.expect_read_back("from the file");
			}
			ruk_dbg_bugon_enable = 0;
		});
	}
}

// Plain blocks: 4096-unit ids, the buffer doubling before it would
// overflow, and one write per buffer.
TEST(Lsm2Writer, PlainBlocks)
{
	in_process([](ruk_process *p) {
		lsm2_test_env env(p);
		writer w(env, 0);
		std::mt19937_64 rng(3);
		for (u32 i = 0; i < 3; i++)
			EXPECT_EQ(w.save(rng, 100 * i)->id, ext_lsm2_blk_id(i * u64(kBlock), kBlock));
		const u64 mark = mem_file_mgr_op_count(env.mem);
		ASSERT_EQ(w.write_out(), 0);
		auto writes = writes_since(env.mem, mark);
		ASSERT_EQ(writes.size(), 1u);
		EXPECT_EQ(writes[0].len, 3u * kBlock);
		// 128 blocks fill the first capacity; the 127th saved doubles it.
		for (u32 i = 0; i < 200; i++)
			w.save(rng, 8);
		EXPECT_EQ(w.ctx->buf.capacity, 256u * kBlock);
		EXPECT_EQ(w.ctx->buf.first_id, ext_lsm2_blk_id(3u * kBlock, kBlock));
		ASSERT_EQ(w.write_out(), 0);
		writes = writes_since(env.mem, mark);
		ASSERT_EQ(writes.size(), 2u);
		EXPECT_EQ(writes[1].off, 3u * kBlock);
		EXPECT_EQ(writes[1].len, 200u * kBlock);
		w.expect_read_back("from the cache");
		ruk_cache_file_detach_co(&env.cache, w.md->file);
		w.expect_read_back("from the file");
	});
}

// A failed or short write frees the buffer, reports the error kind and
// leaves the write offset, so the next buffer goes where this one should
// have; nothing of it reaches the cache.
TEST(Lsm2Writer, FailedWrites)
{
	struct row {
		const char *name;
		bool short_write;
	};
	for (const row &r : {row{"EIO", false}, row{"short", true}}) {
		SCOPED_TRACE(r.name);
		in_process([&](ruk_process *p) {
			lsm2_test_env env(p);
			writer w(env, 0);
			std::mt19937_64 rng(5);
			w.save(rng, 64);
			ASSERT_EQ(w.write_out(), 0);
			w.save(rng, 64);
			w.save(rng, 64);
			const u64 n = w.next_op();
			if (r.short_write)
				mem_file_mgr_short_op(env.mem, n, kBlock + 512);
			else
				mem_file_mgr_fail_op(env.mem, n, EIO);
			const u32 buffers = env.cache.buffers;
			const u64 buff_bytes = env.cache.buff_bytes;
			EXPECT_EQ(w.write_out(), RUK_ERR_IO);
			EXPECT_EQ(w.ctx->buf.data, nullptr);
			EXPECT_EQ(w.ctx->buf.count, 0u);
			EXPECT_EQ(w.ctx->buf.used, 0u);
			EXPECT_EQ(w.md->written, u64(kBlock));
			EXPECT_EQ(env.cache.buffers, buffers) << "the failed buffer was cached";
			EXPECT_EQ(env.cache.buff_bytes, buff_bytes);
			const ext_btree_blk *next = w.save(rng, 64);
			EXPECT_EQ(next->id, ext_lsm2_blk_id(kBlock, kBlock));
			ASSERT_EQ(w.write_out(), 0);
			EXPECT_EQ(w.md->written, 2u * kBlock);
		});
	}
}

TEST(Lsm2WriterDeath, MalformedBuffer)
{
	Bytes buf(8192, 0);
	ext_btree_blk hdr{};
	hdr.magic = EXT_BTREE_MAGIC;
	hdr.size = kBlock;
	hdr.id = ext_lsm2_blk_id(0, kBlock);
	memcpy(buf.data(), &hdr, sizeof hdr);
	lsm2_validate_buff(buf.data(), 8192, hdr.id);
	EXPECT_DEATH(lsm2_validate_buff(buf.data(), 8192, ext_lsm2_blk_id(4096, kBlock)), "in lsm2_validate_buff");
	hdr.size = 16384;
	memcpy(buf.data(), &hdr, sizeof hdr);
	EXPECT_DEATH(lsm2_validate_buff(buf.data(), 8192, hdr.id), "in lsm2_validate_buff");
	buf[4096] = 1;
	hdr.size = kBlock;
	memcpy(buf.data(), &hdr, sizeof hdr);
	EXPECT_DEATH(lsm2_validate_buff(buf.data(), 8192, hdr.id), "in lsm2_validate_buff");
}

} // namespace
