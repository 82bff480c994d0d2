#!/usr/bin/env bash
# Installs the dependencies, builds into build/ and runs the load test:
# the window when a display exists, the headless run otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/bin/loadtest "$@"
else
  exec build/bin/loadtest --headless "$@"
fi
