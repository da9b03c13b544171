/*
 * Builds and parses the metadata-server messages at fixed byte offsets. Each builder works out the
 * length, lets begin() zero the buffer and write the header and mds_gen, then fills its words.
 * Each reader checks the received length and walks all records once, so the next() iterators step
 * through them without checks. The kv request's record at 104 has the reply record layout that
 * mds_put_kv_rec writes.
 */
#include "mds_proto.h"

#include <cstring>

#include <ruk/errors.h>
#include <ruk/rpc.h>

// While it is 0, mds_gen_update takes the first reply's generation, whatever it is.
u64 mds_gen;

namespace {

constexpr u32 hdr_len = RUK_RPC_HDR_SIZE;
constexpr u32 gen_off = 24;
constexpr u32 name_len_off = 176, name_off = 180;

// Zeroes `len` bytes and writes the header and mds_gen; false when the
// request does not fit.
bool begin(u8 *buf, u32 cap, size_t len, mds_type type)
{
	if (len > cap || len > mds_max_msg)
		return false;
	// Zeroing the whole length makes every field a builder skips, and all padding, 0.
	memset(buf, 0, len);
	mds_put<u32>(buf, 0, static_cast<u32>(len));
	mds_put<u32>(buf, 4, type);
	mds_put<u64>(buf, gen_off, mds_gen);
	return true;
}

// The length of a file or lease request carrying a name of n bytes.
size_t name_req_len(mds_variant v, size_t n)
{
	// For a 5-byte name: 192 under MDS_LEASE_CHECK, (17 & ~7) + 176 = 192 under MDS_LISTING_CHECK,
	// 189 otherwise. Each length leaves room for the name at 180.
	switch (v) {
	case MDS_LEASE_CHECK:
		return n == 0 ? 184 : (n + 191) & ~size_t{7};
	case MDS_LISTING_CHECK:
		return ((n + 12) & ~size_t{7}) + 176;
	case MDS_FAILOVER_CHECK:
		break;
	}
	return n + 184;
}

size_t rec_size(size_t n)
{
	return (n + 12) & ~size_t{7};
}

} // namespace

void mds_gen_update(const u8 *reply, u32 len)
{
	if (len < gen_off + 8)
		return;
	u64 g = mds_get<u64>(reply, gen_off);
	// The signed difference orders generations across wraparound: with mds_gen 10, g 9 gives -1
	// and 10 stays, while g 11 replaces it.
	if (g == 0 || mds_gen == 0 || static_cast<s64>(g - mds_gen) >= 0)
		mds_gen = g;
}

int mds_file_req(u8 *buf, u32 cap, mds_variant v, mds_file_op op, u32 flags, u64 file_id,
		 u64 size, std::string_view name)
{
	size_t len = name_req_len(v, name.size());
	if (!begin(buf, cap, len, MDS_FILE))
		return -RUK_ERR_INVAL;
	mds_put<u32>(buf, 48, op);
	mds_put<u32>(buf, 52, flags);
	mds_put<u64>(buf, 72, file_id);
	// The variant decides which fixed words are set: 4096 at 80, the size at 88, 258 at 168. Every
	// variant gets 12345 at 96.
	if (v == MDS_LISTING_CHECK)
		mds_put<u32>(buf, 80, 4096);
	if (v == MDS_FAILOVER_CHECK)
		mds_put<u64>(buf, 88, size);
	mds_put<u32>(buf, 96, 12345);
	if (v == MDS_LEASE_CHECK)
		mds_put<u16>(buf, 168, 258);
	mds_put<u32>(buf, name_len_off, static_cast<u32>(name.size()));
	mds_put_bytes(buf, name_off, name);
	return static_cast<int>(len);
}

