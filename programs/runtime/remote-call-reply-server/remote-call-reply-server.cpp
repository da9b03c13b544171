// remote-call-reply-server <addr>: answers type-4 requests as node 1 of cluster {123, 456}.
#include "small_tool.h"

int main(int argc, char **argv)
{
	small_tool_main(argc, argv,
			{.version = RUK_BUILD_VERSION,
			 .role = SMALL_TOOL_REPLY_SERVER,
			 .addr_arg = true,
			 .node_id = 1,
			 .cluster_id = true});
}
