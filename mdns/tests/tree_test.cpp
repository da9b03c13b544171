// Name set and record trees against a sorted-vector model: order, lookups,
// wildcard walks and name reference counts after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>

#include "codec_support.h"

using namespace mdns_test;

namespace {

// Names with shared suffixes.
const char *const kPool[20] = {
	"local",          "a.local",         "b.local",          "x.a.local",
	"y.a.local",      "_tcp.local",      "_svc._tcp.local",  "i1._svc._tcp.local",
	"i2._svc._tcp.local", "A.local",     "host.local",       "1.host.local",
	"2.host.local",   "z",               "a.z",              "b.a.z",
	"example",        "w.example",       "ww.example",       "w\\.w.example",
};

// DNS names match without regard to the case of ASCII letters.
std::string folded(std::string name)
{
	// Only ASCII A to Z change, so other bytes, including the escaped dot in "w\\.w.example", stay
	// as they are.
	for (char &ch : name)
		if (ch >= 'A' && ch <= 'Z')
			ch = (char)(ch - 'A' + 'a');
	return name;
}

// The model's own order: name text with letters folded, class, type, then
// data by type.
auto model_key(const rr_spec &s)
{
	// Names compare by folded text, so "A.local" and "a.local" share a key.
	return std::make_tuple(folded(s.name), s.cls, s.type);
}

// Returns a negative, zero or positive value. Name targets compare folded; SRV compares priority,
// weight and port first, then the folded target.
int model_data_cmp(const rr_spec &a, const rr_spec &b)
{
	switch (a.type) {
	case MDNS_T_PTR:
	case MDNS_T_NS:
	case MDNS_T_CNAME:
		return folded(a.target).compare(folded(b.target));
	case MDNS_T_SRV:
		if (std::tie(a.priority, a.weight, a.port) != std::tie(b.priority, b.weight, b.port))
			return std::tie(a.priority, a.weight, a.port) < std::tie(b.priority, b.weight, b.port) ? -1 : 1;
		return folded(a.target).compare(folded(b.target));
	default: // bytes; a shorter prefix first
		// std::vector ordering is lexicographic, so {0} sorts before {0, 0} and {0, 0} before {1}.
		return a.bytes == b.bytes ? 0 : a.bytes < b.bytes ? -1 : 1;
	}
}

bool model_less(const rr_spec &a, const rr_spec &b)
{
	if (model_key(a) != model_key(b))
		return model_key(a) < model_key(b);
	return model_data_cmp(a, b) < 0;
}

bool model_equal(const rr_spec &a, const rr_spec &b)
{
	return model_key(a) == model_key(b) && model_data_cmp(a, b) == 0;
}

// pick(n) is rng() modulo n. Owners and targets come from kPool, so records often share names and
// may differ only in case.
rr_spec random_record(std::mt19937_64 &rng)
{
	auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
	std::string name = kPool[pick(20)];
	rr_spec s;
	switch (pick(6)) {
	case 0: {
		const char *addrs[] = {"192.0.2.1", "192.0.2.2", "10.0.0.1"};
		s = A(name, addrs[pick(3)]);
		break;
	}
	case 1:
		s = AAAA(name, pick(2) ? "2001:db8::1" : "fe80::1");
		break;
	case 2:
		s = NAME(MDNS_T_PTR, name, kPool[pick(20)]);
		break;
	case 3:
		// The port is 1 or 256, with priority and weight 0 or 1, so equal SRV keys often differ
		// only in their target.
		s = SRV(name, (u16)pick(2), (u16)pick(2), (u16)(1 + pick(2) * 255), kPool[pick(20)]);
		break;
	case 4: {
		const std::vector<std::vector<std::string>> txts = {{}, {"a"}, {"ab"}, {"b"}, {"a", "b"}};
		s = TXT(name, txts[pick(5)]);
		break;
	}
	default: {
		const std::vector<std::vector<u8>> raws = {{}, {0}, {0, 0}, {1}, {0xff, 0}};
		s = RAW(name, 99, raws[pick(5)]);
		break;
	}
	}
	// One record in four gets class 3, exercising the class part of keys and walks.
	s.cls = pick(4) ? MDNS_C_IN : 3;
	s.ttl = (u32)pick(1000);
	s.flags = pick(2) ? MDNS_KEY_UNIQUE : 0;
	return s;
}

// Only address and raw kinds give bytes; every other kind gives an empty vector, and expect_same
// calls this only outside the name and SRV kinds.
std::vector<u8> node_bytes(const mdns_rr &rr)
{
	switch (mdns_kind_of(rr.key.type)) {
	case mdns_rdata_kind::addr4:
		return {rr.data.a, rr.data.a + 4};
	case mdns_rdata_kind::addr6:
		return {rr.data.aaaa, rr.data.aaaa + 16};
	case mdns_rdata_kind::raw:
		return {rr.data.raw.data, rr.data.raw.data + rr.data.raw.len};
	default:
		return {};
	}
}

// The node holds exactly the model's record, TTL and flags.
void expect_same(const rr_spec &s, const mdns_rr &rr)
{
	// Exact string comparison: the node must keep the case the record was first added with, which
	// is what the model keeps on an equal add.
	EXPECT_STREQ(rr.key.name->name, s.name.c_str());
	EXPECT_EQ(rr.key.cls, s.cls);
	EXPECT_EQ(rr.key.type, s.type);
	EXPECT_EQ(rr.ttl, s.ttl);
	EXPECT_EQ(rr.key.flags, s.flags);
	switch (mdns_kind_of(rr.key.type)) {
	case mdns_rdata_kind::name:
		EXPECT_STREQ(rr.data.name->name, s.target.c_str());
		break;
	case mdns_rdata_kind::srv:
		EXPECT_EQ(std::tie(rr.data.srv.priority, rr.data.srv.weight, rr.data.srv.port),
			  std::tie(s.priority, s.weight, s.port));
		EXPECT_STREQ(rr.data.srv.target->name, s.target.c_str());
		break;
	default:
		EXPECT_EQ(node_bytes(rr), s.bytes);
	}
}

// Looks up a record of the model without changing any reference count
// (the name must be interned already).
mdns_name *find_name(nameset *set, const std::string &text)
{
	// A linear walk matching the exact text, so "A.local" and "a.local" are told apart; returns
	// nullptr when the name is not interned.
	for (rb_node *n = rb_first(&set->root); n; n = rb_next(n))
		if (rb_entry(n, mdns_name, node)->name == text)
			return rb_entry(n, mdns_name, node);
	return nullptr;
}

struct tree_fixture {
	codec_ctx c;
	key_tree tree;
	// Raised by on_init and lowered by on_deinit; it must equal the model's size after each step.
	int live = 0; // inits minus deinits

