// Authentication contexts and requests: the four-token mutual exchange.
//
// The step in the low byte of a context's state is the number of the token
// it expects next: a dialler starts at 1 (an empty request asks for T1), then
// expects T2 and T4; an acceptor starts at 1 (T1), then expects T3. Once the
// exchange has ended the step is `ended` and every further request fails.
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "auth_int.h"
#include "ruk/errors.h"
#include "ruk/mem.h"

namespace ruk::auth {

namespace {

constexpr u8 token_version = 1;
constexpr u32 nonce_size = 32;
constexpr u32 ended = 0xff;
constexpr char dialler_label[] = "dialler";
constexpr char acceptor_label[] = "acceptor";

static_assert(RUK_AUTH_TOKEN_SIZE == 2 + nonce_size);

struct token {
	u8 version;
	u8 step;
	u8 body[nonce_size];
};
static_assert(sizeof(token) == RUK_AUTH_TOKEN_SIZE);

} // namespace

} // namespace ruk::auth

struct ruk_auth_ctx_priv {
	u8 key[ruk::auth::key_size];
	u8 nd[ruk::auth::nonce_size]; // the dialler's nonce
	u8 na[ruk::auth::nonce_size]; // the acceptor's nonce
};

namespace ruk::auth {

namespace {

struct ctx_block {
	ruk_auth_ctx pub;
	ruk_auth_ctx_priv priv;
};

u32 step(const ruk_auth_ctx *c)
{
	return c->state & RUK_AUTH_STATE_STEP;
}

void set_step(ruk_auth_ctx *c, u32 s)
{
	c->state = (c->state & ~RUK_AUTH_STATE_STEP) | s;
}

// The token of step `want`, or NULL when the request carries anything else.
const token *token_of(const ruk_auth_req *r, u32 want)
{
	auto *t = reinterpret_cast<const token *>(r->data);
	if (r->len != sizeof(token) || t->version != token_version || t->step != want)
		return nullptr;
	return t;
}

void reply(ruk_auth_req *r, u32 step, const u8 *body)
{
	auto *t = reinterpret_cast<token *>(r->reply_buf);
	t->version = token_version;
	t->step = (u8)step;
	memcpy(t->body, body, nonce_size);
	r->reply = r->reply_buf;
	r->reply_len = sizeof(token);
}

// HMAC(K, label || Nd || Na).
bool proof(const ruk_auth_ctx_priv *p, const char *label, u8 out[nonce_size])
{
	size_t ll = strlen(label);
	u8 msg[16 + 2 * nonce_size];
	memcpy(msg, label, ll);
	memcpy(msg + ll, p->nd, nonce_size);
	memcpy(msg + ll + nonce_size, p->na, nonce_size);
	unsigned len = 0;
	bool ok = HMAC(EVP_sha256(), p->key, key_size, msg, ll + 2 * nonce_size, out, &len) &&
		  len == nonce_size;
	OPENSSL_cleanse(msg, sizeof(msg));
	return ok;
}

void finish(ruk_auth_ctx *c, ruk_auth_req *r, bool verified)
{
	set_step(c, ended);
	c->state |= verified ? RUK_AUTH_STATE_VERIFIED : RUK_AUTH_STATE_FAILED;
	r->done = 1;
	r->result = verified ? RUK_AUTH_RESULT_VERIFIED : RUK_AUTH_RESULT_FAILED;
}

// Compares the peer's proof with ours in constant time.
bool check(const ruk_auth_ctx_priv *p, const char *label, const token *t)
{
	u8 want[nonce_size];
	bool ok = proof(p, label, want) && !CRYPTO_memcmp(want, t->body, nonce_size);
	OPENSSL_cleanse(want, sizeof(want));
	return ok;
}

// One step of the exchange; false when the request is refused.
bool dialler_step(ruk_auth_ctx *c, ruk_auth_req *r)
{
	ruk_auth_ctx_priv *p = c->priv;
	u8 out[nonce_size];
	switch (step(c)) {
	case 1:
		if (r->len || RAND_bytes(p->nd, nonce_size) != 1)
			return false;
		reply(r, 1, p->nd);
		set_step(c, 2);
		return true;
	case 2: {
		const token *t = token_of(r, 2);
		if (!t)
			return false;
		memcpy(p->na, t->body, nonce_size);
		if (!proof(p, dialler_label, out))
			return false;
		reply(r, 3, out);
		set_step(c, 4);
		return true;
	}
	case 4: {
		const token *t = token_of(r, 4);
		if (!t)
			return false;
		finish(c, r, check(p, acceptor_label, t));
		return true;
	}
	default:
		return false;
	}
}

bool acceptor_step(ruk_auth_ctx *c, ruk_auth_req *r)
{
	ruk_auth_ctx_priv *p = c->priv;
	u8 out[nonce_size];
	switch (step(c)) {
	case 1: {
		const token *t = token_of(r, 1);
		if (!t || RAND_bytes(p->na, nonce_size) != 1)
			return false;
		memcpy(p->nd, t->body, nonce_size);
		reply(r, 2, p->na);
		set_step(c, 3);
		return true;
	}
	case 3: {
		const token *t = token_of(r, 3);
		if (!t)
			return false;
		// Prove ourselves only to a dialler that has proved itself.
		bool ok = check(p, dialler_label, t);
		if (ok && !proof(p, acceptor_label, out))
			return false;
		finish(c, r, ok);
		if (ok)
			reply(r, 4, out);
		return true;
	}
	default:
		return false;
	}
}

int submit(ruk_auth_ctx *c, ruk_auth_req *r)
{
	if (!c || !r)
		return -RUK_ERR_INVAL;
	r->done = r->error = r->result = 0;
	r->reply = nullptr;
	r->reply_len = 0;
	bool ok = !(c->state & (RUK_AUTH_STATE_VERIFIED | RUK_AUTH_STATE_FAILED)) &&
		  (c->side == RUK_AUTH_SIDE_DIAL ? dialler_step(c, r) : acceptor_step(c, r));
	if (!ok) {
		// A refused request ends the exchange: nothing may follow it.
		set_step(c, ended);
		c->state |= RUK_AUTH_STATE_FAILED;
		r->error = 1;
		r->reply = nullptr;
		r->reply_len = 0;
	}
	if (r->complete)
		r->complete(r);
	else
		ruk_free_auth_req(r);
	return 0;
}

ruk_auth_ctx *alloc_ctx(const char *name, int side)
{
	if (side != RUK_AUTH_SIDE_ACCEPT && side != RUK_AUTH_SIDE_DIAL)
		return nullptr;
	auto *b = static_cast<ctx_block *>(ruk_zmalloc(sizeof(ctx_block)));
	if (!b)
		return nullptr;
	if (derive_key(name, b->priv.key)) {
		OPENSSL_cleanse(b, sizeof(*b));
		ruk_free(b);
		return nullptr;
	}
	b->pub.priv = &b->priv;
	b->pub.side = (u32)side;
	b->pub.state = 1;
	b->pub.submit = submit;
	return &b->pub;
}

} // namespace

} // namespace ruk::auth

