#!/usr/bin/env bash
# Builds, then runs the suite's most central program that exists so far.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
echo "run: superblock-flip-check (storage superblock rotation on a memory disk), until the file-store stress program exists"
exec "$top/build/bin/superblock-flip-check" "$@"
