// Messages as tests read and write them: a sent or received message decoded
// into plain texts, and messages built from the codec's record specs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "codec_support.h"

namespace mdns_test {

struct q_text {
	std::string name;
	u16 cls;
	u16 type;
	bool qu;
};

// Data: the address text, the target name, "prio weight port target" for
// SRV, hex bytes otherwise.
struct rr_text {
	char sec; // 'a'nswer, 'n' authority, 'r' additional
	std::string name;
	u16 type;
	u32 ttl;
	bool flush;
	std::string data;
};

struct decoded {
	bool ok = false;
	u16 id = 0;
	bool response = false;
	bool tc = false;
	std::vector<q_text> qd;
	std::vector<rr_text> rr;

	size_t count(char sec) const;
	const rr_text *find(char sec, const std::string &name, u16 type) const;
};

// The data text of rr_text.
std::string rdata_text(const mdns_rr &rr);

decoded decode(const u8 *m, size_t len);
inline decoded decode(const std::vector<u8> &m)
{
	return decode(m.data(), m.size());
}

// One message of a packet that `fill` fills (add_question, add_rr); `flags`
// are ORed into the header as built (QR for a response, TC), `id` set.
std::vector<u8> make_msg(const std::function<void(mdns_pkt *)> &fill, u16 flags = 0, u16 id = 0);

} // namespace mdns_test
