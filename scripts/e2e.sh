#!/usr/bin/env bash
# Runs the end-to-end suite (tests/e2e/e2e.test.mjs): the automation build of the real window under
# Xvfb, driven through WebKitWebDriver against scripts/serve-models. Installs what is missing and
# builds first, like scripts/test.sh. Screenshots of every step go to build/e2e-screenshots/.
#
#   scripts/e2e.sh            every step
#   scripts/e2e.sh 1,2,5      only these steps (the smoke steps; for ctest: cmake -DVESTRION_E2E_STEPS=1,2,5)
set -euo pipefail
cd "$(dirname "$0")/.."
cache=$(scripts/setup.sh | tail -n 1)
cmake -S . -B build -G Ninja -DVESTRION_DEPS_FILE="$cache/deps.cmake" >/dev/null
cmake --build build -j "$(nproc)"
tmp=$(mktemp -d "$PWD/build/e2e-tmp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
TMPDIR=$tmp VESTRION_BUILD_DIR=$PWD/build VESTRION_E2E_STEPS=${1:-1,2,3,4,5,6,7} \
  node --test --test-force-exit tests/e2e/e2e.test.mjs
