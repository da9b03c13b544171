// RPC endpoints: creation and end, addresses, listeners, enable, reset and
// close, and where their loop work runs.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "rpc_int.h"
#include "ruk/clock.h"
#include "ruk/errors.h"
#include "ruk/mem.h"

namespace ruk::rpc {

namespace {

// Allocation sites for endpoint state and for posted loop work.
ruk_alloc_site g_ep_site;
ruk_alloc_site g_post_site;

// Bounds on parameter slot 1, the largest frame: 128 bytes to 1 << 30.
constexpr s32 max_frame = 1 << 30;
constexpr s32 min_frame = 128;

// One unit of loop work. It sits on ep->posted from post_to_loop until the loop callback or
// reclaim_posted unlinks it, and it holds one endpoint reference.
struct posted {
	ruk_list_head link; // ep_priv::posted
	ep_priv *ep;
	void (*fn)(ep_priv *, void *);
	void *arg;
};

// The record is freed before fn runs, so fn may post again. fn runs inside a lib_scope, and then
// the reference from post_to_loop is dropped.
void run_posted(posted *p)
{
	ep_priv *ep = p->ep;
	auto fn = p->fn;
	void *arg = p->arg;
	ruk_free(p);
	{
		lib_scope s(ep);
		fn(ep, arg);
	}
	ruk_rpc_put(&ep->pub);
}

// Loop work posted before the process ended never ran: it runs here,
// quietly, so that what it holds is released.
void reclaim_posted(ep_priv *ep)
{
	// Pops one record at a time and runs it with the lock released, since fn may lock or post more
	// work, which this loop then drains as well.
	for (;;) {
		posted *p;
		{
			std::lock_guard<std::mutex> g(ep->lock);
			if (ruk_list_empty(&ep->posted))
				return;
			p = ruk_container_of(ep->posted.next, posted, link);
			ruk_list_del(&p->link);
		}
		run_posted(p);
	}
}

bool check_param(const rpc_param *p)
{
	struct slot {
		const char *name;
		s32 v, lo, hi;
	};
	// Inclusive ranges: the header size must equal hdr_size exactly, reserved must be 0, and the
	// first slot out of range is logged and rejects the whole set.
	const slot slots[] = {
		{"0 (header size)", p->hdr_size, (s32)hdr_size, (s32)hdr_size},
		{"1 (largest frame)", p->max_msg, min_frame, max_frame},
		{"2 (connect time-out)", p->connect_timeout_ms, 1, INT32_MAX},
		{"3 (reconnect pause)", p->reconnect_ms, 1, INT32_MAX},
		{"4 (call time-out)", p->call_timeout_ms, 1, INT32_MAX},
		{"5 (time-outs before a drop)", p->max_timeouts, 1, INT32_MAX},
		{"6 (reserved)", p->reserved, 0, 0},
	};
	for (const slot &s : slots) {
		if (s.v < s.lo || s.v > s.hi) {
			ruk_log(0, "ruk_rpc_create: parameter slot %s is %d, outside %d..%d", s.name,
				s.v, s.lo, s.hi);
			return false;
		}
	}
	return true;
}

void dial_fire(void *a)
{
	auto *ep = static_cast<ep_priv *>(a);
	lib_scope s(ep);
	// reset_now clears dial_wanted, so a timer that fires after a reset does not redial.
	if (ep->dial_wanted)
		dial_kick(ep);
}

void kick(ep_priv *ep, void *)
{
	// Cleared first, so a post_kick arriving while this runs posts a fresh kick instead of being
	// lost.
	ep->kick_posted.store(false);
	bool queued;
	{
		std::lock_guard<std::mutex> g(ep->lock);
		queued = !ruk_list_empty(&ep->sendq);
	}
	arm_deadline(ep);
	// Flushes when the dial connection is enabled; otherwise dialing starts only if something is
	// queued.
	if (ep->dial && ep->dial->enabled)
		flush_sendq(ep);
	else if (queued)
		dial_kick(ep);
}

void connect_now(ep_priv *ep, void *)
{
	// Set here because dial_kick returns before setting it when it is closed, quiet or already
	// dialing.
	ep->dial_wanted = true;
	dial_kick(ep);
}

void stop_listening(ep_priv *ep)
{
	ruk_socklisten *l = ep->listener;
	if (!l)
		return;
	ep->listener = nullptr;
	ruk_socklisten_unregister(l);
	if (char *path = ep->listen_path) {
		// Only the socket file made here: another may have replaced it.
		struct stat st;
		// The dev and inode recorded in listen_on must still match; a replaced file or a
		// non-socket is left alone.
		if (!lstat(path, &st) && S_ISSOCK(st.st_mode) && (u64)st.st_dev == ep->listen_dev &&
		    (u64)st.st_ino == ep->listen_ino)
			unlink(path);
		ruk_free(path);
		ep->listen_path = nullptr;
	}
	{
		std::lock_guard<std::mutex> g(ep->lock);
		ep->listening = false;
		ep->listen_addr = {};
	}
	// Drops the reference listen_on took for the listener.
	ruk_rpc_put(&ep->pub); // the listener's
}

// Drops every connection and completes every call with 12.
void reset_now(ep_priv *ep, void *)
{
	// The dial is stopped first so that no new connection starts while the others end.
	ep->dial_wanted = false;
	if (!ep->timers_dead)
		del_timer_sync(&ep->dial_timer);
	fail_all_calls(ep, RUK_ERR_CANCELLED);
	if (conn *c = ep->dial)
		conn_end(c);
	// Each conn_end must unlink its conn from ep->conns, or this loop never ends.
	while (!ruk_list_empty(&ep->conns))
		conn_end(ruk_container_of(ep->conns.next, conn, link));
	// When quiet, no loop will run deferred work, so completions run now and the timers are
	// deleted once; timers_dead keeps later calls and ruk_rpc_destroy off them.
	if (ep->quiet) {
		run_done(ep);
		if (!ep->timers_dead) {
			del_timer_sync(&ep->deadline_timer);
			del_timer_sync(&ep->done_timer);
			ep->timers_dead = true;
		}
	}
}

void close_now(ep_priv *ep, void *)
{
	reset_now(ep, nullptr);
	stop_listening(ep);
}

void enable_all(ep_priv *ep, void *)
{
	if (ep->dial && ep->dial->state == cstate::open)
		enable_conn(ep->dial);
	ruk_list_head *pos, *tmp;
	// The safe iterator tolerates enable_conn unlinking the current conn; only open connections
	// are enabled.
	ruk_list_for_each_safe(pos, tmp, &ep->conns)
	{
		conn *c = ruk_container_of(pos, conn, link);
		if (c->state == cstate::open)
			enable_conn(c);
	}
}

void start_listener(ep_priv *ep, void *arg)
{
	auto *l = static_cast<ruk_socklisten *>(arg);
	// Consumes l and the listen_on reference: if the endpoint is closed, already has a listener or
	// is quiet, both are released.
	if (ep->closed.load() || ep->listener || ep->quiet) {
		ruk_socklisten_unregister(l);
		ruk_rpc_put(&ep->pub);
		return;
	}
	if (int e = ruk_socklisten_start(ep->proc, l, RUK_SOCKLISTEN_NODELAY, on_accept)) {
		ruk_log_syserror(0, -e, "rpc: endpoint %p: listener not registered", (void *)ep);
		ruk_socklisten_unregister(l);
		// On failure, listening is cleared so a later listen call can claim it again.
		std::lock_guard<std::mutex> g(ep->lock);
		ep->listening = false;
		ep->listen_addr = {};
		ruk_rpc_put(&ep->pub);
		return;
	}
	// From here the listener reference belongs to ep->listener until stop_listening.
	ep->listener = l;
}

// Runs fn now when this thread may, else on the loop. ended: quietly, now.
void run(ep_priv *ep, void (*fn)(ep_priv *, void *), void *arg)
{
	// On the loop or while the process is idle, fn runs inline; from another thread it is posted.
	// Once the process has ended, the endpoint turns quiet and posted work drains before fn,
	// keeping its order.
	switch (locate(ep->eng)) {
	case where::ended:
		ep->quiet = true;
		reclaim_posted(ep);
		[[fallthrough]];
	case where::loop:
	case where::idle:
		fn(ep, arg);
		// Inside a lib_scope its destructor runs the deferred work, so scheduling is needed only
		// at depth 0 and outside quiet mode.
		if (!ep->lib_depth && !ep->quiet)
			schedule_done(ep);
		break;
	case where::foreign:
		post_to_loop(ep, fn, arg);
		break;
	}
}

bool valid_type(const ruk_netaddr *a)
{
	return a->type == RUK_NETADDR_TCP || a->type == RUK_NETADDR_RDMA;
}

// Socket, bind and listen here; registration on the loop.
int listen_on(ep_priv *ep, ruk_socklisten *l, const char *path)
{
	// l comes from a ruk_socklisten_alloc call and may be null.
	if (!l)
		return -RUK_ERR_INVAL;
	// on_accept finds the endpoint through arg.
	l->arg = ep;
	if (int e = ruk_socklisten_open(l)) {
		ruk_socklisten_unregister(l);
		return -ruk_errno_to_err(e);
	}
	struct sockaddr_storage ss{};
	socklen_t len = sizeof(ss);
	ruk_netaddr bound{};
	// For a Unix socket, bound stays zeroed, so ruk_rpc_listen_addr reports -RUK_ERR_NOTFOUND.
	if (!getsockname(ruk_socklisten_fd(l), reinterpret_cast<sockaddr *>(&ss), &len) &&
	    ss.ss_family != AF_UNIX)
		ruk_sockaddr2netaddr(reinterpret_cast<sockaddr *>(&ss), &bound);
	// The file's identity is taken right after bind for stop_listening. If the path copy fails,
	// the file is never unlinked.
	if (path) {
		struct stat st;
		if (!lstat(path, &st)) {
			ep->listen_dev = (u64)st.st_dev;
			ep->listen_ino = (u64)st.st_ino;
		}
		ep->listen_path = static_cast<char *>(ruk_malloc(strlen(path) + 1));
		if (ep->listen_path)
			strcpy(ep->listen_path, path);
	}
	{
		std::lock_guard<std::mutex> g(ep->lock);
		ep->listen_addr = bound;
	}
	// Released by stop_listening or by the failing branches of start_listener.
	ruk_rpc_get(&ep->pub); // the listener's, until it stops
	if (locate(ep->eng) == where::ended) {
		ruk_socklisten_unregister(l);
		ruk_rpc_put(&ep->pub);
		return -RUK_ERR_STOPPING;
	}
	// Success is reported before registration; a later failure is only logged.
	if (locate(ep->eng) == where::foreign) {
		post_to_loop(ep, start_listener, l);
		return 0;
	}
	start_listener(ep, l);
	// start_listener consumes l either way; any failure inline is reported as -RUK_ERR_NOMEM.
	return ep->listener == l ? 0 : -RUK_ERR_NOMEM;
}

// Marks the endpoint as listening; -19 closed, -70 already.
int claim_listen(ep_priv *ep)
{
	if (ep->closed.load())
		return -RUK_ERR_STOPPING;
	// The flag is set under the lock so that two concurrent listen calls cannot both claim it.
	std::lock_guard<std::mutex> g(ep->lock);
	if (ep->listening)
		return -RUK_ERR_EXISTS;
	ep->listening = true;
	return 0;
}

void unclaim_listen(ep_priv *ep)
{
	std::lock_guard<std::mutex> g(ep->lock);
	ep->listening = false;
}

} // namespace

u64 now_us()
{
	return get_abs_time_us();
}

void arm_timer_us(ruk_timer *t, u64 deadline_us)
{
	u64 now = now_us();
	// Rounded up: a deadline never fires early.
	u64 ms = deadline_us > now ? (deadline_us - now + 999) / 1000 : 0;
	mod_timer(t, (u32)std::min<u64>(ms, UINT32_MAX));
}

where locate(const engine_priv *e)
{
	// Same process and same loop index as recorded at engine init means on the loop; otherwise the
	// process phase decides.
	if (ruk_process_current() == e->proc && (u32)ruk_evloop_index() == e->loop)
		return where::loop;
	switch (ruk_process_phase(e->proc)) {
	case RUK_PROCESS_IDLE:
		return where::idle;
	case RUK_PROCESS_ENDED:
		return where::ended;
	default:
		return where::foreign;
	}
}

// The record stays on ep->posted so reclaim_posted can run it if the process ends first, and the
// reference keeps ep alive until run_posted.
void post_to_loop(ep_priv *ep, void (*fn)(ep_priv *, void *), void *arg)
{
	auto *p = static_cast<posted *>(__ruk_malloc(&g_post_site, tag_post, 1, sizeof(posted)));
	p->ep = ep;
	p->fn = fn;
	p->arg = arg;
	ruk_rpc_get(&ep->pub);
	{
		std::lock_guard<std::mutex> g(ep->lock);
		ruk_list_add_tail(&p->link, &ep->posted);
	}
	ruk_call_on_loop(ep->proc, ep->eng->loop, [](void *a) {
		auto *p = static_cast<posted *>(a);
		{
			// Unlinked under the lock before running, so reclaim_posted cannot also pick it up.
			std::lock_guard<std::mutex> g(p->ep->lock);
			ruk_list_del(&p->link);
		}
		run_posted(p);
	}, p);
}

lib_scope::lib_scope(ep_priv *e) : ep(e)
{
	ruk_rpc_get(&ep->pub);
	// Depth counts nested scopes; only the outermost exit runs deferred work, before the reference
	// is dropped so ep is still alive.
	ep->lib_depth++;
}

lib_scope::~lib_scope()
{
	if (--ep->lib_depth == 0)
		run_done(ep);
	ruk_rpc_put(&ep->pub);
}

void post_kick(ep_priv *ep)
{
	// Coalesces kicks: only the first since the last kick ran posts work.
	if (!ep->kick_posted.exchange(true))
		post_to_loop(ep, kick, nullptr);
}

void dial_kick(ep_priv *ep)
{
	if (ep->closed.load() || ep->dial || ep->quiet)
		return;
	ep->dial_wanted = true;
	u64 now = now_us();
	// Inside the retry pause, the dial timer is armed once for next_dial_us, and dial_fire retries
	// then.
	if (now < ep->next_dial_us) {
		if (!timer_pending(&ep->dial_timer))
			arm_timer_us(&ep->dial_timer, ep->next_dial_us);
		return;
	}
	{
		std::lock_guard<std::mutex> g(ep->lock);
		// With neither a local path nor an address, it returns with dial_wanted still true.
		if (!ep->local[0] && !ep->addr.type)
			return;
	}
	ep->dial_wanted = false;
	dial_start(ep);
}

} // namespace ruk::rpc

