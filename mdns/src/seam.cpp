// Time and timers of the library, and the seams of its tests: the virtual
// clock and the context without sockets, tracker or process.
#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

#include "mdns_int.h"
#include "ruk/clock.h"

/* ---- Timers ---- */

void mdns_timer_init(mdns *ctx, mdns_timer *t, void (*fn)(void *), void *arg)
{
	// A test context routes every timer to its virtual clock, so no process timer is set up.
	if (unlikely(ctx->seam)) {
		mdns_vclock_timer_init(ctx->seam->vclock, t, fn, arg);
		return;
	}
	init_timer(ctx->process, &t->rt, fn, arg);
	t->vc = nullptr;
	t->varmed = false;
}

void mdns_timer_mod(mdns_timer *t, u32 ms)
{
	if (likely(!t->vc)) {
		mod_timer(&t->rt, ms);
		return;
	}
	mdns_vclock *vc = t->vc;
	if (t->varmed)
		vc->events.erase({t->vdeadline_ms, t->vseq});
	// For example, with now_ms 1000, ms 250 and lateness 30, the deadline is 1280.
	t->vdeadline_ms = vc->now_ms + ms + vc->lateness_ms;
	// The sequence number orders timers with equal deadlines by the time they were armed. The
	// earlier entry is erased first, so re-arming moves a timer rather than duplicating it.
	t->vseq = vc->seq++;
	t->varmed = true;
	vc->events.emplace(std::pair{t->vdeadline_ms, t->vseq}, t);
}

void mdns_timer_del(mdns_timer *t)
{
	if (likely(!t->vc)) {
		// A context made without a process never arms its timers.
		if (t->rt.process)
			del_timer_sync(&t->rt);
		return;
	}
	if (t->varmed)
		t->vc->events.erase({t->vdeadline_ms, t->vseq});
	t->varmed = false;
}

bool mdns_timer_pending(const mdns_timer *t)
{
	return likely(!t->vc) ? timer_pending(&t->rt) : t->varmed;
}

u64 mdns_now_ms(const mdns *ctx)
{
	return likely(!ctx->seam) ? get_abs_time_ms() : ctx->seam->vclock->now_ms;
}

/* ---- Virtual clock ---- */

void mdns_vclock_timer_init(mdns_vclock *vc, mdns_timer *t, void (*fn)(void *), void *arg)
{
	// A null process keeps the real timer unarmed. rt holds only the callback and argument that
	// mdns_vclock_advance calls.
	init_timer(nullptr, &t->rt, fn, arg);
	t->vc = vc;
	t->vdeadline_ms = t->vseq = 0;
	t->varmed = false;
}

void mdns_vclock_advance(mdns_vclock *vc, u64 ms)
{
	const u64 target = vc->now_ms + ms;
	// The first entry is re-read on each pass, so timers that callbacks arm inside the window also
	// fire during this advance.
	while (!vc->events.empty() && vc->events.begin()->first.first <= target) {
		auto first = vc->events.begin();
		mdns_timer *t = first->second;
		// The clock shows the timer's deadline while its callback runs. For example, advancing
		// 1000 from 0 with timers at 300 and 800 runs them at 300 and 800 and then leaves now_ms
		// at 1000.
		vc->now_ms = std::max(vc->now_ms, first->first.first);
		// The entry is erased and varmed cleared before the callback, so the callback can re-arm
		// its own timer.
		vc->events.erase(first);
		t->varmed = false;
		vc->fired++;
		t->rt.fn(t->rt.arg);
	}
	vc->now_ms = target;
}

void mdns_vclock_set_lateness(mdns_vclock *vc, u32 ms)
{
	vc->lateness_ms = ms;
}

/* ---- Test context ---- */

void mdns_test_init(mdns *ctx, mdns_vclock *vc, u64 seed)
{
	// Zeroing leaves nl.conn null and opens no socket, since ruk_netlink_init is never called.
	memset(ctx, 0, sizeof(*ctx));
	ruk_list_init(&ctx->socks);
	ruk_srandom(&ctx->rand, seed);
	ctx->query_interval_ms = 1000;
	ctx->seam = static_cast<mdns_seam *>(ruk_zmalloc_nofail(sizeof(mdns_seam)));
	ctx->seam->vclock = vc;
	mdns_netlink_set_hooks(&ctx->nl);
}

void mdns_test_set_send(mdns *ctx, mdns_send_hook fn, void *arg)
{
	ctx->seam->send = fn;
	ctx->seam->send_arg = arg;
}

mdns_iface *mdns_test_iface(mdns *ctx, int ifindex, const char *name, u32 mtu, const char *ipv4)
{
	in_addr a;
	RUK_ASSERT(inet_pton(AF_INET, ipv4, &a) == 1);
	ruk_netlink_link *link = ruk_netlink_add_link(&ctx->nl, ifindex, name);
	if (!link)
		return nullptr;
	link->flags = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;
	link->mtu = mtu;
	if (!ruk_netlink_add_addr(link, a.s_addr))
		return nullptr;
	init_mdns_iface(link);
	return link->iface;
}

void mdns_test_fini(mdns *ctx)
{
	mdns_seam *seam = ctx->seam;
	// The seam stays set until mdns_deinit returns, so everything deinit does still sees the test
	// context. Only then is the seam freed.
	mdns_deinit(ctx);
	ctx->seam = nullptr;
	ruk_free(seam);
}
