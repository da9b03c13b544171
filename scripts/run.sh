#!/usr/bin/env bash
# Builds, then runs the suite's main job: the file store's misaligned-I/O
# stress program. It prints nothing on success; this script ends with one line
# of its own on how it ended, and its exit status is the program's.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
echo "run: filestore-misaligned-stress (one 107 MiB object on memory disks: 500,000 random reads, writes and zeroings against a shadow copy, read-only reopen, consistency check)"
start=$SECONDS
status=0
"$top/build/filestore/stress/filestore-misaligned-stress" || status=$?
if [ "$status" -eq 0 ]; then
  echo "filestore-misaligned-stress: passed in $((SECONDS - start)) s"
else
  echo "filestore-misaligned-stress: FAILED (exit status $status)"
fi
exit "$status"
