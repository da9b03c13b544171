// paxos-sim: runs the multi-node Paxos simulation for one seed or a range of
// seeds and prints one line per run; on a failed check, the check and the
// events before it, and exit status 1.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>

#include "paxos_sim.h"

namespace {

void usage()
{
	fprintf(stderr,
		"usage: paxos-sim (--seed S | --seeds A-B) [--profile calm|lossy|chaos|lease]\n"
		"                 [--nodes N] [--active M] [--rounds R] [--seconds T] [--trace]\n");
	exit(2);
}

bool parse_u64(const char *s, u64 *out)
{
	char *end = nullptr;
	errno = 0;
	unsigned long long v = strtoull(s, &end, 10);
	if (!*s || *end || errno || *s == '-')
		return false;
	*out = v;
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	paxos_sim::config cfg;
	u64 first = 1, last = 1, v = 0;
	bool rounds_given = false;
	static const option opts[] = {
		{"seed", required_argument, nullptr, 's'},   {"seeds", required_argument, nullptr, 'S'},
		{"profile", required_argument, nullptr, 'p'}, {"nodes", required_argument, nullptr, 'n'},
		{"active", required_argument, nullptr, 'a'}, {"rounds", required_argument, nullptr, 'r'},
		{"seconds", required_argument, nullptr, 't'}, {"trace", no_argument, nullptr, 'T'},
		{nullptr, 0, nullptr, 0},
	};
	for (int c; (c = getopt_long(argc, argv, "", opts, nullptr)) != -1;) {
		switch (c) {
		case 's':
			if (!parse_u64(optarg, &first))
				usage();
			last = first;
			break;
		case 'S': {
			const char *dash = strchr(optarg, '-');
			if (!dash)
				usage();
			std::string a(optarg, dash - optarg);
			if (!parse_u64(a.c_str(), &first) || !parse_u64(dash + 1, &last) || last < first)
				usage();
			break;
		}
		case 'p':
			if (!paxos_sim::profile_parse(optarg, &cfg.prof))
				usage();
			break;
		case 'n':
			if (!parse_u64(optarg, &v) || v < 1 || v > 9)
				usage();
			cfg.nodes = (u32)v;
			break;
		case 'a':
			if (!parse_u64(optarg, &v) || v < 1 || v > 9)
				usage();
			cfg.active = (u32)v;
			break;
		case 'r':
			if (!parse_u64(optarg, &cfg.rounds))
				usage();
			rounds_given = true;
			break;
		case 't':
			if (!parse_u64(optarg, &cfg.seconds) || !cfg.seconds)
				usage();
			break;
		case 'T':
			cfg.trace = true;
			break;
		default:
			usage();
		}
	}
	if (optind != argc || cfg.active > cfg.nodes)
		usage();
	if (cfg.seconds && !rounds_given)
		cfg.rounds = 0;
	for (u64 seed = first;; seed++) {
		cfg.seed = seed;
		paxos_sim::result r = paxos_sim::run(cfg);
		if (!r.ok) {
			printf("%s", r.report.c_str());
			printf("seed %llu profile %s: FAILED: %s\n", (unsigned long long)seed,
			       paxos_sim::profile_name(cfg.prof), r.check.c_str());
			return 1;
		}
		printf("%s\n", paxos_sim::summary(cfg, r).c_str());
		fflush(stdout);
		if (seed == last)
			break;
	}
	return 0;
}
