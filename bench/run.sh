#!/usr/bin/env bash
# Benchmarks of rastertomoreltspl2 against CUPS's rastertolabel and Pillow, in one run.
#   bench/run.sh [BUILD_DIR] [report options: --runs N --pages N --only whole|halftone|bytes|scale --json FILE]
# BUILD_DIR (default: build-perf in the source tree) is configured as an optimised build
# when it has no CMake cache yet. As root, the filter's BMP page dumps go to a private
# tmpfs over /var/spool/cups/tmp (they are written as in production, then vanish).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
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
cmake --build "$build" -j"$(nproc)" --target vel-rastergen vel-halftone-bench rastertomoreltspl2 >/dev/null

report=(/usr/bin/python3 "$root/bench/report.py" --build "$build" "$@")
if [[ $(id -u) -eq 0 ]] && command -v unshare >/dev/null && unshare -m true 2>/dev/null; then
  export VEL_BENCH_PRIVATE_SPOOL=1
  exec unshare -m --propagation private /bin/sh -c \
    'mkdir -p /var/spool/cups/tmp && mount -t tmpfs -o size=4g,mode=1777 vel-bench /var/spool/cups/tmp && exec "$@"' \
    sh "${report[@]}"
fi
exec "${report[@]}"
