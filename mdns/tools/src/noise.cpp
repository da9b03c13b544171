// The noise sender's option checks and rounds.
#include "noise.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ruk/log.h"
#include "ruk/parse.h"
#include "tool_frame.h"

namespace {

// Each of the four header counts is set from 0 to this value.
constexpr u32 kCountMax = 3;
// The counts follow the 2-byte id and the 2-byte flags, as four 16-bit fields.
constexpr size_t kCountsOffset = 4; // qdcount, ancount, nscount, arcount

int usage(FILE *err, const char *prog, const char *why)
{
	return tool_usage(err, why, "Test mDNS by sending random packets to the multicast group.",
			  prog, "[-v]",
			  "Options:\n"
			  "  -i TIME          Interval between sending packets in ms. Default is 1000ms.\n"
			  "  -l LOGFILE       Set file to put all messages to.\n"
			  "  -v, --verbose    Increase verbosity.\n");
}

void round_timeout(void *arg)
{
	auto *n = static_cast<noise *>(arg);
	noise_round(n);
	// Re-armed after each round, so rounds keep repeating with interval_ms between them.
	mod_timer(&n->round, n->interval_ms);
}

// Fills the buffer with one datagram for the link; its length, or 0 when
// /dev/urandom failed (logged).
size_t make_datagram(noise *n, u32 mtu)
{
	// Half the datagrams, chosen at random, get header counts a parser may accept.
	const bool plausible = mdns_random_range(n->ctx, 0, 1) == 1;
	// The length lies between 1 and the smaller of the link MTU and the buffer; for example, 1 to
	// 1500 on a link with an MTU of 1500 when the buffer is larger.
	const u32 len = mdns_random_range(n->ctx, 1, std::min<u32>(mtu, NOISE_BUF_SIZE));
	const ssize_t got = read(n->urandom, n->buf, len);
	// A short read counts as a failure too, and the link gets no datagram this round.
	if (got != (ssize_t)len) {
		ruk_log(3, "Failed to read from /dev/urandom: %s",
			got < 0 ? strerror(errno) : "short read");
		return 0;
	}
	// Datagrams shorter than a header keep all their random bytes.
	if (plausible && len >= MDNS_HDR_SIZE) {
		for (size_t i = 0; i < 4; i++) {
			// htons stores each count in network order; for example, 2 becomes the bytes 00 02.
			const u16 count = htons((u16)mdns_random_range(n->ctx, 0, kCountMax));
			memcpy(n->buf + kCountsOffset + 2 * i, &count, sizeof(count));
		}
	}
	return len;
}

} // namespace

int noise_args(int argc, char **argv, noise_opts *o, FILE *err)
{
	static const option longopts[] = {{"interval", required_argument, nullptr, 'i'},
					  {"logfile", required_argument, nullptr, 'l'},
					  {"verbose", no_argument, nullptr, 'v'},
					  {}};
	*o = {.interval_ms = NOISE_INTERVAL_DEFAULT_MS, .logfile = nullptr};
	optind = 0;
	int c;
	u64 v;
	while ((c = getopt_long(argc, argv, "i:l:v", longopts, nullptr)) != -1) {
		switch (c) {
		case 'i':
			// Any value up to UINT32_MAX is accepted, 0 included.
			if (parse_decimal(optarg, UINT32_MAX, &v))
				return usage(err, argv[0], "Invalid interval.\n");
			o->interval_ms = (u32)v;
			break;
		case 'l':
			o->logfile = optarg;
			break;
		case 'v':
			__ruk_log_level++;
			break;
		default:
			return usage(err, argv[0], nullptr);
		}
	}
	// The tool takes no positional arguments.
	if (optind != argc)
		return usage(err, argv[0], "Invalid arguments.\n");
	return 0;
}

void noise_attach(mdns *ctx, noise *n)
{
	n->ctx = ctx;
	ctx->user = n;
	// Zeroed first so that the address's padding is clear. The destination is the IPv4 mDNS group
	// on MDNS_PORT.
	n->dest = {};
	n->dest.sin_family = AF_INET;
	n->dest.sin_port = htons(MDNS_PORT);
	n->dest.sin_addr.s_addr = htonl(MDNS_GROUP_ADDR);
	// The timer runs on the runtime process; the first round comes one interval after attaching.
	init_timer(ctx->process, &n->round, round_timeout, n);
	mod_timer(&n->round, n->interval_ms);
}

void noise_round(noise *n)
{
	for (rb_node *r = rb_first(&n->ctx->nl.links); r; r = rb_next(r)) {
		ruk_netlink_link *link = rb_entry(r, ruk_netlink_link, node);
		// Links without an mDNS interface are skipped.
		if (!link->iface)
			continue;
		// Each link gets one datagram per round, sized by its own MTU; a length of 0 means the
		// read failed, and nothing is sent.
		if (size_t len = make_datagram(n, link->mtu))
			send_packet(link->iface, n->buf, len, &n->dest);
	}
}
