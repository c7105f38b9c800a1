#!/usr/bin/env bash
# scripts/sanitize.sh [address] [thread]: the test suite built and run with sanitizers (both when
# none is named), each in a build folder of its own:
# - address: AddressSanitizer + UndefinedBehaviorSanitizer (build-asan), the whole suite;
# - thread: ThreadSanitizer (build-tsan), the suites that run work on several threads
#   (VESTRION_THREAD_SUITES in tests/CMakeLists.txt).
# Only the test program and what it starts are built, at -O1 (cmake/sanitizers.cmake). Any report
# fails the test it happens in. The suppressions (scripts/sanitizers/) name only findings inside
# libraries we do not build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
modes=("$@")
[[ ${#modes[@]} -eq 0 ]] && modes=(address thread)
jobs=${JOBS:-$(nproc)}
cache=$(scripts/setup.sh | tail -n 1)

# Every report ends the process at once with a stack; children (the headless driver, the window
# program) inherit the settings from the test that starts them.
export ASAN_OPTIONS="check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/sanitizers/tsan.supp:print_suppressions=0"

for mode in "${modes[@]}"; do
  case $mode in
    address) build=build-asan ;;
    thread) build=build-tsan ;;
    *) echo "sanitize: unknown mode '$mode' (address or thread)" >&2; exit 2 ;;
  esac
  echo "sanitize: $mode in $build" >&2
  cmake -S . -B "$build" -G Ninja -DVESTRION_DEPS_FILE="$cache/deps.cmake" -DVESTRION_SANITIZE="$mode" >/dev/null
  cmake --build "$build" -j "$jobs" --target vestrion_tests
  (cd "$build" && ctest --output-on-failure --timeout 900 -j "$jobs")
done
