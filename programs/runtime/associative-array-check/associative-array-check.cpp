// associative-array-check: the hash set over 10,000,000 strided keys, and the
// hash map against a reference array through long runs of random sets,
// overwrites and deletes, growing, shrinking and filled to its table size.
// No runtime process; a failed check is a bug stop.
#include <ruk/hash.h>
#include <ruk/log.h>
#include <ruk/mem.h>
#include <ruk/random.h>

#include <ruk/args.h>

namespace {

constexpr u32 kSetKeys = 10000000;
constexpr u32 kSetStride = 8209;

u64 set_key(u32 i)
{
	return u32(i * kSetStride);
}

void set_test()
{
	ruk_hash_set s;
	ruk_hash_set_init(&s, 0, 0);
	u64 sum = 0;
	for (u32 i = 0; i < kSetKeys; i++) {
		RUK_CHECK(ruk_hash_set_add(&s, set_key(i)));
		sum += set_key(i);
	}
	RUK_CHECK(s.count == kSetKeys);
	u64 seen = 0;
	for (const u64 *k = ruk_hash_set_next(&s, nullptr); k; k = ruk_hash_set_next(&s, k))
		seen += *k;
	RUK_CHECK(seen == sum);
	for (u32 i = kSetKeys; i-- > 0;) {
		const u64 k = set_key(i);
		RUK_CHECK(ruk_hash_set_has(&s, k));
		RUK_CHECK(!ruk_hash_set_has(&s, k + 1));
		RUK_CHECK(!ruk_hash_set_has(&s, k + 2));
		RUK_CHECK(ruk_hash_set_del(&s, k));
		RUK_CHECK(!ruk_hash_set_del(&s, k));
		RUK_CHECK(!ruk_hash_set_del(&s, k + 1));
		RUK_CHECK(!ruk_hash_set_del(&s, k + 2));
	}
	RUK_CHECK(s.count == 0);
	ruk_hash_set_fini(&s);
}

enum run_mode {
	MODE_CHURN = 0, // 16 n further steps, deleted entries stay deleted
	MODE_FULL = 1,	// n further steps, the map stays full
};

// A random value that is never 0 (0 marks an absent reference).
u64 nonzero_random(ruk_rand_state *rs)
{
	const u64 v = ruk_random(rs);
	return v ? v : 1;
}

void store(ruk_hash_map *m, u64 key, u64 v)
{
	const u64 words[2] = {v, v + 1};
	ruk_hash_map_set(m, key, words);
}

void check_value(const ruk_hash_map *m, u64 key, u64 ref)
{
	const u64 *v = ruk_hash_map_get(m, key);
	RUK_CHECK(v && v[0] == ref && v[1] == ref + 1);
}

// One step on index idx; returns the change of the live count.
int step(ruk_hash_map *m, u64 *ref, u64 idx, run_mode mode, bool was_full, ruk_rand_state *rs)
{
	const u64 key = 3 * idx;
	const u64 r = ref[idx];
	if (r == 0) {
		RUK_CHECK(!ruk_hash_map_get(m, key));
		ref[idx] = nonzero_random(rs);
		store(m, key, ref[idx]);
		return 1;
	}
	if (r & 1) {
		ref[idx] = r + 1;
		store(m, key, ref[idx]);
		return 0;
	}
	check_value(m, key, r);
	RUK_CHECK(ruk_hash_map_del(m, key));
	RUK_CHECK(!ruk_hash_map_del(m, key));
	ref[idx] = 0;
	if (mode == MODE_CHURN && was_full)
		return -1;
	ref[idx] = nonzero_random(rs);
	store(m, key, ref[idx]);
	return 0;
}

// Random values on keys 3 i (i < n) against a reference array, until the
// map has held n entries and then n (MODE_FULL) or 16 n (MODE_CHURN) steps
// more; then iteration, and every entry read back and deleted.
void random_values_run(ruk_hash_map *m, u64 n, run_mode mode)
{
	u64 *ref = static_cast<u64 *>(ruk_zmalloc_nofail(n * sizeof(u64)));
	ruk_rand_state rs;
	ruk_srandomdev(&rs);
	const u64 further = mode == MODE_FULL ? n : 16 * n;
	u64 live = 0, after_full = 0;
	bool full = false;
	while (!full || after_full < further) {
		RUK_CHECK(live == m->count);
		live += step(m, ref, ruk_random(&rs) % n, mode, full, &rs);
		if (full)
			after_full++;
		full = full || live == n;
	}
	u64 seen = 0;
	for (auto *e = ruk_hash_map_next(m, nullptr); e; e = ruk_hash_map_next(m, e)) {
		RUK_CHECK(e->key % 3 == 0 && e->key < 3 * n);
		RUK_CHECK(ref[e->key / 3] && e->value[0] == ref[e->key / 3] && e->value[1] == e->value[0] + 1);
		seen++;
	}
	RUK_CHECK(seen == live);
	for (u64 i = 0; i < n; i++) {
		if (!ref[i])
			continue;
		check_value(m, 3 * i, ref[i]);
		RUK_CHECK(ruk_hash_map_del(m, 3 * i));
		live--;
	}
	RUK_CHECK(live == 0 && m->count == 0);
	ruk_free(ref);
}

void map_test()
{
	ruk_hash_map m;
	ruk_hash_map_init(&m, 2, 0, RUK_HASH_SHRINK);
	random_values_run(&m, 1000000, MODE_CHURN);
	ruk_hash_map_fini(&m);

	ruk_hash_map_init(&m, 2, 50000, 0);
	random_values_run(&m, 50000, MODE_CHURN);
	const u64 size = m.table_size;
	random_values_run(&m, size, MODE_CHURN);
	random_values_run(&m, size, MODE_FULL);
	RUK_CHECK(m.table_size == size);
	ruk_hash_map_fini(&m);
}

} // namespace

int main(int argc, char **argv)
{
	no_arguments(argc, argv);
	set_test();
	map_test();
	return 0;
}
