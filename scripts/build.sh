#!/usr/bin/env bash
# Configures and builds (shared by run.sh and test.sh):
#   build.sh [DIR [CMAKE-ARGS...]]   DIR defaults to build/ in the tree.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift $(($# > 0 ? 1 : 0))
"$top/scripts/deps.sh"
cmake -S "$top" -B "$dir" -G Ninja ${RUK_CMAKE_ARGS:-} "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
