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

# Test-only native hooks (if built) are found through this variable.
export TARNWELL_BUILD_DIR="$PWD/build/cpp"
.venv/bin/python -m pytest -q tests/python
