#!/usr/bin/env bash
# Builds the fuzz targets with AFL++ and AddressSanitizer + UndefinedBehavior-
# Sanitizer, and fuzzes each target for a budget of seconds, seeded from the
# test fixtures and the public plan corpus. Inputs that crash a target or hang
# it are kept under fuzz/findings/<target>/, each with its sanitizer report.
#
#   fuzz/run.sh [-t SECONDS] [-j PARALLEL] [TARGET...]   fuzz (default: 600 s, 2 at once, all)
#   fuzz/run.sh replay TARGET BINARY                      run BINARY over the seeds of TARGET
#
# The first form installs AFL++ (Debian's afl++ package) when it is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
corpus=${TROB_CORPUS_DIR:-$root/../shared/corpus}
# A git worktree lies elsewhere: the corpus sits beside the main checkout.
if [[ ! -d $corpus ]] && common=$(git -C "$root" rev-parse --path-format=absolute \
  --git-common-dir 2>/dev/null); then
  corpus=$(dirname "$common")/../shared/corpus
fi
targets_all=(plan_input text_reader json_reader yaml_reader xml_reader anonymize pipeline correlate
  ddl snapshot)

# Seeds above this size slow AFL++ down more than they teach it.
max_seed_bytes=200000

# The plan files of the fixtures and the corpus, one path a line; with a form
# (txt, json, yaml, xml), only the files of that extension. Auto-explain logs
# count as text.
plan_files() {
  local form=${1:-}
  {
    find "$root/tests/fixtures/pg15" -type f \( -name 'plan.*' -o -path '*/pasted/*' \)
    if [[ -d $corpus ]]; then find "$corpus" -mindepth 2 -type f ! -name '*.expect'; fi
  } | while read -r file; do
    local extension=${file##*.}
    if [[ $extension == log ]]; then extension=txt; fi
    if [[ $extension =~ ^(txt|json|yaml|xml)$ && (-z $form || $form == "$extension") ]]; then
      echo "$file"
    fi
  done | sort
}

# The fixture directories that hold both a text plan and its query.
query_dirs() {
  find "$root/tests/fixtures/pg15" -name query.sql -printf '%h\n' | sort |
    while read -r dir; do if [[ -f $dir/plan.txt ]]; then echo "$dir"; fi; done
}

# Writes the seeds of one target into a directory, one file each.
write_seeds() {
  local target=$1 out=$2 file dir
  mkdir -p "$out"
  # Loops in pipelines run in subshells, so each seed takes a name of its own.
  emit() { cat >"$(mktemp "$out/seed-XXXXXXXX")"; }
  case $target in
    plan_input | anonymize) plan_files | while read -r file; do emit <"$file"; done ;;
    text_reader) plan_files txt | while read -r file; do emit <"$file"; done ;;
    json_reader) plan_files json | while read -r file; do emit <"$file"; done ;;
    yaml_reader) plan_files yaml | while read -r file; do emit <"$file"; done ;;
    xml_reader) plan_files xml | while read -r file; do emit <"$file"; done ;;
    pipeline)
      plan_files | while read -r file; do emit <"$file"; done
      # A plan, its query and the schema, cut apart by NUL bytes.
      query_dirs | while read -r dir; do
        for file in "$dir"/plan.*; do
          { cat "$file"; printf '\0'; cat "$dir/query.sql"; printf '\0'
            cat "$root/tests/fixtures/schema/pg_dump.sql"; } | emit
        done
      done
      ;;
    correlate)
      query_dirs | while read -r dir; do
        { cat "$dir/plan.txt"; printf '\0'; cat "$dir/query.sql"; } | emit
        emit <"$dir/query.sql"
      done
      ;;
    ddl)
      find "$root/tests/fixtures" -name '*.sql' | sort | while read -r file; do emit <"$file"; done
      ;;
    snapshot) ;;
    *) echo "fuzz/run.sh: no target $target" >&2; return 2 ;;
  esac
  # Inputs kept for a target alone: the shapes its other seeds never show.
  if [[ -d $root/fuzz/seeds/$target ]]; then
    find "$root/fuzz/seeds/$target" -type f | sort | while read -r file; do emit <"$file"; done
  fi
  # Regression inputs of earlier findings go in as seeds too.
  if [[ -d $root/fuzz/regressions/$target ]]; then
    find "$root/fuzz/regressions/$target" -type f | sort | while read -r file; do emit <"$file"; done
  fi
  find "$out" -type f -size +"${max_seed_bytes}"c -delete
}

