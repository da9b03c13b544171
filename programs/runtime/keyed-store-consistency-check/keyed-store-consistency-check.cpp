// keyed-store-consistency-check: the hash table against two simple hash maps
// (key to value and value to key) for n = 0, 1, 2, 4, ... 8,388,608 random
// pairs: inserts that report new and updated keys, lookups and iteration that
// agree with both maps, and deletes. No runtime process; a failed check is a
// bug stop.
#include <string.h>

#include <ruk/hash.h>
#include <ruk/log.h>
#include <ruk/random.h>

#include <ruk/args.h>

namespace {

constexpr u64 kMaxPairs = 9999999;

// The 8-byte value stored for `key`, which must be present.
u64 simple_value(const ruk_hash_map_simple *m, u64 key)
{
	const void *p = ruk_hash_map_simple_get(m, key);
	RUK_CHECK(p);
	u64 v;
	memcpy(&v, p, sizeof v);
	return v;
}

// n pairs of random keys and values, no key and no value drawn twice, in
// both simple maps and in the table (first with the complemented value, as
// a new key, then with the value, as an update).
void make_pairs(ruk_rand_state *rs, u64 n, ruk_hash_table *t, ruk_hash_map_simple *kv,
		ruk_hash_map_simple *vk)
{
	for (u64 i = 0; i < n;) {
		const u64 key = ruk_random(rs), value = ruk_random(rs);
		if (ruk_hash_map_simple_get(kv, key) || ruk_hash_map_simple_get(vk, value))
			continue;
		ruk_hash_map_simple_set(kv, key, &value);
		ruk_hash_map_simple_set(vk, value, &key);
		RUK_CHECK(ruk_hash_table_set(t, key, ~value));
		RUK_CHECK(!ruk_hash_table_set(t, key, value));
		i++;
	}
	RUK_CHECK(t->count == n && kv->count == n && vk->count == n);
}

// Every entry of the table is a pair of value-to-key.
void check_table_entries(const ruk_hash_table *t, const ruk_hash_map_simple *vk, u64 n)
{
	u64 seen = 0;
	ruk_hash_table_iter it;
	for (bool more = ruk_hash_table_first(t, &it); more; more = ruk_hash_table_next(t, &it), seen++) {
		const u64 key = simple_value(vk, it.cur->value);
		RUK_CHECK(key == it.cur->key);
		RUK_CHECK(ruk_hash_table_has(t, key));
		RUK_CHECK(ruk_hash_table_get_def(t, key, ~it.cur->value) == it.cur->value);
	}
	RUK_CHECK(seen == n);
}

// Removing each of the table's values from value-to-key empties it.
void drain_values(const ruk_hash_table *t, ruk_hash_map_simple *vk, u64 n)
{
	u64 seen = 0;
	ruk_hash_table_iter it;
	for (bool more = ruk_hash_table_first(t, &it); more; more = ruk_hash_table_next(t, &it), seen++)
		RUK_CHECK(ruk_hash_map_simple_del(vk, it.cur->value));
	RUK_CHECK(seen == n && vk->count == 0);
	RUK_CHECK(!ruk_hash_map_simple_next(vk, nullptr));
}

// Every pair of key-to-value is in the table, and deletes once.
void delete_keys(ruk_hash_table *t, const ruk_hash_map_simple *kv, u64 n)
{
	u64 seen = 0;
	for (auto *e = ruk_hash_map_simple_next(kv, nullptr); e; e = ruk_hash_map_simple_next(kv, e), seen++) {
		RUK_CHECK(ruk_hash_table_has(t, e->key));
		RUK_CHECK(ruk_hash_table_get_def(t, e->key, ~e->value) == e->value);
		RUK_CHECK(ruk_hash_table_del(t, e->key));
		RUK_CHECK(!ruk_hash_table_del(t, e->key));
	}
	RUK_CHECK(seen == n && t->count == 0);
}

void test(u64 n)
{
	ruk_rand_state rs;
	ruk_srandomdev(&rs);
	ruk_hash_table t;
	ruk_hash_table_init(&t, ruk_rand_range(&rs, 0, 1023), 0);
	ruk_hash_map_simple kv, vk;
	ruk_hash_map_simple_init(&kv);
	ruk_hash_map_simple_init(&vk);
	make_pairs(&rs, n, &t, &kv, &vk);
	check_table_entries(&t, &vk, n);
	drain_values(&t, &vk, n);
	delete_keys(&t, &kv, n);
	ruk_hash_table_fini(&t);
	ruk_hash_map_simple_fini(&kv);
	ruk_hash_map_simple_fini(&vk);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	test(0);
	for (u64 n = 1; n <= kMaxPairs; n *= 2)
		test(n);
	return 0;
}
