// paxos-sim: runs the multi-node Paxos simulation for one seed or a range of
// seeds and prints one line per run; on a failed check, the check and the
// events before it, and exit status 1.
//
// With --jobs N above 1 every seed runs in a forked child, N at a time; the
// parent prints each seed's output whole and in seed order, goes on past a
// failed seed, and names the failed seeds at the end. Without it the seeds
// run one after another in this process, up to the first failure.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <malloc.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "paxos_sim.h"
#include "ruk/args.h"

namespace {

void usage()
{
	fprintf(stderr,
		"usage: paxos-sim (--seed S | --seeds A-B)\n"
		"                 [--profile calm|lossy|chaos|lease|partition|uneven]\n"
		"                 [--nodes N] [--active M] [--rounds R] [--seconds T] [--jobs N]\n"
		"                 [--trace]\n");
	exit(2);
}

struct outcome {
	bool ok;
	std::string text; // the summary line, or the failure report
};

outcome run_seed(paxos_sim::config cfg, u64 seed)
{
	cfg.seed = seed;
	const paxos_sim::result r = paxos_sim::run(cfg);
	if (r.ok)
		return {true, paxos_sim::summary(cfg, r) + "\n"};
	char tail[640];
	snprintf(tail, sizeof(tail), "seed %llu profile %s: FAILED: %s\n", (unsigned long long)seed,
		 paxos_sim::profile_name(cfg.prof), r.check.c_str());
	return {false, r.report + tail};
}

int run_here(const paxos_sim::config &cfg, u64 first, u64 last)
{
	for (u64 seed = first;; seed++) {
		const outcome o = run_seed(cfg, seed);
		fputs(o.text.c_str(), stdout);
		fflush(stdout);
		if (!o.ok)
			return 1;
		if (seed == last)
			return 0;
	}
}

// One seed in a child process; its stdout and stderr come back on `fd`.
struct child {
	pid_t pid;
	int fd;
	u64 seed;
	std::string out;
};

child spawn(const paxos_sim::config &cfg, u64 seed)
{
	int p[2];
	if (pipe(p)) {
		perror("paxos-sim: pipe");
		exit(2);
	}
	fflush(stdout);
	fflush(stderr);
	const pid_t pid = fork();
	if (pid < 0) {
		perror("paxos-sim: fork");
		exit(2);
	}
	if (pid == 0) {
		close(p[0]);
		dup2(p[1], STDOUT_FILENO);
		dup2(p[1], STDERR_FILENO);
		close(p[1]);
		const outcome o = run_seed(cfg, seed);
		fputs(o.text.c_str(), stdout);
		fflush(stdout);
		_exit(o.ok ? 0 : 1);
	}
	close(p[1]);
	return {pid, p[0], seed, {}};
}

// The child's output is complete: reaps it and judges its status.
outcome reap(const paxos_sim::config &cfg, child &c)
{
	close(c.fd);
	int st = 0;
	while (waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
	}
	if (WIFEXITED(st) && WEXITSTATUS(st) == 0)
		return {true, std::move(c.out)};
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 1) {
		char why[160];
		snprintf(why, sizeof(why), "seed %llu profile %s: FAILED: child %s %d\n",
			 (unsigned long long)c.seed, paxos_sim::profile_name(cfg.prof),
			 WIFSIGNALED(st) ? "killed by signal" : "exited with status",
			 WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st));
		c.out += why;
	}
	return {false, std::move(c.out)};
}