int mds_lease_req(u8 *buf, u32 cap, mds_variant v, u32 flags, std::string_view name)
{
	// Only MDS_LEASE_CHECK uses the padded length; the others take the name plus 184.
	size_t len = v == MDS_LEASE_CHECK ? name_req_len(v, name.size()) : name.size() + 184;
	if (!begin(buf, cap, len, MDS_LEASE))
		return -RUK_ERR_INVAL;
	mds_put<u32>(buf, 48, flags);
	mds_put<u32>(buf, name_len_off, static_cast<u32>(name.size()));
	mds_put_bytes(buf, name_off, name);
	return static_cast<int>(len);
}

int mds_readdir_req(u8 *buf, u32 cap, bool posix, u64 dir_id, std::string_view path,
		    std::span<const u8> cookie)
{
	// The root form is 88 bytes with the id at 72. A path is a record at 80 whose zero byte comes
	// from the memset. For path "a/b": (3 + 12) & ~7 = 8, base 88, and a 32-byte cookie makes 120.
	size_t base = path.empty() ? 88 : rec_size(path.size()) + 80;
	size_t len = base + cookie.size();
	// A cookie is a whole earlier entry, so its size is a multiple of 8.
	if (cookie.size() % 8 != 0 || !begin(buf, cap, len, MDS_READDIR))
		return -RUK_ERR_INVAL;
	mds_put<u32>(buf, 48, 5);
	mds_put<u32>(buf, 52, cookie.empty() ? 0 : 1);
	mds_put<u32>(buf, 60, mds_max_msg);
	mds_put<u32>(buf, 64, posix ? MDS_FL_POSIX : 0);
	if (path.empty()) {
		mds_put<u64>(buf, 72, dir_id);
	} else {
		mds_put<u32>(buf, 80, static_cast<u32>(path.size()));
		mds_put_bytes(buf, 84, path);
	}
	mds_put_bytes(buf, base, cookie);
	return static_cast<int>(len);
}

int mds_map_req(u8 *buf, u32 cap, u64 file_id, u64 offset, u32 flags, u32 reason, u64 cs_id,
		std::span<const u8> token)
{
	constexpr size_t len = 176;
	if ((!token.empty() && token.size() != mds_map_token_len) || !begin(buf, cap, len, MDS_MAP))
		return -RUK_ERR_INVAL;
	mds_put<u64>(buf, 48, file_id);
	mds_put<u64>(buf, 56, offset);
	mds_put<u32>(buf, 64, flags);
	// Reason, cs_id and token are written only when flags carry 0x100, as MDS_MAP_FL_REPORT does.
	// An empty token leaves 24 zero bytes.
	if (flags & 0x100) {
		mds_put<u32>(buf, 68, reason);
		mds_put<u64>(buf, 72, cs_id);
		mds_put_bytes(buf, 80, token);
	}
	return static_cast<int>(len);
}

int mds_kvstore_req(u8 *buf, u32 cap, const mds_kv_args &a)
{
	size_t k = a.key.size(), v = a.value.size();
	// Capping each length first keeps the u32 casts below exact; begin then rejects totals past
	// cap or mds_max_msg.
	if (k > mds_max_msg || v > mds_max_msg)
		return -RUK_ERR_INVAL;
	size_t len = mds_kv_req_len(k, v);
	if (!begin(buf, cap, len, MDS_KVSTORE))
		return -RUK_ERR_INVAL;
	// The record at 104 holds its size at 140 and the key length at 144. The value offset at 148
	// equals the key length, so the value follows the key at 160. For k=3 and v=5, rec is 64 and
	// len is 175 & ~7 = 168.
	u32 rec = static_cast<u32>(k + v + 56);
	mds_put<u32>(buf, 40, a.header_flags);
	mds_put<u32>(buf, 48, a.op);
	mds_put<u32>(buf, 52, a.flags);
	mds_put<u64>(buf, 56, a.gen56);
	mds_put<u32>(buf, 96, mds_max_msg);
	mds_put<u32>(buf, 100, rec);
	mds_put<u64>(buf, 104, a.generation);
	mds_put<u64>(buf, 112, a.ttl);
	mds_put<u32>(buf, 136, a.item_flags);
	mds_put<u32>(buf, 140, rec);
	mds_put<u32>(buf, 144, static_cast<u32>(k));
	mds_put<u32>(buf, 148, static_cast<u32>(k));
	mds_put<u32>(buf, 152, static_cast<u32>(v));
	mds_put_bytes(buf, 160, a.key);
	mds_put_bytes(buf, 160 + k, a.value);
	return static_cast<int>(len);
}

