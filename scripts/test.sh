#!/usr/bin/env bash
# Installs what the build needs, builds trob and its tests, and runs them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${TROB_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DTROB_WERROR=ON >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
