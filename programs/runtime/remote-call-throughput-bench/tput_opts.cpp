// Options of the throughput benchmark.
#include <climits>
#include <cstring>
#include <unistd.h>

#include <ruk/args.h>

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

// Every call resets *o to its defaults and *err to null. err is set only for TPUT_FATAL; usage
// errors carry no message.
tput_parse_result tput_parse_opts(int argc, char **argv, tput_opts *o, const char **err)
{
	*o = tput_opts{};
	*err = nullptr;
	optind = 0; // restart getopt, also after an earlier parse
	// Letters followed by a colon take an argument; -u takes none and only makes the address a
	// path.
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
			if (!arg_number(optarg, 1, INT_MAX, &o->queue)) {
				*err = "invalid -q value";
				return TPUT_FATAL;
			}
			break;
		case 's':
			// The bound keeps a write request (size plus header) or a read reply within the
			// largest message, for example 4194272.
			if (!arg_number(optarg, 1, rpc_param_bench.max_msg - rpc_bench_hdr_size, &o->size)) {
				*err = "invalid -s value";
				return TPUT_FATAL;
			}
			break;
		case 't':
			// Seconds are later multiplied by 1000 into milliseconds, so this limit keeps that
			// product within int.
			if (!arg_number(optarg, 1, INT_MAX / 1000, &o->time_s)) {
				*err = "invalid -t value";
				return TPUT_FATAL;
			}
			break;
		case 'i':
			if (!arg_number(optarg, 1, INT_MAX / 1000, &o->interval_s)) {
				*err = "invalid -i value";
				return TPUT_FATAL;
			}
			break;
		case 'v':
			// A bad log level is a usage error, unlike the fatal number options.
			if (!arg_log_level(optarg, &o->log_level))
				return TPUT_USAGE;
			break;
		case 'l':
			o->logfile = optarg;
			break;
		default:
			return TPUT_USAGE;
		}
	}
	// Exactly one address must follow the options; none or two is a usage error.
	if (optind != argc - 1)
		return TPUT_USAGE;
	o->addr = argv[optind];
	// Only the length is checked here; a path the socket address cannot hold is refused later by
	// ruk_rpc_set_local.
	if (o->unix_path && strlen(o->addr) > tput_max_path) {
		*err = "invalid -u path (at most 127 characters)";
		return TPUT_FATAL;
	}
	return TPUT_OK;
}
