// Network addresses: parse and format round trips, refusals, deterministic
// bytes, and conversion to and from socket addresses.
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "co_testlib.h"
#include "net_testlib.h"
#include "ruk/ruk_io.h"

namespace {

struct parse_row {
	const char *name;
	const char *text;
	const char *default_port; // NULL: ruk_parse_netaddr
	const char *formatted;	  // NULL: "localhost", either loopback
	const char *host;	  // what ruk_parse_netaddr_host gives
};

const parse_row good_rows[] = {
	{"ipv4", "127.0.0.1:23654", nullptr, "127.0.0.1:23654", "127.0.0.1"},
	{"ipv6", "[::1]:23654", nullptr, "[::1]:23654", "::1"},
	{"ipv4 any, port 0", "0.0.0.0:0", nullptr, "0.0.0.0:0", "0.0.0.0"},
	{"ipv6 any, top port", "[::]:65535", nullptr, "[::]:65535", "::"},
	{"name", "localhost:80", nullptr, nullptr, "localhost"},
	{"ipv4 default port", "10.1.2.3", "2510", "10.1.2.3:2510", "10.1.2.3"},
	{"bare ipv6 default port", "::1", "2510", "[::1]:2510", "::1"},
	{"bracketed default port", "[::1]", "443", "[::1]:443", "::1"},
	{"name default port", "localhost", "8000", nullptr, "localhost"},
};

int parse(const parse_row &r, ruk_netaddr *a)
{
	return r.default_port ? ruk_parse_netaddr_port(r.text, r.default_port, a)
			      : ruk_parse_netaddr(r.text, a);
}

TEST(NetAddr, ParseFormatRoundTrips)
{
	for (const auto &r : good_rows) {
		SCOPED_TRACE(r.name);
		ruk_netaddr a;
		ASSERT_EQ(parse(r, &a), 0) << r.text;
		EXPECT_EQ(a.type, RUK_NETADDR_TCP);
		char text[64];
		ASSERT_EQ(ruk_format_netaddr(&a, text, sizeof(text)), 0);
		if (r.formatted) {
			EXPECT_STREQ(text, r.formatted);
		} else {
			// Name rows take their port from the text ("localhost:80" gives "80") or from the
			// default ("localhost" with "8000"), and since resolution may yield either loopback
			// family, both spellings are accepted.
			std::string port = r.default_port ? r.default_port : "80";
			EXPECT_TRUE(text == "127.0.0.1:" + port || text == "[::1]:" + port) << text;
		}
		// Formatted text parses back to the same bytes.
		ruk_netaddr b;
		// Formatted text always carries a port, so the plain parser is enough to read it back.
		ASSERT_EQ(ruk_parse_netaddr(text, &b), 0) << text;
		// Comparing the whole record means padding and unused address bytes must match as well as
		// the meaningful fields.
		EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0) << text;
	}
}

// Records prefilled with different bytes must come out identical, so each parser and the
// socket-address conversion has to write every byte of the record, padding included.
TEST(NetAddr, RecordsAreByteIdenticalWhateverTheyHeldBefore)
{
	for (const auto &r : good_rows) {
		SCOPED_TRACE(r.name);
		ruk_netaddr a, b;
		memset(&a, 0x00, sizeof(a));
		memset(&b, 0xAB, sizeof(b));
		ASSERT_EQ(parse(r, &a), 0);
		ASSERT_EQ(parse(r, &b), 0);
		EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0) << "stale bytes left in a parsed address";
	}
	struct sockaddr_in in{};
	in.sin_family = AF_INET;
	in.sin_port = htons(7);
	in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ruk_netaddr a, b;
	memset(&b, 0xAB, sizeof(b));
	ASSERT_EQ(ruk_sockaddr2netaddr(reinterpret_cast<sockaddr *>(&in), &a), 0);
	ASSERT_EQ(ruk_sockaddr2netaddr(reinterpret_cast<sockaddr *>(&in), &b), 0);
	EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
}

