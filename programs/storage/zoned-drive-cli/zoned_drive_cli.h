// zoned-drive-cli: runs one operation of the block disk on a file, block
// device or zoned drive. The body is a function so that tests can run it
// in-process.
#pragma once

// Returns the exit status: 0 when the command succeeded, 1 otherwise.
int zoned_drive_cli_main(int argc, char **argv);
