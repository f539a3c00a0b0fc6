#!/usr/bin/env bash
# Builds everything and runs every test. A failing test counts the first time.
# OMBREL_TEST_JOBS sets the number of tests run at once; by default one per
# processor, fewer when free memory would not hold them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
source "$root/scripts/jobs.sh"
cd "$root/build"
ctest --output-on-failure -j"${OMBREL_TEST_JOBS:-$(jobs_for_memory 1024)}" --timeout 600 "$@"
