// Names of DNS types and classes, and the level-9 packet trace.
//
// The trace walks the raw message on its own, independently of the parser,
// and checks every read against the message's end: a malformed message ends
// the dump with a line saying what is wrong. Bytes from the network reach
// the log only escaped.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <resolv.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <algorithm>

#include "mdns_int.h"

namespace {

// Indexed by type code and built at compile time; a slot with no name stays null, which
// dns_typename reports as UNKNOWN.
constexpr std::array<const char *, 256> kTypeNames = [] {
	std::array<const char *, 256> t{};
	const char *low[] = {"A",     "NS",       "MD",    "MF",    "CNAME", "SOA",   "MB",
			     "MG",    "MR",       "NULL",  "WKS",   "PTR",   "HINFO", "MINFO",
			     "MX",    "TXT",      "RP",    "AFSDB", "X25",   "ISDN",  "RT",
			     "NSAP",  "NSAP_PTR", "SIG",   "KEY",   "PX",    "GPOS",  "AAAA",
			     "LOC",   "NXT",      "EID",   "NIMLOC", "SRV",  "ATMA",  "NAPTR"};
	// low[i] lands in t[i + 1] because codes start at 1 with A, so slot 0 stays null; for example
	// "AAAA" is low[27] and goes to slot 28.
	for (size_t i = 0; i < std::size(low); i++)
		t[i + 1] = low[i];
	t[38] = "A6";
	t[39] = "DNAME";
	t[41] = "OPT";
	t[47] = "NSEC";
	const char *high[] = {"TSIG", "IXFR", "AXFR", "MAILB", "MAILA", "ANY"};
	// The six meta types fill slots 250 to 255, the last ones of the table.
	for (size_t i = 0; i < std::size(high); i++)
		t[250 + i] = high[i];
	return t;
}();

} // namespace

const char *dns_typename(unsigned type)
{
	// Codes of 256 and above fall outside the table and get UNKNOWN, the same as a null slot.
	const char *name = type < kTypeNames.size() ? kTypeNames[type] : nullptr;
	return name ? name : "UNKNOWN";
}

const char *dns_classname(unsigned cls)
{
	switch (cls) {
	case MDNS_C_IN:
		return "C_IN";
	case MDNS_C_ANY:
		return "C_ANY";
	default:
		return "UNKNOWN";
	}
}

namespace {

// One log line being built. The log cuts lines at 8 KiB, so the line stops
// growing there too; nothing is allocated.
class line_buf {
public:
	void append(const char *s) { append(s, strlen(s)); }

	void append(const char *s, size_t n)
	{
		// Cuts the copy to the room left, keeping one byte for the terminator; once the buffer is
		// full, further appends copy nothing.
		n = std::min(n, sizeof(buf_) - 1 - len_);
		memcpy(buf_ + len_, s, n);
		len_ += n;
		buf_[len_] = 0;
	}

	void push_back(char c) { append(&c, 1); }

	void appendf(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
	{
		// room is never 0, because append and appendf never let len_ pass sizeof(buf_) - 1.
		size_t room = sizeof(buf_) - len_;
		va_list ap;
		va_start(ap, fmt);
		int n = vsnprintf(buf_ + len_, room, fmt, ap);
		va_end(ap);
		// vsnprintf returns the length it wanted, not the length it wrote, so a cut line stops
		// len_ at room - 1; a negative or zero return leaves len_ as it was.
		if (n > 0)
			len_ += std::min((size_t)n, room - 1);
	}

	bool empty() const { return !len_; }
	const char *c_str() const { return buf_; }

private:
	char buf_[8192] = "";
	size_t len_ = 0;
};

void emit(const line_buf &line)
{
	ruk_log(9, "%s", line.c_str());
}

// Ends the dump: the line built so far, when any, then what is wrong.
bool fail(const line_buf &line, const char *why)
{
	if (!line.empty())
		emit(line);
	ruk_log(9, "%s", why);
	return false;
}

// A name padded to 50 columns, or followed by a tab when longer.
void put_name(line_buf &s, const char *name)
{
	// Short names are padded so that the TTL and class columns line up.
	if (strlen(name) < 50)
		s.appendf("%-50s", name);
	else
		s.appendf("%s\t", name);
}

u16 get16(const u8 *p)
{
	return (u16)ns_get16(p);
}

// A TXT string in double quotes: printable ASCII but '"' and '\' as it is,
// every other byte as \DDD, so that no sender can shape a log line.
void put_txt_string(line_buf &s, const u8 *p, size_t n)
{
	s.push_back('"');
	for (size_t i = 0; i < n; i++) {
		u8 c = p[i];
		if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
			s.push_back((char)c);
		else
			s.appendf("\\%03u", c);
	}
	s.push_back('"');
}

struct trace_msg {
	const u8 *msg;
	size_t len;
	size_t off = MDNS_HDR_SIZE;

