/* Every public header compiled as C11, with the static initialisers and the
 * allocation macros used from C. ruk_c_compat_check() is run by the C++ tests. */
#include "ruk/ruk_io.h"

#include "ruk/bufqueue.h"
#include "ruk/byteorder.h"
#include "ruk/clock.h"
#include "ruk/config_text.h"
#include "ruk/cpu.h"
#include "ruk/crc.h"
#include "ruk/digest.h"
#include "ruk/errors.h"
#include "ruk/hash.h"
#include "ruk/list.h"
#include "ruk/log.h"
#include "ruk/lz4t.h"
#include "ruk/mem.h"
#include "ruk/minheap.h"
#include "ruk/msg.h"
#include "ruk/net.h"
#include "ruk/args.h"
#include "ruk/parse.h"
#include "ruk/pem.h"
#include "ruk/ssl.h"
#include "ruk/ioconn.h"
#include "ruk/sockcb.h"
#include "ruk/sockio.h"
#include "ruk/random.h"
#include "ruk/rbtree.h"
#include "ruk/secure.h"
#include "ruk/sort.h"
#include "ruk/types.h"
#include "ruk/version.h"
#include "ruk/write_all.h"

#include <string.h>

/* One item sits in both the list and the red-black tree, so it is unlinked from both before it is
   freed. */
struct c_item {
	struct ruk_list_head link;
	struct rb_node node;
	int key;
};

/* Static initialisers from C; the check requires both to be empty on entry and leaves them empty
   again. */
static struct ruk_list_head c_list = RUK_LIST_HEAD_INIT(c_list);
static struct rb_root c_tree = RB_ROOT_INIT;
static ruk_alloc_site c_site;
static const ruk_bug_site c_bug_site = {__FILE__, "ruk_c_compat_check", __LINE__};

struct c_heap_item {
	struct mh_node node;
	u64 key;
};

static int c_heap_cmp(const struct mh_node *a, const struct mh_node *b)
{
	/* The casts rely on node being the first member of c_heap_item; the result is -1, 0 or 1. */
	u64 ka = ((const struct c_heap_item *)a)->key, kb = ((const struct c_heap_item *)b)->key;
	return ka < kb ? -1 : ka > kb;
}

static int c_int_cmp(void *ctx, size_t i, size_t j)
{
	/* ctx is the int array; quick_partition passes indices into it. */
	const int *v = ctx;
	return v[i] < v[j] ? -1 : v[i] > v[j];
}

static void c_int_swap(void *ctx, size_t i, size_t j)
{
	int *v = ctx, t = v[i];
	v[i] = v[j];
	v[j] = t;
}

static int c_list_cmp(const struct ruk_list_head *a, const struct ruk_list_head *b)
{
	int ka = ruk_list_entry(a, struct c_item, link)->key;
	int kb = ruk_list_entry(b, struct c_item, link)->key;
	return ka < kb ? -1 : ka > kb;
}