TEST(NetAddr, SyntaxErrorsAreRefused)
{
	// Missing or non-numeric ports, signs, spaces, ports out of range however many digits they
	// have, unclosed brackets, IPv4 inside brackets, zone suffixes and a bare IPv6 text with no
	// default port are all syntax errors.
	const char *bad[] = {"",	     ":80",	   "1.2.3.4:",	"1.2.3.4:65536",
			     "1.2.3.4:-1",   "1.2.3.4:80x", "[::1",	"[::1]80",
			     "[fe80::1%lo]:1", "[1.2.3.4]:80", "::1",	"1.2.3.4:+80",
			     "1.2.3.4:abc",  "1.2.3.4: 80", "[::1]:-5",
			     "1.2.3.4:99999999999999999999", "1.2.3.4:4294967376",
			     "1.2.3.4:18446744073709551696"};
	for (const char *text : bad) {
		SCOPED_TRACE(text);
		ruk_netaddr a;
		memset(&a, 0xAB, sizeof(a));
		EXPECT_EQ(ruk_parse_netaddr(text, &a), -RUK_ERR_INVAL);
		// A refusal must clear the 0xAB fill, leaving the record all zero.
		ruk_netaddr zero{};
		EXPECT_EQ(memcmp(&a, &zero, sizeof(a)), 0) << "a refused parse leaves the record zero";
	}
	ruk_netaddr a;
	// The default port is range-checked like one in the text: 99999 is above 65535.
	EXPECT_EQ(ruk_parse_netaddr_port("1.2.3.4", "99999", &a), -RUK_ERR_INVAL);
	// An unresolvable name is not a syntax error, so only a negative result is required, not a
	// particular code.
	EXPECT_LT(ruk_parse_netaddr("no-such-name.invalid:1", &a), 0);
}

// The host is split off as the parsers split it, brackets gone and the
// name unresolved; texts they refuse as syntax are refused.
TEST(NetAddr, HostOfAnAddressText)
{
	char host[NI_MAXHOST];
	for (const auto &r : good_rows) {
		SCOPED_TRACE(r.name);
		ASSERT_EQ(ruk_parse_netaddr_host(r.text, host, sizeof(host)), 0);
		EXPECT_STREQ(host, r.host);
	}
	// Host splitting does not resolve, so a name that would fail to resolve still splits with
	// result 0.
	EXPECT_EQ(ruk_parse_netaddr_host("no-such-name.invalid:1", host, sizeof(host)), 0);
	EXPECT_STREQ(host, "no-such-name.invalid");
	const char *bad[] = {"", ":80", "1.2.3.4:", "[::1", "[1.2.3.4]:80", "[fe80::1%lo]:1", "1.2.3.4:65536"};
	for (const char *text : bad) {
		SCOPED_TRACE(text);
		// Prefilled so that the check below shows a refusal clears the buffer rather than leaving
		// it untouched.
		strcpy(host, "stale");
		EXPECT_EQ(ruk_parse_netaddr_host(text, host, sizeof(host)), -RUK_ERR_INVAL);
		EXPECT_STREQ(host, "");
	}
	// The capacity counts the terminator: "::1" needs 4 bytes, so 3 is refused with
	// -RUK_ERR_NOSPACE and an empty string, and 4 succeeds.
	EXPECT_EQ(ruk_parse_netaddr_host("[::1]:80", host, 3), -RUK_ERR_NOSPACE);
	EXPECT_STREQ(host, "");
	EXPECT_EQ(ruk_parse_netaddr_host("[::1]:80", host, 4), 0);
	EXPECT_STREQ(host, "::1");
}

TEST(NetAddr, ErrorTextsExistForEveryCode)
{
	// The resolver's codes, the waits' results, and two it has no text of its own for.
	const int codes[] = {0, -RUK_ERR_INVAL, -RUK_ERR_NOTFOUND, -RUK_ERR_RETRY, -RUK_ERR_NOMEM, -RUK_ERR_IO,
			     RUK_WAIT_TIMEDOUT, RUK_WAIT_CANCELLED, -RUK_ERR_NOSPACE, -12345};
	// Every code, including 0 and an unknown -12345, must map to a non-empty text, so callers can
	// print any result without a null check.
	for (int code : codes) {
		const char *t = ruk_parse_netaddr_err(code);
		ASSERT_NE(t, nullptr);
		EXPECT_NE(t[0], 0) << code;
	}
	EXPECT_STREQ(ruk_parse_netaddr_err(-RUK_ERR_INVAL), "invalid address or port");
	EXPECT_STREQ(ruk_parse_netaddr_err(-RUK_ERR_NOTFOUND), "host not found");
}

