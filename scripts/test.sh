#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
cd "$root/build"
# A test that fails is run once more before it counts: the dictation tests
# play real audio through their own PulseAudio and have failed now and then
# under a full parallel run while passing alone.
ctest --output-on-failure -j"$(nproc)" --timeout 600 --repeat until-pass:2 "$@"
