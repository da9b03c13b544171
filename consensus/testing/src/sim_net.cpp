// Simulated network: endpoints, connections between pairs of endpoints,
// directed links with in-flight messages on virtual-time timers.
#include "sim_net.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>

#include <gtest/gtest.h>

#include "ruk/clock.h"
#include "ruk/co.h"
#include "ruk/job.h"
#include "ruk/log.h"
#include "ruk/process.h"

namespace simnet {

// Capacity of the event ring that note() fills; once it holds this many events, the oldest is
// dropped for each new one, so dump() shows only the latest ring_size events.
constexpr size_t ring_size = 1000;
// deliver() aborts the pair when a frame for a node set is shorter than this, instead of handing
// it to paxos_nodes_link_rcv.
constexpr u32 min_frame = PAXOS_RPC_HDR_SIZE; // what the neighbour set accepts

// One direction from endpoint src to endpoint `to`, made on demand by dlink_of and owned by src's
// `out` map; it owns the flights in `inflight`, and each flight keeps its own list iterator so
// deliver can unlink it directly.
struct net::link {
	endpoint *src;
	u32 to;
	link_cfg cfg;
	bool own_cfg = false;	 // set_link was called for it
	bool notified = false;	 // the source set's node `to` was told link up
	// Sum of the byte sizes of the flights in `inflight`: raised in transmit, lowered in deliver,
	// set to zero by go_down.
	u64 queued = 0;
	// Only ever raised, also on links without fifo, so turning fifo on later still keeps new
	// messages behind those already travelling.
	u64 last_ms = 0;	 // latest delivery time, for FIFO order
	std::list<flight *> inflight;
};

// A node set's endpoint, or a scripted one whose delivered packets collect in `inbox` for the test
// to read.
struct net::endpoint {
	net *n;
	u32 id;
	paxos_nodes *nodes = nullptr; // NULL: scripted
	// Set by isolate and never cleared here; sync keeps every pair that touches an isolated
	// endpoint down, and its sends are dropped.
	bool isolated = false;
	std::deque<packet> inbox;
	std::map<u32, std::unique_ptr<link>> out;
};

// The connection between two endpoint ids, keyed by (min, max); a == b is an endpoint's link to
// itself, and `connected` is the state sync actually reached from `up`, `aborted` and the
// endpoints.
struct net::pair {
	net *n;
	u32 a, b;		// a <= b
	bool up = true;		// not taken down by the test
	bool aborted = false;	// waiting to come back after an abort
	bool connected = false;
	// Armed by abort_pair for reconnect_ms; when it fires it clears `aborted` and lets sync bring
	// the pair back.
	ruk_timer reconnect;
};

// A message on its way, held by raw pointer in its link's list and freed by exactly one of
// deliver, go_down or the destructor, each of which first stops its timer or runs from it.
struct net::flight {
	net *n;
	link *l;
	std::vector<u8> bytes;
	std::list<flight *>::iterator it;
	ruk_timer timer;
};

u32 packet::type() const
{
	// Messages shorter than 8 bytes have no type field, so they report type 0.
	return bytes.size() >= 8 ? msg_get_u32(bytes.data(), PAXOS_MSG_OFF_TYPE) : 0;
}

namespace {

const char *kind_name(event_kind k)
{
	switch (k) {
	case event_kind::deliver:
		return "deliver";
	case event_kind::drop:
		return "drop";
	case event_kind::up:
		return "up";
	case event_kind::down:
		return "down";
	case event_kind::abort:
		return "abort";
	case event_kind::lost_in_flight:
		return "lost in flight";
	}
	return "?";
}

// Folds v into the running hash; the result depends on the order of the values, so two runs give
// the same hash only when their events come in the same order.
u64 mix(u64 h, u64 v)
{
	h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
	h *= 0xbf58476d1ce4e5b9ull;
	return h ^ (h >> 31);
}

u64 bytes_hash(const std::vector<u8> &b)
{
	u64 h = 0xcbf29ce484222325ull;
	for (u8 c : b)
		h = (h ^ c) * 0x100000001b3ull;
	return h;
}

// Copies the message chunk by chunk; the chunk length is clamped to the remaining size, so a chunk
// reaching past m->size adds no bytes beyond it.
std::vector<u8> msg_bytes(ruk_msg *m)
{
	std::vector<u8> out(m->size);
	for (u32 off = 0; off < m->size;) {
		u32 len;
		const void *p = m->get_chunk(m, off, &len);
		len = std::min(len, m->size - off);
		memcpy(out.data() + off, p, len);
		off += len;
	}
	return out;
}

} // namespace

// The link table the net installs on node sets: nodes->link_arg is the
// set's endpoint, node->conn the directed link to the node's endpoint.
struct ops_impl {
	static net::endpoint *ep_of(paxos_nodes *nodes)
	{
		return static_cast<net::endpoint *>(nodes->link_arg);
	}
	static net::link *link_of(const paxos_node *node)
	{
		return static_cast<net::link *>(node->conn);
	}

