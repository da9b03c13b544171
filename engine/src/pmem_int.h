// Internals of the persistent-memory mapping routines, visible to tests.
#pragma once

#include <sys/stat.h>

// detect_devdax with its sysfs tree rooted at `root` ("/sys" in use).
void detect_devdax_at(const char *root, struct stat *st);
