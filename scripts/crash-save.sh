#!/usr/bin/env bash
# Kills a saving process many times and checks after every kill that the stored document is one
# whole text: the long run of the timed CrashSave tests that ctest runs with 20 kills each.
# Usage: scripts/crash-save.sh [KILLS] [BUILD_DIR]     (defaults: 1000, ./build)
set -euo pipefail

KILLS="${1:-1000}"
BUILD_DIR="${2:-build}"
TESTS="$BUILD_DIR/vestrion_tests"

[[ -x "$TESTS" ]] || { echo "crash-save: $TESTS not found; build the project first" >&2; exit 1; }
VESTRION_CRASH_KILLS="$KILLS" exec "$TESTS" --gtest_filter='*CrashSave.KilledSaves*'
