// remote-call-throughput-bench: request throughput, latency percentiles and
// CPU use of the RPC library between a client and a server (-S).
#include <cstdio>

#include <ruk/log.h>
#include <ruk/version.h>

#include "rpc_tput.h"

int main(int argc, char **argv)
{
	// Lines must reach a pipe even when a signal ends the program.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	tput_opts o;
	const char *err;
	switch (tput_parse_opts(argc, argv, &o, &err)) {
	case TPUT_USAGE:
		fputs(tput_usage, stderr);
		return 1;
	case TPUT_FATAL:
		ruk_fatal("%s", err);
	case TPUT_OK:
		break;
	}
	ruk_set_log_level(o.log_level);
	if (o.logfile && ruk_set_logfile(o.logfile))
		ruk_fatal("ruk_set_logfile failed");
	ruk_netaddr addr{};
	if (!o.unix_path) {
		if (ruk_parse_netaddr(o.addr, &addr))
			ruk_fatal("failed to parse addr");
		if (o.rdma)
			addr.type = RUK_NETADDR_RDMA;
	}
	ruk_check_build_version(RUK_BUILD_VERSION);
	static ruk_process proc;
	if (ruk_process_init(&proc))
		ruk_fatal("failed to init ruk_process");
	static ruk_rpc_engine engine;
	rpc_engine_setup(&proc, &engine, o.server ? 1 : 2);
	if (o.server)
		tput_server_setup(&engine, o, addr);
	else
		tput_client_setup(&proc, &engine, o, addr);
	if (ruk_process_start(&proc, "eventloop"))
		ruk_fatal("failed to start ruk_process");
	return ruk_process_wait(&proc);
}
