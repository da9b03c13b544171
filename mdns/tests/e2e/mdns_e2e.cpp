// mdns_e2e: the three mDNS tools against each other in private network
// namespaces, one scenario per run:
//   discovery  an advertiser here is found by a finder in a second
//              namespace, and lost after its goodbye;
//   conflict   two advertisers of one host name on one link end with two
//              names, both found;
//   noise      an advertiser and a finder keep working while a noise sender
//              floods the link; its log is reopened on SIGHUP.
//
//   mdns_e2e <scenario> <finder> <advertiser> <noise-sender>
//
// Each program writes its output to <name>.out in the working directory;
// all of it is printed when a check fails. The last line is
// "e2e ok <scenario>". Exits 77 where no namespace or link can be made.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "msgs.h"
#include "netns.h"
#include "ruk/log.h"

using namespace mdns_test;
using clk = std::chrono::steady_clock;

namespace {

// Bounds for events the protocol makes happen within a few seconds; a
// loaded machine gets twice the time.
constexpr int kFoundMs = 10000;
constexpr int kExitMs = 6000;
constexpr int kGoneMs = 8000;
constexpr int kPollMs = 20;

struct program {
	std::string name;
	pid_t pid = -1;
	bool reaped = false;
	int status = 0;
	std::string out() const { return name + ".out"; }
};

std::vector<program *> g_programs;

std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

void kill_all()
{
	for (program *p : g_programs)
		if (p->pid > 0 && !p->reaped) {
			kill(p->pid, SIGKILL);
			waitpid(p->pid, nullptr, 0);
			p->reaped = true;
		}
}

[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	printf("FAIL: ");
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	kill_all();
	for (program *p : g_programs)
		printf("---- %s ----\n%s", p->out().c_str(), slurp(p->out()).c_str());
	fflush(stdout);
	_exit(1);
}

// The argument vector of a program, built before a fork.
struct command {
	std::string out;
	std::vector<std::string> args;
	std::vector<char *> argv;
	command(std::string o, std::vector<std::string> a) : out(std::move(o)), args(std::move(a))
	{
		for (std::string &s : args)
			argv.push_back(s.data());
		argv.push_back(nullptr);
	}
};

// In a forked child: output to the command's file, then the program. Only
// calls that are safe after a fork in a threaded process.
[[noreturn]] void exec_program(const command &c)
{
	int fd = open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
		_exit(126);
	close(fd);
	execv(c.argv[0], c.argv.data());
	_exit(127);
}

void start(program &p, std::vector<std::string> args)
{
	const command c(p.out(), std::move(args));
	g_programs.push_back(&p);
	p.pid = fork();
	if (p.pid < 0)
		fail("fork: %s", strerror(errno));
	if (p.pid == 0)
		exec_program(c);
}

bool wait_for(int ms, const std::function<bool()> &cond)
{
	const auto end = clk::now() + std::chrono::milliseconds(ms);
	for (;;) {
		if (cond())
			return true;
		if (clk::now() >= end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
	}
}

std::vector<std::string> lines_of(const program &p)
{
	std::vector<std::string> out;
	std::istringstream s(slurp(p.out()));
	for (std::string l; std::getline(s, l);)
		out.push_back(l);
	return out;
}

bool has_line(const program &p, const std::string &line)
{
	for (const std::string &l : lines_of(p))
		if (l == line)
			return true;
	return false;
}

void expect_line(const program &p, const std::string &line, int ms)
{
	if (!wait_for(ms, [&] { return has_line(p, line); }))
		fail("%s printed no line \"%s\" within %d ms", p.name.c_str(), line.c_str(), ms);
}

bool running(program &p)
{
	if (p.reaped)
		return false;
	if (waitpid(p.pid, &p.status, WNOHANG) == p.pid)
		p.reaped = true;
	return !p.reaped;
}

void expect_running(program &p)
{
	if (!running(p))
		fail("%s ended early (status 0x%x)", p.name.c_str(), p.status);
}

// SIGTERM, then exit status 0 within kExitMs.
void stop(program &p)
{
	expect_running(p);
	kill(p.pid, SIGTERM);
	if (!wait_for(kExitMs, [&] { return !running(p); }))
		fail("%s did not exit within %d ms of SIGTERM", p.name.c_str(), kExitMs);
	if (!WIFEXITED(p.status) || WEXITSTATUS(p.status) != 0)
		fail("%s ended with status 0x%x after SIGTERM", p.name.c_str(), p.status);
}

// The datagrams a sniffer sees on one link, collected on a thread of its
// own so that its socket never overflows.
class sniff_log {
public:
	struct entry {
		clk::time_point at;
		std::string src;
		u16 port;
		decoded msg;
	};

	explicit sniff_log(const char *link) : sniff_((int)if_nametoindex(link))
	{
		thread_ = std::thread([this] {
			datagram d;
			while (!stop_)
				if (sniff_.recv(&d, 100)) {
					char a[INET_ADDRSTRLEN];
					inet_ntop(AF_INET, &d.src.sin_addr, a, sizeof(a));
					std::lock_guard lk(mu_);
					seen_.push_back({clk::now(), a, ntohs(d.src.sin_port), decode(d.bytes)});
				}
		});
	}
	~sniff_log()
	{
		stop_ = true;
		thread_.join();
	}

	size_t count(const std::function<bool(const entry &)> &pred)
	{
		std::lock_guard lk(mu_);
		return (size_t)std::count_if(seen_.begin(), seen_.end(), pred);
	}

private:
	sniffer sniff_;
	std::atomic<bool> stop_{false};
	std::mutex mu_;
	std::vector<entry> seen_;
	std::thread thread_;
};

void must(int rc, const char *what)
{
	if (rc)
		fail("%s: %s", what, strerror(-rc));
}

struct paths {
	std::string finder, advertiser, noise;
};

void discovery(const paths &p)
{
	// The finder in a second namespace, on b0.
	program finder{"finder"};
	g_programs.push_back(&finder);
	const command find_cmd(finder.out(), {p.finder});
	netns_child other([&]() -> int {
		if (addr_add("b0", "192.0.2.2", 24) || link_up("b0", true))
			return 2;
		exec_program(find_cmd);
	});
	finder.pid = other.pid();
	veth_add_or_skip("a0", "b0", other.pid());
	must(addr_add("a0", "192.0.2.1", 24), "address of a0");
	must(link_up("a0", true), "a0 up");
	sniff_log sniff("a0");
	program adv{"advertiser"};
	start(adv, {p.advertiser, "-i", "3", "clusterA", "192.0.2.1"});
	other.go();
	expect_line(finder, "Discovered: clusterA._quillbar._tcp.local", kFoundMs);
	expect_line(finder, "+MDS: 192.0.2.1:2510", kFoundMs);

	const auto bye_from = clk::now();
	stop(adv);
	auto goodbye = [&](const sniff_log::entry &e) {
		if (e.at < bye_from || e.src != "192.0.2.1" || e.port != 5335 || !e.msg.ok ||
		    !e.msg.response || e.msg.rr.size() != 5)
			return false;
		for (const rr_text &r : e.msg.rr)
			if (r.ttl != 0)
				return false;
		return true;
	};
	expect_line(finder, "-MDS: 192.0.2.1:2510", kGoneMs);
	if (size_t n = sniff.count(goodbye); n != 1)
		fail("the sniffer saw %zu goodbyes with the five records, not 1", n);
	stop(finder);
	link_del("a0");
}

void conflict(const paths &p)
{
	veth_add_or_skip("v0", "v1");
	must(addr_add("v0", "192.0.2.1", 24), "192.0.2.1 on v0");
	must(addr_add("v0", "192.0.2.3", 24), "192.0.2.3 on v0");
	must(link_up("v0", true), "v0 up");
	must(link_up("v1", true), "v1 up");
	program finder{"finder"}, adv1{"advertiser1"}, adv3{"advertiser3"};
	start(finder, {p.finder});
	start(adv1, {p.advertiser, "-i", "3", "clusterA", "192.0.2.1"});
	start(adv3, {p.advertiser, "-i", "3", "clusterA", "192.0.2.3"});
	const std::regex srv("^   APPEARED: clusterA\\._quillbar\\._tcp\\.local SRV 0 0 2510 (.*)$");
	const std::regex host("^[0-9]+\\.clusterA\\.quillbar\\.local$");
	std::set<std::string> targets;
	auto two_targets = [&] {
		targets.clear();
		for (const std::string &l : lines_of(finder)) {
			std::smatch m;
			if (std::regex_match(l, m, srv))
				targets.insert(m[1]);
		}
		return targets.size() >= 2;
	};
	if (!wait_for(2 * kFoundMs, two_targets))
		fail("the finder saw %zu SRV targets of clusterA, not two", targets.size());
	for (const std::string &t : targets)
		if (!std::regex_match(t, host))
			fail("SRV target \"%s\" is no host name of clusterA", t.c_str());
	expect_line(finder, "+MDS: 192.0.2.1:2510", kFoundMs);
	expect_line(finder, "+MDS: 192.0.2.3:2510", kFoundMs);
	auto conflict_logged = [](const program &a) {
		for (const std::string &l : lines_of(a))
			if (l.find("mdns|mdns: lost tie break, conflict") != std::string::npos ||
			    l.find("mdns|mdns: cache_process: conflict for") != std::string::npos)
				return true;
		return false;
	};
	if (!conflict_logged(adv1) && !conflict_logged(adv3))
		fail("neither advertiser logged the conflict");
	for (program *prog : {&adv1, &adv3, &finder})
		stop(*prog);
}

void noise(const paths &p)
{
	veth_add_or_skip("v0", "v1");
	must(addr_add("v0", "192.0.2.1", 24), "192.0.2.1 on v0");
	must(link_up("v0", true), "v0 up");
	must(link_up("v1", true), "v1 up");
	sniff_log sniff("v0");
	program adv{"advertiser"}, finder{"finder"}, sender{"noise"};
	const auto t0 = clk::now();
	start(adv, {p.advertiser, "-i", "3", "clusterA", "192.0.2.1"});
	start(finder, {p.finder});
	std::this_thread::sleep_until(t0 + std::chrono::seconds(2));
	const auto noise_from = clk::now();
	start(sender, {p.noise, "-i", "20", "-l", "noise.log", "-v", "-v", "-v", "-v", "-v"});
	std::this_thread::sleep_until(t0 + std::chrono::seconds(5));
	expect_running(sender);
	if (rename("noise.log", "noise.log.old"))
		fail("rename noise.log: %s", strerror(errno));
	kill(sender.pid, SIGHUP);
	const std::string sending = ">>>>> Sending packet to ";
	if (!wait_for(2000, [&] { return slurp("noise.log").find(sending) != std::string::npos; }))
		fail("no new noise.log with \"%s\" lines after SIGHUP", sending.c_str());
	const size_t size1 = slurp("noise.log").size();
	if (!wait_for(2000, [&] { return slurp("noise.log").size() > size1; }))
		fail("the new noise.log does not grow");
	std::this_thread::sleep_until(t0 + std::chrono::seconds(7));
	expect_running(adv);
	expect_running(finder);
	expect_line(finder, "+MDS: 192.0.2.1:2510", kFoundMs);
	// Only the noise sender sends what is no well-formed message.
	const size_t junk = sniff.count(
		[&](const sniff_log::entry &e) { return e.at >= noise_from && !e.msg.ok; });
	if (junk < 100)
		fail("the sniffer saw %zu datagrams of noise, fewer than 100", junk);
	for (program *prog : {&sender, &finder, &adv})
		stop(*prog);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 5) {
		fprintf(stderr, "usage: mdns_e2e discovery|conflict|noise <finder> <advertiser> "
				"<noise-sender>\n");
		return 2;
	}
	setvbuf(stdout, nullptr, _IOLBF, 0);
	// The sniffer decodes the noise too: its parse failures are expected.
	__ruk_log_level = 2;
	netns_guard();
	const std::string scenario = argv[1];
	const paths p = {argv[2], argv[3], argv[4]};
	if (scenario == "discovery")
		discovery(p);
	else if (scenario == "conflict")
		conflict(p);
	else if (scenario == "noise")
		noise(p);
	else
		fail("unknown scenario %s", scenario.c_str());
	printf("e2e ok %s\n", scenario.c_str());
	return 0;
}
