#!/usr/bin/env bash
# Installs what the build needs, builds trob and its tests, and runs them.
#
#   scripts/test.sh              the build in build/, which scripts/run-example.sh
#                                makes alike, so that neither builds what the
#                                other did
#   scripts/test.sh --sanitize   the same suite built with AddressSanitizer and
#                                UndefinedBehaviorSanitizer in build-asan/; any
#                                sanitizer report fails it, leaks too
#
# TROB_BUILD_DIR names another build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
options=(-DTROB_WERROR=ON)
build=${TROB_BUILD_DIR:-$root/build}
if [[ ${1:-} == --sanitize ]]; then
  build=${TROB_BUILD_DIR:-$root/build-asan}
  options+=(-DTROB_SANITIZE=ON -DTROB_BUILD_BENCH=OFF -DTROB_BUILD_FUZZ=ON)
  # libpg_query's generated classes are compiled alike in both builds (they
  # are never instrumented) and take minutes: take the ordinary build's when
  # it has them.
  lender=$root/build
  if [[ -z ${TROB_BUILD_DIR:-} && -f $lender/CMakeCache.txt &&
    -f $lender/src/libtrob_pgquery_proto.a ]]; then
    options+=(-DTROB_PGQUERY_PROTO_FROM="$lender")
  else
    options+=(-DTROB_PGQUERY_PROTO_FROM=)
  fi
  # Reports go to files, one per process, so that none is lost in a child
  # process whose output a test does not look at (the trob runs of the
  # end-to-end tests, the programs gtest lists tests with while building).
  reports=$(mktemp -d "${TMPDIR:-/tmp}/trob-sanitizer.XXXXXX")
  trap 'rm -rf "$reports"' EXIT
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
fi
cmake -S "$root" -B "$build" -G Ninja "${options[@]}" >/dev/null
status=0
cmake --build "$build" && ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=$?
if [[ -n ${reports:-} ]]; then
  count=0
  for report in "$reports"/*; do
    [[ -f $report ]] || continue
    echo "=== sanitizer report $(basename "$report")"
    cat "$report"
    count=$((count + 1))
  done
  if [[ $count -gt 0 ]]; then
    echo "scripts/test.sh: $count sanitizer report(s)" >&2
    exit 1
  fi
fi
exit "$status"
