// inode-bucket-tool INODE_NUM SEED: which of 16 buckets the inode number
// falls into for the seed. Both are decimal numbers below 2^32; anything else
// is named and refused with the usage line.
#include <stdio.h>

#include <ruk/parse.h>

#include "jhash_1word.h"

namespace {

constexpr char usage[] = "Usage: inode-bucket-tool INODE_NUM SEED\n";

// The argument as a u32, or -1 after naming it.
long long u32_arg(const char *name, const char *text)
{
	u64 v;
	if (parse_decimal(text, UINT32_MAX, &v) == 0)
		return (long long)v;
	fprintf(stderr, "inode-bucket-tool: %s '%s' is not a decimal number below 2^32\n", name, text);
	return -1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		fputs(usage, stderr);
		return -1;
	}
	long long inode = u32_arg("INODE_NUM", argv[1]);
	long long seed = inode < 0 ? -1 : u32_arg("SEED", argv[2]);
	if (seed < 0) {
		fputs(usage, stderr);
		return -1;
	}
	printf("%u\n", jhash_1word((uint32_t)inode, (uint32_t)seed) & 0xF);
	return 0;
}
