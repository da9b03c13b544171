// The RAID-6 and RS8 table objects, their argument checks, the generator
// rows of both codes and the coder caches. Each table pairs one field
// implementation (ec_int.h) with its own caches.
//
// Every RAID-6 recovery and every RS8 recovery is the same computation:
// take the generator rows of the n surviving strips, invert that n x n
// matrix, and express each lost strip's generator row in the survivors
// (row x inverse). The result is a coder: rows of coefficients over the
// survivors, prepared once for the field's kernel and cached by loss pattern.
#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "ruk/ec.h"
#include "ruk/errors.h"

#include "ec_int.h"

// A coefficient matrix, dst[r] = sum of coef[r][j] * src[j], in the
// prepared form of its field.
struct ec_coder {
	std::vector<u8> prep;
};
using ec_coder_ptr = std::shared_ptr<const ec_coder>;

// A small LRU of coders keyed by shape and loss pattern. A caller keeps the
// coder it found alive through its shared pointer, so an eviction by another
// thread never frees a coder in use.
class ec_coder_cache {
public:
	ec_coder_ptr find(std::span<const u8> key)
	{
		std::lock_guard lock(mu);
		for (slot &e : slots)
			if (e.coder && std::ranges::equal(e.key, key)) {
				e.used = ++tick;
				return e.coder;
			}
		return nullptr;
	}

	// Keeps the entry already there when another thread built the same key.
	void insert(std::span<const u8> key, ec_coder_ptr c)
	{
		std::lock_guard lock(mu);
		slot *victim = &slots[0];
		for (slot &e : slots) {
			if (e.coder && std::ranges::equal(e.key, key))
				return;
			if (!e.coder || (victim->coder && e.used < victim->used))
				victim = &e;
		}
		victim->coder.reset(); // the slot is free until the key is in place
		victim->key.assign(key.begin(), key.end());
		victim->coder = std::move(c);
		victim->used = ++tick;
	}

	void clear()
	{
		std::lock_guard lock(mu);
		for (slot &e : slots) {
			e.coder.reset();
			e.key.clear();
		}
	}

private:
	struct slot {
		std::vector<u8> key;
		ec_coder_ptr coder; // empty: a free slot
		u64 used = 0;	    // tick of the last hit
	};
	std::mutex mu; // guards slots and tick
	std::array<slot, 16> slots{};
	u64 tick = 0;
};

// What an RS8 table points at; the RAID-6 tables have one each as well.
struct rs8_priv {
	const gf_backend *be;
	ec_coder_cache enc; // encode rows per shape: RS8 (n, k), RAID-6 disks
	ec_coder_cache dec; // decode rows per shape and loss pattern
};

