#!/usr/bin/env bash
# Builds, then runs the suite's main job: the file store's misaligned-I/O
# stress program. Its exit status is the script's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
echo "run: filestore-misaligned-stress (one 107 MiB object on memory disks: 500,000 random reads, writes and zeroings against a shadow copy, read-only reopen, consistency check)"
exec "$top/build/filestore/stress/filestore-misaligned-stress"
