#!/usr/bin/env bash
# Builds the benchmarks and runs the comparisons against the peer libraries
# (installed into .venv from PyPI for the benchmarks only). Each run takes
# minutes; pass the name of one to run only that one:
#   graph | store | keyword | splitter | collection | disk | kernels
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q -r requirements-bench.txt
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTARNWELL_BUILD_TESTS=ON -DTARNWELL_BUILD_BENCH=ON
cmake --build build/cpp -j2
PY=.venv/bin/python
B=build/cpp/bench
what="${1:-all}"
run() { [ "$what" = all ] || [ "$what" = "$1" ]; }
run kernels && $B/distances_bench --benchmark_min_time=0.1
run graph && $PY bench/graph_vs_peer.py $B/hnsw_bench
run store && $PY bench/store_vs_peer.py --cpp-bench $B/store_bench
run keyword && $PY bench/keyword_vs_peer.py --hooks build/cpp/libtarnwell_test_hooks.so
run splitter && $PY bench/splitter_vs_peer.py
run collection && $PY bench/collection_bench.py
run disk && $B/disk_bench --benchmark_min_time=1
exit 0
