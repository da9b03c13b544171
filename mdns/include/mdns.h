/* The mDNS discovery library: interned names, ordered question and record
 * trees, the packet object, and the library's context and interfaces.
 *
 * Names. Every domain name text is interned once in the context's name set,
 * so each node keeps the case it was received or given in, and that case is
 * what is sent. A name's text is the escaped form dn_expand gives, without a
 * trailing dot ("." for the root). Names match as DNS names do: wherever
 * two names are compared (questions, known answers, conflicts, record
 * equality, the trees' order), mdns_name_cmp compares their texts with
 * ASCII letters folded to lower case, so names that differ only in the case
 * of letters are the same name.
 *
 * Trees. Questions (keys) and records live in red-black trees ordered by
 * name (mdns_name_cmp), then class, then type, and for records then by
 * data. The order is the same on every run and every machine. Each tree has
 * an owner node size and three optional callbacks, through which owners
 * append their own state to the plain key or record node.
 *
 * Patterns. A key used as a pattern matches a key of the same name; a
 * pattern class of 255 (ANY) matches every class and type, and with equal
 * classes a pattern type of 255 matches every type. The keys a pattern
 * matches form one contiguous run in tree order. A pattern of class 255 with
 * another type than 255 is refused by the walks (a fatal stop).
 *
 * Equality of records: key (name, class, type) and data. Flags and TTL are
 * not part of it; adding an equal record only updates the TTL.
 *
 * Groups. Own records are published per interface in announce groups,
 * which probe their unique records, announce four times and send goodbyes
 * when withdrawn. The responder answers queries from them and defends them
 * against conflicting records; a probe that loses calls the group's
 * conflict callback, which may rename, and the group probes again.
 *
 * Queries and cache. Continuous queries are sent per interface at growing
 * intervals with the records already known as known answers; records
 * learnt from responses are cached per interface, asked for again at about
 * 80, 90 and 95 % of their TTL while a query wants them, and removed 1 s
 * after the TTL or after a goodbye. Queries hear of every matching record
 * that appears or goes, own records included.
 *
 * Threads. Nothing locks. A context is used only on loop 0 of its process,
 * or before ruk_process_start, or after ruk_process_wait has returned.
 * mdns_init zeroes the context, so the owner sets newif and delif after it
 * returns and before the loop can run the tracker: before
 * ruk_process_start, or in the same job or coroutine on the loop.
 *
 * Fatal stops mark broken preconditions; allocation failures are logged
 * ("mdns|Memory allocation failed") and returned as NULL.
 */
#ifndef MDNS_MDNS_H
#define MDNS_MDNS_H

#include <netinet/in.h>
#include <sys/socket.h>

#include "ruk/list.h"
#include "ruk/random.h"
#include "ruk/rbtree.h"
#include "ruk/timer.h"
#include "ruk/types.h"

RUK_EXTERN_C_BEGIN

struct ruk_process;
typedef struct ruk_process ruk_process;
/* The event loop's descriptor registration (ruk/ioconn.h). */
typedef struct ruk_ioconn ruk_ioconn;

/* Record types the library reads or writes by their own rules. */
enum mdns_rr_type {
	MDNS_T_A = 1,
	MDNS_T_NS = 2,
	MDNS_T_CNAME = 5,
	MDNS_T_PTR = 12,
	MDNS_T_TXT = 16,
	MDNS_T_AAAA = 28,
	MDNS_T_SRV = 33,
	MDNS_T_NSEC = 47,
	MDNS_T_ANY = 255,
};

enum mdns_rr_class {
	MDNS_C_IN = 1,
	MDNS_C_ANY = 255,
};

/* Wire constants. */
enum {
	MDNS_PORT = 5335,           /* the library's UDP port (not 5353) */
	MDNS_HDR_SIZE = 12,         /* fixed DNS header */
	MDNS_MSG_MAX = 10000,       /* receive and send buffer of one message */
	MDNS_NAME_MAX = 1025,       /* expanded name text, terminator included */
	MDNS_CLASS_TOP = 0x8000,    /* QU bit of a question, cache-flush of a record */
	MDNS_HDR_QR = 0x8000,       /* response */
	MDNS_HDR_AA = 0x0400,       /* authoritative answer */
	MDNS_HDR_TC = 0x0200,       /* truncated: known answers continue */
};