int run_forked(const paxos_sim::config &cfg, u64 first, u64 last, u64 jobs)
{
	std::vector<child> running;
	std::map<u64, outcome> done; // finished seeds not printed yet
	std::vector<u64> failed;
	u64 next = first, print = first;
	while (print <= last) {
		while (running.size() < jobs && next <= last)
			running.push_back(spawn(cfg, next++));
		std::vector<pollfd> fds;
		for (const child &c : running)
			fds.push_back({c.fd, POLLIN, 0});
		if (poll(fds.data(), fds.size(), -1) < 0) {
			if (errno == EINTR)
				continue;
			perror("paxos-sim: poll");
			return 2;
		}
		for (size_t i = fds.size(); i-- > 0;) {
			if (!fds[i].revents)
				continue;
			char buf[65536];
			const ssize_t n = read(fds[i].fd, buf, sizeof(buf));
			if (n > 0) {
				running[i].out.append(buf, (size_t)n);
			} else if (n == 0 || errno != EINTR) {
				done.emplace(running[i].seed, reap(cfg, running[i]));
				running.erase(running.begin() + (ptrdiff_t)i);
			}
		}
		for (auto it = done.find(print); it != done.end(); it = done.find(++print)) {
			fputs(it->second.text.c_str(), stdout);
			fflush(stdout);
			if (!it->second.ok)
				failed.push_back(print);
			done.erase(it);
		}
	}
	if (failed.empty())
		return 0;
	std::string list;
	for (u64 s : failed)
		list += " " + std::to_string(s);
	printf("%zu of %llu seeds failed:%s\n", failed.size(),
	       (unsigned long long)(last - first + 1), list.c_str());
	return 1;
}

} // namespace

int main(int argc, char **argv)
{
	paxos_sim::config cfg;
	u64 first = 1, last = 1, jobs = 1;
	bool rounds_given = false;
	static const option opts[] = {
		{"seed", required_argument, nullptr, 's'},   {"seeds", required_argument, nullptr, 'S'},
		{"profile", required_argument, nullptr, 'p'}, {"nodes", required_argument, nullptr, 'n'},
		{"active", required_argument, nullptr, 'a'}, {"rounds", required_argument, nullptr, 'r'},
		{"seconds", required_argument, nullptr, 't'}, {"trace", no_argument, nullptr, 'T'},
		{"jobs", required_argument, nullptr, 'j'},
		{nullptr, 0, nullptr, 0},
	};
	for (int c; (c = getopt_long(argc, argv, "", opts, nullptr)) != -1;) {
		switch (c) {
		case 's':
			if (!arg_number(optarg, &first))
				usage();
			last = first;
			break;
		case 'S': {
			const char *dash = strchr(optarg, '-');
			if (!dash)
				usage();
			std::string a(optarg, dash - optarg);
			if (!arg_number(a.c_str(), &first) || !arg_number(dash + 1, &last) || last < first)
				usage();
			break;
		}
		case 'p':
			if (!paxos_sim::profile_parse(optarg, &cfg.prof))
				usage();
			break;
		case 'n':
			if (!arg_number(optarg, 1, 9, &cfg.nodes))
				usage();
			break;
		case 'a':
			if (!arg_number(optarg, 1, 9, &cfg.active))
				usage();
			break;
		case 'r':
			if (!arg_number(optarg, &cfg.rounds))
				usage();
			rounds_given = true;
			break;
		case 't':
			if (!arg_number(optarg, 1, ~u64(0), &cfg.seconds))
				usage();
			break;
		case 'T':
			cfg.trace = true;
			break;
		case 'j':
			if (!arg_number(optarg, 1, 1024, &jobs))
				usage();
			break;
		default:
			usage();
		}
	}
	if (optind != argc || cfg.active > cfg.nodes)
		usage();
	if (cfg.seconds && !rounds_given)
		cfg.rounds = 0;
	// A run allocates and frees buffers of MiBs all the time (journal replay,
	// file images): keep freed memory in the heap rather than hand it back
	// and fault it in again.
	mallopt(M_MMAP_THRESHOLD, 64 << 20);
	mallopt(M_TRIM_THRESHOLD, 1 << 30);
	mallopt(M_TOP_PAD, 64 << 20);
	if (jobs > 1 && last > first)
		return run_forked(cfg, first, last, jobs);
	return run_here(cfg, first, last);
}
