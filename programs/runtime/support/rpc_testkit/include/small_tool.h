/* The four small RPC tools share one body: a client that sends 24-byte
 * type-4 requests (one, or one after another without end) and prints what
 * comes back, or a server that answers type-4 requests. Each tool's main
 * passes its configuration.
 *
 * Output (standard output, line-buffered so that nothing is lost when the
 * tool is ended by a signal): clients print "SUBMIT %p", "DONE %p <code>
 * <sequence>", "AUTHENTICATED <peer>" and "EOF <kind>" (then exit 3);
 * servers print "R msg_count=<n>" per answer and "AUTHENTICATED <peer>".
 * After an hour the tool exits with 2.
 */
#ifndef SMALL_TOOL_H
#define SMALL_TOOL_H

#include <ruk/types.h>

enum small_tool_role {
	SMALL_TOOL_PROBE,	/* client: one request */
	SMALL_TOOL_LOAD,	/* client: a new request as each completes */
	SMALL_TOOL_REPLY_SERVER, /* server */
	SMALL_TOOL_FIXED_SERVER, /* server */
};

struct small_tool_config {
	const char *version;	/* the program's build version */
	small_tool_role role;
	bool addr_arg;		/* the address is the argument, its type forced to 4;
				 * else TCP port small_tool_fixed_port, any-address */
	u64 node_id;
	bool cluster_id;	/* set the cluster id {123, 456} */
};

constexpr u16 small_tool_fixed_port = 40001;

[[noreturn]] void small_tool_main(int argc, char **argv, const small_tool_config &cfg);

#endif