/* The group address 224.0.0.251, in host order. */
#define MDNS_GROUP_ADDR 0xe00000fbu

/* ---- Name set -------------------------------------------------------- */

/* One interned name: the link, the reference count and the text, in one
 * allocation. */
typedef struct mdns_name {
	struct rb_node node;
	int ref;
	char name[];
} mdns_name;

/* Name nodes ordered by strcmp of their text: interning keeps the case.
 * A zeroed set is empty. */
typedef struct nameset {
	struct rb_root root;
	size_t count; /* names in the set */
} nameset;

/* The node of `text` with one more reference; a new node starts at 1.
 * NULL on allocation failure. */
mdns_name *nameset_get(nameset *set, const char *text);
/* Drops one reference; at zero the node is removed and freed. A count
 * already at zero is a fatal stop. */
void nameset_put(nameset *set, mdns_name *name);
/* One more reference on a name the caller already holds. */
static inline mdns_name *nameset_hold(mdns_name *name)
{
	name->ref++;
	return name;
}
/* The order of two names as DNS names: their texts byte by byte with ASCII
 * letters folded to lower case (RFC 6762 section 16). 0 for names that
 * differ only in the case of letters; the one comparison of names that
 * every match and every tree of the library uses. */
int mdns_name_cmp(const mdns_name *a, const mdns_name *b);
/* Logs every name with its count at level 10. */
void nameset_dump(const nameset *set);
/* Frees every name, whatever its count. */
void nameset_flush(nameset *set);
size_t nameset_size(const nameset *set);

/* ---- Keys and records ------------------------------------------------ */

enum {
	MDNS_KEY_UNIQUE = 1,  /* record: unique, sent with cache-flush */
	MDNS_KEY_UNICAST = 2, /* question: a unicast response is asked for (QU) */
};

/* A question, or the key of a record. The class holds its low 15 bits;
 * the class's top bit on the wire is a flag. */
typedef struct mdns_key {
	mdns_name *name;
	u16 cls; /* "class" in DNS terms */
	u16 type;
	u32 flags; /* MDNS_KEY_* */
} mdns_key;

typedef struct mdns_srv {
	u16 priority;
	u16 weight;
	u16 port;
	mdns_name *target;
} mdns_srv;

/* Data of the types without their own rule: an owned copy of the bytes
 * (NULL when len is 0). Received data whose names a sender may compress
 * (NSEC, MX, SOA and the like) holds them uncompressed. */
typedef struct mdns_raw {
	u8 *data;
	u16 len;
} mdns_raw;

/* Record data by the key's type. */
typedef union mdns_rdata {
	u8 a[4];          /* A */
	u8 aaaa[16];      /* AAAA */
	mdns_name *name;  /* NS, CNAME, PTR: the target */
	mdns_srv srv;     /* SRV */
	mdns_raw raw;     /* every other type, NSEC included */
} mdns_rdata;

typedef struct mdns_rr {
	mdns_key key;
	u32 ttl; /* seconds */
	mdns_rdata data;
} mdns_rr;

/* ---- Key and record trees -------------------------------------------- */

struct key_tree;

/* A node of a key tree: the link, its tree and the key. Owners with their
 * own state put this first in their node. */
typedef struct key_node {
	struct rb_node node;
	struct key_tree *tree;
	mdns_key key;
} key_node;

/* A node of a record tree: the same link, tree and key (as the record's
 * key), then TTL and data. */
typedef struct rr_node {
	struct rb_node node;
	struct key_tree *tree;
	mdns_rr rr;
} rr_node;

/* Tree callbacks get the owner's node (a key_node or rr_node at its start):
 * init after insertion, deinit before removal, release instead of freeing. */
typedef void (*key_tree_cb)(void *node);

typedef struct key_tree {
	struct rb_root root;
	nameset *names;
	size_t node_size; /* of the owner's node */
	key_tree_cb init;
	key_tree_cb deinit;
	key_tree_cb release;
	size_t count; /* nodes in the tree */
} key_tree;

/* Walk callbacks: 0 goes on, anything else stops the walk and is returned
 * by it. They may delete the node they are given, but no other node. */
typedef int (*key_walk_fn)(key_node *node, const mdns_key *pattern, void *arg);
typedef int (*rr_walk_fn)(rr_node *node, const mdns_key *pattern, void *arg);

