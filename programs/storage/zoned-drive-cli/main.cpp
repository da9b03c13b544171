/*
 * Passes the command line to zoned_drive_cli_main, whose 0 or 1 becomes the exit status.
 */
#include "zoned_drive_cli.h"

int main(int argc, char **argv)
{
	return zoned_drive_cli_main(argc, argv);
}
