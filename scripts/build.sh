#!/usr/bin/env bash
# Sets up the machine (Debian packages, tmux source) and builds everything into build/.
# OMBREL_BUILD_JOBS sets the number of parallel compile jobs; by default one
# per processor, fewer when free memory would not hold them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
if [ ! -f build/build.ninja ]; then
  cmake --preset default >/dev/null
fi
source "$root/scripts/jobs.sh"
cmake --build build -- -j"${OMBREL_BUILD_JOBS:-$(jobs_for_memory 2048)}"
