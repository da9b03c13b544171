// Coroutine contexts: reference-counted records with a parent, values, a
// deadline, a cancelled flag, the cancelable waiters linked into them and
// their child contexts.
//
// Lock order: a context's lock before its children's. A child holds a
// reference on its parent, so a parent outlives its children; a child that
// goes away unlinks itself from its parent under the parent's lock.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "co_file_int.h"
#include "co_impl.h"
#include "co_int.h"
#include "evloop.h"
#include "ruk/context.h"
#include "ruk/errors.h"
#include "ruk/log.h"

// A context record, deleted when ref reaches zero. ref starts at 1 for the creator, each child
// adds one to its parent, and ruk_co_set_ctx adds one for the coroutine holding it. lock guards
// children, waiters and values.
struct ruk_ctx {
	struct value {
		int key;
		void *val;
		void (*dtor)(void *);
	};
	std::atomic<int> ref{1};
	ruk_ctx *parent = nullptr;
	ruk::spinlock lock;
	ruk_list_head children; // child contexts, not owned
	ruk_list_head sibling;	// link on parent->children
	ruk_list_head waiters;	// ruk::ctx_waiter of cancelable waits
	// An absolute time on the now_us clock, where 0 means no deadline; deadline_tag names the
	// place that set it.
	std::atomic<u64> deadline_us{0};
	const char *deadline_tag = nullptr;
	std::atomic<bool> cancelled{false};
	char id[48] = {};
	std::vector<value> values;
};

namespace ruk {

namespace {

bool chain_cancelled(const ruk_ctx *c)
{
	for (; c; c = c->parent)
		if (c->cancelled.load(std::memory_order_acquire))
			return true;
	return false;
}

// With c locked.
void cancel_locked(ruk_ctx *c)
{
	c->cancelled.store(true, std::memory_order_release);
	ruk_list_head *pos;
	ruk_list_for_each(pos, &c->waiters)
	{
		co_wake_with(ruk_container_of(pos, ctx_waiter, link)->co, RUK_WAIT_CANCELLED);
	}
	// Each child is cancelled with its own lock taken while this one is still held, which keeps
	// the parent-before-child order. Waiters are woken with RUK_WAIT_CANCELLED but stay linked.
	ruk_list_for_each(pos, &c->children)
	{
		ruk_ctx *child = ruk_container_of(pos, ruk_ctx, sibling);
		spin_guard g(child->lock);
		cancel_locked(child);
	}
}

ruk_ctx *own_ctx(const char *call)
{
	ruk_co *co = cur_co();
	if (unlikely(!co)) {
		ruk_bug_site site{__FILE__, call, __LINE__};
		ruk_bug_cond_at(&site, "called outside a coroutine");
	}
	// A coroutine without a context gets a fresh root context here, so its id, values and time-out
	// have a record to live in.
	if (!co->ctx)
		co->ctx = ctx_new_child(nullptr);
	return co->ctx;
}

void set_deadline(ruk_ctx *c, int ms, const char *tag)
{
	c->deadline_tag = tag;
	// A negative ms counts as 0, so the deadline is now. The tag is written before the release
	// store of the deadline, and ctx_deadline loads the deadline with acquire before it reads the
	// tag.
	c->deadline_us.store(now_us() + (u64)std::max(ms, 0) * 1000u, std::memory_order_release);
}

} // namespace

ruk_ctx *ctx_new_child(ruk_ctx *parent)
{
	auto *c = new ruk_ctx;
	ruk_list_init(&c->children);
	ruk_list_init(&c->sibling);
	ruk_list_init(&c->waiters);
	if (parent) {
		parent->ref.fetch_add(1, std::memory_order_relaxed);
		c->parent = parent;
		spin_guard g(parent->lock);
		ruk_list_add_tail(&c->sibling, &parent->children);
		// Checked under the parent's lock, so a cancel walking the parent either finds this child
		// on the list or has already set a flag that is seen here.
		if (chain_cancelled(parent))
			c->cancelled.store(true);
	}
	return c;
}

bool ctx_add_waiter(ruk_ctx *c, ctx_waiter *w)
{
	spin_guard g(c->lock);
	// The same lock keeps this check and cancel_locked apart: a waiter is either listed before the
	// cancel walks the list, or it is refused here.
	if (chain_cancelled(c))
		return false;
	ruk_list_add_tail(&w->link, &c->waiters);
	return true;
}

void ctx_del_waiter(ruk_ctx *c, ctx_waiter *w)
{
	spin_guard g(c->lock);
	ruk_list_del(&w->link);
}

// Returns the earliest non-zero deadline along the chain, with the tag of its context. Example:
// own 0, parent 500, grandparent 300 gives 300 and the grandparent's tag. *tag is untouched when
// all are 0.
u64 ctx_deadline(const ruk_ctx *c, const char **tag)
{
	u64 best = 0;
	for (; c; c = c->parent) {
		u64 d = c->deadline_us.load(std::memory_order_acquire);
		if (d && (!best || d < best)) {
			best = d;
			*tag = c->deadline_tag;
		}
	}
	return best;
}

int ctx_deadline_passed()
{
	ruk_co *co = cur_co();
	const char *tag = nullptr;
	u64 d = co && co->ctx ? ctx_deadline(co->ctx, &tag) : 0;
	return d && now_us() >= d ? RUK_WAIT_TIMEDOUT : 0;
}

const char *ctx_id(const ruk_ctx *c)
{
	for (; c; c = c->parent)
		if (c->id[0])
			return c->id;
	return nullptr;
}

} // namespace ruk

