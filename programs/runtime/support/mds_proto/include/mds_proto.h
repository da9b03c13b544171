/* Requests and replies of the metadata server's file, lease, directory, chunk
 * map and key-value operations, as the metadata-server clients and the fake
 * server speak them.
 *
 * Messages are little-endian and start with the 24-byte RPC header; every
 * request carries the client's namespace generation (mds_gen) at offset 24.
 * Builders zero the message, write the header's length and type, mds_gen and
 * the fields, and return the message length; a request that would not fit
 * min(cap, mds_max_msg) returns -RUK_ERR_INVAL and writes nothing.
 *
 * Readers take the received bytes and their count (never the header's length
 * word) and check every count, offset and length against it before anything
 * is read: a reply that is too short or whose records overrun is
 * -RUK_ERR_BADDATA, and callers treat it as an error reply with code 29. The
 * views they return point into the reply and stay valid as long as it does.
 *
 * Directory entries and the directory's path record share one layout: a u32
 * length, the bytes, a zero byte and padding to 8, so a record of length N
 * takes (N + 12) rounded down to 8 bytes. An entry is 16 bytes of fields and
 * its name record, 16 + ((N + 12) & ~7) bytes in all, and a listing's
 * continuation cookie is the last entry copied whole.
 */
#ifndef MDS_PROTO_H
#define MDS_PROTO_H

#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

#include <ruk/byteorder.h>
#include <ruk/types.h>

enum mds_type : u32 {
	MDS_LEASE = 514,
	MDS_FILE = 516,
	MDS_READDIR = 520,
	MDS_MAP = 528,
	MDS_KVSTORE = 576,
};

/* File operations (u32 at 48 of a type-516 request). */
enum mds_file_op : u32 {
	MDS_FILE_TOUCH = 0,
	MDS_FILE_RESOLVE = 1,
	MDS_FILE_RENAME = 2,
};

/* File request flags (u32 at 52). */
constexpr u32 MDS_FILE_FL_1 = 0x1;
constexpr u32 MDS_FILE_FL_CREATE = 0x10;
constexpr u32 MDS_FILE_FL_DELETE = 0x100;
constexpr u32 MDS_FL_POSIX = 0x10000; /* every "/"-ended prefix must be a directory */

/* File reply result bits (u32 at 56). */
constexpr u32 MDS_FILE_CREATED = 0x1;
constexpr u32 MDS_FILE_RENAMED = 0x2;
constexpr u32 MDS_FILE_DELETED = 0x8; /* deleted or replaced */
constexpr u8 MDS_FILE_DIR_BIT = 0x10; /* byte at 81 */

/* Lease request flags (u32 at 48). */
constexpr u32 MDS_LEASE_SHARED = 0x1;
constexpr u32 MDS_LEASE_EXCL = 0x2;
constexpr u32 MDS_LEASE_IF_HELD = 0x10;	  /* valid only while a lease is held */
constexpr u32 MDS_LEASE_QUERY = 0x100;	  /* answered with result 0 */
constexpr u32 MDS_LEASE_WANT_ID = 0x1000; /* the answer carries the file id */
/* Lease reply result bits (u32 at 52). */
constexpr u32 MDS_LEASE_GRANTED = 0x1;
constexpr u32 MDS_LEASE_RELEASED = 0x2;
constexpr u32 MDS_LEASE_DETAILS = 0x100;

/* Directory entry kinds. */
constexpr u32 MDS_DIRENT_FILE = 0x1;
constexpr u32 MDS_DIRENT_DIR = 0x2;
constexpr u32 MDS_DIRENT_LIST = 0x4; /* to be listed in turn */
constexpr u32 MDS_DIRENT_END = 256;  /* ends the listing */

