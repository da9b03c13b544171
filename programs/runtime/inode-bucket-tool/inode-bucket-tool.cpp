// inode-bucket-tool INODE_NUM SEED: which of 16 buckets the inode number
// falls into for the seed.
#include <stdio.h>
#include <stdlib.h>

#include "jhash_1word.h"

int main(int argc, char **argv)
{
	if (argc != 3) {
		fputs("Usage: inode-bucket-tool INODE_NUM SEED\n", stderr);
		return -1;
	}
	uint32_t inode = (uint32_t)strtol(argv[1], nullptr, 10);
	uint32_t seed = (uint32_t)strtol(argv[2], nullptr, 10);
	printf("%u\n", jhash_1word(inode, seed) & 0xF);
	return 0;
}
