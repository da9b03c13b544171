// RPC engines: instance ids and sequences, counters, error names, and the
// end of an engine.
#include <cstring>
#include <new>
#include <vector>

#include "rpc_int.h"
#include "ruk/errors.h"
#include "ruk/mem.h"
#include "ruk/random.h"

namespace ruk::rpc {

namespace {

// Allocation site handed to __ruk_malloc when ruk_rpc_engine_init allocates an engine's private
// state.
ruk_alloc_site g_engine_site;

// Printable names indexed by error kind; slot 0 is never returned, because count_error and
// ruk_rpc_err_name both reject kind 0.
constexpr const char *kind_names[RUK_RPC_ERR_KINDS] = {
	nullptr, "connect_failed", "auth_refused", "auth_timeout", "response_timeout",
	"connection_lost",
};

} // namespace

// Bumps the per-kind counter that ruk_rpc_engine_get_stats reads; relaxed order is enough because
// the counters are only summed and never order other memory.
void count_error(engine_priv *e, int kind)
{
	// Kinds outside 1 to RUK_RPC_ERR_KINDS-1, including 0 and negatives, are dropped without
	// touching the array.
	if (kind > 0 && kind < RUK_RPC_ERR_KINDS)
		e->errors[kind].fetch_add(1, std::memory_order_relaxed);
}

// Drops one engine reference: ruk_rpc_engine_fini drops the owner's, and ruk_rpc_destroy drops the
// one each endpoint took in ruk_rpc_create.
void engine_put(engine_priv *e)
{
	// fetch_sub returns the old count, so only the caller that moved it from 1 to 0 frees; acq_rel
	// makes the other holders' writes visible before teardown.
	if (e->refs.fetch_sub(1, std::memory_order_acq_rel) != 1)
		return;
	ruk_free(e->auth_name);
	// The object was built with placement new in ruk_rpc_engine_init, so it is destroyed
	// explicitly and its raw memory goes back through ruk_free.
	e->~engine_priv();
	ruk_free(e);
}

// Copied under the lock so a concurrent ruk_rpc_set_cluster_id is never seen half-written.
void engine_cluster_id(engine_priv *e, u8 out[16])
{
	std::lock_guard<std::mutex> g(e->lock);
	memcpy(out, e->cluster_id, 16);
}

// Copied under the lock so ruk_rpc_set_auth_name cannot free the string mid-copy; the caller owns
// the result, which is nullptr both when no name is set and when allocation fails.
char *engine_auth_name_dup(engine_priv *e)
{
	std::lock_guard<std::mutex> g(e->lock);
	if (!e->auth_name)
		return nullptr;
	size_t n = strlen(e->auth_name) + 1;
	char *s = static_cast<char *>(ruk_malloc(n));
	if (s)
		memcpy(s, e->auth_name, n);
	return s;
}

// Only one metrics owner may be registered; the check is on owner alone, so a null owner leaves
// the slot free for a later call.
int engine_link_metrics(ruk_rpc_engine *e, void *owner, void (*release)(ruk_rpc_engine *, void *))
{
	engine_priv *ep = e->priv;
	std::lock_guard<std::mutex> g(ep->lock);
	if (ep->metrics_owner)
		return -RUK_ERR_EXISTS;
	ep->metrics_owner = owner;
	ep->metrics_release = release;
	return 0;
}

// Hands the owner back without calling its release callback; nullptr once the engine is finished,
// because fini clears e->priv.
void *engine_unlink_metrics(ruk_rpc_engine *e)
{
	engine_priv *ep = e->priv;
	if (!ep)
		return nullptr;
	std::lock_guard<std::mutex> g(ep->lock);
	void *owner = ep->metrics_owner;
	ep->metrics_owner = nullptr;
	ep->metrics_release = nullptr;
	return owner;
}

} // namespace ruk::rpc

using namespace ruk::rpc;

