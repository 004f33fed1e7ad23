#!/usr/bin/env bash
# The print proxy beside socat, in one run (see proxy_bench.py for what is measured).
#   bench/proxy/run.sh [BUILD_DIR] [--throughput-mb N --rounds N --memory-mb N --chunks N --completion-kb N]
# BUILD_DIR (default: build-perf in the source tree) is configured as an optimised build when
# it has no CMake cache yet.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-perf"
if [[ $# -gt 0 && $1 != --* ]]; then
  build=$1
  shift
fi
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if grep -q '^VEL_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "run.sh: $build is a sanitizer build; timings would be meaningless" >&2
  exit 2
fi
command -v socat >/dev/null || { echo "run.sh: socat is missing (Debian package socat)" >&2; exit 2; }
cmake --build "$build" -j"$(nproc)" --target VelProxyPrint blueutil printersim >/dev/null
exec /usr/bin/python3 "$root/bench/proxy/proxy_bench.py" --build "$build" "$@"
