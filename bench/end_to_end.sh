#!/usr/bin/env bash
# Times the whole program on large generated plans: every form with -o report
# and -o json (wall time and peak memory from /usr/bin/time -v), and the start
# of a process on a one-node plan.
#   bench/end_to_end.sh [build-dir]
# The build directory must be configured with -DTROB_BUILD_BENCH=ON.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
target_mb=${TROB_BENCH_JSON_MB:-50}
trob=$build/src/trob
generate=$build/bench/generate_plan

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! cmake --build "$build" --target trob generate_plan >"$tmp/build.log" 2>&1; then
  cat "$tmp/build.log" >&2
  exit 1
fi

# Scale the node count so that the JSON form comes out at about the target size.
"$generate" 10000 json >"$tmp/probe.json"
probe_bytes=$(stat -c %s "$tmp/probe.json")
nodes=$((target_mb * 1000000 * 10000 / probe_bytes))

printf '%-5s %8s %9s %8s %9s %10s\n' form nodes "size MB" output "seconds" "peak MB"
for form in text json yaml xml; do
  "$generate" "$nodes" "$form" >"$tmp/plan.$form"
  size_mb=$(awk -v b="$(stat -c %s "$tmp/plan.$form")" 'BEGIN { printf "%.1f", b / 1e6 }')
  for output in report json; do
    status=0
    /usr/bin/time -v -o "$tmp/time" "$trob" -o "$output" "$tmp/plan.$form" >/dev/null 2>"$tmp/err" \
      || status=$?
    if [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then
      echo "trob failed on the $form plan (status $status):" >&2
      cat "$tmp/err" "$tmp/time" >&2
      exit 1
    fi
    seconds=$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$tmp/time")
    peak_mb=$(awk -F': ' '/Maximum resident set size/ { printf "%.0f", $2 / 1024 }' "$tmp/time")
    printf '%-5s %8d %9s %8s %9s %10s\n' "$form" "$nodes" "$size_mb" "$output" "$seconds" "$peak_mb"
  done
done

# Process start: the mean wall time of many runs on a one-node plan.
printf 'Result  (cost=0.00..0.01 rows=1 width=4) (actual time=0.002..0.002 rows=1 loops=1)\n' \
  >"$tmp/one.txt"
runs=50
start=$(date +%s%N)
for _ in $(seq "$runs"); do "$trob" "$tmp/one.txt" >/dev/null; done
end=$(date +%s%N)
awk -v ns=$((end - start)) -v n="$runs" 'BEGIN { printf "one-node plan: %.1f ms per run (mean of %d)\n", ns / n / 1e6, n }'
