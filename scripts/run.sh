#!/usr/bin/env bash
# Builds everything and runs the service on its defaults, in the foreground.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
exec "$root/build/bin/ombrel-desktop-service" "$@"
