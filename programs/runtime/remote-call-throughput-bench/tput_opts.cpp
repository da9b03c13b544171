// Options of the throughput benchmark.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "rpc_tput.h"

const char tput_usage[] =
	"usage: remote-call-throughput-bench [-s] [-v loglevel] <addr>\n"
	"options:\n"
	"  -S          - start in server mode\n"
	"  -t <sec>    - set test time\n"
	"  -i <sec>    - report intermediate results every <sec>\n"
	"  -w          - emulate write requests (data from client to server)\n"
	"  -s <bytes>  - set request size\n"
	"  -q <num>    - set queue length\n"
	"  -r          - use RDMA\n"
	"  -v loglevel - set loglevel (default INFO)\n"
	"  -l logfile  - set logfile path (stdout by default)\n"
	"  -u          - use a unix domain socket instead of an ip address\n"
	"\n"
	"<addr> is the address to either listen on (if server mode is enabled)\n"
	"or to connect to. If -u is specified <addr> is the path to the unix domain socket.\n";

namespace {

// A whole decimal number in [lo, hi].
bool number(const char *s, long long lo, long long hi, long long *out)
{
	if (!*s)
		return false;
	errno = 0;
	char *end;
	long long v = strtoll(s, &end, 10);
	if (errno || *end || v < lo || v > hi)
		return false;
	*out = v;
	return true;
}

} // namespace

tput_parse_result tput_parse_opts(int argc, char **argv, tput_opts *o, const char **err)
{
	*o = tput_opts{};
	*err = nullptr;
	optind = 0; // restart getopt, also after an earlier parse
	long long v;
	for (int c; (c = getopt(argc, argv, "Swrq:s:t:i:v:l:u")) != -1;) {
		switch (c) {
		case 'S':
			o->server = true;
			break;
		case 'w':
			o->write = true;
			break;
		case 'r':
			o->rdma = true;
			break;
		case 'u':
			o->unix_path = true;
			break;
		case 'q':
			if (!number(optarg, 1, INT_MAX, &v)) {
				*err = "invalid -q value";
				return TPUT_FATAL;
			}
			o->queue = (int)v;
			break;
		case 's':
			if (!number(optarg, 1, rpc_param_bench.max_msg - rpc_bench_hdr_size, &v)) {
				*err = "invalid -s value";
				return TPUT_FATAL;
			}
			o->size = (u32)v;
			break;
		case 't':
			if (!number(optarg, 1, INT_MAX / 1000, &v)) {
				*err = "invalid -t value";
				return TPUT_FATAL;
			}
			o->time_s = (int)v;
			break;
		case 'i':
			if (!number(optarg, 1, INT_MAX / 1000, &v)) {
				*err = "invalid -i value";
				return TPUT_FATAL;
			}
			o->interval_s = (int)v;
			break;
		case 'v':
			if (!number(optarg, 0, 255, &v))
				return TPUT_USAGE;
			o->log_level = (int)v;
			break;
		case 'l':
			o->logfile = optarg;
			break;
		default:
			return TPUT_USAGE;
		}
	}
	if (optind != argc - 1)
		return TPUT_USAGE;
	o->addr = argv[optind];
	if (o->unix_path && strlen(o->addr) > tput_max_path) {
		*err = "invalid -u path (at most 127 characters)";
		return TPUT_FATAL;
	}
	return TPUT_OK;
}