/* node_size below sizeof(key_node) (key trees) or sizeof(rr_node) (record
 * trees) is a fatal stop. Callbacks may be NULL. */
void key_tree_init(key_tree *tree, nameset *names, size_t node_size, key_tree_cb init,
		   key_tree_cb deinit, key_tree_cb release);
void rr_tree_init(key_tree *tree, nameset *names, size_t node_size, key_tree_cb init,
		  key_tree_cb deinit, key_tree_cb release);

/* 0 when `pattern` matches `key`, else the order of the pattern against it. */
int rr_key_cmp_pattern(const mdns_key *pattern, const mdns_key *key);

/* A new node with a copy of the key and one more reference on its name,
 * inserted after equal keys. NULL on allocation failure. */
key_node *key_tree_add(key_tree *tree, const mdns_key *key);
/* The node must be in its tree (fatal stop otherwise). */
void key_tree_delete_node(key_node *node);
void key_tree_flush(key_tree *tree);
/* The first node the pattern matches, or NULL. */
key_node *key_tree_walk_start(key_tree *tree, const mdns_key *pattern);
/* The next node in tree order when the pattern matches it, else NULL. */
key_node *key_tree_walk_next(key_node *node, const mdns_key *pattern);
/* fn on each match in order until it returns non-zero; returns that or 0. */
int key_tree_walk(key_tree *tree, const mdns_key *pattern, key_walk_fn fn, void *arg);
/* Whether the node is linked in its tree (false once deleted, for nodes a
 * release callback keeps). */
bool key_node_in_tree(const key_node *node);

/* The equal record's node with the new TTL, or a new node holding copies of
 * the key, TTL and data with references on its names. Class or type 255 is a
 * fatal stop. NULL on allocation failure. */
rr_node *rr_tree_add(key_tree *tree, const mdns_rr *rr);
/* The equal record's node, or NULL. */
rr_node *rr_tree_get(key_tree *tree, const mdns_rr *rr);
rr_node *rr_tree_walk_start(key_tree *tree, const mdns_key *pattern);
rr_node *rr_tree_walk_next(rr_node *node, const mdns_key *pattern);
int rr_tree_walk(key_tree *tree, const mdns_key *pattern, rr_walk_fn fn, void *arg);
/* Re-sorts a node whose name or data the owner changed. */
void rr_tree_node_reinsert(rr_node *node);
/* Removes the node and releases its names and data with it. */
void rr_tree_delete_node(rr_node *node);
void rr_tree_flush(key_tree *tree);
bool rr_node_in_tree(const rr_node *node);

/* ---- Timers ---------------------------------------------------------- */

struct mdns_vclock;

/* Every timer of the library: a runtime timer, or an event of a test's
 * virtual clock when the context has one. */
typedef struct mdns_timer {
	ruk_timer rt;            /* callback and argument in both cases */
	struct mdns_vclock *vc;  /* NULL: the runtime timer runs it */
	u64 vdeadline_ms;        /* virtual clock: deadline and arming order */
	u64 vseq;
	bool varmed;
} mdns_timer;

/* ---- Library context, interfaces and the link tracker ---------------- */

typedef struct mdns mdns;
typedef struct mdns_iface mdns_iface;
typedef struct ruk_netlink ruk_netlink;

/* An IPv4 address of a link, keyed by the address (network order). */
typedef struct ruk_netlink_addr {
	struct rb_node node;
	u32 addr;
} ruk_netlink_addr;

/* A network link as the kernel reports it. */
typedef struct ruk_netlink_link {
	struct rb_node node; /* in the tracker's links, by index */
	ruk_netlink *nl;
	int index;
	char *name;           /* owned copy */
	u32 flags;            /* the kernel's interface flags */
	u32 mtu;
	int link;             /* IFLA_LINK */
	int master;           /* IFLA_MASTER */
	struct rb_root addrs; /* ruk_netlink_addr by address */
	mdns_iface *iface;    /* mDNS state on this link, or NULL */
} ruk_netlink_link;

typedef void (*ruk_netlink_link_hook)(ruk_netlink_link *link);
typedef void (*ruk_netlink_addr_hook)(ruk_netlink_link *link, ruk_netlink_addr *addr);

enum ruk_netlink_dump {
	RUK_NL_DUMP_LINKS = 0, /* the link dump is to be requested or runs */
	RUK_NL_DUMP_ADDRS = 1, /* the address dump is to be requested or runs */
	RUK_NL_DUMP_DONE = 2,
};

