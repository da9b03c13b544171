// mdns-service-advertiser: announces one cluster's metadata server on the
// interface that owns its address (or on every interface with -F).
#include <cstdio>
#include <cstdlib>

#include "advertiser.h"
#include "tool_frame.h"

namespace {

void hooks(mdns *ctx, void *arg)
{
	advertiser_attach(ctx, static_cast<advertiser *>(arg));
}

} // namespace

int main(int argc, char **argv)
{
	advertiser_opts o;
	if (advertiser_args(argc, argv, &o, stderr))
		exit(-1);
	static advertiser a;
	if (advertiser_setup(&a, &o, stderr))
		exit(-1);
	const auto *filter = o.no_filter ? nullptr : reinterpret_cast<const sockaddr *>(&a.svc.addr);
	const tool_frame frame = {.version = RUK_BUILD_VERSION, .filter = filter,
				  .filter_len = filter ? (socklen_t)sizeof(a.svc.addr) : 0,
				  .reopen_log_on_hup = false, .hooks = hooks, .arg = &a};
	return tool_run(&frame);
}
