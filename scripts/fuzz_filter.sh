#!/usr/bin/env bash
# Fuzzes the filter parser and evaluator with libFuzzer under AddressSanitizer
# and UndefinedBehaviorSanitizer for a bounded time.
#
#   scripts/fuzz_filter.sh [seconds]     (default 180)
#
# Builds with clang in build/fuzz (not part of the default build); the corpus
# grows in build/fuzz/corpus/filter and any crash is written to
# build/fuzz/artifacts/. Exits non-zero when the fuzzer finds a fault.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-180}
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTARNWELL_BUILD_FUZZ=ON -DTARNWELL_BUILD_TESTS=OFF -DTARNWELL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target filter_fuzz

corpus=$build/corpus/filter
mkdir -p "$corpus" "$build/artifacts"
seed() { printf '%s' "$2" >"$corpus/seed-$1"; }
seed 1 "category = 'tech'"
seed 2 "price >= 10 AND tags CONTAINS 'sale'"
seed 3 "a = 1 OR b = 2 AND NOT c = 3"
seed 4 "tag not in ['a', \"b\", 3, -2.5, TRUE, null,]"
seed 5 "(x != 'O\\'Brien') AND title STARTSWITH 'He'"
seed 6 "NOT NOT n IN [] OR n NOT IN [1e5]"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$build/tests/fuzz/filter_fuzz" -dict=tests/fuzz/filter.dict \
  -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=4096 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1 "$corpus"
