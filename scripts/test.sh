#!/usr/bin/env bash
# Builds, then runs the tests: the quick label by default, --all for every
# label, --label L for one. --sanitize address,undefined (or thread) builds
# with those sanitizers into build-asan/ (build-tsan/) and runs the tests there.
# RUK_JOBS sets the parallelism of the build and of CTest (default: the CPU
# count), for a loaded or shared machine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/jobs.sh"
usage() {
  echo "usage: $0 [--all | --label L] [--sanitize address,undefined | --sanitize thread]" >&2
  exit 2
}
label=quick
dir=$top/build
cmake_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --all) label= ;;
    --label) [ $# -ge 2 ] || usage; label=$2; shift ;;
    --sanitize)
      [ $# -ge 2 ] || usage
      case "$2" in
        address|undefined|address,undefined|undefined,address) dir=$top/build-asan ;;
        thread) dir=$top/build-tsan ;;
        *) usage ;;
      esac
      cmake_args=(-DRUK_SANITIZE="$2")
      shift ;;
    *) usage ;;
  esac
  shift
done
"$top/scripts/build.sh" "$dir" "${cmake_args[@]}"
# A sanitizer's report fails the program that made it.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1}
cd "$dir"
if [ -n "$label" ]; then
  exec ctest -L "$label" -j"$jobs" --output-on-failure
else
  exec ctest -j"$jobs" --output-on-failure
fi
