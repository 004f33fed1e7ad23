#!/usr/bin/env bash
# Builds the filter's libFuzzer target with clang: bench/fuzz/build.sh [BUILD_DIR]
# (default build-fuzz in the source tree); prints the path of the fuzzer. VEL_FUZZ_EXTRA_FLAGS
# adds compiler flags, e.g. "-fno-sanitize=address" for a faster long run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-fuzz}
cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEL_FUZZ=ON \
  -DVEL_FUZZ_EXTRA_FLAGS="${VEL_FUZZ_EXTRA_FLAGS:-}" >/dev/null
cmake --build "$build" -j"$(nproc)" --target vel-fuzz-filter >/dev/null
echo "$build/bench/fuzz/vel-fuzz-filter"
