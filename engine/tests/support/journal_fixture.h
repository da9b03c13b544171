// Journal test support: crypto contexts, a zone callback that hands out zones
// in order, a block walker over a disk image and a digest oracle.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <ruk/byteorder.h>
#include <ruk/co_sync.h>
#include <ruk/crc.h>

#include "engine_co.h"
#include "stor_journal.h"

namespace engine_test {

// A context from a fresh key-check record for a 0, 16 or 32-byte key.
inline crypto_ctx make_crypto(u32 key_len)
{
	u8 key[32];
	for (u32 i = 0; i < 32; i++)
		key[i] = u8(i * 7 + 1);
	u8 rec[KEK_RECORD_SIZE];
	crypto_ctx ctx{};
	EXPECT_TRUE(crypto_ctx_init_kek(rec, key, key_len));
	EXPECT_TRUE(crypto_ctx_set_key(&ctx, rec, key, key_len));
	return ctx;
}

// Hands out zone k, k+1, ... of the disk (erased first), each with a fresh
// id; records every operation of the zone callback with its zone.
struct ZoneSource {
	stor_disk *disk = nullptr;
	u32 zone_pages = 0;
	u32 next = 0;
	u64 next_id = 0x100;
	int refuse = 0; // STOR_ZONE_OP_ALLOC returns it when non-zero
	int commit_result = 0;
	std::vector<std::pair<int, stor_journal_zone>> ops;
	std::vector<std::string> *log = nullptr; // shared operation log, optional
	const u64 *durable = nullptr;		 // recorded at each op (0 for STOR_ZONE_OP_ALLOC)
	std::vector<u64> durable_at;

	stor_journal_zone take()
	{
		stor_journal_zone z{};
		z.start = u64(next++) * zone_pages;
		z.pages = zone_pages;
		z.zone_id = next_id++;
		EXPECT_EQ(disk->erase(disk, z.start, z.pages), 0);
		return z;
	}