	// Bytes after the rr_node that the tree must leave alone.
	static constexpr size_t kOwnerState = 24;

	tree_fixture()
	{
		// The larger node size leaves room for the owner state that the callbacks fill and check.
		rr_tree_init(&tree, c.names(), sizeof(rr_node) + kOwnerState, on_init, on_deinit, nullptr);
	}

	// The callbacks receive only the node, so they reach the fixture through this pointer; it must
	// be set before the first add.
	static tree_fixture *self;
	static void on_init(void *node)
	{
		memset(static_cast<char *>(node) + sizeof(rr_node), 0xa5, kOwnerState);
		self->live++;
	}
	static void on_deinit(void *node)
	{
		// The last byte must still hold the 0xa5 written by on_init when the node goes.
		EXPECT_EQ(static_cast<u8 *>(node)[sizeof(rr_node) + kOwnerState - 1], 0xa5)
			<< "owner state lost";
		self->live--;
	}
};
tree_fixture *tree_fixture::self;

// Look-up form of a record whose names the tree already holds.
mdns_rr spec_rr(nameset *set, const rr_spec &s)
{
	// The names are found without taking references, so the result is only good while the tree
	// still holds them.
	return make_rr(s, find_name(set, s.name), s.target.empty() ? nullptr : find_name(set, s.target));
}

void check_against_model(tree_fixture &f, const std::vector<rr_spec> &model)
{
	nameset *set = f.c.names();
	ASSERT_EQ(f.tree.count, model.size());
	ASSERT_EQ(f.live, (int)model.size());
	// Order.
	size_t i = 0;
	// In-order traversal must visit the records in exactly the model's sorted order.
	for (rb_node *n = rb_first(&f.tree.root); n; n = rb_next(n), i++)
		expect_same(model[i], rb_entry(n, rr_node, node)->rr);
	// Lookups.
	for (const rr_spec &s : model) {
		mdns_rr rr = spec_rr(set, s);
		rr_node *n = rr_tree_get(&f.tree, &rr);
		ASSERT_TRUE(n) << "record in the model not found: " << s.name;
		EXPECT_EQ(n->rr.ttl, s.ttl);
	}
	// Walks and reference counts, per name.
	std::map<std::string, int> refs;
	// Each record holds one reference to its owner and one to its target, counted per exact text
	// because names differing in case are interned apart.
	for (const rr_spec &s : model) {
		refs[s.name]++;
		if (!s.target.empty())
			refs[s.target]++;
	}
	for (const char *name : kPool) {
		mdns_name *node = find_name(set, name);
		EXPECT_EQ(node ? node->ref : 0, refs.count(name) ? refs[name] : 0) << name;
		if (!node)
			continue;
		// Class and type 255 act as wildcards: any class and type, class 1 with any type, then
		// class 1 with type 12.
		const mdns_key patterns[] = {{node, 255, 255, 0}, {node, 1, 255, 0}, {node, 1, 12, 0}};
		for (const mdns_key &p : patterns) {
			size_t want = std::count_if(model.begin(), model.end(), [&](const rr_spec &s) {
				// The walk matches on the folded name, so a walk from "A.local" also counts the
				// records of "a.local".
				return folded(s.name) == folded(name) && (p.cls == 255 || s.cls == p.cls) &&
				       (p.type == 255 || s.type == p.type);
			});
			size_t got = 0;
			for (rr_node *n = rr_tree_walk_start(&f.tree, &p); n; n = rr_tree_walk_next(n, &p)) {
				EXPECT_EQ(folded(n->rr.key.name->name), folded(name));
				got++;
			}
			EXPECT_EQ(got, want) << name << " pattern " << p.cls << "/" << p.type;
		}
	}
	// Every interned name must still be referenced by some record.
	EXPECT_EQ(nameset_size(set), refs.size());
}

} // namespace