using namespace ruk;

extern "C" {

void ruk_co_ctx_id(const char *id)
{
	ruk_ctx *c = own_ctx("ruk_co_ctx_id");
	snprintf(c->id, sizeof(c->id), "%s", id);
}

void ruk_co_ctx_set_val(int key, void *val, void (*dtor)(void *))
{
	ruk_ctx *c = own_ctx("ruk_co_ctx_set_val");
	ruk_ctx::value old{};
	{
		spin_guard g(c->lock);
		auto it = std::find_if(c->values.begin(), c->values.end(),
				       [key](const auto &v) { return v.key == key; });
		if (it != c->values.end()) {
			old = *it;
			*it = {key, val, dtor};
		} else {
			c->values.push_back({key, val, dtor});
		}
	}
	// The old destructor runs after the lock is dropped. It does not run when the same pointer is
	// set again, since that would destroy the value just stored.
	if (old.dtor && old.val != val)
		old.dtor(old.val);
}

void *ruk_co_ctx_get_val(int key)
{
	ruk_co *co = cur_co();
	for (ruk_ctx *c = co ? co->ctx : nullptr; c; c = c->parent) {
		spin_guard g(c->lock);
		for (const auto &v : c->values)
			if (v.key == key)
				return v.val;
	}
	return nullptr;
}

void ruk_co_ctx_set_timeout_(int ms, const char *site_tag)
{
	set_deadline(own_ctx("ruk_co_ctx_set_timeout"), ms, site_tag);
}

void ruk_co_set_ctx(ruk_ctx *ctx)
{
	ruk_co *co = cur_co();
	RUK_ASSERT(co);
	// The new reference is taken before the old one is dropped, so setting the context already
	// held cannot free it.
	if (ctx)
		ctx->ref.fetch_add(1, std::memory_order_relaxed);
	ruk_ctx *old = co->ctx;
	co->ctx = ctx;
	if (old)
		ruk_context_put(old);
}

ruk_ctx *ruk_co_get_ctx(void)
{
	ruk_co *co = cur_co();
	return co ? co->ctx : nullptr;
}

ruk_ctx *ruk_context_alloc_child(void)
{
	ruk_co *co = cur_co();
	return ctx_new_child(co ? co->ctx : nullptr);
}

void ruk_context_set_timeout(ruk_ctx *ctx, int ms)
{
	set_deadline(ctx, ms, "ruk_context_set_timeout");
}

void ruk_context_cancel(ruk_ctx *ctx)
{
	spin_guard g(ctx->lock);
	cancel_locked(ctx);
}

void ruk_context_put(ruk_ctx *ctx)
{
	// When the last reference goes, the destructors run and the record is unlinked from its parent
	// and deleted. The loop then drops the reference the record held on its parent, and climbs for
	// as long as counts reach zero.
	while (ctx && ctx->ref.fetch_sub(1, std::memory_order_acq_rel) == 1) {
		for (auto &v : ctx->values)
			if (v.dtor)
				v.dtor(v.val);
		ruk_ctx *parent = ctx->parent;
		if (parent) {
			spin_guard g(parent->lock);
			ruk_list_del(&ctx->sibling);
		}
		delete ctx;
		ctx = parent;
	}
}

int ruk_co_io_wait_cancelable(ruk_co_file *f, u32 events, int32_t *ms)
{
	if (f) { // TLS sockets, streams and in-process pipes
		if (int e = stream_deadline_check(f)) {
			ruk_co_ms_left(ms, 0, e);
			return e;
		}
		return f->kind == FK_TLS ? tls_io_wait(f, events, ms) : stream_io_wait(f, events, ms);
	}
	// Without a file there is nothing to wait on, so only the deadline or a cancellation of the
	// context chain ends the wait.
	u64 deadline = ruk_co_deadline_ms(ms);
	int r;
	do {
		ruk_co_prepare_wait("ruk_co_io_wait_cancelable");
		r = ruk_co_wait_prepared(deadline, true);
	} while (r == 0); // it waits for nothing: a stray wake-up does not end it
	ruk_co_ms_left(ms, deadline, r);
	return r;
}

} // extern "C"