	// Returns whatever the test put in set_local_err, so a test can make this call fail; the
	// address arguments are ignored.
	static int set_local(paxos_nodes *nodes, u32, const ruk_netaddr *, u32, u32)
	{
		return ep_of(nodes)->n->set_local_err;
	}
	static int add(paxos_nodes *nodes, paxos_node *node)
	{
		net::endpoint *e = ep_of(nodes);
		// The node's conn is the directed link from this set's endpoint to the node's id; it is
		// reused when the node is deleted and added again.
		node->conn = &e->n->dlink_of(e, node->id);
		e->n->cpair(e->id, node->id);
		mod_timer(&e->n->sync_timer_, 0); // link events never run inside add
		return 0;
	}
	static void del(paxos_nodes *, paxos_node *node)
	{
		// Cleared so that, if the node is added again, the next sync sends it a new link-up;
		// flights already on the link keep travelling.
		link_of(node)->notified = false;
		node->conn = nullptr;
	}
	static int established(const paxos_node *node)
	{
		return link_of(node)->notified;
	}
	static u64 queued(const paxos_node *node)
	{
		return link_of(node)->queued;
	}
	// The message is copied and completed with err 0 before anything else, so the sender sees
	// success even when the copy is then dropped by isolation, loss or a pair that is down.
	static void send(paxos_node *node, ruk_msg *m)
	{
		net::link *l = link_of(node);
		if (m->flags & RUK_MSG_F_CLONE) {
			l->src->n->clones_++;
			l->src->n->origins_.insert(m->orig);
		}
		std::vector<u8> bytes = msg_bytes(m);
		m->err = 0;
		m->complete(m);
		// An isolated sender drops here, before on_send, so on_send only sees messages that leave
		// a non-isolated endpoint.
		if (l->src->isolated) {
			l->src->n->note(event_kind::drop, l->src->id, l->to, &bytes);
			l->src->n->dropped_++;
			return;
		}
		if (l->src->n->on_send)
			l->src->n->on_send(l->src->id, l->to, bytes);
		l->src->n->transmit(l->src->id, l->to, std::move(bytes));
	}
	static void abort(paxos_node *node)
	{
		net::link *l = link_of(node);
		// Aborts from an isolated endpoint are ignored; otherwise the whole pair goes down and
		// comes back after reconnect_ms.
		if (!l->src->isolated)
			l->src->n->abort_pair(l->src->id, l->to);
	}
	static void health_report(paxos_node *node, const char *name, const char *text, u32 id)
	{
		net::link *l = link_of(node);
		ruk_log(2, "%s#%u %s: sim link %u->%u queued %llu", name, id, text, l->src->id,
			l->to, (unsigned long long)l->queued);
	}
};

namespace {

const paxos_link_ops sim_ops = {
	.set_local = ops_impl::set_local,
	.add = ops_impl::add,
	.del = ops_impl::del,
	.established = ops_impl::established,
	.queued = ops_impl::queued,
	.send = ops_impl::send,
	.abort = ops_impl::abort,
	.health_report = ops_impl::health_report,
};

} // namespace

net::net(ruk_process *p, u64 seed) : p_(p), rng_(seed ^ 0x6a09e667f3bcc909ull)
{
	// sync_timer_ runs sync_all; arming it with delay 0 defers link-up events from add, join and
	// attach to the event loop.
	init_timer(p, &sync_timer_, [](void *a) { static_cast<net *>(a)->sync_all(); }, this);
}

net::~net()
{
	// On a failed test, the event hash and the recent events are printed so a run can be compared
	// with another of the same seed.
	if (::testing::Test::HasFailure())
		fprintf(stderr, "simulated network, seed-determined hash %016llx, last events:\n%s",
			(unsigned long long)hash_, dump().c_str());
	// Timers are stopped before any flight is deleted, and flights on links of replaced endpoints
	// in dead_ are freed too, so no timer fires on a freed flight.
	del_timer_sync(&sync_timer_);
	for (auto &[k, pr] : pairs_)
		del_timer_sync(&pr->reconnect);
	auto drop_all = [](endpoint &e) {
		for (auto &[to, l] : e.out)
			for (flight *f : l->inflight) {
				del_timer_sync(&f->timer);
				delete f;
			}
	};
	for (auto &[id, e] : eps_)
		drop_all(*e);
	for (auto &e : dead_)
		drop_all(*e);
}

void net::attach(paxos_nodes *nodes, u32 id)
{
	// An id may be attached again only after its endpoint was isolated; the old endpoint moves to
	// dead_, keeping its links and their flights allocated until the destructor. The pair objects
	// keyed by the id, with their up and aborted flags, carry over to the new endpoint.
	if (auto it = eps_.find(id); it != eps_.end()) {
		RUK_ASSERT(it->second->isolated); // only a crashed incarnation is replaced
		dead_.push_back(std::move(it->second));
		eps_.erase(it);
	}
	auto e = std::make_unique<endpoint>();
	e->n = this;
	e->id = id;
	e->nodes = nodes;
	paxos_nodes_set_link_ops(nodes, &sim_ops, e.get());
	eps_[id] = std::move(e);
	join(id);
}

// Every endpoint can reach every other and itself.
void net::join(u32 id)
{
	// eps_ already holds `id`, so this also creates the endpoint's pair with itself.
	for (auto &[other, e] : eps_)
		cpair(id, other);
	mod_timer(&sync_timer_, 0);
}

void net::add_endpoint(u32 id)
{
	// A scripted endpoint: it has no node set, sends through send_bytes or send_msg and reads its
	// packets with inbox().
	RUK_ASSERT(!eps_.count(id));
	auto e = std::make_unique<endpoint>();
	e->n = this;
	e->id = id;
	eps_[id] = std::move(e);
	join(id);
}

void net::isolate(u32 id)
{
	endpoint *e = ep(id);
	RUK_ASSERT(e);
	e->isolated = true;
	// Each pair touching the endpoint is taken down at once, which drops its flights and sends
	// link-down to the nodes that had seen it up.
	for (auto &[k, pr] : pairs_)
		if (pr->a == id || pr->b == id)
			sync(*pr);
}

net::endpoint *net::ep(u32 id) const
{
	auto it = eps_.find(id);
	return it == eps_.end() ? nullptr : it->second.get();
}

net::link &net::dlink_of(endpoint *e, u32 to)
{
	// A missing link is created with the config that set_link stored for (e->id, to), else the
	// current default.
	auto &l = e->out[to];
	if (!l) {
		l = std::make_unique<link>();
		l->src = e;
		l->to = to;
		auto c = cfgs_.find({e->id, to});
		l->cfg = c == cfgs_.end() ? default_cfg_ : c->second;
	}
	return *l;
}

net::link *net::find_link(u32 a, u32 b) const
{
	endpoint *e = ep(a);
	if (!e)
		return nullptr;
	auto it = e->out.find(b);
	return it == e->out.end() ? nullptr : it->second.get();
}

net::pair &net::cpair(u32 a, u32 b)
{
	// The key is ordered, so cpair(3, 1) and cpair(1, 3) return the same pair; its reconnect timer
	// is initialised only once, when the pair is first made.
	auto key = std::make_pair(std::min(a, b), std::max(a, b));
	auto &pr = pairs_[key];
	if (!pr) {
		pr = std::make_unique<pair>();
		pr->n = this;
		pr->a = key.first;
		pr->b = key.second;
		init_timer(p_, &pr->reconnect, [](void *arg) {
			auto *q = static_cast<pair *>(arg);
			q->aborted = false;
			q->n->sync(*q);
		}, pr.get());
	}
	return *pr;
}

void net::set_link(u32 a, u32 b, const link_cfg &cfg)
{
	// Directed: this configures only a->b. The entry is kept so a link made later picks it up;
	// flights already scheduled keep their times.
	cfgs_[{a, b}] = cfg;
	if (link *l = find_link(a, b))
		l->cfg = cfg;
}

void net::set_all(const link_cfg &cfg)
{
	// Clears every per-link override as well, so links set earlier with set_link also take `cfg`.
	default_cfg_ = cfg;
	cfgs_.clear();
	for (auto &[id, e] : eps_)
		for (auto &[to, l] : e->out)
			l->cfg = cfg;
}

void net::link_down(u32 a, u32 b)
{
	pair &pr = cpair(a, b);
	pr.up = false;
	sync(pr);
}

void net::link_up(u32 a, u32 b)
{
	pair &pr = cpair(a, b);
	pr.up = true;
	sync(pr);
}

void net::partition(const std::vector<u32> &side)
{
	// Takes down each pair with exactly one end in `side`; pairs within a side are left as they
	// are. Example: endpoints 1, 2, 3 and side {2} take down (1,2) and (2,3) only.
	auto in = [&](u32 id) { return std::find(side.begin(), side.end(), id) != side.end(); };
	for (auto &[a, ea] : eps_)
		for (auto &[b, eb] : eps_)
			if (a < b && in(a) != in(b))
				link_down(a, b);
}

void net::heal()
{
	// Only the `up` flag is restored; an aborted pair still waits for its reconnect timer.
	for (auto &[k, pr] : pairs_)
		if (!pr->up) {
			pr->up = true;
			sync(*pr);
		}
}

bool net::connected(u32 a, u32 b) const
{
	auto it = pairs_.find({std::min(a, b), std::max(a, b)});
	return it != pairs_.end() && it->second->connected;
}

u64 net::queued(u32 a, u32 b) const
{
	link *l = find_link(a, b);
	return l ? l->queued : 0;
}

// The node of set `e` that reaches endpoint `to` through link l, if any.
static paxos_node *node_on(net::endpoint *e, u32 to, net::link *l)
{
	// A deleted node has conn null and gets nothing. A scripted endpoint (no nodes), or a link not
	// yet made, also yields null.
	if (!e || !e->nodes || !l)
		return nullptr;
	paxos_node *node = paxos_nodes_by_id(e->nodes, to);
	return node && node->conn == l ? node : nullptr;
}

void net::sync(pair &pr)
{
	endpoint *ea = ep(pr.a), *eb = ep(pr.b);
	// A connection exists only while the test wants it up, no abort is pending, both endpoints
	// exist and neither is isolated.
	bool want = pr.up && !pr.aborted && ea && eb && !ea->isolated && !eb->isolated;
	if (!want) {
		if (pr.connected)
			go_down(pr);
		return;
	}
	if (!pr.connected) {
		pr.connected = true;
		note(event_kind::up, pr.a, pr.b, nullptr);
	}
	for (auto [x, y] : {std::make_pair(pr.a, pr.b), std::make_pair(pr.b, pr.a)}) {
		link *l = find_link(x, y);
		paxos_node *node = node_on(ep(x), y, l);
		// Each direction's node is told link-up once through `notified`; a direction whose link or
		// node does not exist yet is told at a later sync, such as the one add schedules.
		if (node && !l->notified) {
			l->notified = true;
			paxos_nodes_link_up(node);
		}
		// A self pair has a single direction, so it is handled once.
		if (pr.a == pr.b)
			break;
	}
}

void net::sync_all()
{
	for (auto &[k, pr] : pairs_)
		sync(*pr);
}

void net::go_down(pair &pr)
{
	pr.connected = false;
	note(event_kind::down, pr.a, pr.b, nullptr);
	// Both directions lose all their flights, each noted as lost in flight and counted as dropped;
	// only links that had been notified get a link-down.
	for (auto [x, y] : {std::make_pair(pr.a, pr.b), std::make_pair(pr.b, pr.a)}) {
		link *l = find_link(x, y);
		if (!l)
			continue;
		for (flight *f : l->inflight) {
			note(event_kind::lost_in_flight, x, y, &f->bytes);
			dropped_++;
			del_timer_sync(&f->timer);
			delete f;
		}
		l->inflight.clear();
		l->queued = 0;
		if (l->notified) {
			l->notified = false;
			if (paxos_node *node = node_on(ep(x), y, l))
				paxos_nodes_link_down(node);
		}
		if (pr.a == pr.b)
			break;
	}
}

void net::abort_pair(u32 a, u32 b)
{
	pair &pr = cpair(a, b);
	// An abort on a pair that is not connected does nothing, so the abort count and the reconnect
	// timer follow only real disconnections.
	if (!pr.connected)
		return;
	aborts_++;
	note(event_kind::abort, a, b, nullptr);
	pr.aborted = true;
	go_down(pr);
	mod_timer(&pr.reconnect, reconnect_ms);
}

u64 net::next_rand()
{
	// splitmix64: the same seed gives the same stream everywhere
	u64 z = (rng_ += 0x9e3779b97f4a7c15ull);
	z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
	z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
	return z ^ (z >> 31);
}

double net::rand01()
{
	// Keeps the top 53 bits of the next random value and scales them into [0, 1).
	return (double)(next_rand() >> 11) * (1.0 / 9007199254740992.0);
}

u32 net::delay_ms(const link_cfg &c)
{
	u32 d = c.min_ms;
	// Fixed latency ignores max_ms. Example: uniform with min 1 and max 40 gives 1 + r % 40, a
	// value from 1 to 40.
	if (c.kind != latency::fixed && c.max_ms > c.min_ms)
		d += (u32)(next_rand() % (c.max_ms - c.min_ms + 1));
	// Spikes also get the uniform part; with probability spike_p they add spike_ms, or with
	// spike_uniform a value from 1 to spike_ms (nothing when spike_ms is 0).
	if (c.kind == latency::spikes && rand01() < c.spike_p)
		d += c.spike_uniform && c.spike_ms ? 1 + (u32)(next_rand() % c.spike_ms) : c.spike_ms;
	return d;
}

void net::transmit(u32 from, u32 to, std::vector<u8> bytes)
{
	endpoint *src = ep(from), *dst = ep(to);
	pair &pr = cpair(from, to);
	// These drops happen before any random number is drawn, and a link with loss 0 draws none
	// either, so neither changes the delays of later messages.
	if (!src || !dst || src->isolated || !pr.connected) {
		note(event_kind::drop, from, to, &bytes);
		dropped_++;
		return;
	}
	link &l = dlink_of(src, to);
	if (l.cfg.loss > 0 && rand01() < l.cfg.loss) {
		note(event_kind::drop, from, to, &bytes);
		dropped_++;
		return;
	}
	u64 now = get_abs_time_ms();
	u64 at = now + delay_ms(l.cfg);
	// Example: a message due at 1040 is in flight when another is sent at 1010 with delay 5; fifo
	// moves its arrival from 1015 to 1040, so it does not overtake the first.
	if (l.cfg.fifo)
		at = std::max(at, l.last_ms);
	l.last_ms = std::max(l.last_ms, at);
	auto *f = new flight{this, &l, std::move(bytes), {}, {}};
	l.queued += f->bytes.size();
	f->it = l.inflight.insert(l.inflight.end(), f);
	init_timer(p_, &f->timer, [](void *a) {
		auto *fl = static_cast<flight *>(a);
		fl->n->deliver(fl);
	}, f);
	mod_timer(&f->timer, (u32)(at - now));
}

void net::deliver(flight *f)
{
	link *l = f->l;
	// The flight is unlinked first, so an abort_pair called below finds nothing of it to free;
	// `hold` deletes it when the function returns.
	l->inflight.erase(f->it);
	l->queued -= f->bytes.size();
	std::unique_ptr<flight> hold(f);
	u32 from = l->src->id, to = l->to;
	endpoint *dst = ep(to);
	note(event_kind::deliver, from, to, &f->bytes);
	delivered_++;
	if (!dst->nodes) {
		dst->inbox.push_back(packet{from, std::move(f->bytes)});
		return;
	}
	u32 size = (u32)f->bytes.size();
	if (size < min_frame) {
		abort_pair(from, to); // refused at the header, as a socket would
		return;
	}
	ruk_msg *m = paxos_alloc_output_msg(size);
	RUK_ASSERT(m);
	memcpy(ruk_msg_data(m), f->bytes.data(), size);
	// The receiving set's node for `from` uses the link in the other direction, from `to` to
	// `from`; a missing node is passed as null.
	paxos_node *node = node_on(dst, from, find_link(to, from));
	// A nonzero result from the node set aborts the pair, as a rejected frame would close a
	// socket.
	if (paxos_nodes_link_rcv(dst->nodes, node, m))
		abort_pair(from, to);
}

void net::send(u32 from, u32 to, const paxos_piece *pieces)
{
	std::vector<u8> bytes;
	// The piece array ends at the first piece whose len is 0.
	for (const paxos_piece *pc = pieces; pc->len; pc++) {
		const u8 *p = static_cast<const u8 *>(pc->p);
		bytes.insert(bytes.end(), p, p + pc->len);
	}
	send_bytes(from, to, std::move(bytes));
}

void net::send_msg(u32 from, u32 to, const void *hdr)
{
	const u8 *p = static_cast<const u8 *>(hdr);
	// The length is read from the header's size field, so `hdr` must hold the whole message that
	// field names.
	send_bytes(from, to, std::vector<u8>(p, p + msg_get_u32(hdr, PAXOS_MSG_OFF_SIZE)));
}

void net::send_bytes(u32 from, u32 to, std::vector<u8> bytes)
{
	endpoint *e = ep(from);
	RUK_ASSERT(e && !e->nodes); // node sets send through their own calls
	dlink_of(e, to);
	transmit(from, to, std::move(bytes));
}

std::deque<packet> &net::inbox(u32 id)
{
	endpoint *e = ep(id);
	RUK_ASSERT(e && !e->nodes);
	return e->inbox;
}

void net::note(event_kind k, u32 from, u32 to, const std::vector<u8> *bytes)
{
	// Each event folds its time, its kind and ids packed into one word, and for messages the hash
	// of its bytes into hash_, so runs with the same seed and steps end with the same hash.
	event ev{get_abs_time_ms(), k, from, to, 0, 0};
	u64 h = mix(hash_, ev.time_ms);
	h = mix(h, (u64)k << 40 | (u64)from << 20 | to);
	if (bytes) {
		ev.size = (u32)bytes->size();
		ev.type = bytes->size() >= 8 ? msg_get_u32(bytes->data(), PAXOS_MSG_OFF_TYPE) : 0;
		h = mix(h, bytes_hash(*bytes));
	}
	hash_ = h;
	if (ring_.size() == ring_size)
		ring_.pop_front();
	ring_.push_back(ev);
}

std::string net::line(const event &e)
{
	char buf[128];
	int n = snprintf(buf, sizeof(buf), "%llu ms %s %u->%u", (unsigned long long)e.time_ms,
			 kind_name(e.kind), e.from, e.to);
	// Events without bytes, or with empty ones, print no type and size.
	if (e.size)
		snprintf(buf + n, sizeof(buf) - n, " type %u size %u", e.type, e.size);
	return buf;
}

std::string net::dump() const
{
	std::string out;
	for (const event &e : ring_)
		out += line(e) + "\n";
	return out;
}

// Checks cond every step_ms of virtual time; at the deadline cond is checked once more, so a
// condition that became true in the last step still counts.
bool net::wait_until(const std::function<bool()> &cond, u32 max_ms, u32 step_ms)
{
	u64 end = get_abs_time_ms() + max_ms;
	while (!cond()) {
		if (get_abs_time_ms() >= end)
			return cond();
		int32_t ms = (int32_t)step_ms;
		ruk_co_wait_timeout(&ms);
	}
	return true;
}

void net::run_for(u32 ms)
{
	int32_t left = (int32_t)ms;
	ruk_co_wait_timeout(&left);
}

void run_virtual(const std::function<void(ruk_process *)> &body)
{
	// Each run starts its virtual clock at the same time, so the times of events and the event
	// hash repeat for the same seed.
	ruk_clock_set_virtual(1000000000ull); // any start: 1000 s
	ruk_process p{};
	// Unset before ruk_process_init.
	unsetenv("RUK_NR_EVLOOPS");
	if (ruk_process_init(&p))
		abort();
	struct ctx {
		const std::function<void(ruk_process *)> *body;
		ruk_process *p;
	} c{&body, &p};
	ruk_job job;
	// The body runs in a coroutine on a job of the new process, and its end terminates the
	// process, so run_virtual returns once the body is done and the process is finished; `c` lives
	// on this stack until then.
	ruk_job_init(&p, &job, [](void *a) {
		ruk_co_create(nullptr, [](void *a) {
			auto *c = static_cast<ctx *>(a);
			(*c->body)(c->p);
			ruk_process_terminate(c->p);
		}, a);
	}, &c);
	ruk_job_wakeup(&job);
	if (ruk_process_start(&p, "eventloop"))
		abort();
	ruk_process_wait(&p);
	ruk_process_fini(&p);
	ruk_clock_set_real();
}

} // namespace simnet