/* Map request flags and report reasons. */
constexpr u32 MDS_MAP_FL_GET = 3;
constexpr u32 MDS_MAP_FL_REPORT = 0x103;
constexpr u32 MDS_MAP_CS_FAILURE = 4;
constexpr u32 MDS_MAP_STALE = 100;
constexpr size_t mds_map_token_len = 24;
constexpr u64 MDS_CS_ID_TOP = 1ull << 63; /* printed as "K" and the rest */

/* Key-value operations (u32 at 48), request flags (u32 at 52) and item flags. */
enum mds_kv_op : u32 {
	MDS_KV_PUT = 1,
	MDS_KV_GET = 2,
	MDS_KV_KEEPALIVE = 3,
	MDS_KV_RANGE = 4,
	MDS_KV_WATCH = 5,
	MDS_KV_DELETE = 6,
};
constexpr u32 MDS_KV_FL_SKIP_EQUAL = 0x4;
constexpr u32 MDS_KV_FL_NON_BLOCKING = 0x8;
constexpr u32 MDS_KV_FL_TRANSACTIONAL = 0x10;
constexpr u32 MDS_KV_FORCE_MASTER = 0x2;     /* u32 at 40 */
constexpr u32 MDS_KV_ITEM_EXPIRE_ON_MASTER = 0x2;
constexpr u32 MDS_KV_EV_DELETED = 0x4;	     /* record flags: bit 2 */
constexpr u32 MDS_KV_EV_EXPIRED = 0x5;	     /* bits 0 and 2 */
constexpr u32 MDS_KV_REPLY_MORE = 0x1;	     /* reply flags at 52 */

constexpr u32 mds_max_msg = 4096;

/* The namespace generation every request carries; the clients keep it from
 * the replies (mds_gen_update). */
extern u64 mds_gen;
/* The rule for a reply without error of `len` bytes: the generation at 24 is
 * kept when it is 0, when mds_gen is 0, or when it is not older. A reply of
 * fewer than 32 bytes leaves mds_gen alone. */
void mds_gen_update(const u8 *reply, u32 len);

/* The client whose lengths and fixed words a file or lease request uses. */
enum mds_variant {
	MDS_LEASE_CHECK,
	MDS_LISTING_CHECK,
	MDS_FAILOVER_CHECK,
};

/* A u32-length record's size: (n + 12) rounded down to 8. */
constexpr u32 mds_rec_size(u32 n)
{
	return (n + 12) & ~7u;
}
constexpr u32 mds_dirent_size(u32 name_len)
{
	return 16 + mds_rec_size(name_len);
}
constexpr u32 mds_kv_req_len(size_t k, size_t v)
{
	return static_cast<u32>((k + v + 167) & ~size_t{7});
}

/* ---------------------------------------------------------------- requests */

int mds_file_req(u8 *buf, u32 cap, mds_variant v, mds_file_op op, u32 flags, u64 file_id,
		 u64 size, std::string_view name);
int mds_lease_req(u8 *buf, u32 cap, mds_variant v, u32 flags, std::string_view name);
/* The root (dir_id 0, empty path), a directory by id, or by path; `cookie` is
 * empty or an entry of the previous page. */
int mds_readdir_req(u8 *buf, u32 cap, bool posix, u64 dir_id, std::string_view path,
		    std::span<const u8> cookie);
/* `token` is empty or the 24 bytes kept from a map reply. */
int mds_map_req(u8 *buf, u32 cap, u64 file_id, u64 offset, u32 flags, u32 reason, u64 cs_id,
		std::span<const u8> token);

struct mds_kv_args {
	mds_kv_op op = MDS_KV_GET;
	u32 flags = 0;	 /* MDS_KV_FL_* */
	u64 gen56 = 0;	 /* watch generation for a watch, else the storage generation */
	u64 generation = 0;	 /* at 104 */
	u64 ttl = 0;
	u32 item_flags = 0;
	u32 header_flags = 0; /* u32 at 40: MDS_KV_FORCE_MASTER */
	std::string_view key;
	std::string_view value; /* the end key of a range or watch */
};
int mds_kvstore_req(u8 *buf, u32 cap, const mds_kv_args &a);