TEST(RecordTree, MatchesSortedModel)
{
	tree_fixture f;
	tree_fixture::self = &f;
	// The fixed seed makes a failing step reproduce.
	std::mt19937_64 rng(46);
	std::vector<rr_spec> model;
	for (int step = 0; step < 20000; step++) {
		// Adds, TTL updates and deletes, keeping about 100 records.
		unsigned op = rng() % 10;
		// With 100 records or more, adds fall from half of the steps to a fifth and deletes rise
		// from three in ten to six in ten, holding the size near 100.
		bool big = model.size() >= 100;
		if (model.empty() || op < (big ? 2u : 5u)) {
			rr_spec s = random_record(rng);
			auto it = std::lower_bound(model.begin(), model.end(), s, model_less);
			if (it != model.end() && model_equal(*it, s))
				it->ttl = s.ttl; // an equal record only takes the TTL, not the name's case
			else
				model.insert(it, s);
			rr_node *n = add_rr(&f.tree, s);
			ASSERT_TRUE(n);
			EXPECT_EQ(n->rr.ttl, s.ttl);
		} else if (op < (big ? 4u : 7u)) {
			rr_spec &s = model[rng() % model.size()];
			rr_spec again = s;
			again.ttl = (u32)(rng() % 1000);
			// The flipped flag and new TTL go to the tree, but the model takes only the TTL, so
			// the tree must keep the flags of the first add.
			again.flags ^= MDNS_KEY_UNIQUE;
			s.ttl = again.ttl;
			ASSERT_TRUE(add_rr(&f.tree, again));
		} else {
			size_t i = rng() % model.size();
			mdns_rr rr = spec_rr(f.c.names(), model[i]);
			rr_node *n = rr_tree_get(&f.tree, &rr);
			ASSERT_TRUE(n);
			// The model entry is erased after the delete, keeping index i valid for the lookup.
			rr_tree_delete_node(n);
			model.erase(model.begin() + (long)i);
		}
		ASSERT_NO_FATAL_FAILURE(check_against_model(f, model)) << "step " << step;
		// EXPECT failures do not stop the loop, so this stops at the first step that diverged
		// rather than repeating errors for 20000 steps.
		if (HasFailure())
			FAIL() << "diverged at step " << step;
	}
	rr_tree_flush(&f.tree);
	EXPECT_EQ(f.tree.count, 0u);
	EXPECT_EQ(f.live, 0);
	// The flush must release every record's owner and target references.
	EXPECT_EQ(nameset_size(f.c.names()), 0u) << "names left after the flush";
}

