#!/usr/bin/env bash
# Builds, then runs the suite's most central program that exists so far.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
echo "run: zone-log-allocation-check (a storage, its zone streams and a zone journal reopened 320 times on a memory disk), until the file-store stress program exists"
exec "$top/build/bin/zone-log-allocation-check" "$@"
