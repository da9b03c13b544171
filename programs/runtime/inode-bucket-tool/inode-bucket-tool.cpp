// inode-bucket-tool INODE_NUM SEED: which of 16 buckets the inode number
// falls into for the seed. Both are decimal numbers below 2^32; anything else
// is named and refused with the usage line.
#include <stdio.h>

#include <ruk/args.h>

#include "jhash_1word.h"

namespace {

constexpr char usage[] = "Usage: inode-bucket-tool INODE_NUM SEED\n";

// The argument as a u32; false after naming it.
bool u32_arg(const char *name, const char *text, u32 *out)
{
	if (arg_number(text, out))
		return true;
	fprintf(stderr, "inode-bucket-tool: %s '%s' is not a decimal number below 2^32\n", name, text);
	return false;
}

} // namespace

int main(int argc, char **argv)
{
	u32 inode, seed;
	if (argc != 3 || !u32_arg("INODE_NUM", argv[1], &inode) || !u32_arg("SEED", argv[2], &seed)) {
		fputs(usage, stderr);
		return -1;
	}
	printf("%u\n", jhash_1word(inode, seed) & 0xF);
	return 0;
}