/* ----------------------------------------------------------------- replies */

struct mds_file_reply {
	u32 result;
	u64 id;
	bool is_dir;
};
int mds_read_file_reply(const u8 *r, u32 len, mds_file_reply *out);

struct mds_lease_reply {
	u32 lease_bits; /* bit 1 exclusive */
	u32 result;
	u64 id;
};
int mds_read_lease_reply(const u8 *r, u32 len, mds_lease_reply *out);

struct mds_dirent {
	u32 kind;
	u64 id;
	std::string_view name;
	std::span<const u8> raw; /* the whole entry: a cookie */
};
struct mds_readdir_reply {
	std::string_view path; /* the directory's path record */
	u32 count;
	std::span<const u8> entries; /* count entries, checked */
	/* The next entry; false after the last. */
	bool next(mds_dirent *e);
};
int mds_read_readdir_reply(const u8 *r, u32 len, mds_readdir_reply *out);

struct mds_map_reply {
	u32 token_flag;	 /* u32 at 56: 0 keeps the token */
	std::span<const u8> token;
	u64 value;	 /* u64 at 120 */
	u32 count;
	const u8 *entries; /* count entries of 24 bytes, checked */
	u64 entry_id(u32 i) const;
};
int mds_read_map_reply(const u8 *r, u32 len, mds_map_reply *out);

struct mds_kv_item {
	u64 generation = 0;
	u64 ttl = 0;
	u32 flags = 0;
	std::string_view key;
	std::string_view value;
};
struct mds_kv_reply {
	u32 op;	   /* echoed at 48 */
	u32 flags; /* MDS_KV_REPLY_MORE */
	u64 storage_gen;
	std::span<const u8> payload; /* records, checked */
	bool next(mds_kv_item *it);
};
int mds_read_kv_reply(const u8 *r, u32 len, mds_kv_reply *out);

/* A record as the fake server writes it into a reply payload at `p` (which
 * has room for mds_kv_rec_size): returns its size. */
constexpr u32 mds_kv_rec_size(size_t k, size_t v)
{
	return static_cast<u32>((56 + k + v + 7) & ~size_t{7});
}
u32 mds_put_kv_rec(u8 *p, const mds_kv_item &it);
/* Writes a directory entry (or a path record when used at 80 with only the
 * name) at p; returns its size. */
u32 mds_put_dirent(u8 *p, u32 kind, u64 id, std::string_view name);
u32 mds_put_rec(u8 *p, std::string_view bytes);

/* Little-endian access at a byte offset; T is u16, u32 or u64. */
template <typename T> inline T mds_get(const u8 *p, size_t off)
{
	static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	if constexpr (sizeof(T) == 2)
		return T(ruk_load_le16(p + off));
	else if constexpr (sizeof(T) == 4)
		return T(ruk_load_le32(p + off));
	else
		return T(ruk_load_le64(p + off));
}
template <typename T> inline void mds_put(u8 *p, size_t off, T v)
{
	static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	if constexpr (sizeof(T) == 2)
		ruk_store_le16(p + off, u16(v));
	else if constexpr (sizeof(T) == 4)
		ruk_store_le32(p + off, u32(v));
	else
		ruk_store_le64(p + off, u64(v));
}
/* Copies the bytes to p + off. An empty view may hold a null pointer, which
 * memcpy must not get even with a count of 0: nothing is copied then. */
inline void mds_put_bytes(u8 *p, size_t off, std::span<const u8> bytes)
{
	if (!bytes.empty())
		memcpy(p + off, bytes.data(), bytes.size());
}
inline void mds_put_bytes(u8 *p, size_t off, std::string_view bytes)
{
	mds_put_bytes(p, off, {reinterpret_cast<const u8 *>(bytes.data()), bytes.size()});
}

#endif
