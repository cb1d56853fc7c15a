#!/usr/bin/env bash
# Installs what the build needs, builds trob and runs it on the example plan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${TROB_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target trob
"$build/src/trob" "$root/examples/slow-report.txt"
