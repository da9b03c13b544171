// folder-walk-check: lists a directory from a coroutine, one name per line
// on standard error ("." and ".." never appear). The exit status is the last
// listing result: 0 after a complete listing, else a negative errno.
#include <stdio.h>

#include <ruk/co.h>
#include <ruk/dirent.h>

#include "prog_common.h"

namespace {

int list_folder(const char *path)
{
	ruk_dirent *ent = nullptr;
	int rc = ruk_co_dirent_first(path, 0, &ent);
	if (rc < 0)
		fprintf(stderr, "Failed to find first dirent: %i\n", rc);
	while (rc > 0) {
		fprintf(stderr, "%s\n", ent->name);
		rc = ruk_co_dirent_next(ent);
		if (rc < 0)
			fprintf(stderr, "Failed to find next dirent: %i\n", rc);
	}
	ruk_co_dirent_close(ent);
	return rc;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "Usage: folder-walk-check DIR\n");
		return 1;
	}
	prog_init(RUK_BUILD_VERSION);
	prog_start_loop();
	ruk_move_to_coroutine(&prog_proc);
	int rc = list_folder(argv[1]);
	ruk_move_from_coroutine();
	ruk_process_terminate(&prog_proc);
	ruk_process_wait(&prog_proc);
	ruk_process_fini(&prog_proc);
	return rc;
}