/* Follows the kernel's links and IPv4 addresses through rtnetlink. Hooks
 * run on the tracker's loop; the address hooks see the address already
 * added to, or already removed from, the link's tree. */
struct ruk_netlink {
	ruk_process *process;
	ruk_ioconn *conn;     /* the rtnetlink socket */
	int dump_state;       /* enum ruk_netlink_dump */
	struct rb_root links; /* ruk_netlink_link by index */
	ruk_netlink_link_hook newlink;
	ruk_netlink_link_hook modlink;
	ruk_netlink_link_hook dellink;
	ruk_netlink_addr_hook newaddr;
	ruk_netlink_addr_hook deladdr;
	bool dumping; /* a dump request was sent and its end not yet read */
	bool redump;  /* notifications were lost during a dump: dump again after it */
};

/* 0, or -1 when the socket cannot be made or registered. The dumps run
 * once the loop runs. */
int ruk_netlink_init(ruk_netlink *nl, ruk_process *process);
/* Calls the link-deleted hook for every link, frees them and closes the
 * socket. */
void ruk_netlink_deinit(ruk_netlink *nl);
/* The link of that index, or NULL. */
ruk_netlink_link *ruk_netlink_get_iface(ruk_netlink *nl, int ifindex);
/* The link's IPv4 address (network order), or NULL. */
ruk_netlink_addr *ruk_netlink_get_addr(ruk_netlink_link *link, u32 addr);

struct mdns_seam;

/* The library context; the caller owns it. */
struct mdns {
	ruk_process *process;
	struct ruk_list_head socks; /* the library's sockets */
	nameset names;
	ruk_rand_state rand;
	u32 query_interval_ms; /* base query interval */
	ruk_netlink nl;
	u32 filter_family; /* 0 none, AF_INET */
	u32 filter_addr;   /* IPv4, network order */
	void (*newif)(mdns_iface *iface); /* after an interface is set up */
	void (*delif)(mdns_iface *iface); /* before it is torn down */
	void *user; /* the library's user's, set with the hooks; never read here */
	struct mdns_seam *seam; /* tests only: virtual clock and send hook */
	u64 rx_messages;        /* messages that reached the packet path */
};

/* mDNS state of one link in use. */
struct mdns_iface {
	ruk_netlink_link *link;
	mdns *ctx;
	key_tree cache;              /* records learnt from responses */
	key_tree announce;           /* own records of every group */
	struct ruk_list_head groups; /* announce groups */
	key_tree queries;            /* local continuous queries */
	struct ruk_list_head deferred; /* received truncated queries */
	void *user;                  /* the library's user's; never read here */
	/* The link's last IPv4 address (network order) once it has none left,
	 * else 0: the source of the goodbyes of the tear-down that follows. */
	u32 gone_addr;
};

/* Starts the library: zeroes the context, makes the sockets (every message
 * goes out of and comes in on port 5335) and starts the tracker, which sets
 * up an interface for every suitable link as the loop learns of it. With an
 * IPv4 filter address (a sockaddr_in of 16 bytes) only the link that owns
 * it is used; an IPv6 filter counts as none; a shorter one is a fatal stop.
 * 0, or -1 when the tracker cannot start (the sockets are then released).
 * Call it before ruk_process_start or on loop 0, then set newif and delif. */
int mdns_init(mdns *ctx, ruk_process *process, const struct sockaddr *filter,
	      socklen_t filter_len);
/* Tears every interface down (announced groups send their goodbyes),
 * closes the sockets and frees the name set. Before the loops start, on
 * loop 0, or after ruk_process_wait has returned. */
void mdns_deinit(mdns *ctx);
/* The interface of that link index, or NULL when it has none. */
mdns_iface *mdns_netlink_get_iface(mdns *ctx, int ifindex);
/* Uniform in [low, high], both included, from the context's generator. */
u32 mdns_random_range(mdns *ctx, u32 low, u32 high);

/* ---- Packets --------------------------------------------------------- */

/* The DNS header in host order. */
typedef struct mdns_hdr {
	u16 id;
	u16 flags; /* MDNS_HDR_* */
	u16 qdcount;
	u16 ancount;
	u16 nscount;
	u16 arcount;
} mdns_hdr;

enum {
	MDNS_PKT_LEGACY = 1, /* from a source port other than 5335: the reply echoes the ID */
};