	static int cb(int op, u32, stor_journal_zone *z, void *user)
	{
		auto *s = static_cast<ZoneSource *>(user);
		if (s->log)
			s->log->push_back("op" + std::to_string(op) + " " + std::to_string(op ? z->start : 0));
		if (op == STOR_ZONE_OP_ALLOC) {
			if (s->refuse)
				return s->refuse;
			*z = s->take();
			s->ops.push_back({STOR_ZONE_OP_ALLOC, *z});
			s->durable_at.push_back(0);
			return 0;
		}
		s->ops.push_back({op, *z});
		s->durable_at.push_back(s->durable ? *s->durable : 0);
		return op == STOR_ZONE_OP_FINISHED ? s->commit_result : 0;
	}
};

// A random transaction: exponential lengths with mean 1800, inline ones
// capped at the largest inline length; one in 16 is large (3963 to 12962
// bytes).
inline std::vector<u8> random_txn(std::mt19937_64 &rng)
{
	const double u = std::uniform_real_distribution<double>(0, 0.999)(rng);
	u32 len = std::min<u32>(1 + u32(-1800 * std::log(1 - u)), STOR_CB_MAX_INLINE);
	if (rng() % 16 == 0)
		len = 3963 + u32(rng() % 9000);
	std::vector<u8> t(len);
	for (auto &b : t)
		b = u8(rng());
	return t;
}

// One in eight calls writes 1 to 4 pages of one random byte value, with
// flag 2 or 0; returns the write's result, or 1 when nothing was written.
inline int maybe_write_data(stor_journal *j, std::mt19937_64 &rng)
{
	if (rng() % 8)
		return 1;
	const u32 np = 1 + u32(rng() % 4);
	void *p = stor_page_alloc_nofail(size_t(np) * STOR_PAGE_SIZE);
	memset(p, int(rng()), size_t(np) * STOR_PAGE_SIZE);
	iovec v{p, size_t(np) * STOR_PAGE_SIZE};
	u64 page = 0;
	const int r = stor_journal_write_data(j, 1, &v, u32(rng() % 2) * 2, &page);
	stor_page_free(p);
	return r;
}

struct Block {
	u64 page;
	u64 key, zone_id, durable, base;
	u32 offset, flags, count;
	u16 journal_id;
	u8 version;
	u8 digest[64];
	std::vector<std::vector<u8>> inline_txns;
	std::vector<std::pair<u32, u32>> large; // size, page offset
};

// Lists the commit blocks of `id` in the zone: each page is decrypted as a
// copy and checked for magic, key, zone id, offset and journal id.
inline std::vector<Block> walk_blocks(stor_disk *d, crypto_ctx *c, const stor_journal_zone &z,
				      u32 id, u64 key)
{
	std::vector<Block> out;
	std::vector<u8> buf(STOR_PAGE_SIZE);
	u32 limit = z.pages;
	if (d->is_append_only(d, z.start) && d->get_write_ptr(d, z.start, &limit) != 0)
		return out;
	for (u32 off = 0; off < limit; off++) {
		iovec v{buf.data(), STOR_PAGE_SIZE};
		if (d->read(d, z.start + off, 1, &v) != 0)
			break;
		if (!crypto_ctx_decrypt_cb(c, buf.data(), z.start + off))
			continue;
		const u8 *b = buf.data();
		u16 jid;
		memcpy(&jid, b + STOR_CB_OFF_JOURNAL_ID, 2);
		if (ruk_load_le64(b) != STOR_CB_MAGIC || ruk_load_le64(b + STOR_CB_OFF_KEY) != key ||
		    ruk_load_le64(b + STOR_CB_OFF_ZONE_ID) != z.zone_id || ruk_load_le32(b + STOR_CB_OFF_OFFSET) != off ||
		    jid != id)
			continue;
		Block k{};
		k.page = z.start + off;
		k.key = key;
		k.zone_id = z.zone_id;
		k.offset = off;
		k.journal_id = jid;
		k.version = b[STOR_CB_OFF_VERSION];
		k.count = b[STOR_CB_OFF_COUNT];
		k.durable = ruk_load_le64(b + STOR_CB_OFF_DURABLE);
		k.base = ruk_load_le64(b + STOR_CB_OFF_BASE);
		k.flags = ruk_load_le32(b + STOR_CB_OFF_FLAGS);
		memcpy(k.digest, b + STOR_CB_OFF_DIGEST, 64);
		u32 pos = STOR_CB_OFF_LIST;
		for (u32 i = 0; i < k.count; i++) {
			u16 len;
			memcpy(&len, b + pos, 2);
			if (len == STOR_CB_LARGE) {
				k.large.push_back({ruk_load_le32(b + pos + 2), ruk_load_le32(b + pos + 6)});
				pos += STOR_CB_LARGE_SIZE;
			} else {
				k.inline_txns.emplace_back(b + pos + 2, b + pos + 2 + len);
				pos += 2 + len;
			}
		}
		out.push_back(std::move(k));
	}
	return out;
}

inline void sha512(const u8 *data, size_t len, u8 out[64])
{
	unsigned n = 0;
	EVP_Digest(data, len, out, &n, EVP_sha512(), nullptr);
}

// The digest a block must carry: one record per data page between the
// previous block of the zone (or the zone start) and the block.
inline void expected_digest(stor_disk *d, crypto_ctx *c, bool encrypted, u64 from, u64 to,
			    u8 out[64])
{
	std::vector<u8> rec;
	std::vector<u8> page(STOR_PAGE_SIZE), scratch(STOR_PAGE_SIZE);
	for (u64 p = from; p < to; p++) {
		iovec v{page.data(), STOR_PAGE_SIZE};
		EXPECT_EQ(d->read(d, p, 1, &v), 0);
		if (encrypted) {
			u8 tag[16];
			crypto_ctx_decrypt(c, 1, &v, nullptr, p);
			crypto_ctx_encrypt(c, scratch.data(), tag, 1, &v, p);
			rec.insert(rec.end(), tag, tag + 16);
		} else {
			const u32 crc = ruk_crc32(page.data(), STOR_PAGE_SIZE);
			rec.insert(rec.end(), reinterpret_cast<const u8 *>(&crc),
				   reinterpret_cast<const u8 *>(&crc) + 4);
			rec.insert(rec.end(), page.end() - 4, page.end());
		}
	}
	sha512(rec.data(), rec.size(), out);
}

// Every block of the zone carries the oracle's digest.
inline void check_chain(stor_disk *d, crypto_ctx *c, bool encrypted, const stor_journal_zone &z,
			u32 id, u64 key)
{
	u64 prev = z.start;
	for (const Block &b : walk_blocks(d, c, z, id, key)) {
		u8 want[64];
		expected_digest(d, c, encrypted, prev, b.page, want);
		EXPECT_EQ(memcmp(want, b.digest, 64), 0) << "block at page " << b.page;
		prev = b.page + 1;
	}
}

// What a replay handed back, in order.
struct Replayed {
	std::vector<std::pair<u64, std::vector<u8>>> txns;
	int stop_at = 0; // non-zero: return 77 at this call (1-based)

	static int cb(const void *data, u32 size, u64 seq, void *user)
	{
		auto *r = static_cast<Replayed *>(user);
		const auto *p = static_cast<const u8 *>(data);
		r->txns.push_back({seq, std::vector<u8>(p, p + size)});
		return r->stop_at && int(r->txns.size()) == r->stop_at ? 77 : 0;
	}
};

} // namespace engine_test
