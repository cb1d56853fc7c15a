#!/usr/bin/env bash
# Times query correlation on plans whose size grows with the query: a UNION ALL
# of N branches, each an index scan for its own constant, and one scan whose
# condition is an IN list of N values. Each plan runs in a cold process with
# --query and once without it as the reference; -o json writes every
# attribution, so its size shows whether they grow with the plan or faster.
#   bench/attribution.sh [build-dir] [sizes...]      (default sizes: 1000 10000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000 10000)
trob=$build/src/trob

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if ! cmake --build "$build" --target trob >"$tmp/build.log" 2>&1; then
  cat "$tmp/build.log" >&2
  exit 1
fi

# A plan in PostgreSQL's JSON form: an Append over N index scans, the way
# PostgreSQL 15 prints a UNION ALL of single-row lookups.
union_plan() {
  local n=$1 i
  printf '[{"Plan": {"Node Type": "Append", "Startup Cost": 0.42, "Total Cost": %d.0, "Plan Rows": %d, "Plan Width": 14, "Actual Startup Time": 0.01, "Actual Total Time": %d.0, "Actual Rows": %d, "Actual Loops": 1, "Plans": [' \
    "$((n * 8))" "$n" "$n" "$n"
  for ((i = 1; i <= n; i++)); do
    [ "$i" -gt 1 ] && printf ','
    printf '{"Node Type": "Index Scan", "Parent Relationship": "Member", "Scan Direction": "Forward", "Index Name": "orders_pkey", "Relation Name": "orders", "Alias": "orders_%d", "Startup Cost": 0.42, "Total Cost": 8.44, "Plan Rows": 1, "Plan Width": 14, "Actual Startup Time": 0.005, "Actual Total Time": 0.006, "Actual Rows": 1, "Actual Loops": 1, "Index Cond": "(id = %d)", "Rows Removed by Index Recheck": 0}' \
      "$i" "$((i * 97))"
  done
  printf ']}, "Planning Time": 1.0, "Triggers": [], "Execution Time": %d.0}]\n' "$n"
}

union_query() {
  local n=$1 i
  for ((i = 1; i <= n; i++)); do
    [ "$i" -gt 1 ] && printf '\nUNION ALL\n'
    printf 'SELECT id, amount FROM orders WHERE id = %d' "$((i * 97))"
  done
  printf ';\n'
}

in_list_plan() {
  local n=$1
  printf '[{"Plan": {"Node Type": "Aggregate", "Strategy": "Plain", "Startup Cost": 1.0, "Total Cost": 2.0, "Plan Rows": 1, "Plan Width": 8, "Actual Startup Time": 1.0, "Actual Total Time": 1.0, "Actual Rows": 1, "Actual Loops": 1, "Plans": [{"Node Type": "Seq Scan", "Parent Relationship": "Outer", "Relation Name": "orders", "Alias": "orders", "Startup Cost": 0.0, "Total Cost": 1.0, "Plan Rows": %d, "Plan Width": 0, "Actual Startup Time": 0.01, "Actual Total Time": 1.0, "Actual Rows": %d, "Actual Loops": 1, "Filter": "(customer_id = ANY (' "$n" "$n"
  printf "'{%s}'::integer[]))\", \"Rows Removed by Filter\": 1000}]}, \"Planning Time\": 1.0, \"Triggers\": [], \"Execution Time\": 1.0}]\n" "$(seq -s , 1 "$n")"
}

in_list_query() {
  printf 'SELECT count(*) FROM orders WHERE customer_id IN (%s);\n' "$(seq -s ', ' 1 "$1")"
}

# One cold run: wall seconds, peak MB, output MB.
measure() {
  local status=0
  /usr/bin/time -v -o "$tmp/time" "$trob" "$@" >"$tmp/out" 2>"$tmp/err" || status=$?
  if [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then
    echo "trob failed (status $status):" >&2
    cat "$tmp/err" >&2
    exit 1
  fi
  awk -F': ' -v out="$(stat -c %s "$tmp/out")" '
    /Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i] }
    /Maximum resident set size/ { kb = $2 }
    END { printf "%8.2f %8.1f %9.2f", s, kb / 1024, out / 1e6 }' "$tmp/time"
}

printf '%-8s %6s %-12s %8s %8s %9s\n' shape size run seconds "peak MB" "json MB"
for n in "${sizes[@]}"; do
  for shape in union in_list; do
    "${shape}_plan" "$n" >"$tmp/plan.json"
    "${shape}_query" "$n" >"$tmp/query.sql"
    printf '%-8s %6d %-12s %s\n' "$shape" "$n" "plan only" "$(measure -o json "$tmp/plan.json")"
    printf '%-8s %6d %-12s %s\n' "$shape" "$n" "with query" \
      "$(measure -o json --query "$tmp/query.sql" "$tmp/plan.json")"
  done
done
