#!/usr/bin/env bash
# Configures and builds (shared by run.sh and test.sh):
#   build.sh [DIR [CMAKE-ARGS...]]   DIR defaults to build/ in the tree.
# RUK_JOBS sets the number of parallel jobs (default: the CPU count).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/jobs.sh"
dir=${1:-$top/build}
shift $(($# > 0 ? 1 : 0))
"$top/scripts/deps.sh"
cmake -S "$top" -B "$dir" -G Ninja ${RUK_CMAKE_ARGS:-} "$@" >/dev/null
cmake --build "$dir" -j"$jobs"
