// Two peer-mesh-exercisers that list each other run side by side for 13 s.
// Neither has a cluster id, so each accepting side refuses the other: each
// dialler sees its connection come up and close, and redials every 4 to 5 s.
// Passes when both are still running at 13 s, neither reports a
// misconfiguration, and each connected at least twice.
//
//	peer_mesh_pair PATH-OF-peer-mesh-exerciser

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "exerciser_proc.h"

using namespace exerciser_proc;

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: peer_mesh_pair PATH-OF-peer-mesh-exerciser\n");
		return 2;
	}
	const char *outs[2] = {"node1.txt", "node2.txt"};
	pid_t pids[2] = {
		start(argv[1], "1", "127.0.0.1:25101", "2@127.0.0.1:25102", outs[0]),
		start(argv[1], "2", "127.0.0.1:25102", "1@127.0.0.1:25101", outs[1]),
	};
	sleep(13);
	int bad = 0;
	for (int i = 0; i < 2; i++) {
		int st;
		if (waitpid(pids[i], &st, WNOHANG) != 0) {
			fprintf(stderr, "node %d stopped before 13 s\n", i + 1);
			bad = 1;
		}
		kill(pids[i], SIGTERM);
	}
	for (pid_t p : pids)
		waitpid(p, nullptr, 0);
	for (int i = 0; i < 2; i++) {
		std::string text = slurp(outs[i]);
		if (text.find("Misconfiguration") != std::string::npos) {
			fprintf(stderr, "node %d reports a misconfiguration\n", i + 1);
			bad = 1;
		}
		int n = (int)count(text, "connected to #");
		if (n < 2) {
			fprintf(stderr, "node %d connected %d times, expected at least 2\n", i + 1, n);
			bad = 1;
		}
		fprintf(stderr, "---- node %d ----\n%s", i + 1, text.c_str());
	}
	return bad;
}