/* One DNS message as trees. Each header count equals the number of nodes in
 * its tree. */
typedef struct mdns_pkt {
	struct ruk_list_head link; /* in the interface's deferred list */
	mdns_iface *iface;
	u32 flags; /* MDNS_PKT_* */
	mdns_hdr hdr;
	key_tree qd; /* questions: plain key nodes */
	key_tree an; /* answers, authority and additional: plain record nodes */
	key_tree ns;
	key_tree ar;
	struct sockaddr_in src;
	mdns_timer timer; /* runs a deferred query; armed only when it is deferred */
} mdns_pkt;

/* Zeroes the packet, binds its trees to the interface's name set and
 * prepares its deferral timer without arming it. */
void pkt_init(mdns_iface *iface, mdns_pkt *pkt);
/* Unlinks the packet when it is on a list, stops a pending deferral and
 * empties its trees. */
void pkt_cleanup(mdns_pkt *pkt);
/* Cleans and frees every packet of the list. */
void packet_cleanup(struct ruk_list_head *list);

/* Removes the questions the key matches as a pattern (only exactly equal
 * ones for a key of class 255 with another type), then adds the key.
 * NULL on allocation failure. */
key_node *pkt_add_question(mdns_pkt *pkt, const mdns_key *key);
/* Add a record to the answer, authority or additional section; an equal
 * record there only gets the new TTL. NULL on allocation failure. */
rr_node *pkt_add_anrr(mdns_pkt *pkt, const mdns_rr *rr);
rr_node *pkt_add_nsrr(mdns_pkt *pkt, const mdns_rr *rr);
rr_node *pkt_add_arrr(mdns_pkt *pkt, const mdns_rr *rr);

/* Sends the packet on its interface (the interface's index pinned), to
 * `dest` or, when NULL, to 224.0.0.251:5335, in messages that fit the
 * link's MTU. 0, or -1 after logging why. */
int pkt_sendto(mdns_pkt *pkt, const struct sockaddr_in *dest);
int pkt_send(mdns_pkt *pkt);
/* One finished message out of the interface. 0, or -1 after logging. */
int send_packet(mdns_iface *iface, const u8 *data, size_t len, const struct sockaddr_in *dest);

/* "A", "PTR", ... for types up to 255 that have a name, else "UNKNOWN". */
const char *dns_typename(unsigned type);
/* "C_IN", "C_ANY" or "UNKNOWN". */
const char *dns_classname(unsigned cls);

/* ---- Queries ---------------------------------------------------------- */

typedef struct mdns_query_node mdns_query_node;

/* Told that a record the query matches appeared (gone 0) or is gone (gone
 * 1). The record is only valid during the call. */
typedef void (*mdns_query_fn)(mdns_query_node *q, const mdns_rr *rr, int gone);

/* A continuous query of an interface, in its query tree. The tree holds
 * one reference; mdns_query_add_node gives the caller one more. A node out
 * of the tree (deleted) no longer has a name in its key and is never
 * called again; it is freed when its last reference goes. */
struct mdns_query_node {
	key_node key;      /* name, class, type; the unique flag is cleared */
	int ref;
	mdns_timer timer;  /* the next send */
	u32 sends;         /* sends so far, saturating */
	mdns_query_fn cb;
	void *user;
};

/* Adds a query on `iface`: it is sent 20 to 140 ms from now, then 1, 2, 4
 * ... s apart, at most one hour apart, with the records already known as
 * known answers. Its callback learns of every matching record that appears
 * or goes: at once of the first one already known (a visible own record,
 * else a cached one), then of each one the cache or the own groups gain or
 * lose. A key of class 255 with a type other than 255 is a fatal stop.
 * 0, or -1 on allocation failure.
 *
 * Callbacks may add and delete queries, their own included. Whoever calls
 * them first takes a reference on each query it will call, then calls only
 * those still in the tree, then drops the references: a query deleted by
 * an earlier callback of the same record is not called, and no node is
 * freed under a caller. A cache entry that is being removed is reported
 * before it is freed. Tearing an interface down calls no callback. */
int mdns_query_add(mdns_iface *iface, const mdns_key *key, mdns_query_fn cb, void *user);
/* mdns_query_add, returning the node with one more reference for the
 * caller (to be dropped by mdns_query_delete_node), or NULL. */
