#!/usr/bin/env bash
# The print proxy beside socat, in one run (see proxy_bench.py for what is measured).
#   bench/proxy/run.sh [BUILD_DIR] [--throughput-mb N --rounds N --memory-mb N --chunks N --completion-kb N
#                                   --resume-pages N --held-mb N,N,...]
# BUILD_DIR: see bench/build-dir.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/build-dir.sh" "$@"
set -- ${bench_args[@]+"${bench_args[@]}"}
command -v socat >/dev/null || { echo "run.sh: socat is missing (Debian package socat)" >&2; exit 2; }
cmake --build "$build" -j"$(nproc)" --target VelProxyPrint blueutil printersim >/dev/null
exec /usr/bin/python3 "$root/bench/proxy/proxy_bench.py" --build "$build" "$@"