extern "C" {

// flags must be 0. *e is cleared only after the private state exists, so on any failure *e is left
// untouched.
int ruk_rpc_engine_init(ruk_process *p, ruk_rpc_engine *e, int flags)
{
	if (!p || !e || flags)
		return -RUK_ERR_INVAL;
	void *mem = __ruk_malloc(&g_engine_site, tag_engine, 0, sizeof(engine_priv));
	if (!mem)
		return -RUK_ERR_NOMEM;
	auto *ep = new (mem) engine_priv;
	ep->pub = e;
	ep->proc = p;
	// The loop index is recorded only when called from inside p; otherwise loop 0 is recorded.
	// locate() compares against this value.
	ep->loop = ruk_process_current() == p ? (u32)ruk_evloop_index() : 0;
	// The random draw is retried until it is nonzero, so an instance of zero never occurs.
	do
		ruk_get_urandom(&ep->instance, sizeof(ep->instance));
	while (!ep->instance);
	ruk_list_init(&ep->eps);
	memset(e, 0, sizeof(*e));
	e->priv = ep;
	return 0;
}

void ruk_rpc_set_cluster_id(ruk_rpc_engine *e, const u8 id[16])
{
	std::lock_guard<std::mutex> g(e->priv->lock);
	memcpy(e->priv->cluster_id, id, 16);
}

// The copy is made before the lock is taken. A null name clears the stored name, and on
// -RUK_ERR_NOMEM the old name stays.
int ruk_rpc_set_auth_name(ruk_rpc_engine *e, const char *name)
{
	char *copy = nullptr;
	if (name) {
		size_t n = strlen(name) + 1;
		if (!(copy = static_cast<char *>(ruk_malloc(n))))
			return -RUK_ERR_NOMEM;
		memcpy(copy, name, n);
	}
	std::lock_guard<std::mutex> g(e->priv->lock);
	ruk_free(e->priv->auth_name);
	e->priv->auth_name = copy;
	return 0;
}

void ruk_rpc_engine_fini(ruk_rpc_engine *e)
{
	engine_priv *ep = e->priv;
	if (!ep)
		return;
	bool ended = locate(ep) == where::ended;
	// Endpoints are collected under the lock but closed after it is released, because
	// ruk_rpc_destroy takes eng->lock to unlink an endpoint.
	std::vector<ruk_rpc_ep *> eps;
	{
		std::lock_guard<std::mutex> g(ep->lock);
		ruk_list_head *pos;
		ruk_list_for_each(pos, &ep->eps)
		{
			ep_priv *p = ruk_container_of(pos, ep_priv, eng_link);
			// A reference is taken only on endpoints still alive.
			s32 refs = __atomic_load_n(&p->pub.refs, __ATOMIC_ACQUIRE);
			// Increments refs only while it is above zero; a failed exchange reloads refs. For
			// example, 2 becomes 3 and the endpoint is collected, while 0 ends the loop and the
			// endpoint, already dying, is skipped.
			while (refs > 0 && !__atomic_compare_exchange_n(&p->pub.refs, &refs, refs + 1,
								       false, __ATOMIC_ACQ_REL,
								       __ATOMIC_ACQUIRE)) {
			}
			if (refs > 0)
				eps.push_back(&p->pub);
		}
	}
	for (ruk_rpc_ep *x : eps) {
		if (!priv(x)->closed.load())
			ruk_log(2, "rpc: engine finished with endpoint %p still open; closing it",
				(void *)x);
		// ruk_rpc_close does nothing for an endpoint that is already closed.
		ruk_rpc_close(x);
		// After the process, closed endpoints that messages still hold are
		// torn down too, so that nothing waits for a loop that is gone.
		if (ended)
			ruk_rpc_reset(x, 0);
		// Drops the reference taken in the exchange loop above.
		ruk_rpc_put(x);
	}
	// The owner and callback are taken out and cleared under the lock, and release runs outside
	// it, so the callback may call engine functions that lock without deadlocking.
	void *owner;
	void (*release)(ruk_rpc_engine *, void *);
	{
		std::lock_guard<std::mutex> g(ep->lock);
		owner = ep->metrics_owner;
		release = ep->metrics_release;
		ep->metrics_owner = nullptr;
		ep->metrics_release = nullptr;
	}
	// An owner registered with a null release is dropped without any call.
	if (owner && release)
		release(e, owner);
	{
		std::lock_guard<std::mutex> g(ep->lock);
		ep->pub = nullptr;
	}
	// Cleared so that engine_unlink_metrics and ruk_rpc_engine_get_stats treat e as finished and a
	// second fini returns early.
	e->priv = nullptr;
	engine_put(ep);
}

// Lays the 64-bit instance out first, then the sequence and a zero status, at offsets relative to
// off_instance. A counter at UINT32_MAX yields 0, which is skipped, so the next id gets 1.
void ruk_rpc_get_new_xid(ruk_rpc_engine *e, u8 id[16])
{
	engine_priv *ep = e->priv;
	u32 seq;
	do
		seq = ep->seq.fetch_add(1, std::memory_order_relaxed) + 1;
	while (!seq);
	ruk_store_le64(id, ep->instance);
	ruk_store_le32(id + (off_seq - off_instance), seq);
	ruk_store_le32(id + (off_status - off_instance), 0);
}

const char *ruk_rpc_err_name(int kind)
{
	// Out-of-range kinds, 0 included, give "unknown".
	if (kind > 0 && kind < RUK_RPC_ERR_KINDS)
		return kind_names[kind];
	return "unknown";
}

void ruk_rpc_engine_get_stats(const ruk_rpc_engine *e, struct ruk_rpc_engine_stats *out)
{
	const engine_priv *ep = e->priv;
	// Zeroed first, so a finished engine reports all zeros; the separate relaxed loads need not
	// form one consistent snapshot.
	memset(out, 0, sizeof(*out));
	if (!ep)
		return;
	out->calls = ep->calls.load(std::memory_order_relaxed);
	out->replies = ep->replies.load(std::memory_order_relaxed);
	out->connections = ep->connections.load(std::memory_order_relaxed);
	out->late_replies = ep->late_replies.load(std::memory_order_relaxed);
	for (int k = 0; k < RUK_RPC_ERR_KINDS; k++)
		out->errors[k] = ep->errors[k].load(std::memory_order_relaxed);
}

} // extern "C"
