#!/usr/bin/env bash
# scripts/test.sh [--quick] [ctest arguments]: builds everything and runs every test; then the
# suite built with AddressSanitizer + UndefinedBehaviorSanitizer and its threaded part built with
# ThreadSanitizer (scripts/sanitize.sh), and a short run of every fuzz target from the address
# build (scripts/fuzz.sh, FUZZ_SECONDS each, default 15). --quick runs the suite only.
# Installs what is missing first (scripts/setup.sh); the tests start what they need themselves: a
# virtual X display, a model server on loopback and the generated test models.
# Ends with a table of its stages and their wall times, also when a stage fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/stages.sh
quick=0
if [[ ${1:-} == --quick ]]; then quick=1; shift; fi

VESTRION_STAGE_LOG=$(mktemp "${TMPDIR:-/tmp}/vestrion-stages.XXXXXX")
export VESTRION_STAGE_LOG
trap 'stage_table; rm -f "$VESTRION_STAGE_LOG"' EXIT

# Without --quick, clang and its sanitizer runtimes come in the same apt round as the rest.
setup_args=(); [[ $quick == 1 ]] || setup_args=(--with-sanitizers)
stage set-up scripts/setup.sh "${setup_args[@]}" >"$VESTRION_STAGE_LOG.setup"
cache=$(tail -n 1 "$VESTRION_STAGE_LOG.setup"); rm -f "$VESTRION_STAGE_LOG.setup"
jobs=$(nproc)
cmake -S . -B build -G Ninja -DVESTRION_DEPS_FILE="$cache/deps.cmake" >/dev/null
# The test program and everything its tests start (not the benchmarks, which no test runs).
stage build cmake --build build -j "$jobs" --target vestrion_tests
# A failed test runs once more before it fails the suite: the end-to-end steps drive the real
# window through WebDriver and have been seen to stall under load (a stop that never came back);
# the first failure's output stays in the log.
stage suite bash -c 'cd build && exec ctest --output-on-failure --timeout 600 --repeat until-pass:2 -j "$0" "$@"' "$jobs" "$@"
[[ $quick == 1 ]] && exit 0

# The sanitizer and fuzz builds use the same dependency build; set-up has just run.
export VESTRION_DEPS_FILE="$cache/deps.cmake"

# Under the sanitizers, all but the kill and stress tests: those run long and, under ASan, longer
# still; the ordinary build above runs them, and scripts/sanitize.sh alone runs them too.
JOBS=$jobs SANITIZE_SKIP_LABELS='^crash$|^stress$' scripts/sanitize.sh address
# ThreadSanitizer over the suites that run work on several threads, the stress tests among them.
JOBS=$jobs scripts/sanitize.sh thread
JOBS=$jobs scripts/fuzz.sh "${FUZZ_SECONDS:-15}"
