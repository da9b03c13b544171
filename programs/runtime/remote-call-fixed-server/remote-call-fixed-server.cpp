// remote-call-fixed-server: answers type-4 requests on port 40001 as node 1.
#include "small_tool.h"

int main(int argc, char **argv)
{
	small_tool_main(argc, argv,
			{.version = RUK_BUILD_VERSION,
			 .role = SMALL_TOOL_FIXED_SERVER,
			 .addr_arg = false,
			 .node_id = 1,
			 .cluster_id = false});
}
