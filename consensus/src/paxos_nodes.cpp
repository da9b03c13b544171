// Paxos node set: members by id (list and tree), their links, the receive
// path into the registered handlers, the send paths and the health tracker.
#include "paxos_nodes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lease.h"
#include "paxos.h"
#include "ruk/clock.h"
#include "ruk/errors.h"
#include "ruk/log.h"
#include "ruk/mem.h"

namespace {

// Whole seconds for the event texts; a timeout with a fractional second is rounded down.
constexpr u32 event_secs = PAXOS_NODE_TIMEOUT_MS / 1000;

paxos_node *node_of_tree(rb_node *n)
{
	return rb_entry(n, paxos_node, tree);
}

paxos_node *node_of_list(ruk_list_head *h)
{
	return ruk_list_entry(h, paxos_node, link);
}

const char *addr_text(const ruk_netaddr *a, char *buf, size_t len)
{
	// On a formatting failure the caller still gets an empty, terminated string whenever len is
	// nonzero.
	if (ruk_format_netaddr(a, buf, len) != 0 && len)
		buf[0] = 0;
	return buf;
}

// The set holds one reference and each received message in flight holds one more, so a deleted
// node stays allocated until its last message completes.
void node_put(paxos_node *node)
{
	RUK_ASSERT(node->refs > 0);
	if (--node->refs == 0)
		ruk_free(node);
}

bool tree_insert(paxos_nodes *nodes, paxos_node *node)
{
	rb_node **link = &nodes->tree.rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		u32 id = node_of_tree(parent)->id;
		if (node->id == id)
			return false;
		// Ordered by id; a duplicate id leaves the tree unchanged and returns false.
		link = node->id < id ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(&node->tree, parent, link);
	rb_insert_fixup(&nodes->tree, &node->tree);
	return true;
}

paxos_node *find_by_addr(paxos_nodes *nodes, const ruk_netaddr *addr)
{
	ruk_list_head *pos;
	ruk_list_for_each(pos, &nodes->nodes) {
		paxos_node *node = node_of_list(pos);
		// The whole structure is compared byte by byte, so addresses match only when all their
		// bytes are equal.
		if (memcmp(&node->addr, addr, sizeof(*addr)) == 0)
			return node;
	}
	return nullptr;
}

// ---- health ----

// The health each event kind sets (index: the kind; 0 is not a kind).
constexpr int event_level[] = {-1,
			       PAXOS_NODE_UNREACHABLE, PAXOS_NODE_UNREACHABLE, PAXOS_NODE_REACHABLE,
			       PAXOS_NODE_REACHABLE,   PAXOS_NODE_REACHABLE,   PAXOS_NODE_REACHABLE};
// Seven entries, so valid kinds run from 1 to 6, as the asserts in node_event and
// paxos_node_set_error_ext check.
constexpr int nr_events = sizeof(event_level) / sizeof(event_level[0]);

// Inactivity is reported to the owner only when no lease is held or this
// node holds it: the lease owner speaks for the cluster. A set without a
// lease counts as none held.
bool lease_lets_report(const paxos_nodes *nodes)
{
	const lease *l = nodes->paxos ? nodes->paxos->lease : nullptr;
	if (!l)
		return true;
	u32 owner = lease_owner_id(l);
	// Owner 0 means nobody holds the lease.
	return owner == 0 || owner == nodes->id;
}

void format_event(const paxos_node *node, int kind, u64 count, char *buf, size_t len)
{
	char addr[64];
	addr_text(&node->addr, addr, sizeof(addr));
	unsigned long c = count;
	switch (kind) {
	case PAXOS_EV_NO_CONNECTION:
		snprintf(buf, len, "No connection to MDS#%u (%s) for %u sec", node->id, addr,
			 event_secs);
		break;
	case PAXOS_EV_INACTIVE:
		snprintf(buf, len, "MDS#%u (%s) is inactive for %u sec", node->id, addr, event_secs);
		break;
	case PAXOS_EV_LAGS:
		snprintf(buf, len, "MDS#%u (%s) lags behind for %lu rounds", node->id, addr, c);
		break;
	case PAXOS_EV_NO_COMMITS_ROUNDS:
		snprintf(buf, len, "MDS#%u (%s) didn't accept commits for %lu rounds", node->id,
			 addr, c);
		break;
	case PAXOS_EV_NO_COMMITS_SECS:
		snprintf(buf, len, "MDS#%u (%s) didn't accept commits for %lu sec", node->id, addr,
			 c);
		break;
	default:
		// The last kind has no count; it reports that the node will do a full resync.
		snprintf(buf, len, "MDS#%u (%s) state is outdated and will do a full resync",
			 node->id, addr);
		break;
	}
}

void node_event(paxos_node *node, int kind, u64 count)
{
	RUK_ASSERT(kind > 0 && kind < nr_events);
	paxos_nodes *nodes = node->nodes;
	int level = event_level[kind];
	// Health only goes down here: an event whose level is not below the current health changes
	// nothing, so a repeated event is traced and reported once until the node recovers.
	if (level >= node->health)
		return;
	node->health = level;
	char text[256];
	format_event(node, kind, count, text, sizeof(text));
	RUK_TRACE(7, "%s", text);
	// The health is lowered and traced even when the inactivity report is suppressed.
	if (kind == PAXOS_EV_INACTIVE && !lease_lets_report(nodes))
		return;
	if (nodes->node_error)
		nodes->node_error(node, text);
}

// Runs when no connection came up within the timeout; it is armed when the node is added and when
// its link goes down.
void disconnect_timeout(void *arg)
{
	node_event(static_cast<paxos_node *>(arg), PAXOS_EV_NO_CONNECTION, 0);
}

// Runs when nothing arrived within the timeout; each connection and each received message re-arms
// it.
void silence_timeout(void *arg)
{
	node_event(static_cast<paxos_node *>(arg), PAXOS_EV_INACTIVE, 0);
}

// A connection or a message brings an unreachable node back.
void node_reached(paxos_node *node)
{
	// Only an unreachable node is lifted, and an inactive one no further than REACHABLE.
	if (node->health == PAXOS_NODE_UNREACHABLE)
		node->health = node->active ? PAXOS_NODE_AVAILABLE : PAXOS_NODE_REACHABLE;
}

void health_report(paxos_node *node)
{
	// Reports only through a live connection; without one nothing is sent.
	if (node->conn)
		node->nodes->link_ops->health_report(node, "MDS", "", node->id);
}

// ---- listening ----

void setup_local(paxos_nodes *nodes)
{
	// Needs the own node registered; otherwise the local address stays unset until a later add or
	// paxos_nodes_set_nodeid tries again.
	paxos_node *own = paxos_nodes_by_id(nodes, nodes->id);
	if (!own)
		return;
	nodes->addr = own->addr;
	int err = nodes->link_ops->set_local(nodes, nodes->id, &nodes->addr,
					     PAXOS_NODES_PROTO_VERSION, nodes->server_version);
	if (err) {
		char addr[64];
		// A fixed command: the socket listing shows who holds the address.
		if (system("ss -atnoip 1>&2") == -1)
			RUK_TRACE(2, "ss: %s", strerror(errno));
		ruk_fatal("can't set local address %s, err %d (%s)",
			  addr_text(&nodes->addr, addr, sizeof(addr)), -err, strerror(-err));
	}
	// Marks the local address as set, so add and set_nodeid do not set it again.
	nodes->local_set = 1;
}

void check_nodeid(void *arg)
{
	auto *nodes = static_cast<paxos_nodes *>(arg);
	// Cleared first, since paxos_nodes_fini asserts that no check is pending.
	nodes->nodeid_pending = 0;
	// Runs as a job after paxos_nodes_set_nodeid, so nodes added in between still count; an id
	// still unknown by then is fatal.
	if (!paxos_nodes_by_id(nodes, nodes->id))
		ruk_fatal("this nodeid=%d is not registered/known", (int)nodes->id);
}

// ---- snapshot object: {u32 id, u32 active, 24-byte address} ----

static_assert(sizeof(ruk_netaddr) == 24 && PAXOS_NODE_STATE_SIZE == 8 + sizeof(ruk_netaddr));

int obj_size(snap_objtype *, snap_link *)
{
	return PAXOS_NODE_STATE_SIZE;
}

void obj_serialize(snap_objtype *, snap_link *l, snap_rec_hdr *rec)
{
	auto *node = ruk_container_of(l, paxos_node, snap);
	u8 *p = reinterpret_cast<u8 *>(rec + 1);
	// Stored as 0 or 1 whatever nonzero value active holds; fields are copied in host byte order.
	u32 active = node->active ? 1 : 0;
	memcpy(p, &node->id, 4);
	memcpy(p + 4, &active, 4);
	memcpy(p + 8, &node->addr, sizeof(node->addr));
}

int obj_deserialize(snap_objtype *t, const snap_rec_hdr *rec, u32 size)
{
	RUK_ASSERT(size == PAXOS_NODE_STATE_SIZE);
	const u8 *p = reinterpret_cast<const u8 *>(rec + 1);
	u32 id, active;
	ruk_netaddr addr;
	memcpy(&id, p, 4);
	memcpy(&active, p + 4, 4);
	memcpy(&addr, p + 8, sizeof(addr));
	// Every restored node is connected, and active when its record says so.
	u32 flags = PAXOS_NODE_CONNECT | (active ? PAXOS_NODE_ACTIVE : 0);
	int err = paxos_nodes_add(static_cast<paxos_nodes *>(t->owner), id, &addr, flags);
	if (err)
		ruk_fatal("Can not add node id=%u, err=%d", id, err);
	return 0;
}

// ---- sending ----

u32 pieces_size(const paxos_piece *pieces)
{
	// The list ends with a zero-length piece. Example: a 40-byte header plus a 100-byte value sum
	// to 140, which the header's size field must equal. The sum is 64-bit, so a total past 2^32
	// fails the assert instead of wrapping.
	u64 total = 0;
	for (const paxos_piece *pc = pieces; pc->len; pc++)
		total += pc->len;
	RUK_ASSERT(pieces[0].len >= PAXOS_RPC_HDR_SIZE);
	RUK_ASSERT(msg_get_u32(pieces[0].p, PAXOS_MSG_OFF_SIZE) == total);
	return (u32)total;
}

ruk_msg *build_msg(const paxos_piece *pieces)
{
	u32 size = pieces_size(pieces);
	ruk_msg *m = paxos_alloc_output_msg(size);
	if (!m) {
		RUK_TRACE(2, "no memory for a message of %u bytes", size);
		return nullptr;
	}
	u8 *d = static_cast<u8 *>(ruk_msg_data(m));
	// The pieces are copied back to back in order, so the first piece's header ends up at the
	// start of the message.
	for (const paxos_piece *pc = pieces; pc->len; pc++) {
		memcpy(d, pc->p, pc->len);
		d += pc->len;
	}
	return m;
}

const msg_ops *find_ops(const paxos_nodes *nodes, u32 type)
{
	ruk_list_head *pos;
	ruk_list_for_each(pos, &nodes->ops) {
		auto *ops = ruk_list_entry(pos, msg_ops, link);
		// A type in no registered range gets no ops, and such a message is dropped on receive.
		if (type >= (u32)ops->first_type && type <= (u32)ops->last_type)
			return ops;
	}
	return nullptr;
}

void trace_msg(const char *what, const paxos_nodes *nodes, const void *data)
{
	u32 type = msg_get_u32(data, PAXOS_MSG_OFF_TYPE);
	char buf[512];
	if (const msg_ops *ops = find_ops(nodes, type))
		ops->print(data, buf, sizeof(buf));
	else
		snprintf(buf, sizeof(buf), "type %u", type);
	ruk_trace(9, what, "%s", buf);
}

void count_sent(paxos_nodes *nodes, const void *data)
{
	if (!nodes->paxos)
		return;
	paxos_send_counters &c = nodes->paxos->sent;
	c.msgs++;
	switch (msg_get_u32(data, PAXOS_MSG_OFF_TYPE)) {
	case PAXOS_MSG_PREPARE:
		c.prepare++;
		break;
	case PAXOS_MSG_PROPOSE:
		c.propose++;
		// For PROPOSE and LEARN the byte counters add the value length from the header, not the
		// whole message size.
		c.propose_bytes += msg_get_u32(data, PAXOS_MSG_OFF_LEN);
		break;
	case PAXOS_MSG_LEARN:
		c.learn++;
		c.learn_bytes += msg_get_u32(data, PAXOS_MSG_OFF_LEN);
		break;
	default:
		break;
	}
}

bool can_send(const paxos_node *node)
{
	const paxos_link_ops *ops = node->nodes->link_ops;
	// Sending is skipped, not queued, when the link is down or more than output_limit bytes
	// already wait on it: a message for a slow node is dropped.
	return node->conn && ops->established(node) && ops->queued(node) <= node->output_limit;
}

// ---- receiving ----

// The end of a received message's I/O count.
void rcvd_complete(ruk_msg *m)
{
	// Completion of a received message: frees it, then drops the node reference
	// paxos_nodes_link_rcv took, so the node outlives every message it sent.
	auto *node = static_cast<paxos_node *>(m->user[0]);
	m->user[0] = nullptr;
	// The hook is switched to the plain free before freeing, so this function does not run a
	// second time for the same message.
	m->complete = ruk_free_msg;
	ruk_free_msg(m);
	node_put(node);
}

// ---- the default link: the embedded neighbour set ----

paxos_nodes *set_of(neigh *n)
{
	return static_cast<paxos_nodes *>(n->set->owner);
}

int neigh_link_set_local(paxos_nodes *nodes, u32 id, const ruk_netaddr *addr, u32 proto,
			 u32 server_version)
{
	return neigh_set_local(&nodes->ns, id, addr, proto, server_version);
}

int neigh_link_add(paxos_nodes *nodes, paxos_node *node)
{
	neigh *n = neigh_set_add(&nodes->ns, node->id, &node->addr);
	if (!n)
		return -ENOMEM;
	n->user = node;
	node->neigh = n;
	// For this link the connection and the neighbour are the same object; a null conn marks a node
	// with no link.
	node->conn = n;
	return 0;
}

void neigh_link_del(paxos_nodes *nodes, paxos_node *node)
{
	// The accepting side of the own node's connection points at the node
	// too; what arrives on it after this is an orphan's.
	ruk_list_head *pos;
	ruk_list_for_each(pos, &nodes->ns.incoming) {
		neigh *n = ruk_list_entry(pos, neigh, link);
		if (n->user == node)
			n->user = nullptr;
	}
	node->neigh->user = nullptr;
	neigh_set_del(&nodes->ns, node->neigh);
	node->neigh = nullptr;
	// Clearing conn makes can_send refuse the node and keeps paxos_nodes_del from deleting its
	// link twice.
	node->conn = nullptr;
}

int neigh_link_established(const paxos_node *node)
{
	return node->neigh && node->neigh->state == NEIGH_ESTABLISHED;
}

u64 neigh_link_queued(const paxos_node *node)
{
	return node->neigh && node->neigh->sock ? ruk_sockio_out_bytes(node->neigh->sock) : 0;
}

void neigh_link_send(paxos_node *node, ruk_msg *m)
{
	ruk_sockio_send(node->neigh->sock, m);
}

void neigh_link_abort(paxos_node *node)
{
	if (node->neigh && node->neigh->sock)
		ruk_sock_abort(node->neigh->sock);
}

void neigh_link_health_report(paxos_node *node, const char *name, const char *text, u32 id)
{
	if (node->neigh && node->neigh->sock)
		ruk_sockio_health_report(node->neigh->sock, name, text, id);
}

void on_neigh_msg(neigh *n, ruk_msg *m)
{
	// A nonzero result (dropped or invalid message, or a sender no longer in the set) aborts the
	// whole socket.
	if (paxos_nodes_link_rcv(set_of(n), static_cast<paxos_node *>(n->user), m) && n->sock)
		ruk_sock_abort(n->sock);
}

void on_neigh_connected(neigh *n)
{
	if (n->user)
		paxos_nodes_link_up(static_cast<paxos_node *>(n->user));
}

void on_neigh_orphan(neigh *n)
{
	paxos_nodes *nodes = set_of(n);
	// A connection from no known node is left to the owner's callback; without one nothing is done
	// here.
	if (nodes->orphan_connected)
		nodes->orphan_connected(n);
}

void on_neigh_closed(neigh *n)
{
	if (n->user)
		paxos_nodes_link_down(static_cast<paxos_node *>(n->user));
}

} // namespace

