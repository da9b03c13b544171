// Test support for the mDNS codec: a context without sockets, records made
// from texts, the canonical text form of packets, hand-made messages, a
// random packet generator, the malformed-message table and log capture.
//
// The canonical form has one line per item:
//	H id qr aa tc qd an ns ar
//	Q name class type qu
//	R section name class type flush ttl rdata
// Names are the hex of their uncompressed wire form; rdata is the address
// text for A and AAAA, the target name for NS, CNAME and PTR, "priority
// weight port target" for SRV, and the raw hex ("-" when empty) otherwise.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mdns_int.h"

namespace mdns_test {

// A library context with one interface and its own name set.
struct codec_ctx {
	mdns ctx{};
	ruk_netlink_link link{};
	mdns_iface iface{};
	char ifname[16] = "veth0";

	codec_ctx();
	~codec_ctx();
	codec_ctx(const codec_ctx &) = delete;
	codec_ctx &operator=(const codec_ctx &) = delete;

	nameset *names() { return &ctx.names; }
};

// A record described by texts.
struct rr_spec {
	std::string name;
	u16 type = MDNS_T_A;
	u32 ttl = 120;
	u32 flags = 0;
	u16 cls = MDNS_C_IN;
	std::string target{};   // NS, CNAME, PTR, SRV
	std::vector<u8> bytes{}; // A, AAAA and raw types
	u16 priority = 0, weight = 0, port = 0;
};

rr_spec A(const std::string &name, const char *addr, u32 ttl = 120, u32 flags = 0);
rr_spec AAAA(const std::string &name, const char *addr, u32 ttl = 120, u32 flags = 0);
rr_spec NAME(u16 type, const std::string &name, const std::string &target, u32 ttl = 4500);
rr_spec SRV(const std::string &name, u16 prio, u16 weight, u16 port, const std::string &target,
	    u32 ttl = 120);
rr_spec TXT(const std::string &name, const std::vector<std::string> &strings, u32 ttl = 4500);
rr_spec RAW(const std::string &name, u16 type, std::vector<u8> bytes, u32 ttl = 4500);
// An NSEC naming `next` with a bitmap of window 0 listing `types` (all < 256).
rr_spec NSEC(const std::string &name, const std::string &next, std::vector<u16> types,
	     u32 ttl = 4500);

// Uncompressed wire form of a name text (empty when it cannot be encoded).
std::vector<u8> name_wire(const std::string &text);

// The record with the given owner and target (NULL for types without one);
// raw data points into the rr_spec.
mdns_rr make_rr(const rr_spec &spec, mdns_name *owner, mdns_name *target);
// Adds the record to a record tree; the names are interned for the call only.
rr_node *add_rr(key_tree *tree, const rr_spec &spec);
enum section { SEC_AN, SEC_NS, SEC_AR };
rr_node *add_rr(mdns_pkt *pkt, section sec, const rr_spec &spec);
key_node *add_question(mdns_pkt *pkt, const std::string &name, u16 type, u16 cls = MDNS_C_IN,
		       u32 flags = 0);

// The advertiser's five records of cluster "clusterA", id 3, port 2510 at
// `addr` (IPv4 or IPv6 text), as answers; every TTL 0 for a goodbye.
void add_announcement(mdns_pkt *pkt, const char *addr, bool goodbye = false);

std::string hex(const u8 *p, size_t n);
std::string canonical_rr(const char *section, const mdns_rr *rr);
std::string canonical_questions(const key_tree *qd);
// The R lines of a record tree, `section` being "an", "ns" or "ar".
std::string canonical_section(const char *section, const key_tree *tree);
// Field-by-field equality, names by their text; no strings built.
bool key_same(const mdns_key &a, const mdns_key &b);
bool rr_same(const mdns_rr &a, const mdns_rr &b);

// The Q and R lines.
std::string canonical_body(const mdns_pkt *pkt);
// The H line from the packet's header, then the body.
std::string canonical(const mdns_pkt *pkt);

using msg = std::vector<u8>;

// pkt_build into a list of messages; *rc gets its result.
std::vector<msg> build(const mdns_pkt *pkt, size_t room, int *rc = nullptr);
// Parses one message as received from `port` into an initialised packet.
int parse(mdns_pkt *pkt, const u8 *m, size_t len, u16 port = MDNS_PORT);
inline int parse(mdns_pkt *pkt, const msg &m, u16 port = MDNS_PORT)
{
	return parse(pkt, m.data(), m.size(), port);
}

// Hand-made messages.
struct wire {
	msg b;

	wire &hdr(u16 id, u16 flags, u16 qd, u16 an, u16 ns, u16 ar);
	wire &u8_(unsigned v);
	wire &u16_(unsigned v);
	wire &u32_(u32 v);
	// Labels, then the root.
	wire &name(std::initializer_list<std::string> labels);
	// Labels ending in a compression pointer to `off`.
	wire &name_ptr(std::initializer_list<std::string> labels, unsigned off);
	wire &bytes(const msg &m);
	// type, class, TTL, rdata length
	wire &fixed(u16 type, u16 cls, u32 ttl, u16 rdlen);
	size_t size() const { return b.size(); }
};

// Malformed messages, each with the first level-3 line that drops it.
struct malformed_case {
	const char *name;
	msg bytes;
	std::string line;
};
const std::vector<malformed_case> &malformed_cases();

// Random packets over a small pool of names with shared suffixes (and two
// that differ only in case).
struct gen_opts {
	bool response = false;
	int max_questions = 3;
	int max_answers = 60;
	int max_authority = 0;
	int max_additional = 0;
	size_t max_raw = 300;
};
void random_packet(mdns_pkt *pkt, std::mt19937_64 &rng, const gen_opts &o);

// The size a message holding everything of the packet can at most take.
size_t uncompressed_size(const mdns_pkt *pkt);

// Sends the log to a temporary file while it lives; take() returns the
// lines written since the last take, without their prefix.
class log_capture {
public:
	explicit log_capture(int level = -1);
	~log_capture();
	log_capture(const log_capture &) = delete;
	log_capture &operator=(const log_capture &) = delete;
	std::vector<std::string> take();

private:
	std::string path_;
	size_t read_ = 0;
	int saved_level_;
};

// The text after the log line prefix ("YYYY-MM-DD HH:MM:SS.mmm [tid] ").
std::string strip_prefix(const std::string &line);

} // namespace mdns_test
