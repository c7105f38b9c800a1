#!/usr/bin/env bash
# Builds everything and runs every test. Installs what is missing first (scripts/setup.sh); the
# tests start what they need themselves: a virtual X display, a model server on loopback and the
# generated test models.
set -euo pipefail
cd "$(dirname "$0")/.."
cache=$(scripts/setup.sh | tail -n 1)
jobs=$(nproc)
cmake -S . -B build -G Ninja -DVESTRION_DEPS_FILE="$cache/deps.cmake" >/dev/null
cmake --build build -j "$jobs"
cd build
ctest --output-on-failure --timeout 600 -j "$jobs" "$@"