namespace {

constexpr int raid6_max_disks = 253;
constexpr int rs8_max_strips = 255;

// The tables' state is never destroyed: exit() from one thread must not free
// a cache that another thread is still coding through.
template <class T>
union immortal {
	T v;
	~immortal() {}
};

constinit immortal<rs8_priv> raid6_lib_state{{&ec_isal_backend, {}, {}}};
constinit immortal<rs8_priv> raid6_gen_state{{&ec_generic_backend, {}, {}}};
constinit immortal<rs8_priv> rs8_lib_state{{&ec_isal_backend, {}, {}}};
constinit immortal<rs8_priv> rs8_gen_state{{&ec_generic_backend, {}, {}}};
constinit immortal<rs8_priv> nk_lib_state{{&ec_isal_backend, {}, {}}};
constexpr rs8_priv &raid6_lib = raid6_lib_state.v;
constexpr rs8_priv &raid6_gen = raid6_gen_state.v;
constexpr rs8_priv &rs8_lib = rs8_lib_state.v;
constexpr rs8_priv &rs8_gen = rs8_gen_state.v;
constexpr rs8_priv &nk_lib = nk_lib_state.v;

// Runs fn, turning an allocation failure into -RUK_ERR_NOMEM.
template <class Fn>
int nomem_guard(Fn &&fn)
{
	try {
		return fn();
	} catch (const std::bad_alloc &) {
		return -RUK_ERR_NOMEM;
	}
}

bool strips_ok(void *const *v, int n)
{
	if (!v)
		return false;
	for (int i = 0; i < n; i++)
		if (!v[i])
			return false;
	return true;
}

ec_coder_ptr make_coder(const gf_backend &be, int cols, int rows, const u8 *coef)
{
	auto c = std::make_shared<ec_coder>();
	c->prep.resize(be.prep_bytes(cols, rows));
	be.prepare(cols, rows, coef, c->prep.data());
	return c;
}

// The coder that computes the m strips with generator rows `want` (m x n)
// from the n survivors with generator rows `have` (n x n, destroyed).
ec_coder_ptr make_decoder(const gf_backend &be, int n, std::vector<u8> &have,
			  const std::vector<u8> &want, int m)
{
	std::vector<u8> inv(size_t(n) * size_t(n));
	[[maybe_unused]] const int singular = be.invert(have.data(), inv.data(), n);
	// The survivors of a valid loss always span the code.
	assert(!singular);
	std::vector<u8> coef(size_t(m) * size_t(n), 0);
	for (int w = 0; w < m; w++)
		for (int i = 0; i < n; i++) {
			const u8 x = want[size_t(w) * n + i];
			for (int j = 0; x && j < n; j++)
				coef[size_t(w) * n + j] ^= be.mul(x, inv[size_t(i) * n + j]);
		}
	return make_coder(be, n, m, coef.data());
}

// The cached coder for key, built by build() on a miss.
template <class Build>
ec_coder_ptr coder_for(ec_coder_cache &cache, std::span<const u8> key, Build &&build)
{
	if (ec_coder_ptr c = cache.find(key))
		return c;
	ec_coder_ptr c = build();
	cache.insert(key, c);
	return c;
}

/* RAID-6. Strip s of a stripe is data strip s for s < disks, then P, then Q. */

// Generator row of strip s over the data strips.
void raid6_row(const gf_backend &be, int disks, int s, u8 *row)
{
	u8 pow = 1;
	for (int i = 0; i < disks; i++) {
		row[i] = s < disks ? u8(i == s) : s == disks ? 1 : pow;
		pow = be.mul(pow, 2);
	}
}

bool raid6_args_ok(int disks, int a, void *const *data, const void *p, const void *q)
{
	return disks >= 1 && disks <= raid6_max_disks && a >= 0 && a < disks &&
	       strips_ok(data, disks) && p && q;
}

// Rebuilds strips lost0 < lost1 of the stripe from the other disks strips.
int raid6_rebuild(rs8_priv &t, int disks, size_t bytes, int lost0, int lost1, void **data,
		  const void *p, const void *q)
{
	if (bytes == 0)
		return 0;
	const gf_backend &be = *t.be;
	const u8 key[] = {u8(disks), u8(lost0), u8(lost1)};
	ec_coder_ptr c = coder_for(t.dec, key, [&] {
		std::vector<u8> have(size_t(disks) * disks), want(size_t(2) * disks);
		for (int s = 0, i = 0; s < disks + 2; s++)
			if (s != lost0 && s != lost1)
				raid6_row(be, disks, s, &have[size_t(i++) * disks]);
		raid6_row(be, disks, lost0, &want[0]);
		raid6_row(be, disks, lost1, &want[disks]);
		return make_decoder(be, disks, have, want, 2);
	});
	void *strips[raid6_max_disks + 2], *src[raid6_max_disks];
	std::copy(data, data + disks, strips);
	strips[disks] = const_cast<void *>(p);
	strips[disks + 1] = const_cast<void *>(q);
	for (int s = 0, i = 0; s < disks + 2; s++)
		if (s != lost0 && s != lost1)
			src[i++] = strips[s];
	void *dst[] = {strips[lost0], strips[lost1]};
	be.apply(disks, 2, c->prep.data(), bytes, src, dst);
	return 0;
}

template <rs8_priv *T>
int gen_syndrome(int disks, size_t bytes, void **data, void *p, void *q)
{
	if (!raid6_args_ok(disks, 0, data, p, q))
		return -RUK_ERR_INVAL;
	if (bytes == 0 || T->be->syndrome(disks, bytes, data, p, q))
		return 0;
	return nomem_guard([&] {
		const gf_backend &be = *T->be;
		const u8 key[] = {u8(disks)};
		ec_coder_ptr c = coder_for(T->enc, key, [&] {
			std::vector<u8> rows(size_t(2) * disks);
			raid6_row(be, disks, disks, &rows[0]);
			raid6_row(be, disks, disks + 1, &rows[disks]);
			return make_coder(be, disks, 2, rows.data());
		});
		void *dst[] = {p, q};
		be.apply(disks, 2, c->prep.data(), bytes, data, dst);
		return 0;
	});
}

template <rs8_priv *T>
int recov_2data(int disks, size_t bytes, int a, int b, void **data, const void *p, const void *q)
{
	if (!raid6_args_ok(disks, a, data, p, q) || disks < 2 || b <= a || b >= disks)
		return -RUK_ERR_INVAL;
	return nomem_guard([&] { return raid6_rebuild(*T, disks, bytes, a, b, data, p, q); });
}

template <rs8_priv *T>
int recov_datap(int disks, size_t bytes, int a, void **data, void *p, const void *q)
{
	if (!raid6_args_ok(disks, a, data, p, q))
		return -RUK_ERR_INVAL;
	return nomem_guard([&] { return raid6_rebuild(*T, disks, bytes, a, disks, data, p, q); });
}

template <rs8_priv *T>
int recov_dataq(int disks, size_t bytes, int a, void **data, const void *p, void *q)
{
	if (!raid6_args_ok(disks, a, data, p, q))
		return -RUK_ERR_INVAL;
	return nomem_guard(
		[&] { return raid6_rebuild(*T, disks, bytes, a, disks + 1, data, p, q); });
}

template <rs8_priv *T>
constexpr raid6_calls raid6_table = {
	.gen_syndrome = gen_syndrome<T>,
	.recov_2data = recov_2data<T>,
	.recov_datap = recov_datap<T>,
	.recov_dataq = recov_dataq<T>,
};

/* RS8. Strip s is data strip s for s < n, then parity row s - n. */

bool rs8_shape_ok(const rs8_calls *t, int n, int k)
{
	return t && t->priv && n >= 1 && k >= 1 && n + k <= rs8_max_strips;
}

ec_coder_ptr rs8_encoder(rs8_priv &t, int n, int k)
{
	const u8 key[] = {u8(n), u8(k)};
	return coder_for(t.enc, key, [&] {
		std::vector<u8> c(size_t(n) * k);
		t.be->cauchy(n, k, c.data());
		return make_coder(*t.be, n, k, c.data());
	});
}

int rs8_encode(rs8_calls *t, int n, int k, void **data, size_t bytes, void **parity)
{
	if (!rs8_shape_ok(t, n, k) || !strips_ok(data, n) || !strips_ok(parity, k))
		return -RUK_ERR_INVAL;
	if (bytes == 0)
		return 0;
	return nomem_guard([&] {
		ec_coder_ptr c = rs8_encoder(*t->priv, n, k);
		t->priv->be->apply(n, k, c->prep.data(), bytes, data, parity);
		return 0;
	});
}

// The indices are distinct and below n + k, and lost is a data index
// that is not among them.
bool rs8_pattern_ok(int n, int k, const u8 *idx, int lost)
{
	if (!idx || lost < 0 || lost >= n)
		return false;
	bool seen[rs8_max_strips] = {};
	seen[lost] = true;
	for (int i = 0; i < n; i++) {
		if (idx[i] >= n + k || seen[idx[i]])
			return false;
		seen[idx[i]] = true;
	}
	return true;
}

// held[s] for each strip s < n that idx holds.
void data_held(int n, const u8 *idx, bool *held)
{
	std::fill(held, held + n, false);
	for (int i = 0; i < n; i++)
		if (idx[i] < n)
			held[idx[i]] = true;
}

// The coder that rebuilds every data strip missing from the available
// strips idx (in their order): one row per missing strip, ascending.
ec_coder_ptr rs8_decoder(const gf_backend &be, int n, int k, const u8 *idx)
{
	bool held[rs8_max_strips];
	data_held(n, idx, held);
	std::vector<u8> cauchy(size_t(n) * k), have(size_t(n) * n, 0), want;
	be.cauchy(n, k, cauchy.data());
	for (int i = 0; i < n; i++) {
		u8 *row = &have[size_t(i) * n];
		if (idx[i] < n)
			row[idx[i]] = 1;
		else
			memcpy(row, &cauchy[size_t(idx[i] - n) * n], size_t(n));
	}
	int rows = 0;
	for (int s = 0; s < n; s++)
		if (!held[s]) {
			want.resize(want.size() + n, 0);
			want[size_t(rows++) * n + s] = 1;
		}
	return make_decoder(be, n, have, want, rows);
}

// The decode cache holds one coder per shape and order of the available
// strips, with the rows of all the strips they miss: rebuilding the second
// strip of a pattern needs no second inversion.
int rs8_recover(rs8_calls *t, int n, int k, void **avail, const u8 *idx, size_t bytes, int lost,
		void *out)
{
	if (!rs8_shape_ok(t, n, k) || !strips_ok(avail, n) || !out ||
	    !rs8_pattern_ok(n, k, idx, lost))
		return -RUK_ERR_INVAL;
	if (bytes == 0)
		return 0;
	return nomem_guard([&] {
		const gf_backend &be = *t->priv->be;
		u8 key[rs8_max_strips + 2] = {u8(n), u8(k)};
		memcpy(key + 2, idx, size_t(n));
		ec_coder_ptr c = coder_for(t->priv->dec, std::span(key, size_t(n) + 2),
					   [&] { return rs8_decoder(be, n, k, idx); });
		bool held[rs8_max_strips];
		data_held(n, idx, held);
		const int row = int(std::count(held, held + lost, false));
		be.apply(n, 1, c->prep.data() + be.prep_bytes(n, row), bytes, avail, &out);
		return 0;
	});
}

void table_init(rs8_priv &t)
{
	t.enc.clear();
	t.dec.clear();
}

rs8_calls nk_table = {rs8_encode, rs8_recover, &nk_lib};

} // namespace

struct raid6_calls raid6_ops, raid6_gen_ops;
struct rs8_calls rs8_ops, rs8_gen_ops;

void raid6_lib_init(void)
{
	raid6_ops = raid6_table<&raid6_lib>;
	table_init(raid6_lib);
}

void raid6_generic_init(void)
{
	raid6_gen_ops = raid6_table<&raid6_gen>;
	table_init(raid6_gen);
}

void rs8_lib_init(void)
{
	rs8_ops = {rs8_encode, rs8_recover, &rs8_lib};
	table_init(rs8_lib);
}

void rs8_lib_gen_init(void)
{
	rs8_gen_ops = {rs8_encode, rs8_recover, &rs8_gen};
	table_init(rs8_gen);
}

int nk_encode(int n, int k, void **data, size_t bytes, void **parity)
{
	return rs8_encode(&nk_table, n, k, data, bytes, parity);
}

int nk_recover_1data_strip(int n, int k, void **avail, const u8 *idx, size_t bytes, int lost,
			   void *out)
{
	return rs8_recover(&nk_table, n, k, avail, idx, bytes, lost, out);
}
