#!/usr/bin/env bash
# Installs what the build needs, builds trob and runs it on the example plan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${TROB_BUILD_DIR:-$root/build}
# The options of scripts/test.sh's build, which then builds only what is left.
cmake -S "$root" -B "$build" -G Ninja -DTROB_WERROR=ON >/dev/null
cmake --build "$build" --target trob
"$build/src/trob" "$root/examples/slow-report.txt"