TEST(RecordTree, EdgeCases)
{
	struct row {
		const char *name;
		void (*run)(codec_ctx &c, key_tree &t);
	} rows[] = {
		{"{name, ANY, ANY} matches every record of the name",
		 [](codec_ctx &c, key_tree &t) {
			 add_rr(&t, A("h.local", "192.0.2.1"));
			 add_rr(&t, NAME(MDNS_T_PTR, "h.local", "x.local"));
			 rr_spec chaos = A("h.local", "192.0.2.2");
			 chaos.cls = 3;
			 add_rr(&t, chaos);
			 // Neighbours on both sides check that the walk stops at the name's edges.
			 add_rr(&t, A("g.local", "192.0.2.3"));
			 add_rr(&t, A("i.local", "192.0.2.3"));
			 // This takes a reference, returned by the put at the end of the row so the row leaves
			 // no names behind.
			 mdns_name *h = nameset_get(c.names(), "h.local");
			 mdns_key any = {h, 255, 255, 0}, in = {h, 1, 255, 0};
			 int n_any = 0, n_in = 0;
			 rr_tree_walk(&t, &any, [](rr_node *, const mdns_key *, void *a) { ++*(int *)a; return 0; }, &n_any);
			 rr_tree_walk(&t, &in, [](rr_node *, const mdns_key *, void *a) { ++*(int *)a; return 0; }, &n_in);
			 EXPECT_EQ(n_any, 3);
			 EXPECT_EQ(n_in, 2) << "{name, IN, ANY} is every IN record";
			 nameset_put(c.names(), h);
		 }},
		{"the same record twice keeps one node with the second TTL",
		 [](codec_ctx &, key_tree &t) {
			 rr_node *a = add_rr(&t, A("h.local", "192.0.2.1", 120, MDNS_KEY_UNIQUE));
			 rr_node *b = add_rr(&t, A("h.local", "192.0.2.1", 60, 0));
			 EXPECT_EQ(a, b);
			 EXPECT_EQ(t.count, 1u);
			 EXPECT_EQ(b->rr.ttl, 60u);
			 // The second add's flags of 0 are dropped while its TTL is kept.
			 EXPECT_EQ(b->rr.key.flags, (u32)MDNS_KEY_UNIQUE) << "flags are not part of equality";
		 }},
		{"interning twice gives one node with count 2; two puts free it",
		 [](codec_ctx &c, key_tree &) {
			 mdns_name *a = nameset_get(c.names(), "n.local");
			 mdns_name *b = nameset_get(c.names(), "n.local");
			 EXPECT_EQ(a, b);
			 EXPECT_EQ(a->ref, 2);
			 nameset_put(c.names(), a);
			 EXPECT_EQ(nameset_size(c.names()), 1u);
			 nameset_put(c.names(), b);
			 EXPECT_EQ(nameset_size(c.names()), 0u);
		 }},
		{"names differing in case are interned apart and match as one name",
		 [](codec_ctx &c, key_tree &t) {
			 mdns_name *a = nameset_get(c.names(), "n.local");
			 mdns_name *b = nameset_get(c.names(), "N.local");
			 EXPECT_NE(a, b) << "the case a name came in was lost";
			 EXPECT_EQ(mdns_name_cmp(a, b), 0);
			 nameset_put(c.names(), a);
			 nameset_put(c.names(), b);

			 rr_node *h = add_rr(&t, A("h.Local", "192.0.2.1", 120));
			 add_rr(&t, A("B.local", "192.0.2.1"));
			 EXPECT_EQ(add_rr(&t, A("H.LOCAL", "192.0.2.1", 60)), h) << "not the same record";
			 EXPECT_STREQ(h->rr.key.name->name, "h.Local") << "the stored case changed";
			 EXPECT_EQ(h->rr.ttl, 60u);
			 rr_node *p = add_rr(&t, NAME(MDNS_T_PTR, "s.local", "I.s.local"));
			 EXPECT_EQ(add_rr(&t, NAME(MDNS_T_PTR, "S.local", "i.S.LOCAL")), p)
				 << "targets differing in case made another record";
			 rr_node *v = add_rr(&t, SRV("v.local", 0, 0, 1, "T.local"));
			 EXPECT_EQ(add_rr(&t, SRV("v.local", 0, 0, 1, "t.local")), v);
			 EXPECT_EQ(t.count, 4u);
			 // Order by folded text: "B" after "a", before "h".
			 EXPECT_STREQ(rb_entry(rb_first(&t.root), rr_node, node)->rr.key.name->name, "B.local");
			 for (const char *asked : {"h.local", "H.lOcAl"}) {
				 mdns_name *q = nameset_get(c.names(), asked);
				 const mdns_key any = {q, MDNS_C_ANY, MDNS_T_ANY, 0}, a_in = {q, MDNS_C_IN, MDNS_T_A, 0};
				 EXPECT_EQ(rr_tree_walk_start(&t, &any), h) << asked;
				 EXPECT_EQ(rr_tree_walk_start(&t, &a_in), h) << asked;
				 EXPECT_EQ(rr_tree_walk_next(h, &any), nullptr) << asked;
				 nameset_put(c.names(), q);
			 }
		 }},
		{"equal keys keep their insertion order; a walk may delete its node",
		 [](codec_ctx &c, key_tree &) {
			 // Keys with flags 0 to 3 alternate between types 1 and 12; equal keys keep insertion
			 // order, giving 0, 2 for type 1 and then 1, 3 for type 12.
			 key_tree q;
			 key_tree_init(&q, c.names(), sizeof(key_node), nullptr, nullptr, nullptr);
			 mdns_name *n = nameset_get(c.names(), "q.local");
			 for (u32 i = 0; i < 4; i++) {
				 mdns_key k = {n, 1, (u16)(i % 2 ? 12 : 1), i};
				 key_tree_add(&q, &k);
			 }
			 std::vector<u32> order;
			 for (rb_node *r = rb_first(&q.root); r; r = rb_next(r))
				 order.push_back(rb_entry(r, key_node, node)->key.flags);
			 EXPECT_EQ(order, (std::vector<u32>{0, 2, 1, 3}));
			 mdns_key ptr = {n, 1, 12, 0};
			 // Deleting the current node from its own callback must leave the walk able to
			 // continue; both type-12 keys go, leaving two.
			 key_tree_walk(&q, &ptr, [](key_node *k, const mdns_key *, void *) {
				 key_tree_delete_node(k);
				 return 0;
			 }, nullptr);
			 EXPECT_EQ(q.count, 2u);
			 nameset_put(c.names(), n);
			 key_tree_flush(&q);
		 }},
		{"a re-sorted node moves to its new place",
		 [](codec_ctx &c, key_tree &t) {
			 rr_node *a = add_rr(&t, A("a.local", "192.0.2.1"));
			 add_rr(&t, A("b.local", "192.0.2.1"));
			 mdns_name *z = nameset_get(c.names(), "z.local");
			 // The node's old owner reference is released before the pointer is replaced, keeping
			 // the count balanced.
			 nameset_put(c.names(), a->rr.key.name);
			 a->rr.key.name = z; // the node takes our reference
			 // Reinsertion must move the node, now under z.local, past b.local to the end.
			 rr_tree_node_reinsert(a);
			 EXPECT_EQ(rb_entry(rb_last(&t.root), rr_node, node), a);
		 }},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		codec_ctx c;
		key_tree t;
		// Each row gets a fresh context and a tree with no callbacks; after the flush no name may
		// remain, so each row must put every name it got.
		rr_tree_init(&t, c.names(), sizeof(rr_node), nullptr, nullptr, nullptr);
		r.run(c, t);
		rr_tree_flush(&t);
		EXPECT_EQ(nameset_size(c.names()), 0u);
	}
}

