#!/usr/bin/env bash
# Builds, then runs the tests: the quick label by default, --all for every
# label, --label L for one.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
label=quick
while [ $# -gt 0 ]; do
  case "$1" in
    --all) label= ;;
    --label) label=$2; shift ;;
    *) echo "usage: $0 [--all | --label L]" >&2; exit 2 ;;
  esac
  shift
done
"$top/scripts/build.sh"
cd "$top/build"
if [ -n "$label" ]; then
  exec ctest -L "$label" -j"$(nproc)" --output-on-failure
else
  exec ctest -j"$(nproc)" --output-on-failure
fi