/* The containers and parsers from C; 0 or the line of the failed step. */
static int c_containers_check(void)
{
	struct c_heap_item hi[3] = {{.key = 1}, {.key = 2}, {.key = 0}};
	struct mh_heap h;
	mh_init(&h, c_heap_cmp);
	for (int i = 0; i < 3; i++)
		mh_insert(&h, &hi[i].node);
	/* After keys 1, 2, 0 are inserted, the root must be the key-0 item and the last slot hi[0]. */
	if (h.root != &hi[2].node || h.last != &hi[0].node || h.count != 3)
		return __LINE__;

	ruk_hash_map m;
	const u64 val[2] = {7, 8};
	ruk_hash_map_init(&m, 2, 0, RUK_HASH_SHRINK);
	ruk_hash_map_set(&m, UINT64_MAX, val);
	const ruk_hash_map_entry *e = ruk_hash_map_next(&m, NULL);
	/* UINT64_MAX is used as an ordinary key. Iteration starts from NULL, and the single entry must
	   have no successor. */
	if (!e || e->key != UINT64_MAX || e->value[1] != 8 || ruk_hash_map_next(&m, e) || m.count != 1)
		return __LINE__;
	ruk_hash_map_fini(&m);

	int v[5] = {4, 1, 3, 0, 2};
	/* Partitioning five values 0..4 around index 2 must leave 2 there. */
	quick_partition(v, 5, 2, c_int_cmp, c_int_swap);
	struct c_item li[3] = {{.key = 2}, {.key = 1}, {.key = 2}};
	struct ruk_list_head lh;
	ruk_list_init(&lh);
	for (int i = 0; i < 3; i++)
		ruk_list_add_tail(&li[i].link, &lh);
	cd_list_sort(&lh, c_list_cmp);
	/* Keys 2, 1, 2: li[1] goes first, and the equal keys keep insertion order, so li[2] ends last. */
	if (v[2] != 2 || lh.next != &li[1].link || lh.prev != &li[2].link)
		return __LINE__;

	char text[] = "a = 1\nb = x";
	/* sizeof minus one leaves out the string's terminator. */
	ruk_config *cfg = ruk_read_config_mem(text, sizeof(text) - 1);
	s32 a = 0;
	u64 ms = 0;
	/* getint returns 0 on success. "1m30s" must give 90000 ms. */
	if (!cfg || ruk_config_getint(cfg, "a", &a, 4) || a != 1 || strcmp(ruk_config_getstr(cfg, "b"), "x") ||
	    parse_time_duration("1m30s", &ms) || ms != 90000)
		return __LINE__;
	ruk_free_config(cfg);

	/* Little-endian fields at odd offsets: least significant byte first. */
	u8 le[12] = {0};
	ruk_store_le64(le + 1, 0x0807060504030201ull);
	ruk_store_le16(le + 9, 0x0a09);
	/* The store at le+1 puts byte 1 in le[1] and byte 8 in le[8]. A 32-bit load at le+3 reads
	   bytes 3..6, giving 0x06050403. */
	if (le[1] != 1 || le[8] != 8 || le[9] != 9 || le[10] != 10 ||
	    ruk_load_le64(le + 1) != 0x0807060504030201ull || ruk_load_le32(le + 3) != 0x06050403 ||
	    ruk_load_le16(le + 9) != 0x0a09)
		return __LINE__;
	ruk_store_le32(le + 3, 0xa0b0c0d0);
	/* Overwriting bytes 3..6 must leave the neighbours le[2] and le[7] untouched. */
	if (le[3] != 0xd0 || le[6] != 0xa0 || le[2] != 2 || le[7] != 7)
		return __LINE__;
	return 0;
}

static void c_tree_insert(struct c_item *it)
{
	struct rb_node **link = &c_tree.rb_node, *parent = NULL;
	while (*link) {
		parent = *link;
		/* Smaller keys go left, equal or larger go right. */
		link = it->key < rb_entry(parent, struct c_item, node)->key ? &parent->rb_left
									  : &parent->rb_right;
	}
	rb_link_node(&it->node, parent, link);
	rb_insert_fixup(&c_tree, &it->node);
}

