// remote-call-probe-client <addr>: one type-4 request to addr, as node 2 to node 1.
#include "small_tool.h"

int main(int argc, char **argv)
{
	small_tool_main(argc, argv,
			{.version = RUK_BUILD_VERSION,
			 .role = SMALL_TOOL_PROBE,
			 .addr_arg = true,
			 .node_id = 2,
			 .cluster_id = false});
}