using namespace ruk::rpc;

extern "C" {

ruk_rpc_ep *ruk_rpc_create(ruk_rpc_engine *e, const rpc_param *param, const rpc_ops *ops)
{
	// The parameters are checked before anything is allocated; null ops are allowed.
	if (!e || !e->priv || !param || !check_param(param))
		return nullptr;
	if (ops) {
		for (void *u : ops->unused) {
			if (u) {
				ruk_log(0, "ruk_rpc_create: operation slots 6 to 9 must be empty");
				return nullptr;
			}
		}
	}
	void *mem = __ruk_malloc(&g_ep_site, tag_ep, 0, sizeof(ep_priv));
	if (!mem)
		return nullptr;
	auto *ep = new (mem) ep_priv;
	engine_priv *eng = e->priv;
	// The creator's reference, dropped by ruk_rpc_close.
	ep->pub.refs = 1;
	ep->eng = eng;
	ep->proc = eng->proc;
	ep->param = *param;
	ep->ops = ops;
	ruk_list_init(&ep->deadlines);
	ruk_list_init(&ep->sendq);
	ruk_list_init(&ep->posted);
	ruk_list_init(&ep->conns);
	ruk_list_init(&ep->doneq);
	init_timer(ep->proc, &ep->dial_timer, dial_fire, ep);
	init_timer(ep->proc, &ep->deadline_timer, deadline_fire, ep);
	init_timer(ep->proc, &ep->done_timer, done_fire, ep);
	// The engine reference is released in ruk_rpc_destroy; eng->eps is the list
	// ruk_rpc_engine_fini walks.
	eng->refs.fetch_add(1);
	std::lock_guard<std::mutex> g(eng->lock);
	ruk_list_add_tail(&ep->eng_link, &eng->eps);
	return &ep->pub;
}

void ruk_rpc_put_underflow(ruk_rpc_ep *ep)
{
	ruk_fatal("ruk_rpc_put: endpoint %p has no reference left", (void *)ep);
}

void ruk_rpc_destroy(ruk_rpc_ep *pub)
{
	ep_priv *ep = priv(pub);
	s32 refs = __atomic_load_n(&pub->refs, __ATOMIC_ACQUIRE);
	if (refs != 0)
		ruk_fatal("ruk_rpc_destroy: endpoint %p still has %d references", (void *)pub, refs);
	// Destruction requires every connection, the listener, pending completions and deadlines to be
	// gone.
	RUK_ASSERT(!ep->dial && ruk_list_empty(&ep->conns) && !ep->listener);
	RUK_ASSERT(ruk_list_empty(&ep->doneq) && ruk_list_empty(&ep->deadlines));
	if (!ep->timers_dead) {
		del_timer_sync(&ep->dial_timer);
		del_timer_sync(&ep->deadline_timer);
		del_timer_sync(&ep->done_timer);
	}
	engine_priv *eng = ep->eng;
	{
		std::lock_guard<std::mutex> g(eng->lock);
		// Unlinked before engine_put, which may free the engine.
		ruk_list_del(&ep->eng_link);
	}
	ruk_free(ep->hash);
	ep->~ep_priv();
	ruk_free(ep);
	engine_put(eng);
}

u64 ruk_rpc_input_held(ruk_rpc_ep *ep)
{
	return priv(ep)->held.load(std::memory_order_relaxed);
}

int ruk_rpc_set_address(ruk_rpc_ep *pub, const ruk_netaddr *a)
{
	ep_priv *ep = priv(pub);
	// Type 0 is allowed and clears the address, which dial_kick reads as no address.
	if (!a || (a->type && (!valid_type(a) || a->family > RUK_NETADDR_IPV6)))
		return -RUK_ERR_INVAL;
	std::lock_guard<std::mutex> g(ep->lock);
	ep->addr = *a;
	return 0;
}

int ruk_rpc_set_local(ruk_rpc_ep *pub, const char *path, int flags)
{
	ep_priv *ep = priv(pub);
	// The path plus its NUL must fit in sun_path, and flags must be 0.
	if (!path || flags || !*path || strlen(path) >= sizeof(sockaddr_un::sun_path))
		return -RUK_ERR_INVAL;
	std::lock_guard<std::mutex> g(ep->lock);
	strcpy(ep->local, path);
	return 0;
}

int ruk_rpc_set_peer_id(ruk_rpc_ep *pub, u64 id, int mode)
{
	ep_priv *ep = priv(pub);
	std::lock_guard<std::mutex> g(ep->lock);
	ep->peer_id = id;
	ep->peer_mode = mode;
	return 0;
}

int ruk_rpc_connect(ruk_rpc_ep *pub)
{
	ep_priv *ep = priv(pub);
	// Checked early so that run never reaches connect_now without a target.
	if (ep->closed.load() || locate(ep->eng) == where::ended)
		return -RUK_ERR_STOPPING;
	{
		std::lock_guard<std::mutex> g(ep->lock);
		if (!ep->local[0] && !ep->addr.type)
			return -RUK_ERR_INVAL;
	}
	run(ep, connect_now, nullptr);
	return 0;
}

int ruk_rpc_listen_ext(ruk_rpc_ep *pub, const ruk_netaddr *a)
{
	ep_priv *ep = priv(pub);
	if (!a || !valid_type(a))
		return -RUK_ERR_INVAL;
	// Claimed before any socket exists, so a second listen fails with -RUK_ERR_EXISTS; any later
	// failure releases the claim.
	if (int e = claim_listen(ep))
		return e;
	ruk_socklisten *l = ruk_socklisten_alloc(a);
	int e = listen_on(ep, l, nullptr);
	if (e)
		unclaim_listen(ep);
	return e;
}

int ruk_rpc_listen_local(ruk_rpc_ep *pub, const char *path)
{
	ep_priv *ep = priv(pub);
	struct sockaddr_un sa{};
	if (!path || !*path || strlen(path) >= sizeof(sa.sun_path))
		return -RUK_ERR_INVAL;
	struct stat st;
	// An existing non-socket file is refused, while an existing socket file is removed as stale.
	if (!lstat(path, &st) && !S_ISSOCK(st.st_mode))
		return -RUK_ERR_EXISTS; // not ours to replace
	if (int e = claim_listen(ep))
		return e;
	unlink(path); // a stale socket file
	sa.sun_family = AF_UNIX;
	strcpy(sa.sun_path, path);
	ruk_socklisten *l = ruk_socklisten_alloc_sa(reinterpret_cast<sockaddr *>(&sa), sizeof(sa),
						    nullptr);
	int e = listen_on(ep, l, path);
	if (e)
		unclaim_listen(ep);
	return e;
}

int ruk_rpc_listen_addr(ruk_rpc_ep *pub, ruk_netaddr *out)
{
	ep_priv *ep = priv(pub);
	std::lock_guard<std::mutex> g(ep->lock);
	if (!ep->listen_addr.type)
		return -RUK_ERR_NOTFOUND;
	*out = ep->listen_addr;
	return 0;
}

int ruk_rpc_enable(ruk_rpc_ep *pub, int flags)
{
	ep_priv *ep = priv(pub);
	if (flags)
		return -RUK_ERR_INVAL;
	// On the loop with an auth_conn, only that connection is enabled; otherwise every open one is.
	if (ep->auth_conn && locate(ep->eng) == where::loop) {
		enable_conn(ep->auth_conn);
		return 0;
	}
	if (locate(ep->eng) == where::ended)
		return -RUK_ERR_STOPPING;
	run(ep, enable_all, nullptr);
	return 0;
}

void ruk_rpc_reset(ruk_rpc_ep *pub, int)
{
	// The second argument is ignored.
	run(priv(pub), reset_now, nullptr);
}

void ruk_rpc_close(ruk_rpc_ep *pub)
{
	ep_priv *ep = priv(pub);
	// Only the first close runs close_now and drops the owner's reference; later calls return at
	// once.
	if (ep->closed.exchange(true))
		return;
	run(ep, close_now, nullptr);
	ruk_rpc_put(pub); // the owner's
}

} // extern "C"
