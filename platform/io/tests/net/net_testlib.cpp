#include "net_testlib.h"

#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace nettest {

void run_all(const std::vector<std::function<void()>> &fns)
{
	struct one {
		const std::function<void()> *fn;
		ruk_co_waitgroup *wg;
	};
	ruk_co_waitgroup wg;
	ruk_co_waitgroup_init(&wg, (int)fns.size());
	std::vector<one> ones;
	ones.reserve(fns.size());
	for (const auto &f : fns) {
		ones.push_back({&f, &wg});
		ruk_co_create(nullptr, [](void *a) {
			auto *o = static_cast<one *>(a);
			(*o->fn)();
			ruk_co_waitgroup_done(o->wg);
		}, &ones.back());
	}
	ruk_co_waitgroup_wait(&wg);
}

bool have_ipv6_loopback()
{
	int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return false;
	sockaddr_in6 a{};
	a.sin6_family = AF_INET6;
	a.sin6_addr = in6addr_loopback;
	bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
	close(fd);
	return ok;
}

ruk_netaddr addr(const char *text)
{
	ruk_netaddr a;
	if (ruk_parse_netaddr(text, &a))
		abort();
	return a;
}

std::pair<ruk_co_file *, ruk_co_file *> tcp_pair(const char *text)
{
	ruk_netaddr a = addr(text);
	ruk_co_file *l = nullptr, *c = nullptr, *s = nullptr;
	if (ruk_co_listen(&a, 1, &l) || ruk_co_connect(&a, &c) || ruk_co_accept(l, nullptr, &s))
		abort();
	ruk_co_file_close(l);
	return {c, s};
}

std::string unix_path(const char *name)
{
	const char *tmp = getenv("TMPDIR");
	return std::string(tmp && *tmp ? tmp : "/tmp") + "/ruk-net-" + name + "-" +
	       std::to_string(getpid());
}

} // namespace nettest
