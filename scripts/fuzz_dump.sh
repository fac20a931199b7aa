#!/usr/bin/env bash
# Fuzzes the reload of graph dump files with libFuzzer under AddressSanitizer
# and UndefinedBehaviorSanitizer for a bounded time.
#
#   scripts/fuzz_dump.sh [seconds]     (default 150)
#
# Builds with clang in build/fuzz (not part of the default build); the corpus
# starts from two valid dumps and grows in build/fuzz/corpus/hnswio; a crash
# is written to build/fuzz/artifacts/. Exits non-zero when the fuzzer finds a
# fault.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-150}
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTARNWELL_BUILD_FUZZ=ON -DTARNWELL_BUILD_TESTS=OFF -DTARNWELL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target hnswio_fuzz

corpus=$build/corpus/hnswio
mkdir -p "$corpus" "$build/artifacts"
TARNWELL_FUZZ_WRITE_SEEDS="$corpus" "$build/tests/fuzz/hnswio_fuzz" -runs=0 >/dev/null 2>&1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# rss_limit and malloc_limit catch allocations far beyond the input's size.
"$build/tests/fuzz/hnswio_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
  -rss_limit_mb=2048 -malloc_limit_mb=256 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1 "$corpus"
