// Mutation fuzz of the packet parser and the trace, built with AddressSanitizer
// and UndefinedBehaviorSanitizer: no message may make them read outside it,
// a parsed message must rebuild into an equal packet, and nothing may stay
// in the name set.
//
//	mdns_codec_fuzz [--cases N] [--seed S]
//
// Without --seed the seed comes from the clock and is printed. A failure
// prints the seed and the case number and aborts.
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "codec_support.h"
#include "ruk/random.h"

using namespace mdns_test;

namespace {

u64 g_seed;
long g_case;
long g_parsed, g_rebuilt; // messages parsed, of them rebuilt

[[noreturn]] void fail(const char *what)
{
	fprintf(stderr, "***FAIL*** seed %llu case %ld: %s\n", (unsigned long long)g_seed, g_case,
		what);
	abort();
}

// The runtime's xoshiro256** as a standard generator: cheap to seed for
// every case, so that each case replays from (seed, case number) alone.
struct case_rng {
	using result_type = u64;
	ruk_rand_state st;

	explicit case_rng(u64 seed) { ruk_srandom(&st, seed); }
	static constexpr u64 min() { return 0; }
	static constexpr u64 max() { return UINT64_MAX; }
	u64 operator()() { return ruk_random(&st); }
};

template <class T, class Rng>
T pick(Rng &rng, T lo, T hi)
{
	return std::uniform_int_distribution<T>(lo, hi)(rng);
}

std::vector<msg> make_corpus(std::mt19937_64 &rng)
{
	std::vector<msg> corpus;
	for (const malformed_case &mc : malformed_cases())
		corpus.push_back(mc.bytes);
	codec_ctx c;
	for (int i = 0; i < 300; i++) {
		mdns_pkt p;
		pkt_init(&c.iface, &p);
		gen_opts o;
		o.response = i % 2;
		o.max_answers = i % 3 ? 8 : 60;
		o.max_authority = 2;
		o.max_additional = 2;
		random_packet(&p, rng, o);
		if (i % 10 == 0)
			add_announcement(&p, i % 20 ? "192.0.2.7" : "2001:db8::7");
		for (msg &m : build(&p, pick<size_t>(rng, 120, 1472)))
			corpus.push_back(std::move(m));
		pkt_cleanup(&p);
	}
	return corpus;
}

// Offsets of label lengths and of rdata lengths, found by walking the
// message as far as it is well formed.
struct layout {
	std::vector<size_t> labels, rdlens;
};

layout scan(const msg &m)
{
	layout l;
	if (m.size() < MDNS_HDR_SIZE)
		return l;
	auto get16 = [&](size_t o) { return (unsigned)(m[o] << 8 | m[o + 1]); };
	auto skip_name = [&](size_t &o) {
		while (o < m.size()) {
			u8 c = m[o];
			if (c == 0) {
				o++;
				return true;
			}
			if ((c & 0xc0) == 0xc0) {
				o += 2;
				return o <= m.size();
			}
			if (c & 0xc0)
				return false;
			l.labels.push_back(o);
			o += c + 1u;
		}
		return false;
	};
	size_t o = MDNS_HDR_SIZE;
	unsigned qd = get16(4), rrs = get16(6) + get16(8) + get16(10);
	for (unsigned i = 0; i < qd; i++)
		if (!skip_name(o) || (o += 4) > m.size())
			return l;
	for (unsigned i = 0; i < rrs; i++) {
		if (!skip_name(o) || o + 10 > m.size())
			return l;
		l.rdlens.push_back(o + 8);
		o += 10 + get16(o + 8);
	}
	return l;
}

void put16(msg &m, size_t off, unsigned v)
{
	if (off + 2 <= m.size()) {
		m[off] = (u8)(v >> 8);
		m[off + 1] = (u8)v;
	}
}

msg random_bytes(case_rng &rng)
{
	msg m(pick<size_t>(rng, 1, 1600));
	for (size_t i = 0; i < m.size(); i += 8) {
		u64 r = rng();
		memcpy(&m[i], &r, std::min<size_t>(8, m.size() - i));
	}
	return m;
}

void mutate(msg &m, case_rng &rng)
{
	if (m.empty())
		m.push_back(0);
	size_t at = pick<size_t>(rng, 0, m.size() - 1);
	int kind = pick(rng, 0, 8);
	layout l = kind == 5 || kind == 7 ? scan(m) : layout();
	switch (kind) {
	case 0:
		m[at] ^= (u8)(1u << pick(rng, 0, 7));
		break;
	case 1:
		m[at] = (u8)rng();
		break;
	case 2:
		m.resize(at);
		break;
	case 3:
		for (int n = pick(rng, 1, 64); n > 0 && m.size() < 9000; n--)
			m.push_back((u8)rng());
		break;
	case 4: {
		const unsigned counts[] = {0, 1, 255, 65535};
		put16(m, 4 + 2 * pick<size_t>(rng, 0, 3), counts[pick(rng, 0, 3)]);
		break;
	}
	case 5: {
		const u8 lens[] = {63, 64, 192};
		size_t o = l.labels.empty() ? at : l.labels[pick<size_t>(rng, 0, l.labels.size() - 1)];
		m[o] = lens[pick(rng, 0, 2)];
		break;
	}
	case 6: {
		size_t target = at; // to itself
		if (pick(rng, 0, 2) == 1)
			target = at + pick<size_t>(rng, 1, 64); // forwards
		else if (pick(rng, 0, 1))
			target = m.size() + pick<size_t>(rng, 0, 64); // past the end
		put16(m, at, 0xc000 | (target & 0x3fff));
		break;
	}
	case 7: {
		size_t o = l.rdlens.empty() ? at : l.rdlens[pick<size_t>(rng, 0, l.rdlens.size() - 1)];
		const unsigned lens[] = {0, (unsigned)(m.size() - std::min(m.size(), o + 2) + 1), 65535};
		put16(m, o, lens[pick(rng, 0, 2)]);
		break;
	}
	default:
		m = random_bytes(rng);
		break;
	}
}

template <class T>
std::vector<const T *> nodes(const key_tree *t)
{
	std::vector<const T *> v;
	for (rb_node *n = rb_first(&t->root); n; n = rb_next(n))
		v.push_back(rb_entry(n, T, node));
	return v;
}

template <class T, class Same>
bool same_seq(const std::vector<const T *> &a, const std::vector<const T *> &b, Same same)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++)
		if (!same(*a[i], *b[i]))
			return false;
	return true;
}

