// ruk-progtest-probe: the small program the runner's self-tests run.
//
//   exit N     print a line and exit with status N
//   table      print a result table with one ***FAIL*** row, exit 0
//   sleep      never end; a forked helper holds stdout open as well
//   golden     fixed output plus a timing line on stdout, a note on stderr
//   abort      check that core dumps are off, then abort()
//   workdir    check that the current directory holds nothing but the
//              runner's marker and saved output, then write a file
//   net        only "lo" exists and is up; TCP to itself on 127.0.0.1:23654
//   caps       holds CAP_NET_ADMIN and CAP_SYS_ADMIN, and can make a further
//              network namespace (run with --netns)
//   listen P   listen on 127.0.0.1:P; accept and close connections, printing
//              "accepted N", until terminated
//   dial P     connect to 127.0.0.1:P once
//   lines N    print N numbered lines
//   usr1       wait up to 30 s for SIGUSR1, then print whether it came
//   spin       burn 300 ms of CPU time, exit 0
//   nofile     print the soft limit of open descriptors
//   env NAME   print NAME=VALUE, or NAME unset
//   late S LINE  print LINE after S seconds, then never end

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

int fail(const char *what)
{
	fprintf(stderr, "probe: %s: %s\n", what, strerror(errno));
	return 1;
}

int do_table()
{
	struct Row {
		const char *name;
		bool ok;
	} rows[] = {{"zero page", true}, {"short buffer", false}, {"long buffer", true}};
	for (const Row &r : rows)
		printf("%-14s %s\n", r.name, r.ok ? "ok" : "***FAIL***");
	return 0;
}

[[noreturn]] void do_sleep()
{
	printf("sleeping\n");
	fflush(stdout);
	// The helper keeps the output pipe open: the runner must end the whole
	// process group, or it would wait for EOF forever.
	if (fork() == 0)
		for (;;)
			pause();
	for (;;)
		pause();
}

[[noreturn]] void do_late(double seconds, const char *line)
{
	timespec ts{time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
		;
	printf("%s\n", line);
	fflush(stdout);
	for (;;)
		pause();
}

int do_golden()
{
	auto start = std::chrono::steady_clock::now();
	printf("golden probe\n");
	unsigned v = 1;
	for (int i = 0; i < 6; i++, v = v * 2654435761u + 12345u)
		printf("%2d  %08x\n", i, v);
	fprintf(stderr, "this note goes to stderr and is not compared\n");
	double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
	printf("elapsed: %.6f ms\n", ms);
	printf("done\n");
	return 0;
}

int do_abort()
{
	rlimit rl;
	if (getrlimit(RLIMIT_CORE, &rl) != 0)
		return fail("getrlimit");
	if (rl.rlim_cur != 0) {
		fprintf(stderr, "probe: core dumps are on (RLIMIT_CORE %llu)\n", (unsigned long long)rl.rlim_cur);
		return 1;
	}
	abort();
}

int do_workdir()
{
	DIR *d = opendir(".");
	if (!d)
		return fail("opendir .");
	int entries = 0;
	auto ignored = [](const char *n) {
		for (const char *i : {".", "..", "stdout.txt", "stderr.txt", ".ruk-progtest-workdir"})
			if (!strcmp(n, i))
				return true;
		return false;
	};
	while (dirent *e = readdir(d))
		if (!ignored(e->d_name)) {
			fprintf(stderr, "probe: working directory holds %s\n", e->d_name);
			entries++;
		}
	closedir(d);
	// Left behind on purpose: the next run must not find it.
	FILE *f = fopen("left-behind", "w");
	if (!f)
		return fail("create left-behind");
	fclose(f);
	char cwd[4096];
	printf("working directory %s was empty: %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?",
	       entries ? "no" : "yes");
	return entries ? 1 : 0;
}

int check_interfaces()
{
	struct if_nameindex *ifs = if_nameindex();
	if (!ifs)
		return fail("if_nameindex");
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	int bad = s < 0;
	for (struct if_nameindex *i = ifs; i->if_index; i++) {
		ifreq ifr{};
		strncpy(ifr.ifr_name, i->if_name, IFNAMSIZ - 1);
		bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP);
		printf("interface %s %s\n", i->if_name, up ? "up" : "down");
		bad |= strcmp(i->if_name, "lo") != 0 || !up;
	}
	bad |= ifs[0].if_index == 0; // no interface at all
	if_freenameindex(ifs);
	if (s >= 0)
		close(s);
	if (bad)
		fprintf(stderr, "probe: expected exactly one interface, lo, and up\n");
	return bad;
}

