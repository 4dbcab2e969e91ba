#!/usr/bin/env bash
# Builds quorix from scratch and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${QUORIX_TEST_BUILD_DIR:-build-test}
rm -rf "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"
if [ -x tests/setup-tools.sh ]; then bash tests/setup-tools.sh; fi
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