// Rebuilds a parsed packet and parses every message again: the parts
// together must give the same packet.
void check_rebuild(codec_ctx &c, const mdns_pkt *p, u16 port)
{
	int rc;
	std::vector<msg> out = build(p, MDNS_MSG_MAX, &rc);
	bool may_overflow = uncompressed_size(p) > MDNS_MSG_MAX;
	if (rc) {
		if (!may_overflow)
			fail("a parsed packet does not rebuild");
		return;
	}
	if (out.size() > 1 && !may_overflow)
		fail("a rebuilt packet was split although it fits");
	g_rebuilt++;
	std::vector<std::unique_ptr<mdns_pkt>> parts;
	std::vector<const key_node *> qd;
	std::vector<const rr_node *> sections[3];
	for (const msg &m : out) {
		if (m.size() > MDNS_MSG_MAX)
			fail("a rebuilt message exceeds its room");
		parts.push_back(std::make_unique<mdns_pkt>());
		mdns_pkt *q = parts.back().get();
		pkt_init(&c.iface, q);
		if (parse(q, m, port))
			fail("a rebuilt message does not parse");
		if (!!(q->hdr.flags & MDNS_HDR_QR) != !!(p->hdr.flags & MDNS_HDR_QR))
			fail("a rebuilt message changed between query and response");
		for (const key_node *k : nodes<key_node>(&q->qd))
			qd.push_back(k);
		const key_tree *trees[] = {&q->an, &q->ns, &q->ar};
		for (int s = 0; s < 3; s++)
			for (const rr_node *r : nodes<rr_node>(trees[s]))
				sections[s].push_back(r);
	}
	auto key_eq = [](const key_node &a, const key_node &b) { return key_same(a.key, b.key); };
	auto rr_eq = [](const rr_node &a, const rr_node &b) { return rr_same(a.rr, b.rr); };
	bool same = same_seq(qd, nodes<key_node>(&p->qd), key_eq) &&
		    same_seq(sections[0], nodes<rr_node>(&p->an), rr_eq) &&
		    same_seq(sections[1], nodes<rr_node>(&p->ns), rr_eq) &&
		    same_seq(sections[2], nodes<rr_node>(&p->ar), rr_eq);
	for (auto &q : parts)
		pkt_cleanup(q.get());
	if (!same)
		fail("a rebuilt packet differs from the parsed one");
}

