// peer-mesh-exerciser: one node of a neighbour mesh with random traffic.
//
//	peer-mesh-exerciser -i ID [-l ADDRESS] [-n ID@HOST[:PORT]]...
//
// Listens on ADDRESS, dials every -n neighbour and every 5 s sends one
// message of random size to every established neighbour; each neighbour must
// carry its configured address as its hello payload. Runs until stopped.

#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "neigh.h"
#include "paxos_msg.h"
#include "ruk/job.h"
#include "ruk/log.h"
#include "ruk/parse.h"
#include "ruk/process.h"
#include "ruk/rpc.h"
#include "ruk/timer.h"
#include "ruk/version.h"

#ifndef RUK_BUILD_VERSION
#error "RUK_BUILD_VERSION must be set by the build"
#endif

namespace {

constexpr u32 proto_version = 100;
constexpr u32 srv_version = 1;
constexpr u32 owner_msg_type = 100;
constexpr u32 tick_ms = 5000;
constexpr u32 sender_end = PAXOS_MSG_OFF_SENDER + 4; // the sender id at 24 is the last field read

ruk_process g_process;
neigh_set g_ns;
ruk_netaddr g_listen; // also the hello payload
ruk_timer g_timer;
ruk_job g_start_job;

// The neighbour layer guarantees the 24-byte header only: a message too
// short for the sender field is dropped before any field past it is read.
void on_msg(neigh *, ruk_msg *m)
{
	const void *d = ruk_msg_data(m);
	const int type = (int)msg_get_u32(d, PAXOS_MSG_OFF_TYPE);
	if (m->size < sender_end)
		ruk_log(2, "msg dropped, type %d, size %d: no room for the sender", type, (int)m->size);
	else
		ruk_log(2, "msg received, node %d, type %d, size %d",
			(int)msg_get_u32(d, PAXOS_MSG_OFF_SENDER), type, (int)m->size);
	ruk_free_msg(m);
}

// Every established neighbour announced the address we dialled.
void check_neighbours()
{
	ruk_list_head *pos;
	ruk_list_for_each(pos, &g_ns.neighs) {
		neigh *n = ruk_list_entry(pos, neigh, link);
		if (n->state != NEIGH_ESTABLISHED)
			continue;
		RUK_CHECK(n->payload && n->payload_len == sizeof(ruk_netaddr) &&
			  !memcmp(n->payload, &n->addr, sizeof(ruk_netaddr)));
	}
}

void tick(void *)
{
	u32 size = 32 + u32(random() % 4096);
	if (ruk_rpc_msg *m = ruk_rpc_alloc_msg_w_hdr(owner_msg_type, size)) {
		msg_put_u32(ruk_rpc_msg_data(m), PAXOS_MSG_OFF_SENDER, g_ns.id);
		neigh_set_sendall(&g_ns, &m->msg);
	}
	check_neighbours();
	mod_timer(&g_timer, tick_ms);
}

void start_job(void *)
{
	mod_timer(&g_timer, tick_ms);
}

RUK_NORETURN void usage(const char *msg)
{
	fprintf(stderr, "peer-mesh-exerciser: %s\n\n", msg);
	ruk_fatal("peer-mesh-exerciser[args]\n");
}

void parse_options(int argc, char **argv)
{
	bool have_id = false;
	u32 id = 0;
	int c;
	opterr = 0; // the one message is ours
	while ((c = getopt(argc, argv, "i:l:n:")) != -1) {
		switch (c) {
		case 'i': {
			u64 v;
			if (parse_decimal(optarg, UINT32_MAX, &v))
				ruk_fatal("Bad node id '%s'", optarg);
			id = (u32)v;
			have_id = true;
			break;
		}
		case 'l':
			if (!have_id)
				ruk_fatal("ID is not specified");
			if (ruk_parse_netaddr(optarg, &g_listen))
				ruk_fatal("Can't resolve addr '%s'", optarg);
			g_ns.payload = &g_listen;
			g_ns.payload_len = sizeof(g_listen);
			if (neigh_set_local(&g_ns, id, &g_listen, proto_version, srv_version))
				ruk_fatal("Failed to listen");
			break;
		case 'n': {
			if (!have_id)
				ruk_fatal("ID is not specified");
			u32 nid;
			ruk_netaddr a;
			if (neigh_parse_addr(optarg, &nid, &a))
				ruk_fatal("Can't resolve addr '%s'", optarg);
			if (!neigh_set_add(&g_ns, nid, &a))
				ruk_fatal("can't add neighbour '%s'", optarg);
			break;
		}
		default:
			usage("Unknown option");
		}
	}
	if (optind < argc)
		usage("Junk in command line");
}

} // namespace

int main(int argc, char **argv)
{
	ruk_check_build_version(RUK_BUILD_VERSION);
	signal(SIGPIPE, SIG_IGN);
	if (ruk_process_init(&g_process))
		ruk_fatal("can't init ruk process");
	neigh_set_init(&g_ns, &g_process);
	g_ns.get_msg = on_msg;
	ruk_log(2, "peer-mesh-exerciser: starting...");
	parse_options(argc, argv);

	init_timer(&g_process, &g_timer, tick, nullptr);
	ruk_job_init(&g_process, &g_start_job, start_job, nullptr);
	ruk_job_wakeup(&g_start_job);
	if (ruk_process_start(&g_process, "eventloop"))
		ruk_fatal("can't spawn ruk process");
	ruk_process_wait(&g_process);
	ruk_log(2, "peer-mesh-exerciser: terminated...");
	return 0;
}
