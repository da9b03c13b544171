// RPC messages: allocation, the default destructor, input accounting and
// responses.
#include <cstring>

#include "rpc_int.h"
#include "ruk/errors.h"
#include "ruk/mem.h"

// Data is placed right after the record, so m + 1 is 16-byte aligned and alloc_msg pads only for
// alignments above 16.
static_assert(sizeof(ruk_rpc_msg) % 16 == 0, "data after the record must stay 16-byte aligned");
static_assert(offsetof(ruk_rpc_msg, msg) == 0, "the runtime record comes first");
static_assert(sizeof(rpc_msg_header) == RUK_RPC_HDR_SIZE);
static_assert(sizeof(rpc_param) == 7 * sizeof(s32));
static_assert(sizeof(rpc_ops) == 10 * sizeof(void *));

namespace ruk::rpc {

namespace {

constexpr u32 max_align = 4096;
ruk_alloc_site g_msg_site;

// A library message is one contiguous chunk, so every offset maps to the rest of the message.
void *chunk_contig(ruk_msg *m, u32 off, u32 *len)
{
	auto *rm = reinterpret_cast<ruk_rpc_msg *>(m);
	RUK_ASSERT(off < m->size);
	*len = m->size - off;
	return rm->priv.data + off;
}

// The message is deaccounted first, which may drop the connection and endpoint references;
// anything left of them is dropped here before the memory is freed.
void default_destructor(ruk_msg *m)
{
	auto *rm = reinterpret_cast<ruk_rpc_msg *>(m);
	ruk_rpc_deaccount_msg(m);
	msg_drop_conn(rm);
	if (rm->priv.flags & MF_HOLDS_EP) {
		rm->priv.flags &= ~MF_HOLDS_EP;
		ruk_rpc_put(rm->ep);
	}
	ruk_mr_free(m);
}

} // namespace

ruk_rpc_msg *alloc_msg(u32 size, u32 align)
{
	// Sizes below a header are refused, and so are alignments that are zero, not a power of two,
	// or above 4096.
	if (size < hdr_size || !align || (align & (align - 1)) || align > max_align)
		return nullptr;
	// For example, with align 64 the pad is 48: data starts at m + 1 rounded up to 64, which is at
	// most 48 bytes further on.
	size_t pad = align > 16 ? align - 16 : 0; // blocks are 16-byte aligned
	auto *m = static_cast<ruk_rpc_msg *>(
		__ruk_malloc(&g_msg_site, tag_msg, 0, sizeof(ruk_rpc_msg) + pad + size));
	if (!m)
		return nullptr;
	memset(static_cast<void *>(m), 0, sizeof(*m));
	uintptr_t data = reinterpret_cast<uintptr_t>(m + 1);
	data = (data + align - 1) & ~(uintptr_t)(align - 1);
	m->priv.data = reinterpret_cast<u8 *>(data);
	m->priv.flags = MF_LIB;
	ruk_list_init(&m->priv.dl);
	ruk_msg_init(&m->msg, size, chunk_contig, default_destructor);
	return m;
}

void tie_input(ruk_rpc_msg *m, conn *c, bool account)
{
	ep_priv *ep = c->ep;
	// All flags but MF_LIB are cleared before the new references are recorded, so stale
	// MF_HOLDS_EP or MF_ACCOUNTED bits cannot cause a second put.
	m->priv.flags &= MF_LIB;
	m->ep = &ep->pub;
	ruk_rpc_get(&ep->pub);
	m->priv.flags |= MF_HOLDS_EP;
	conn_get(c);
	m->priv.conn = c;
	if (account) {
		// The counted size is stored in acct, so deaccounting subtracts the same amount it added.
		m->priv.acct = m->msg.size;
		ep->held.fetch_add(m->priv.acct, std::memory_order_relaxed);
		m->priv.flags |= MF_ACCOUNTED;
	}
}

void msg_drop_conn(ruk_rpc_msg *m)
{
	if (conn *c = static_cast<conn *>(m->priv.conn)) {
		m->priv.conn = nullptr;
		conn_put(c);
	}
}

void release(ruk_rpc_msg *m)
{
	ruk_free_msg(&m->msg);
}

// The first `need` bytes, contiguous; NULL when the message is shorter or
// its first chunk is.
u8 *msg_bytes(ruk_rpc_msg *m, u32 need)
{
	if (m->msg.size < need || !m->msg.get_chunk)
		return nullptr;
	u32 len = 0;
	auto *p = static_cast<u8 *>(m->msg.get_chunk(&m->msg, 0, &len));
	return len >= need ? p : nullptr;
}

void msg_write(ruk_rpc_msg *m, u32 off, const void *src, u32 len)
{
	const u8 *s = static_cast<const u8 *>(src);
	while (len) {
		u32 n = 0;
		// Copies chunk by chunk; each get_chunk call gives the bytes from off to the end of its
		// chunk.
		u8 *d = static_cast<u8 *>(m->msg.get_chunk(&m->msg, off, &n));
		n = std::min(n, len);
		memcpy(d, s, n);
		s += n;
		off += n;
		len -= n;
	}
}

void msg_read(ruk_rpc_msg *m, u32 off, void *dst, u32 len)
{
	u8 *d = static_cast<u8 *>(dst);
	while (len) {
		u32 n = 0;
		const u8 *s = static_cast<const u8 *>(m->msg.get_chunk(&m->msg, off, &n));
		n = std::min(n, len);
		memcpy(d, s, n);
		d += n;
		off += n;
		len -= n;
	}
}

} // namespace ruk::rpc