void run_case(codec_ctx &c, const msg &input)
{
	sockaddr_in peer = {};
	peer.sin_family = AF_INET;
	peer.sin_port = htons(MDNS_PORT);
	// Exactly sized, so that a read past the end is caught.
	size_t len = input.size();
	std::unique_ptr<u8[]> m(new u8[len ? len : 1]);
	if (len)
		memcpy(m.get(), input.data(), len);
	int saved = __ruk_log_level;
	__ruk_log_level = 9;
	tracepacket(0, c.ifname, &peer, m.get(), len);
	__ruk_log_level = saved;
	for (int flip = 0; flip < 2; flip++) {
		if (flip && len > 2)
			m[2] ^= 0x80; // QR
		for (u16 port : {(u16)MDNS_PORT, (u16)53}) {
			mdns_pkt p;
			pkt_init(&c.iface, &p);
			if (parse(&p, m.get(), len, port) == 0) {
				g_parsed++;
				check_rebuild(c, &p, port);
			}
			pkt_cleanup(&p);
			if (nameset_size(c.names()))
				fail("names left in the name set");
		}
	}
}

} // namespace

// A quarantine of 32 MiB still holds thousands of cases' freed blocks, and
// spares the short runs most of the page faults of the 256 MiB default.
extern "C" const char *__asan_default_options()
{
	return "quarantine_size_mb=32";
}

int main(int argc, char **argv)
{
	long cases = 1000;
	bool seeded = false;
	for (int i = 1; i < argc; i++) {
		if (!strcmp(argv[i], "--cases") && i + 1 < argc) {
			cases = strtol(argv[++i], nullptr, 10);
		} else if (!strcmp(argv[i], "--seed") && i + 1 < argc) {
			g_seed = strtoull(argv[++i], nullptr, 10);
			seeded = true;
		} else {
			fprintf(stderr, "usage: %s [--cases N] [--seed S]\n", argv[0]);
			return 2;
		}
	}
	if (!seeded)
		g_seed = (u64)std::chrono::system_clock::now().time_since_epoch().count();
	printf("seed %llu\n", (unsigned long long)g_seed);
	fflush(stdout);
	if (ruk_set_logfile("/dev/null"))
		fail("cannot send the log to /dev/null");

	std::mt19937_64 rng(g_seed);
	const std::vector<msg> corpus = make_corpus(rng);
	codec_ctx c;
	for (g_case = 0; g_case < cases; g_case++) {
		case_rng r(g_seed * 0x9e3779b97f4a7c15ull + (u64)g_case);
		msg m = pick(r, 0, 9) ? corpus[pick<size_t>(r, 0, corpus.size() - 1)] : random_bytes(r);
		for (int n = pick(r, 1, 8); n > 0; n--)
			mutate(m, r);
		run_case(c, m);
	}
	ruk_set_logfile("-");
	printf("%ld of %ld parses succeeded, %ld rebuilt\n", g_parsed, 4 * cases, g_rebuilt);
	printf("fuzz ok %ld cases\n", cases);
	return 0;
}
