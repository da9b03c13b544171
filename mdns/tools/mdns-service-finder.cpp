// mdns-service-finder: prints the metadata servers of the platform found on
// the local networks, as they appear and go.
#include <cstdio>
#include <cstdlib>

#include "finder.h"
#include "tool_frame.h"

namespace {

void hooks(mdns *ctx, void *arg)
{
	finder_attach(ctx, static_cast<finder *>(arg));
}

} // namespace

int main(int argc, char **argv)
{
	if (finder_args(argc, argv, stderr))
		exit(-1);
	// Whoever reads through a pipe sees each line when it happens.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	static finder f = {.out = stdout};
	const tool_frame frame = {.version = RUK_BUILD_VERSION, .filter = nullptr, .filter_len = 0,
				  .reopen_log_on_hup = false, .hooks = hooks, .arg = &f};
	return tool_run(&frame);
}