using namespace ruk::auth;

extern "C" {

ruk_auth_ctx *ruk_alloc_auth_ctx_by_name(const char *name, int side)
{
	return name ? alloc_ctx(name, side) : nullptr;
}

ruk_auth_ctx *ruk_alloc_auth_ctx_default(int side)
{
	return alloc_ctx(nullptr, side);
}

void ruk_free_auth_ctx(ruk_auth_ctx *ctx)
{
	if (!ctx)
		return;
	auto *b = reinterpret_cast<ctx_block *>(ctx);
	OPENSSL_cleanse(b, sizeof(*b));
	ruk_free(b);
}

ruk_auth_req *ruk_alloc_auth_req(void *owner, const void *data, u32 len)
{
	if (len > RUK_AUTH_REQ_MAX || (len && !data))
		return nullptr;
	auto *r = static_cast<ruk_auth_req *>(ruk_zmalloc(sizeof(ruk_auth_req)));
	if (!r)
		return nullptr;
	r->owner = owner;
	r->len = len;
	if (len)
		memcpy(r->data, data, len);
	return r;
}

void ruk_free_auth_req(ruk_auth_req *req)
{
	if (!req)
		return;
	OPENSSL_cleanse(req, sizeof(*req));
	ruk_free(req);
}

int ruk_auth_submit(ruk_auth_ctx *ctx, ruk_auth_req *req)
{
	if (!ctx || !req || !ctx->submit)
		return -RUK_ERR_INVAL;
	return ctx->submit(ctx, req);
}

} // extern "C"