TEST(NetAddr, FormatRefusalsLeaveAnEmptyString)
{
	// Fields in order are type, port in network order, family and address; this record with a zero
	// family formats as an IPv4 address.
	ruk_netaddr a = {RUK_NETADDR_TCP, htons(40002), 0, {0}};
	char text[32];
	ASSERT_EQ(ruk_format_netaddr(&a, text, sizeof(text)), 0);
	EXPECT_STREQ(text, "0.0.0.0:40002"); // the record RPC tests build inline
	// The RDMA type formats exactly as TCP does.
	a.type = RUK_NETADDR_RDMA;
	ASSERT_EQ(ruk_format_netaddr(&a, text, sizeof(text)), 0);
	EXPECT_STREQ(text, "0.0.0.0:40002");

	struct row {
		const char *name;
		u32 type;
		u16 family;
		size_t len;
		int expect;
	} rows[] = {
		{"unknown type", 2, RUK_NETADDR_IPV4, sizeof(text), -RUK_ERR_INVAL},
		{"unknown family", RUK_NETADDR_TCP, 3, sizeof(text), -RUK_ERR_INVAL},
		{"buffer too small", RUK_NETADDR_TCP, RUK_NETADDR_IPV4, 10, -RUK_ERR_NOSPACE},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		ruk_netaddr b = nettest::addr("127.0.0.1:23654");
		b.type = r.type;
		b.family = r.family;
		memset(text, 'x', sizeof(text));
		EXPECT_EQ(ruk_format_netaddr(&b, text, r.len), r.expect);
		EXPECT_EQ(text[0], 0);
	}
}

TEST(NetAddr, SocketAddressConversions)
{
	sockaddr_in in{};
	in.sin_family = AF_INET;
	in.sin_port = htons(23654);
	inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
	sockaddr_in6 in6{};
	in6.sin6_family = AF_INET6;
	in6.sin6_port = htons(23654);
	in6.sin6_addr = in6addr_loopback;
	sockaddr_un un{};
	un.sun_family = AF_UNIX;
	struct row {
		const char *name;
		const sockaddr *sa;
		const char *formatted;
	} rows[] = {
		{"ipv4", reinterpret_cast<sockaddr *>(&in), "127.0.0.1:23654"},
		{"ipv6", reinterpret_cast<sockaddr *>(&in6), "[::1]:23654"},
		{"unix", reinterpret_cast<sockaddr *>(&un), "unix"},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		ruk_netaddr a;
		ASSERT_EQ(ruk_sockaddr2netaddr(r.sa, &a), 0);
		char text[64];
		ASSERT_EQ(ruk_format_netaddr(&a, text, sizeof(text)), 0);
		EXPECT_STREQ(text, r.formatted);
		EXPECT_EQ(ruk_netaddr_is_unix(&a), r.sa->sa_family == AF_UNIX);
		sockaddr_storage ss;
		socklen_t len;
		// A Unix socket address converts one way only: it formats as "unix", but converting back
		// is refused with -EAFNOSUPPORT.
		if (r.sa->sa_family == AF_UNIX) {
			EXPECT_EQ(ruk_netaddr2sockaddr(&a, &ss, &len), -EAFNOSUPPORT);
			continue;
		}
		ASSERT_EQ(ruk_netaddr2sockaddr(&a, &ss, &len), 0);
		// The length must be that of the family's own struct, and the bytes must equal the
		// zero-initialised original, padding included.
		ASSERT_EQ(len, r.sa->sa_family == AF_INET ? sizeof(in) : sizeof(in6));
		EXPECT_EQ(memcmp(&ss, r.sa, len), 0);
	}
	sockaddr other{};
	other.sa_family = AF_PACKET;
	ruk_netaddr a;
	// Families other than IPv4, IPv6 and Unix are refused with -RUK_ERR_NOTSUP.
	EXPECT_EQ(ruk_sockaddr2netaddr(&other, &a), -RUK_ERR_NOTSUP);
	// A record of unknown type 7 cannot become a socket address.
	a = {7, 0, 0, {0}};
	sockaddr_storage ss;
	socklen_t len;
	EXPECT_EQ(ruk_netaddr2sockaddr(&a, &ss, &len), -EAFNOSUPPORT);
}

// The coroutine parsers must run inside a coroutine; numeric texts give the same bytes as the
// blocking parser, and names may resolve to either family.
TEST(NetAddr, CoroutineParsingResolvesNames)
{
	cotest::run_in_co([] {
		ruk_netaddr a, b;
		ASSERT_EQ(ruk_co_parse_netaddr("127.0.0.1:23654", &a), 0);
		ASSERT_EQ(ruk_parse_netaddr("127.0.0.1:23654", &b), 0);
		EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
		ASSERT_EQ(ruk_co_parse_netaddr_port("localhost", "443", &a), 0);
		EXPECT_EQ(ntohs(a.port), 443);
		EXPECT_TRUE(a.family == RUK_NETADDR_IPV4 || a.family == RUK_NETADDR_IPV6);
		EXPECT_EQ(ruk_co_parse_netaddr("1.2.3.4:80x", &a), -RUK_ERR_INVAL);
		EXPECT_LT(ruk_co_parse_netaddr("no-such-name.invalid:1", &a), 0);
	});
}

} // namespace
