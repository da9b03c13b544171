#!/bin/sh
# Writes a fresh random secret for cluster "test" to ./keys, readable by its
# owner only; the key-value tests run their server and clients against it.
umask 077
printf 'test %s\n' "$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')" > keys
