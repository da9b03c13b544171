// Running peer-mesh-exerciser as a child process and reading what it wrote,
// for the tests that drive it from outside.
#ifndef CONSENSUS_TESTS_EXERCISER_PROC_H
#define CONSENSUS_TESTS_EXERCISER_PROC_H

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace exerciser_proc {

// Starts `prog -i id -l listen -n peer` with both its streams in the file
// `out`; the child's pid, or -1 when fork fails.
inline pid_t start(const char *prog, const char *id, const char *listen, const char *peer,
		   const char *out)
{
	pid_t pid = fork();
	if (pid)
		return pid;
	int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
		_exit(127);
	execl(prog, prog, "-i", id, "-l", listen, "-n", peer, (char *)nullptr);
	_exit(127);
}

// The whole file (empty when it cannot be read).
inline std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// How often `what` stands in `text`.
inline unsigned count(const std::string &text, const std::string &what)
{
	unsigned n = 0;
	for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
		n++;
	return n;
}

} // namespace exerciser_proc

#endif
