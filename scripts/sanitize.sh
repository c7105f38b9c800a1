#!/usr/bin/env bash
# scripts/sanitize.sh [address] [thread]: the test suite built with clang and sanitizers and run
# (both when none is named), each in a build folder of its own:
# - address: AddressSanitizer + UndefinedBehaviorSanitizer (build-asan), every test of the test
#   program and of what it starts, less those labelled no-asan (tests/CMakeLists.txt says why). The
#   same folder holds the fuzz targets (scripts/fuzz.sh), so CI compiles every layer once for both;
# - thread: ThreadSanitizer (build-tsan), the suites that run work on several threads
#   (VESTRION_THREAD_TESTS in tests/CMakeLists.txt), and only what they start.
# Only the layers and the programs the tests start are instrumented, at -O1 (cmake/sanitizers.cmake).
# Any report fails the test it happens in. The suppressions (scripts/sanitizers/) name only findings
# inside libraries we do not build.
# SANITIZE_SKIP_LABELS=REGEX leaves out the tests whose labels it matches as well (CI leaves out the
# kill and stress tests there, which the ordinary build runs, for its time).
# scripts/sanitize.sh --configure MODE: only installs clang when missing and configures MODE's build
# folder, whose name it prints on its last line.
# Installs clang and its sanitizer and fuzzing runtimes from Debian when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
root=$PWD
jobs=${JOBS:-$(nproc)}

configure_only=0
if [[ ${1:-} == --configure ]]; then configure_only=1; shift; fi
modes=("$@")
[[ ${#modes[@]} -eq 0 ]] && modes=(address thread)

missing=()
for p in clang libclang-rt-14-dev; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == *"install ok installed"* ]] || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=""; [[ $(id -u) -ne 0 ]] && sudo="sudo"
  $sudo apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi
# VESTRION_DEPS_FILE names a dependency build made elsewhere (setup.sh is then not run).
deps=${VESTRION_DEPS_FILE:-}
[[ -n $deps ]] || deps="$(scripts/setup.sh | tail -n 1)/deps.cmake"

# MODE -> its build folder, configured.
configure() {
  local mode=$1 build
  case $mode in
    address) build=build-asan; extra=(-DVESTRION_FUZZ=ON) ;;
    thread) build=build-tsan; extra=() ;;
    *) echo "sanitize: unknown mode '$mode' (address or thread)" >&2; exit 2 ;;
  esac
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DVESTRION_DEPS_FILE="$deps" \
    -DVESTRION_SANITIZE="$mode" "${extra[@]}" >/dev/null
  folder=$build
}

if [[ $configure_only == 1 ]]; then
  for mode in "${modes[@]}"; do configure "$mode"; done
  echo "$folder"
  exit 0
fi

# Every report ends the process at once with a stack; children (the headless driver, the window
# program) inherit the settings from the test that starts them.
export ASAN_OPTIONS="check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/sanitizers/ubsan.supp"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/sanitizers/tsan.supp:print_suppressions=0"

for mode in "${modes[@]}"; do
  configure "$mode"
  echo "sanitize: $mode in $folder" >&2
  stage "$mode build" cmake --build "$folder" -j "$jobs" --target vestrion_tests
  skip="no-$mode"
  [[ -n ${SANITIZE_SKIP_LABELS:-} ]] && skip="$skip|$SANITIZE_SKIP_LABELS"
  stage "$mode run" bash -c 'cd "$0" && exec ctest --output-on-failure --timeout 900 -j "$1" -LE "$2"' \
    "$folder" "$jobs" "$skip"
done