// ------------------------------------------------------------------ replies

int mds_read_file_reply(const u8 *r, u32 len, mds_file_reply *out)
{
	// 82 bytes covers the flag byte at 81.
	if (len < 82)
		return -RUK_ERR_BADDATA;
	out->result = mds_get<u32>(r, 56);
	out->id = mds_get<u64>(r, 72);
	out->is_dir = r[81] & MDS_FILE_DIR_BIT;
	return 0;
}

int mds_read_lease_reply(const u8 *r, u32 len, mds_lease_reply *out)
{
	// 72 bytes covers the id at 64.
	if (len < 72)
		return -RUK_ERR_BADDATA;
	out->lease_bits = mds_get<u32>(r, 48);
	out->result = mds_get<u32>(r, 52);
	out->id = mds_get<u64>(r, 64);
	return 0;
}

namespace {

// A u32-length record at off of a region of `len` bytes: its bytes and size.
bool read_rec(const u8 *p, size_t off, size_t len, std::string_view *bytes, size_t *size)
{
	if (off + 4 > len)
		return false;
	u32 n = mds_get<u32>(p, off);
	size_t sz = rec_size(n);
	// The rounded size must fit in what is left. Since that size is at least n + 5, the bytes and
	// their zero byte lie inside it.
	if (n > len || sz > len - off)
		return false;
	*bytes = {reinterpret_cast<const char *>(p + off + 4), n};
	*size = sz;
	return true;
}

} // namespace

int mds_read_readdir_reply(const u8 *r, u32 len, mds_readdir_reply *out)
{
	// Checks the type word too, and needs at least one entry.
	if (len < 84 || mds_get<u32>(r, 4) != MDS_READDIR)
		return -RUK_ERR_BADDATA;
	u32 count = mds_get<u32>(r, 52);
	size_t path_size;
	if (count == 0 || !read_rec(r, 80, len, &out->path, &path_size))
		return -RUK_ERR_BADDATA;
	size_t start = 80 + path_size, off = start;
	// Walks each entry once: 16 bytes of fields, then a name record at +16, so entries spans
	// exactly the checked bytes. Path "x" takes 8 bytes, entries start at 88, and a name "ab"
	// makes a 24-byte entry.
	for (u32 i = 0; i < count; i++) {
		std::string_view name;
		size_t name_size;
		if (off + 16 > len || !read_rec(r, off + 16, len, &name, &name_size))
			return -RUK_ERR_BADDATA;
		off += 16 + name_size;
	}
	out->count = count;
	out->entries = {r + start, off - start};
	return 0;
}

bool mds_readdir_reply::next(mds_dirent *e)
{
	if (entries.empty())
		return false;
	const u8 *p = entries.data();
	u32 n = mds_get<u32>(p, 16);
	size_t sz = mds_dirent_size(n); // checked by the reader
	e->kind = mds_get<u32>(p, 0);
	e->id = mds_get<u64>(p, 8);
	e->name = {reinterpret_cast<const char *>(p + 20), n};
	// raw is the whole entry, which mds_readdir_req takes back as a cookie.
	e->raw = entries.first(sz);
	entries = entries.subspan(sz);
	return true;
}

int mds_read_map_reply(const u8 *r, u32 len, mds_map_reply *out)
{
	if (len < 176)
		return -RUK_ERR_BADDATA;
	// The count is one byte, so at most 255 entries of 24 bytes follow offset 176.
	u32 count = r[172];
	if (176 + size_t{count} * 24 > len)
		return -RUK_ERR_BADDATA;
	out->token_flag = mds_get<u32>(r, 56);
	// The token is always the 24 bytes at 80, inside the 176 checked.
	out->token = {r + 80, mds_map_token_len};
	out->value = mds_get<u64>(r, 120);
	out->count = count;
	out->entries = r + 176;
	return 0;
}