TEST(RecordTreeDeathTest, BrokenPreconditionsStop)
{
	// The threadsafe style runs each death statement in a re-executed child process, so the
	// changes made inside it, such as zeroing n->ref, do not reach this process.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	codec_ctx c;
	key_tree t;
	rr_tree_init(&t, c.names(), sizeof(rr_node), nullptr, nullptr, nullptr);
	mdns_name *n = nameset_get(c.names(), "n.local");

	mdns_key class_any_a = {n, MDNS_C_ANY, MDNS_T_A, 0};
	// A class wildcard with a specific type must stop on the assertion whose text is matched here.
	EXPECT_DEATH(rr_tree_walk_start(&t, &class_any_a), "pattern->cls == MDNS_C_ANY");

	mdns_rr any = {};
	any.key = {n, MDNS_C_IN, MDNS_T_ANY, 0};
	any.data.raw = {nullptr, 0};
	EXPECT_DEATH(rr_tree_add(&t, &any), "MDNS_T_ANY");

	EXPECT_DEATH(
		{
			n->ref = 0;
			nameset_put(c.names(), n);
		},
		"name->ref > 0");

	// A tree whose release callback keeps the node: a second delete finds
	// it out of its tree.
	key_tree kept;
	// The release callback does nothing, so the deleted node stays allocated, is freed by hand
	// below, and can be passed to a second delete.
	key_tree_init(&kept, c.names(), sizeof(key_node), nullptr, nullptr, [](void *) {});
	mdns_key k = {n, MDNS_C_IN, MDNS_T_A, 0};
	key_node *node = key_tree_add(&kept, &k);
	key_tree_delete_node(node);
	EXPECT_FALSE(key_node_in_tree(node));
	EXPECT_DEATH(key_tree_delete_node(node), "linked");
	ruk_free(node);

	// The parentheses are escaped because the expected text is a regular expression.
	EXPECT_DEATH(rr_tree_init(&t, c.names(), sizeof(key_node), nullptr, nullptr, nullptr),
		     "node_size >= sizeof\\(rr_node\\)");
	// Releases the reference from the get above.
	nameset_put(c.names(), n);
}