extern "C" {

const paxos_link_ops paxos_neigh_link_ops = {
	.set_local = neigh_link_set_local,
	.add = neigh_link_add,
	.del = neigh_link_del,
	.established = neigh_link_established,
	.queued = neigh_link_queued,
	.send = neigh_link_send,
	.abort = neigh_link_abort,
	.health_report = neigh_link_health_report,
};

void paxos_nodes_init(paxos_nodes *nodes, ruk_process *p, snap_pool *pool, void *user)
{
	// Everything starts zeroed: no flags, no id, no local address and no callbacks until the owner
	// sets them.
	memset(static_cast<void *>(nodes), 0, sizeof(*nodes));
	nodes->process = p;
	nodes->pool = pool;
	nodes->user = user;
	neigh_set_init(&nodes->ns, p);
	nodes->ns.owner = nodes;
	nodes->ns.get_msg = on_neigh_msg;
	nodes->ns.connected = on_neigh_connected;
	nodes->ns.orphan_connected = on_neigh_orphan;
	nodes->ns.closed = on_neigh_closed;
	ruk_list_init(&nodes->nodes);
	ruk_list_init(&nodes->ops);
	nodes->tree = RB_ROOT_INIT;
	nodes->type.id = PAXOS_NODE_OBJTYPE;
	nodes->type.owner = nodes;
	nodes->type.size = obj_size;
	nodes->type.serialize = obj_serialize;
	nodes->type.deserialize = obj_deserialize;
	snap_pool_register_objtype(pool, &nodes->type);
	nodes->link_ops = &paxos_neigh_link_ops;
	// The job that runs check_nodeid is only armed here; paxos_nodes_set_nodeid wakes it.
	ruk_job_init(p, &nodes->nodeid_job, check_nodeid, nodes);
}

void paxos_nodes_fini(paxos_nodes *nodes)
{
	RUK_ASSERT(!nodes->nodeid_pending);
	while (!ruk_list_empty(&nodes->nodes))
		paxos_nodes_del(nodes, node_of_list(ruk_list_first(&nodes->nodes))->id);
	neigh_set_fini(&nodes->ns);
	snap_pool_unregister_objtype(&nodes->type);
}

void paxos_nodes_set_link_ops(paxos_nodes *nodes, const paxos_link_ops *ops, void *arg)
{
	// The link can be changed only before any node exists, since each node's connection belongs to
	// the link that made it.
	RUK_ASSERT(ruk_list_empty(&nodes->nodes) && nodes->nr_nodes == 0);
	nodes->link_ops = ops;
	nodes->link_arg = arg;
}

int paxos_nodes_add(paxos_nodes *nodes, u32 id, const ruk_netaddr *addr, u32 flags)
{
	char text[64];
	RUK_TRACE(7, "#%u at %s", id, addr_text(addr, text, sizeof(text)));
	// Checked in order: id range, duplicate id, duplicate address; a failed check leaves the set
	// unchanged.
	if (id == 0 || id > PAXOS_NODE_MAX_ID) {
		RUK_TRACE(2, "invalid node id");
		return -EINVAL;
	}
	if (paxos_nodes_by_id(nodes, id)) {
		RUK_TRACE(2, "already exists");
		return -EEXIST;
	}
	if (paxos_node *other = find_by_addr(nodes, addr)) {
		RUK_TRACE(2, "node #%u already exists at the same address", other->id);
		return -EEXIST;
	}
	auto *node = static_cast<paxos_node *>(ruk_malloc(sizeof(paxos_node)));
	if (!node)
		return -ENOMEM;
	memset(static_cast<void *>(node), 0, sizeof(*node));
	node->refs = 1;
	node->nodes = nodes;
	node->output_limit = PAXOS_NODE_OUTPUT_LIMIT;
	node->id = id;
	node->addr = *addr;
	init_timer(nodes->process, &node->disconnect_timer, disconnect_timeout, node);
	init_timer(nodes->process, &node->silence_timer, silence_timeout, node);
	ruk_list_add(&node->link, &nodes->nodes);
	// The tree insert runs inside the assert; the id was checked as unused just above, so it
	// cannot fail.
	RUK_ASSERT(tree_insert(nodes, node));
	nodes->nr_nodes++;
	snap_pool_add(&nodes->type, &node->snap);
	if (flags & PAXOS_NODE_ACTIVE)
		paxos_node_set_active(node);
	// In offline mode, or without PAXOS_NODE_CONNECT, the node is only listed: no link, no timers
	// armed.
	if ((nodes->flags & PAXOS_NODES_F_OFFLINE) || !(flags & PAXOS_NODE_CONNECT))
		return 0;
	// The local address is set lazily, on the first connecting add after the node id is known.
	if (!nodes->local_set && (nodes->flags & PAXOS_NODES_F_NODEID))
		setup_local(nodes);
	int err = nodes->link_ops->add(nodes, node);
	if (err) {
		RUK_TRACE(2, "no connection for #%u: %d", id, err);
		paxos_nodes_del(nodes, id); // the set stays as it was
		return err;
	}
	// Armed until paxos_nodes_link_up stops it; if no connection comes up by then, a NO_CONNECTION
	// event lowers the node's health.
	mod_timer(&node->disconnect_timer, PAXOS_NODE_TIMEOUT_MS);
	return 0;
}

void paxos_nodes_del(paxos_nodes *nodes, u32 id)
{
	paxos_node *node = paxos_nodes_by_id(nodes, id);
	// The id must exist; a missing id is an assertion failure, not an error code.
	RUK_ASSERT(node);
	snap_pool_del(&nodes->type, &node->snap);
	ruk_list_del(&node->link);
	rb_delete(&nodes->tree, &node->tree);
	nodes->nr_nodes--;
	if (node->active)
		nodes->nr_active--;
	if (node->conn)
		nodes->link_ops->del(nodes, node);
	// Both timers are stopped before the set's reference is dropped, so neither timeout runs on a
	// node being freed.
	del_timer_sync(&node->disconnect_timer);
	del_timer_sync(&node->silence_timer);
	node_put(node);
}

paxos_node *paxos_nodes_by_id(paxos_nodes *nodes, u32 id)
{
	rb_node *n = nodes->tree.rb_node;
	while (n) {
		paxos_node *node = node_of_tree(n);
		if (id == node->id)
			return node;
		n = id < node->id ? n->rb_left : n->rb_right;
	}
	return nullptr;
}

paxos_node *paxos_nodes_next(paxos_nodes *nodes, paxos_node *node, u32 flags)
{
	ruk_list_head *head = &nodes->nodes;
	RUK_ASSERT(!ruk_list_empty(head));
	// Round-robin: the search starts after node, or at the first node when node is null, and wraps
	// past the list head. Example: with A, B, C and node B it tries C, A, then B itself.
	ruk_list_head *pos = node ? node->link.next : head->next;
	// Tries nr_nodes candidates at most and returns null when none passes the filters.
	for (int k = 0; k < nodes->nr_nodes; k++, pos = pos->next) {
		if (pos == head)
			pos = pos->next;
		paxos_node *cand = node_of_list(pos);
		if ((flags & PAXOS_NEXT_ESTABLISHED) &&
		    !(cand->conn && nodes->link_ops->established(cand)))
			continue;
		if ((flags & PAXOS_NEXT_NOT_SELF) && cand->id == nodes->id)
			continue;
		return cand;
	}
	return nullptr;
}

void paxos_nodes_set_nodeid(paxos_nodes *nodes, u32 id)
{
	RUK_ASSERT(id != 0);
	RUK_ASSERT(!(nodes->flags & PAXOS_NODES_F_NODEID));
	RUK_ASSERT(!(nodes->flags & PAXOS_NODES_F_OFFLINE));
	nodes->id = id;
	nodes->flags |= PAXOS_NODES_F_NODEID;
	// The own node may have been added (and made active) before its id was
	// known: the flag follows it, or the lease would never start.
	if (paxos_node *own = paxos_nodes_by_id(nodes, id); own && own->active)
		nodes->flags |= PAXOS_NODES_F_ACTIVE;
	// May run while the own node is still missing; the check_nodeid job then ends the process
	// unless the node has been added by the time it runs.
	if (!nodes->local_set)
		setup_local(nodes);
	nodes->nodeid_pending = 1;
	ruk_job_wakeup(&nodes->nodeid_job);
}

int paxos_nodes_set_active(paxos_nodes *nodes, u32 id)
{
	paxos_node *node = paxos_nodes_by_id(nodes, id);
	// Returns 1 only when a listed node changes to active; an unknown or already active node gives
	// 0.
	if (!node || node->active)
		return 0;
	paxos_node_set_active(node);
	return 1;
}

void paxos_node_set_active(paxos_node *node)
{
	paxos_nodes *nodes = node->nodes;
	RUK_ASSERT(!node->active);
	RUK_ASSERT(nodes->nr_active + 1 <= nodes->nr_nodes);
	nodes->nr_active++;
	if (node->id == nodes->id)
		nodes->flags |= PAXOS_NODES_F_ACTIVE;
	// The snapshot pool learns of the change before the flag is set.
	snap_pool_modify(&nodes->type, &node->snap);
	node->active = 1;
	RUK_TRACE(7, "paxos node %d became active", (int)node->id);
}

void paxos_nodes_set_cluster_id(paxos_nodes *nodes, const u8 id[16])
{
	// One of the two flags paxos_msg_rcv requires before it passes any message on.
	nodes->flags |= PAXOS_NODES_F_CLUSTER_ID;
	neigh_set_cluster_id(&nodes->ns, id);
}

void paxos_nodes_set_cluster_name(paxos_nodes *nodes, const char *name)
{
	neigh_set_cluster_name(&nodes->ns, name);
}

void paxos_nodes_set_auth_name(paxos_nodes *nodes, const char *name)
{
	neigh_set_auth(&nodes->ns, name);
}

void paxos_nodes_msg_register(paxos_nodes *nodes, msg_ops *ops)
{
	ruk_list_add(&ops->link, &nodes->ops);
}

// ---- sending ----

void paxos_node_respond(paxos_node *node, const paxos_piece *pieces)
{
	// The check comes before the build, so a message for a node that cannot take it is never
	// allocated.
	if (!can_send(node))
		return;
	ruk_msg *m = build_msg(pieces);
	if (!m)
		return;
	const void *data = ruk_msg_data(m);
	if (ruk_log_enabled(9))
		trace_msg("msg_send", node->nodes, data);
	count_sent(node->nodes, data);
	// The built message goes to the link's send; this function keeps no reference to it.
	node->nodes->link_ops->send(node, m);
}

void paxos_nodes_send(paxos_node *node, const void *hdr)
{
	// A single piece whose length comes from the header's own size field, followed by the
	// terminator.
	const paxos_piece pieces[] = {{hdr, msg_get_u32(hdr, PAXOS_MSG_OFF_SIZE)}, {nullptr, 0}};
	paxos_node_respond(node, pieces);
}

void paxos_nodes_reply(ruk_msg *rcvd, const void *hdr)
{
	// The reply goes to the node recorded for the received message.
	paxos_nodes_send(paxos_msg_node(rcvd), hdr);
}

void paxos_nodes_reply_iov(ruk_msg *rcvd, const paxos_piece *pieces)
{
	paxos_node_respond(paxos_msg_node(rcvd), pieces);
}

void paxos_nodes_sendsome(paxos_nodes *nodes, const paxos_piece *pieces,
			  int (*filter)(paxos_node *node, void *arg), void *arg)
{
	// Built once; each node that can take it gets a clone, so the counters go up once per copy
	// sent.
	ruk_msg *m = build_msg(pieces);
	if (!m)
		return;
	const void *data = ruk_msg_data(m);
	if (ruk_log_enabled(9))
		trace_msg("paxos_nodes_sendsome", nodes, data);
	// The start/end pair brackets the loop, and each clone sent is added to m with
	// ruk_msg_io_sched.
	ruk_msg_io_start(m);
	ruk_list_head *pos, *tmp;
	ruk_list_for_each_safe(pos, tmp, &nodes->nodes) {
		paxos_node *node = node_of_list(pos);
		// A nonzero filter result selects the node; without a filter every node that can take the
		// message gets it.
		if (!can_send(node) || (filter && !filter(node, arg)))
			continue;
		ruk_msg *c = ruk_clone_msg(m);
		// A node whose clone cannot be made is skipped without a trace.
		if (!c)
			continue;
		ruk_msg_io_sched(m);
		count_sent(nodes, data);
		nodes->link_ops->send(node, c);
	}
	ruk_msg_io_end(m);
}

void paxos_nodes_sendall(paxos_nodes *nodes, const paxos_piece *pieces)
{
	paxos_nodes_sendsome(nodes, pieces, nullptr, nullptr);
}

// ---- link events ----

void paxos_nodes_link_up(paxos_node *node)
{
	paxos_nodes *nodes = node->nodes;
	// The link is up: the connect deadline ends and the silence deadline starts.
	del_timer_sync(&node->disconnect_timer);
	mod_timer(&node->silence_timer, PAXOS_NODE_TIMEOUT_MS);
	node_reached(node);
	if (nodes->node_connected)
		nodes->node_connected(node);
}

void paxos_nodes_link_down(paxos_node *node)
{
	paxos_nodes *nodes = node->nodes;
	del_timer_sync(&node->silence_timer);
	mod_timer(&node->disconnect_timer, PAXOS_NODE_TIMEOUT_MS);
	// Set directly, not through node_event, so a drop is neither traced nor reported here; the
	// re-armed disconnect timer reports it if the link stays down for the timeout.
	node->health = PAXOS_NODE_UNREACHABLE;
	if (nodes->node_disconnected)
		nodes->node_disconnected(node);
}

int paxos_nodes_link_rcv(paxos_nodes *nodes, paxos_node *node, ruk_msg *m)
{
	// A frame shorter than the RPC header is treated like an unknown type and dropped.
	const void *data = m->size >= PAXOS_RPC_HDR_SIZE ? ruk_msg_data(m) : nullptr;
	u32 type = data ? msg_get_u32(data, PAXOS_MSG_OFF_TYPE) : 0;
	const msg_ops *ops = data ? find_ops(nodes, type) : nullptr;
	if (!ops || !node) {
		RUK_TRACE(7, "drop msg of type %u from %s", type, node ? "a node" : "an orphan");
		// The message is freed on every error path; the nonzero result makes on_neigh_msg abort
		// the socket.
		ruk_free_msg(m);
		return -RUK_ERR_BADDATA;
	}
	// Validators read `size` bytes: the frame must hold exactly that many.
	if (msg_get_u32(data, PAXOS_MSG_OFF_SIZE) != m->size || ops->validate(data)) {
		RUK_TRACE(1, "drop invalid msg: type %d, len %d", (int)type, (int)m->size);
		ruk_free_msg(m);
		return -RUK_ERR_BADDATA;
	}
	if (ruk_log_enabled(9))
		trace_msg("msg_rcv", nodes, data);
	// This reference and the completion hook pair with rcvd_complete, so the node lives until the
	// handler is done with the message.
	node->refs++;
	m->user[0] = node;
	m->complete = rcvd_complete;
	// The start/end pair spans the handler, so a message the handler keeps stays alive until its
	// own I/O ends.
	ruk_msg_io_start(m);
	mod_timer(&node->silence_timer, PAXOS_NODE_TIMEOUT_MS);
	node_reached(node);
	ops->rcv(node, m);
	ruk_msg_io_end(m);
	return 0;
}

// ---- health ----

void paxos_node_set_error_ext(paxos_nodes *nodes, u32 id, int kind, u64 count)
{
	RUK_ASSERT(kind > 0 && kind < nr_events);
	// An id not in the set is ignored.
	if (paxos_node *node = paxos_nodes_by_id(nodes, id))
		node_event(node, kind, count);
}

void paxos_node_set_error(paxos_nodes *nodes, u32 id, int kind)
{
	paxos_node_set_error_ext(nodes, id, kind, 0);
}

void paxos_node_actual(paxos_node *node, s64 rounds)
{
	// Only an active, reachable node moves up, and only to AVAILABLE; node_reached and node_event
	// move health the rest of the way.
	if (!node->active || node->health != PAXOS_NODE_REACHABLE)
		return;
	node->health = PAXOS_NODE_AVAILABLE;
	RUK_TRACE(7, "MDS#%u became available, rounds=%ld", node->id, (long)rounds);
	// A negative count, as paxos_nodes_reset_events passes, promotes without a health report.
	if (rounds >= 0)
		health_report(node);
}

void paxos_node_trace_health(paxos_nodes *nodes, u32 id)
{
	if (paxos_node *node = paxos_nodes_by_id(nodes, id))
		health_report(node);
}

void paxos_nodes_check_events(paxos_nodes *nodes)
{
	u64 now = get_abs_time_ms();
	u64 round = nodes->paxos ? nodes->paxos->proposer.i : 0; // the own proposer's
	ruk_list_head *pos, *tmp;
	ruk_list_for_each_safe(pos, tmp, &nodes->nodes) {
		paxos_node *node = node_of_list(pos);
		// Only available nodes are checked; an event lowers a node's health, so it is skipped
		// until paxos_node_actual promotes it again.
		if (node->health != PAXOS_NODE_AVAILABLE)
			continue;
		// A zero last answer or reported round turns that check off. The count is whole seconds
		// since the last answer.
		if (node->last_answer_ms && now - node->last_answer_ms > PAXOS_NODE_TIMEOUT_MS) {
			node_event(node, PAXOS_EV_NO_COMMITS_SECS, (now - node->last_answer_ms) / 1000);
		} else if (node->reported_round &&
			   round > node->reported_round + PAXOS_NODE_LAG_ROUNDS) {
			// The count is how many rounds behind the node is: own proposer round 1000 against
			// reported 900 reports 100, if that is past PAXOS_NODE_LAG_ROUNDS.
			node_event(node, PAXOS_EV_NO_COMMITS_ROUNDS, round - node->reported_round);
			health_report(node);
		}
	}
}

void paxos_nodes_reset_events(paxos_nodes *nodes)
{
	u64 now = get_abs_time_ms();
	ruk_list_head *pos;
	ruk_list_for_each(pos, &nodes->nodes) {
		paxos_node *node = node_of_list(pos);
		// Restarts the seconds check from now and turns the rounds check off until a round is
		// reported again.
		node->last_answer_ms = now;
		node->reported_round = 0;
		paxos_node_actual(node, -1);
	}
}

} // extern "C"
