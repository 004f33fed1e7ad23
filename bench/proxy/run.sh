#!/usr/bin/env bash
# The print proxy beside socat, in one run (see proxy_bench.py for what is measured).
#   bench/proxy/run.sh [BUILD_DIR] [--throughput-mb N,N --rounds N --memory-mb N --chunks N --beyond-mb N
#                                   --completion-kb N --resume-pages N --held-mb N,N,... --e2e-rounds N
#                                   --only throughput|latency|memory|beyond|completion|e2e|resume|held]
# BUILD_DIR: see bench/build-dir.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/build-dir.sh" "$@"
set -- ${bench_args[@]+"${bench_args[@]}"}
command -v socat >/dev/null || { echo "run.sh: socat is missing (Debian package socat)" >&2; exit 2; }
command -v gs >/dev/null || { echo "run.sh: ghostscript is missing (Debian package ghostscript)" >&2; exit 2; }
cmake --build "$build" -j"$(nproc)" --target VelProxyPrint blueutil printersim rastertomoreltspl2 >/dev/null
exec /usr/bin/python3 "$root/bench/proxy/proxy_bench.py" --build "$build" "$@"
