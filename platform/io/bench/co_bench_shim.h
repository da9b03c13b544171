// Minimal side-by-side timing used until the shared benchmark header lands:
// runs each case, prints ns per operation and the ratios between cases.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstring>

namespace cobench {

struct options {
	bool quick = false;
};

inline options parse(int argc, char **argv)
{
	options o;
	for (int i = 1; i < argc; i++)
		if (!strcmp(argv[i], "--quick"))
			o.quick = true;
	return o;
}

inline double now_ns()
{
	return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
		       std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

inline void report(const char *name, double ns_per_op)
{
	printf("%-44s %8.2f ns/op\n", name, ns_per_op);
}

inline void ratio(const char *name, double num, double den)
{
	printf("ratio %-38s %8.2f\n", name, den > 0 ? num / den : 0.0);
}

} // namespace cobench