int do_net()
{
	if (check_interfaces())
		return 1;
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(23654);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	int ls = socket(AF_INET, SOCK_STREAM, 0);
	if (ls < 0 || bind(ls, (sockaddr *)&a, sizeof a) || listen(ls, 1))
		return fail("listen on 127.0.0.1:23654");
	int cs = socket(AF_INET, SOCK_STREAM, 0);
	if (cs < 0 || connect(cs, (sockaddr *)&a, sizeof a))
		return fail("connect to 127.0.0.1:23654");
	int as = accept(ls, nullptr, nullptr);
	if (as < 0)
		return fail("accept");
	char buf[5] = {};
	if (write(cs, "ping", 4) != 4 || read(as, buf, 4) != 4 || strcmp(buf, "ping"))
		return fail("exchange over loopback");
	printf("connected to itself on 127.0.0.1:23654\n");
	close(as);
	close(cs);
	close(ls);
	return 0;
}

int do_caps()
{
	__user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
	if (syscall(SYS_capget, &hdr, data) != 0)
		return fail("capget");
	const struct {
		int cap;
		const char *name;
	} want[] = {{CAP_NET_ADMIN, "CAP_NET_ADMIN"}, {CAP_SYS_ADMIN, "CAP_SYS_ADMIN"}};
	int bad = 0;
	for (const auto &w : want) {
		bool held = data[CAP_TO_INDEX(w.cap)].effective & CAP_TO_MASK(w.cap);
		printf("%s %s\n", w.name, held ? "held" : "missing");
		bad |= !held;
	}
	if (bad)
		return 1;
	if (unshare(CLONE_NEWNET) != 0)
		return fail("unshare(CLONE_NEWNET)");
	printf("made a further network namespace\n");
	return 0;
}

sockaddr_in loopback(int port)
{
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(uint16_t(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return a;
}

int do_listen(int port)
{
	sockaddr_in a = loopback(port);
	int ls = socket(AF_INET, SOCK_STREAM, 0);
	if (ls < 0 || bind(ls, (sockaddr *)&a, sizeof a) || listen(ls, 16))
		return fail("listen");
	printf("listening on 127.0.0.1:%d\n", port);
	fflush(stdout);
	for (unsigned long n = 0;;) {
		int c = accept(ls, nullptr, nullptr);
		if (c < 0 && (errno == EINTR || errno == ECONNABORTED))
			continue;
		if (c < 0)
			return fail("accept");
		close(c);
		printf("accepted %lu\n", ++n);
		fflush(stdout);
	}
}

int do_dial(int port)
{
	sockaddr_in a = loopback(port);
	int s = socket(AF_INET, SOCK_STREAM, 0);
	if (s < 0 || connect(s, (sockaddr *)&a, sizeof a))
		return fail("connect");
	printf("connected to 127.0.0.1:%d\n", port);
	close(s);
	return 0;
}

int do_lines(int n)
{
	for (int i = 1; i <= n; i++)
		printf("line %d\n", i);
	return 0;
}

int do_usr1()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigprocmask(SIG_BLOCK, &set, nullptr);
	printf("waiting for SIGUSR1\n");
	fflush(stdout);
	timespec limit{30, 0};
	bool got = sigtimedwait(&set, nullptr, &limit) == SIGUSR1;
	printf("%s\n", got ? "got SIGUSR1" : "no SIGUSR1 within 30 s");
	return got ? 0 : 1;
}

double cpu_ms()
{
	timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int do_spin()
{
	volatile unsigned long x = 0;
	for (double start = cpu_ms(); cpu_ms() - start < 300;)
		for (int i = 0; i < 100000; i++)
			x = x + i;
	printf("spun\n");
	return 0;
}

int do_nofile()
{
	rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
		return fail("getrlimit");
	printf("nofile %llu\n", (unsigned long long)rl.rlim_cur);
	return 0;
}

int do_env(const char *name)
{
	const char *v = getenv(name);
	if (v)
		printf("%s=%s\n", name, v);
	else
		printf("%s unset\n", name);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	std::string_view mode = argc > 1 ? argv[1] : "";
	if (mode == "exit" && argc > 2) {
		printf("exiting with %s\n", argv[2]);
		return atoi(argv[2]);
	}
	if (mode == "table")
		return do_table();
	if (mode == "sleep")
		do_sleep();
	if (mode == "golden")
		return do_golden();
	if (mode == "abort")
		return do_abort();
	if (mode == "workdir")
		return do_workdir();
	if (mode == "net")
		return do_net();
	if (mode == "listen" && argc > 2)
		return do_listen(atoi(argv[2]));
	if (mode == "dial" && argc > 2)
		return do_dial(atoi(argv[2]));
	if (mode == "lines" && argc > 2)
		return do_lines(atoi(argv[2]));
	if (mode == "usr1")
		return do_usr1();
	if (mode == "spin")
		return do_spin();
	if (mode == "nofile")
		return do_nofile();
	if (mode == "caps")
		return do_caps();
	if (mode == "env" && argc > 2)
		return do_env(argv[2]);
	if (mode == "late" && argc > 3)
		do_late(atof(argv[2]), argv[3]);
	fprintf(stderr, "usage: ruk-progtest-probe exit N|table|sleep|golden|abort|workdir|net|caps|listen P|dial P|lines N|usr1|spin|nofile|env NAME|late S LINE\n");
	return 2;
}
