#!/usr/bin/env bash
# Installs, builds and runs every test: the C++ tests under ctest, then the
# Python tests under pytest against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTARNWELL_BUILD_TESTS=ON -DTARNWELL_BUILD_BENCH=ON
cmake --build build/cpp -j2
ctest --test-dir build/cpp --output-on-failure -j2

# The BM25 oracle test loads the test-only hooks library built above.
export TARNWELL_TEST_HOOKS="$PWD/build/cpp/libtarnwell_test_hooks.so"
.venv/bin/python -m pytest -q tests/python
