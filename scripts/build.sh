#!/usr/bin/env bash
# Configures and builds into build/ (shared by run.sh and test.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja ${RUK_CMAKE_ARGS:-} >/dev/null
cmake --build "$top/build" -j"$(nproc)"
