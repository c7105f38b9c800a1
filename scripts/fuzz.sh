#!/usr/bin/env bash
# scripts/fuzz.sh [SECONDS]: builds every libFuzzer target under fuzz/ (fuzz/NAME_fuzz.cpp) with
# clang and AddressSanitizer + UndefinedBehaviorSanitizer in build-asan (the folder of
# scripts/sanitize.sh address, which configures it), then runs each for SECONDS (default 60)
# from its seed corpus, with fuzz/NAME.dict when there is one, JOBS targets at a time (default: the
# number of cores). scripts/test.sh runs it for a few seconds a target; run it for longer by hand.
# The growing corpus stays in build-asan/fuzz-corpus/NAME; each run's output goes to
# build-asan/fuzz-logs/NAME.log; an input that crashes, hangs, leaks or breaks a target's property
# goes to build-asan/fuzz-findings/NAME/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
seconds=${1:-60}
jobs=${JOBS:-$(nproc)}

build=$(scripts/sanitize.sh --configure address | tail -n 1)

targets=()
for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
stage "fuzz build" cmake --build "$build" -j "$jobs" --target "${targets[@]}" fuzz-seeds

# One target's run; its exit code goes to fuzz-logs/NAME.status.
run_target() {
  local t=$1
  local corpus="$build/fuzz-corpus/$t" findings="$build/fuzz-findings/$t" seeds="$build/fuzz-seeds/$t"
  mkdir -p "$corpus" "$findings" "$seeds"
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$findings/")
  [[ -f fuzz/$t.dict ]] && options+=(-dict="fuzz/$t.dict")
  local status=0
  "$build/$t" "${options[@]}" "$corpus" "$seeds" >"$build/fuzz-logs/$t.log" 2>&1 || status=$?
  echo "$status" >"$build/fuzz-logs/$t.status"
}

# Every target, JOBS at a time.
run_all() {
  rm -rf "$build/fuzz-logs"
  mkdir -p "$build/fuzz-logs"
  echo "fuzz: ${#targets[@]} target(s), ${seconds}s each, $jobs at a time" >&2
  local running=0 t
  for t in "${targets[@]}"; do
    if [[ $running -ge $jobs ]]; then
      wait -n
      running=$((running - 1))
    fi
    run_target "$t" &
    running=$((running + 1))
  done
  wait
}
stage "fuzz run" run_all

failed=()
for t in "${targets[@]}"; do
  if [[ $(cat "$build/fuzz-logs/$t.status" 2>/dev/null) == 0 ]]; then
    runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-logs/$t.log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz: $t: $runs runs, nothing found" >&2
  else
    failed+=("$t")
    echo "fuzz: $t: FINDING (the end of $build/fuzz-logs/$t.log follows)" >&2
    tail -n 60 "$build/fuzz-logs/$t.log" >&2
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: findings in ${failed[*]} (see $build/fuzz-findings/)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} target(s), nothing found" >&2