if [[ ${1:-} == replay ]]; then
  [[ $# -eq 3 ]] || { echo "usage: fuzz/run.sh replay TARGET BINARY" >&2; exit 2; }
  seeds=$(mktemp -d "${TMPDIR:-/tmp}/trob-fuzz-seeds.XXXXXX")
  trap 'rm -rf "$seeds"' EXIT
  write_seeds "$2" "$seeds"
  find "$seeds" -type f -print0 | sort -z | xargs -0 -r "$3"
  exit 0
fi

budget=600
parallel=2
while getopts t:j: option; do
  case $option in
    t) budget=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${targets_all[@]}")

"$root/scripts/install-deps.sh"
if ! command -v afl-fuzz >/dev/null; then
  sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends afl++
fi

build=${TROB_FUZZ_BUILD_DIR:-$root/build-fuzz}
cmake -S "$root" -B "$build" -G Ninja -DTROB_SANITIZE=ON -DTROB_BUILD_FUZZ=ON \
  -DTROB_FUZZ_ENGINE=afl -DTROB_BUILD_TESTS=OFF -DTROB_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

# The sanitizers abort, so that AFL++ sees a crash; leaks are left to the
# replay over the test suite's sanitizer build, as a persistent target frees
# nothing between inputs that it would not free at exit.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_NO_UI=1 AFL_QUIET=1
work="$build/fuzz-work"

fuzz_one() {
  local target=$1
  local out="$work/$target"
  rm -rf "$out" "$work/seeds-$target"
  write_seeds "$target" "$work/seeds-$target"
  local dictionary=plan
  case $target in
    ddl | correlate) dictionary=sql ;;
    snapshot) dictionary=snapshot ;;
  esac
  # -t: per input, in milliseconds; a plan reader that takes longer hangs.
  afl-fuzz -i "$work/seeds-$target" -o "$out" -V "$budget" -t 2000 -m none \
    -x "$root/fuzz/dict/$dictionary.dict" -- "$build/fuzz/fuzz_$target" >"$out.log" 2>&1 || true
  local kept="$root/fuzz/findings/$target" file
  for file in "$out"/default/crashes/id:* "$out"/default/hangs/id:*; do
    [[ -f $file ]] || continue
    mkdir -p "$kept"
    cp "$file" "$kept/"
    ASAN_OPTIONS=symbolize=1:detect_leaks=0 timeout 20 "$build/fuzz/fuzz_$target" "$file" \
      >"$kept/$(basename "$file").report" 2>&1 || true
  done
}

mkdir -p "$work"
running=0
for target in "${targets[@]}"; do
  fuzz_one "$target" &
  running=$((running + 1))
  if [[ $running -ge $parallel ]]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

printf '%-12s %12s %10s %9s %8s %8s %8s\n' target executions per-sec edges map crashes hangs
for target in "${targets[@]}"; do
  stats="$work/$target/default/fuzzer_stats"
  [[ -f $stats ]] || { printf '%-12s did not run: see %s\n' "$target" "$work/$target.log"; continue; }
  get() { sed -n "s/^$1 *: //p" "$stats"; }
  printf '%-12s %12s %10s %9s %8s %8s %8s\n' "$target" "$(get execs_done)" "$(get execs_per_sec)" \
    "$(get edges_found)" "$(get bitmap_cvg)" "$(get saved_crashes)" "$(get saved_hangs)"
done