u64 mds_map_reply::entry_id(u32 i) const
{
	return mds_get<u64>(entries, size_t{i} * 24);
}

int mds_read_kv_reply(const u8 *r, u32 len, mds_kv_reply *out)
{
	if (len < 104)
		return -RUK_ERR_BADDATA;
	u32 plen = mds_get<u32>(r, 100);
	if (plen > len - 104)
		return -RUK_ERR_BADDATA;
	std::span<const u8> payload{r + 104, plen};
	// Every record must hold its fields and key, and its value must lie
	// inside it; a zero or short length would loop or overrun.
	for (size_t off = 0; off < plen;) {
		size_t left = plen - off;
		const u8 *p = payload.data() + off;
		if (left < 56)
			return -RUK_ERR_BADDATA;
		size_t rec = mds_get<u32>(p, 36), k = mds_get<u32>(p, 40);
		size_t voff = mds_get<u32>(p, 44), v = mds_get<u32>(p, 48);
		// Once rec < 56 + k fails, rec is at least 56, so rec - 56 cannot wrap. With rec 64, k 3,
		// value offset 3 and length 5, 3 + 5 = 8 fits in 64 - 56.
		if (rec > left || rec < 56 + k || voff + v > rec - 56)
			return -RUK_ERR_BADDATA;
		off += rec;
	}
	out->op = mds_get<u32>(r, 48);
	out->flags = mds_get<u32>(r, 52);
	out->storage_gen = mds_get<u64>(r, 56);
	out->payload = payload;
	return 0;
}

bool mds_kv_reply::next(mds_kv_item *it)
{
	if (payload.empty())
		return false;
	const u8 *p = payload.data();
	u32 rec = mds_get<u32>(p, 36); // checked by the reader
	const char *key = reinterpret_cast<const char *>(p + 56);
	it->generation = mds_get<u64>(p, 0);
	it->ttl = mds_get<u64>(p, 8);
	it->flags = mds_get<u32>(p, 32);
	it->key = {key, mds_get<u32>(p, 40)};
	// The value offset counts from the key's start at 56.
	it->value = {key + mds_get<u32>(p, 44), mds_get<u32>(p, 48)};
	payload = payload.subspan(rec);
	return true;
}

u32 mds_put_kv_rec(u8 *p, const mds_kv_item &it)
{
	// Rounded up to 8: a 3-byte key and a 5-byte value give 64, and zeroing first fills the
	// padding.
	u32 sz = mds_kv_rec_size(it.key.size(), it.value.size());
	memset(p, 0, sz);
	mds_put<u64>(p, 0, it.generation);
	mds_put<u64>(p, 8, it.ttl);
	mds_put<u32>(p, 32, it.flags);
	mds_put<u32>(p, 36, sz);
	mds_put<u32>(p, 40, static_cast<u32>(it.key.size()));
	mds_put<u32>(p, 44, static_cast<u32>(it.key.size()));
	mds_put<u32>(p, 48, static_cast<u32>(it.value.size()));
	mds_put_bytes(p, 56, it.key);
	mds_put_bytes(p, 56 + it.key.size(), it.value);
	return sz;
}

u32 mds_put_rec(u8 *p, std::string_view bytes)
{
	u32 sz = mds_rec_size(static_cast<u32>(bytes.size()));
	// Zeroing supplies the byte after the bytes and the padding: 5 bytes take 16.
	memset(p, 0, sz);
	mds_put<u32>(p, 0, static_cast<u32>(bytes.size()));
	mds_put_bytes(p, 4, bytes);
	return sz;
}

u32 mds_put_dirent(u8 *p, u32 kind, u64 id, std::string_view name)
{
	memset(p, 0, 16);
	mds_put<u32>(p, 0, kind);
	mds_put<u64>(p, 8, id);
	// The name record starts right after the 16 bytes of fields, so the total equals
	// mds_dirent_size.
	return 16 + mds_put_rec(p + 16, name);
}
