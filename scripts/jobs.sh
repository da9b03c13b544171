# Sourced by build.sh and test.sh: sets `jobs`, the parallelism of the build
# and of CTest, from RUK_JOBS (a positive integer) or else the CPU count.
jobs=${RUK_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "$0: RUK_JOBS must be a positive integer (the build and test job count), not '$jobs'" >&2
  exit 2
fi