/* 0 on success, otherwise the line of the failed step. */
int ruk_c_compat_check(void)
{
	enum { N = 5 };
	struct c_item *items[N];
	struct ruk_list_head *pos, *tmp;
	int i, n = 0, prev = -1;
	struct rb_node *rn;
	bufqueue q;
	char out[8];
	ruk_rand_state rs;

	if (!ruk_list_empty(&c_list) || !rb_empty_root(&c_tree) || c_bug_site.line <= 0)
		return __LINE__;
	for (i = 0; i < N; i++) {
		items[i] = ruk_zmalloc(sizeof(*items[i]));
		if (!items[i])
			return __LINE__;
		/* (i*3)%5 gives 0, 3, 1, 4, 2, a permutation of 0..4. So the in-order walk must rise
		   strictly and end at 4. */
		items[i]->key = (i * 3) % N;
		ruk_list_add_tail(&items[i]->link, &c_list);
		c_tree_insert(items[i]);
	}
	ruk_list_for_each(pos, &c_list)
		n++;
	for (rn = rb_first(&c_tree); rn; rn = rb_next(rn)) {
		int k = rb_entry(rn, struct c_item, node)->key;
		if (k <= prev)
			return __LINE__;
		prev = k;
	}
	if (n != N || prev != N - 1)
		return __LINE__;
	/* The safe variant is needed because each item is freed during the walk. */
	ruk_list_for_each_safe(pos, tmp, &c_list)
	{
		struct c_item *it = ruk_list_entry(pos, struct c_item, link);
		ruk_list_del(&it->link);
		rb_delete(&c_tree, &it->node);
		ruk_free(it);
	}
	if (!ruk_list_empty(&c_list) || !rb_empty_root(&c_tree))
		return __LINE__;

	void *p = __ruk_malloc(&c_site, "c_compat.c:1", 1, 16);
	ruk_free(p);
	/* One malloc and one free: one call in total and nothing live. */
	if (ruk_alloc_site_total_calls(&c_site) != 1 || ruk_alloc_site_live_blocks(&c_site) != 0)
		return __LINE__;

	bufqueue_init(&q, 64);
	/* "ab" followed by the formatted 42 is four bytes. */
	if (bufqueue_put_copy(&q, "ab", 2) || bufqueue_printf(&q, "%d", 42) ||
	    bufqueue_get_copy(&q, out, sizeof(out)) != 4 || memcmp(out, "ab42", 4))
		return __LINE__;
	bufqueue_clear(&q);

	ruk_srandom(&rs, 1);
	/* The range is inclusive, so 3..3 can only give 3. */
	if (ruk_rand_range(&rs, 3, 3) != 3)
		return __LINE__;
	/* The version check passes: major and minor match the library's 7.27, and patch 1 is at most
	   its 314. */
	if (ruk_errno_to_err(-2) != RUK_ERR_NOTFOUND || !ruk_build_version_compatible("7.27.1"))
		return __LINE__;

	/* The message record has the same layout in C: the data follows it. */
	ruk_msg *m = ruk_alloc_input_msg(3);
	/* The record's size must be a multiple of 16 and its data must start right after it. */
	if (!m || sizeof(ruk_msg) % 16 || ruk_msg_data(m) != (void *)(m + 1) || m->size != 3)
		return __LINE__;
	ruk_free_msg(m);

	/* The 24-byte address, built inline as callers do. */
	{
		ruk_netaddr a = {RUK_NETADDR_TCP, 0x429c /* htons(40002) */, 0, {0}};
		char text[32];
		if (sizeof(a) != 24 || ruk_format_netaddr(&a, text, sizeof(text)) ||
		    strcmp(text, "0.0.0.0:40002"))
			return __LINE__;
	}

	/* The TLS and PEM headers with OpenSSL's types. */
	{
		STACK_OF(X509) *certs = sk_X509_new_null();
		/* Whitespace-only PEM text must give 0. */
		int r = certs ? ruk_certs_from_pem(" \n", certs) : -1;
		sk_X509_free(certs);
		/* Calls on a NULL socket must return -RUK_ERR_INVAL, and the cipher name must be "(NONE)". */
		if (r != 0 || strcmp(ruk_ssl_socket_get_cipher_name(NULL), "(NONE)") ||
		    ruk_ssl_socket_co_connect(NULL) != -RUK_ERR_INVAL ||
		    ruk_ssl_socket_set_no_verify(NULL) != -RUK_ERR_INVAL || ruk_ssl_trust_cert(NULL) != -RUK_ERR_INVAL)
			return __LINE__;
	}
	/* The container checks run last; their failing line or 0 becomes the result. */
	return c_containers_check();
}
