#!/usr/bin/env bash
# Builds everything and runs the desktop app in the foreground; it starts and
# supervises the service on its defaults.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
exec "$root/build/bin/ombrel-desktop" "$@"