	int expand(size_t at, char (&out)[MDNS_NAME_MAX]) const
	{
		// dn_expand gets the message's true bounds, so pointers outside it fail; a start at or
		// past the end fails without calling it. The result is the bytes the name occupies at
		// `at`, not its expanded length.
		return at < len ? dn_expand(msg, msg + len, msg + at, out, sizeof(out)) : -1;
	}

	// Expands the name at `off` and checks that `fixed` bytes follow it;
	// their position, or 0 after ending the dump.
	size_t name_and_fixed(char (&name)[MDNS_NAME_MAX], size_t fixed, const char *bad_name,
			      const char *too_short) const
	{
		int n = expand(off, name);
		// n is at most len - off, so the subtraction cannot wrap. A good position is always past
		// the header, which is why 0 can signal failure.
		const char *why = n < 0 ? bad_name : len - off - (size_t)n < fixed ? too_short : nullptr;
		if (why) {
			ruk_log(9, "%s", why);
			return 0;
		}
		return off + (size_t)n;
	}

	bool question();
	bool record();
	bool rdata(line_buf &line, u16 type, size_t p, u16 rdlen);
	void dump(size_t p, u16 rdlen);
};

bool trace_msg::question()
{
	char name[MDNS_NAME_MAX];
	// Four fixed bytes: type and class.
	size_t p = name_and_fixed(name, 4, "Failed to expand question name",
				  "Packet is too short to store a question");
	if (!p)
		return false;
	line_buf line;
	u16 type = get16(msg + p), cls = get16(msg + p + 2);
	put_name(line, name);
	// The top class bit asks for a unicast response, so it is masked off before the class is
	// named.
	const char *cname = dns_classname(cls & ~MDNS_CLASS_TOP);
	if (cls & MDNS_CLASS_TOP)
		line.appendf("%s(Unicast response)   ", cname);
	else
		line.appendf("%s                     ", cname);
	line.append(dns_typename(type));
	emit(line);
	// off moves only after success, so the next question starts right after this one.
	off = p + 4;
	return true;
}

bool trace_msg::record()
{
	char name[MDNS_NAME_MAX];
	// Ten fixed bytes: type, class, 32-bit TTL and data length.
	size_t p = name_and_fixed(name, 10, "Failed to expand RR name",
				  "Packet is too short to store a RR");
	if (!p)
		return false;
	line_buf line;
	u16 type = get16(msg + p), cls = get16(msg + p + 2), rdlen = get16(msg + p + 8);
	u32 ttl = (u32)ns_get32(msg + p + 4);
	put_name(line, name);
	line.appendf("%-7u", ttl);
	const char *cname = dns_classname(cls & ~MDNS_CLASS_TOP);
	if (cls & MDNS_CLASS_TOP)
		line.appendf("%s(Cache flush) ", cname);
	else
		line.appendf("%s              ", cname);
	line.appendf("%s\t", dns_typename(type));
	p += 10;
	// Checked once here, so rdata may read rdlen bytes from p with no further bound checks.
	if (len - p < rdlen)
		return fail(line, "Packet is too short to store RR data");
	if (!rdata(line, type, p, rdlen))
		return false;
	// The next record starts right after this record's data, whatever names inside it pointed to.
	off = p + rdlen;
	return true;
}

bool trace_msg::rdata(line_buf &line, u16 type, size_t p, u16 rdlen)
{
	const u8 *d = msg + p;
	char name[MDNS_NAME_MAX];
	switch (type) {
	case MDNS_T_A:
	case MDNS_T_AAAA: {
		char text[INET6_ADDRSTRLEN];
		int af = type == MDNS_T_A ? AF_INET : AF_INET6;
		// The length must be exactly 4 for A or 16 for AAAA.
		if (rdlen != (type == MDNS_T_A ? 4 : 16))
			return fail(line, "Invalid RDATA");
		if (!inet_ntop(af, d, text, sizeof(text))) {
			int err = errno;
			emit(line);
			ruk_log(9, "inet_ntop() failed: %s", strerror(err));
			return false;
		}
		line.append(text);
		break;
	}
	case MDNS_T_NS:
	case MDNS_T_CNAME:
	case MDNS_T_PTR: {
		int n = expand(p, name);
		if (n < 0)
			return fail(line, "Failed to expand RDATA label");
		// The name's compressed bytes must fill the data exactly; trailing bytes make it invalid.
		if ((size_t)n != rdlen)
			return fail(line, "Invalid RDATA");
		line.append(name);
		break;
	}
	case MDNS_T_SRV: {
		// The name is expanded only when the 6 fixed bytes (priority, weight, port) are present;
		// otherwise the next check fails first.
		int n = rdlen >= 6 ? expand(p + 6, name) : 0;
		if (rdlen < 6)
			return fail(line, "Invalid SRV RDATA");
		if (n < 0)
			return fail(line, "Failed to expand SRV RDATA label");
		// SRV data is the 6 fixed bytes plus the target name, with nothing after it.
		if (6 + (size_t)n != rdlen)
			return fail(line, "Invalid SRV RDATA");
		line.appendf("%d %d %d ", get16(d), get16(d + 2), get16(d + 4));
		line.append(name);
		break;
	}
	case MDNS_T_TXT:
		// Each string is a length byte followed by that many bytes, and i jumps to the next length
		// byte. For example, rdlen 4 with data 03 'a' 'b' 'c' passes at i = 0 (3 < 4), then i
		// becomes 4 and the loop ends. Empty data prints nothing.
		for (size_t i = 0; i < rdlen; i += 1 + d[i]) {
			// A string needs d[i] + 1 bytes from i, so a length that reaches past the data ends
			// the dump.
			if (d[i] >= rdlen - i)
				return fail(line, "Invalid RDATA");
			if (i)
				line.push_back(' ');
			put_txt_string(line, d + i + 1, d[i]);
		}
		break;
	default:
		// Any other type is shown as raw hex lines below this header line.
		line.append("DUMP:");
		emit(line);
		dump(p, rdlen);
		return true;
	}
	emit(line);
	return true;
}

// 16 bytes a line: offset, hex, then the printable ones.
void trace_msg::dump(size_t p, u16 rdlen)
{
	for (size_t i = 0; i < rdlen; i += 16) {
		char hex[16 * 3 + 1], text[17];
		// The last line may hold fewer than 16 bytes.
		size_t n = rdlen - i < 16 ? rdlen - i : 16;
		for (size_t j = 0; j < n; j++) {
			u8 c = msg[p + i + j];
			// Each byte takes three characters; the terminator snprintf writes is overwritten by
			// the next byte.
			snprintf(hex + 3 * j, 4, " %02x", c);
			text[j] = c >= 0x20 && c < 0x7f ? (char)c : '.';
		}
		hex[3 * n] = 0;
		text[n] = 0;
		// The offset counts from the start of the record data, not the message.
		ruk_log(9, "%08x:%s    %s", (unsigned)i, hex, text);
	}
}

void trace_dump(int sending, const char *ifname, const struct sockaddr_in *peer, const u8 *msg,
		size_t len)
{
	sockaddr_in group = {};
	// A missing peer stands for the multicast group, filled in here only so it can be printed.
	if (!peer) {
		group.sin_family = AF_INET;
		group.sin_port = htons(MDNS_PORT);
		group.sin_addr.s_addr = htonl(MDNS_GROUP_ADDR);
		peer = &group;
	}
	char host[NI_MAXHOST], serv[NI_MAXSERV];
	int rc = getnameinfo(reinterpret_cast<const sockaddr *>(peer), sizeof(*peer), host,
			     sizeof(host), serv, sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV);
	if (rc) {
		// Logged at level 0, unlike the rest of the trace, and nothing of the packet is dumped.
		ruk_log(0, "getnameinfo() failed: %s", gai_strerror(rc));
		return;
	}
	line_buf line;
	line.append(sending ? ">>>>> Sending packet to " : "<<<<< Received packet from ");
	line.appendf("%s %s:%s: size=%d", ifname, host, serv, (int)len);
	mdns_hdr h;
	// Checked before the header is read; fail still prints the first line built so far.
	if (len < MDNS_HDR_SIZE) {
		fail(line, "Packet is too short to store a DNS header");
		return;
	}
	h = {get16(msg), get16(msg + 2), get16(msg + 4), get16(msg + 6), get16(msg + 8),
	     get16(msg + 10)};
	line.appendf(" id=%d %s %d:%d:%d:%d", h.id, (h.flags & MDNS_HDR_QR) ? "response" : "query",
		h.qdcount, h.ancount, h.nscount, h.arcount);
	emit(line);
	trace_msg t{msg, len};
	ruk_log(9, "Question section:");
	// The loops use the header's counts and stop at the first failure, so later sections go
	// unshown; bytes after the last record are not reported.
	for (unsigned i = 0; i < h.qdcount; i++)
		if (!t.question())
			return;
	const struct {
		const char *title;
		u16 count;
	} sections[] = {{"Answer section:", h.ancount},
			{"Authority section:", h.nscount},
			{"Additional section:", h.arcount}};
	for (const auto &s : sections) {
		ruk_log(9, "%s", s.title);
		for (unsigned i = 0; i < s.count; i++)
			if (!t.record())
				return;
	}
}

} // namespace

void tracepacket(int sending, const char *ifname, const struct sockaddr_in *peer, const u8 *msg,
		 size_t len)
{
	// A cheap level test, so below level 9 the message is never walked.
	if (likely(__ruk_log_level < 9))
		return;
	trace_dump(sending, ifname, peer, msg, len);
}