using namespace ruk::rpc;

extern "C" {

ruk_rpc_msg *ruk_rpc_alloc_msg_w_hdr(u32 type, u32 size)
{
	ruk_rpc_msg *m = alloc_msg(size, 16);
	if (!m)
		return nullptr;
	// The whole body is zeroed, so any field a caller leaves unset reads as zero.
	memset(m->priv.data, 0, size);
	ruk_store_le32(m->priv.data + off_length, size);
	ruk_store_le32(m->priv.data + off_type, type);
	return m;
}

ruk_rpc_msg *ruk_rpc_alloc_output_msg(u32 size)
{
	return alloc_msg(size, 16);
}

ruk_rpc_msg *ruk_rpc_alloc_aligned_msg(u32 size, u32 align)
{
	if (!align || (align & (align - 1)))
		return nullptr;
	// Smaller alignments are raised to 16, which alloc_msg already gives for free.
	return alloc_msg(size, std::max<u32>(align, 16));
}

void *ruk_rpc_msg_data(ruk_rpc_msg *m)
{
	if (m->priv.flags & MF_LIB)
		return m->priv.data;
	return msg_bytes(m, 1);
}

void ruk_mr_free(struct ruk_msg *m)
{
	ruk_free(m);
}

void ruk_rpc_deaccount_msg(struct ruk_msg *m)
{
	auto *rm = reinterpret_cast<ruk_rpc_msg *>(m);
	// Messages that hold neither accounting nor an endpoint reference need no work here.
	if (!(rm->priv.flags & (MF_ACCOUNTED | MF_HOLDS_EP)))
		return;
	ep_priv *ep = priv(rm->ep);
	if (rm->priv.flags & MF_ACCOUNTED) {
		ep->held.fetch_sub(rm->priv.acct, std::memory_order_relaxed);
		rm->priv.flags &= ~MF_ACCOUNTED;
		// A received message names its connection until it is deaccounted.
		msg_drop_conn(rm);
	}
	if (rm->priv.flags & MF_HOLDS_EP) {
		rm->priv.flags &= ~MF_HOLDS_EP;
		ruk_rpc_put(&ep->pub);
	}
}

ruk_rpc_msg *ruk_alloc_response(ruk_rpc_msg *req, u32 size)
{
	u8 *rh = msg_bytes(req, hdr_size);
	ruk_rpc_msg *m = rh ? ruk_rpc_alloc_msg_w_hdr(ruk_load_le32(rh + off_type), size) : nullptr;
	if (!m)
		return nullptr;
	// The instance and sequence bytes, off_instance up to off_status, are copied so that the reply
	// matches its call; the type comes from the request too.
	memcpy(m->priv.data + off_instance, rh + off_instance, off_status - off_instance);
	ruk_store_le32(m->priv.data + off_status, RUK_RPC_STATUS_REPLY);
	// The response names the request's connection, with its own reference, so it goes back where
	// the request came from.
	if (conn *c = static_cast<conn *>(req->priv.conn)) {
		conn_get(c);
		m->priv.conn = c;
	}
	return m;
}

void ruk_rpc_msg_set_error(ruk_rpc_msg *resp, u32 code)
{
	// Only the code bits are kept; anything outside RUK_RPC_STATUS_CODE is dropped.
	resp->status = code & RUK_RPC_STATUS_CODE;
}

} // extern "C"
