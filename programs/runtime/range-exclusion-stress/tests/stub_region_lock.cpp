// A broken interval lock for the stress program's own test: region_lock
// grants every range at once, overlapping or not, so the program's overlap
// check must stop it.
#include <string.h>

#include "region_lock.h"

void region_lock_init(region_lock_tree *lock)
{
	memset(lock, 0, sizeof *lock);
}

void region_lock(region_lock_tree *, region_lock_req *) {}

void region_unlock(region_lock_tree *, region_lock_req *) {}
