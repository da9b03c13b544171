#!/usr/bin/env bash
# Builds, then runs the suite's main job.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/build.sh"
echo "run: the main job does not exist yet; running the smoke program (build/bin/ruk-smoke)"
exec "$top/build/bin/ruk-smoke" "$@"
