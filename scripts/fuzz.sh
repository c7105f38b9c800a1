#!/usr/bin/env bash
# scripts/fuzz.sh [SECONDS]: builds every libFuzzer target under fuzz/ (fuzz/NAME_fuzz.cpp) with
# clang and AddressSanitizer + UndefinedBehaviorSanitizer, then runs each for SECONDS (default 60)
# from its seed corpus, with fuzz/NAME.dict when there is one. The growing corpus stays in
# build-fuzz/fuzz-corpus/NAME; an input that crashes, hangs or leaks goes to
# build-fuzz/fuzz-findings/NAME/ and makes the script fail.
# Installs clang and its fuzzing runtime from Debian when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${JOBS:-$(nproc)}
build=build-fuzz

missing=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=""; [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

cache=$(scripts/setup.sh | tail -n 1)
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DVESTRION_DEPS_FILE="$cache/deps.cmake" \
  -DVESTRION_FUZZ=ON >/dev/null

targets=()
for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
cmake --build "$build" -j "$jobs" --target "${targets[@]}" fuzz-seeds

failed=()
for t in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$t"
  findings="$build/fuzz-findings/$t"
  seeds="$build/fuzz-seeds/$t"
  mkdir -p "$corpus" "$findings" "$seeds"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/")
  [[ -f fuzz/$t.dict ]] && options+=(-dict="fuzz/$t.dict")
  echo "fuzz: $t for ${seconds}s" >&2
  if ! "$build/$t" "${options[@]}" "$corpus" "$seeds"; then
    failed+=("$t")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz: findings in ${failed[*]} (see $build/fuzz-findings/)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} target(s), nothing found" >&2