mdns_query_node *mdns_query_add_node(mdns_iface *iface, const mdns_key *key, mdns_query_fn cb,
				     void *user);
/* Deletes every query of `iface` whose key equals `key` and whose
 * callback is `cb`. */
void mdns_query_delete(mdns_iface *iface, const mdns_key *key, mdns_query_fn cb);
/* Takes the query out of its tree when it is still there, then drops the
 * caller's reference. */
void mdns_query_delete_node(mdns_query_node *q);

/* ---- Announce groups ------------------------------------------------- */

/* A group is probed (when it holds a unique record) and then announced as
 * one. Records of a group in state NEW are invisible to every lookup. */
enum mdns_group_state {
	MDNS_GROUP_NEW = 0,
	MDNS_GROUP_PROBING = 1,
	MDNS_GROUP_ANNOUNCING = 2,
	MDNS_GROUP_ANNOUNCED = 3,
};

struct mdns_group;

/* An own record in the interface's announce tree. */
typedef struct mdns_announce_node {
	rr_node rr;
	struct ruk_list_head glink; /* in its group's record list */
	struct mdns_group *group;
} mdns_announce_node;

/* Called when a probe of the group lost against another host, with the
 * group reset to NEW, before it is committed again: the owner may rename
 * (mdns_service_instance_reset_name), but must not delete the group. */
typedef void (*mdns_conflict_fn)(mdns_announce_node *node);

typedef struct mdns_group {
	struct ruk_list_head link; /* in the interface's group list */
	mdns_iface *iface;
	struct ruk_list_head records; /* mdns_announce_node by glink */
	mdns_timer timer;
	int state; /* enum mdns_group_state */
	u32 probes;
	u32 announces;
	mdns_conflict_fn conflict; /* may be NULL */
} mdns_group;

/* A service instance for mdns_group_add_service. */
typedef struct mdns_service {
	const char *service;  /* "quillbar" gives "_quillbar._<protocol>.local" */
	const char *protocol; /* "tcp" */
	const char *instance;
	const char *host;     /* full host name, e.g. "3.c1.quillbar.local" */
	u16 priority;
	u16 weight;
	const char *txt;      /* raw TXT data, used without its terminator */
	struct sockaddr_storage addr; /* IPv4 or IPv6, with the service port */
} mdns_service;

/* The records mdns_group_add_service makes, in this order. */
enum mdns_service_record {
	MDNS_SVC_ADDR,     /* host A or AAAA, unique, TTL 120 */
	MDNS_SVC_SRV,      /* instance SRV to the host, TTL 120 */
	MDNS_SVC_TXT,      /* instance TXT, TTL 4500 */
	MDNS_SVC_PTR,      /* service type PTR to the instance, TTL 4500 */
	MDNS_SVC_SERVICES, /* "_services._dns-sd._udp.local" PTR to the type, TTL 4500 */
	MDNS_SVC_RECORDS,
};

/* A new empty group at the end of the interface's list; NULL on allocation
 * failure. */
mdns_group *mdns_group_create(mdns_iface *iface, mdns_conflict_fn conflict);
/* Adds a copy of the record (an equal own record of the interface moves
 * into this group). The group must be NEW; a unique record must not join
 * two or more visible records of its name, class and type (fatal stops).
 * NULL on allocation failure. */
mdns_announce_node *mdns_group_add_rr(mdns_group *group, const mdns_rr *rr);
/* Adds the five records of a service instance into `out` (enum
 * mdns_service_record order). -1 with nothing added when a name cannot be
 * made, the address is neither IPv4 nor IPv6, or an allocation fails. */
int mdns_group_add_service(mdns_group *group, const mdns_service *svc,
			   mdns_announce_node *out[MDNS_SVC_RECORDS]);
/* Gives the address record and the SRV target a new host name. Their group
 * must be NEW (as inside the conflict callback). 0, or -1 on allocation
 * failure with nothing changed. */
int mdns_service_instance_reset_name(mdns *ctx, mdns_announce_node *records[MDNS_SVC_RECORDS],
				     const char *host);
/* Starts probing and announcing. The group must be NEW. */
void mdns_group_commit(mdns_group *group);
/* Withdraws the group (goodbyes when it was announcing or announced) and
 * frees it with its records. */
void mdns_group_delete(mdns_group *group);

RUK_EXTERN_C_END

#endif
