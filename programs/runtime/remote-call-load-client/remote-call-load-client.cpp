// remote-call-load-client: type-4 requests one after another, without end, to port 40001 as node 2 to node 1.
#include "small_tool.h"

int main(int argc, char **argv)
{
	small_tool_main(argc, argv,
			{.version = RUK_BUILD_VERSION,
			 .role = SMALL_TOOL_LOAD,
			 .addr_arg = false,
			 .node_id = 2,
			 .cluster_id = false});
}
