#!/usr/bin/env bash
# Benchmarks of rastertomoreltspl2 against CUPS's rastertolabel and Pillow, in one run.
#   bench/run.sh [BUILD_DIR] [report options: --runs N --one-page-runs N --pages N --only whole|halftone|bytes|scale --json FILE]
# BUILD_DIR: see bench/build-dir.sh. The filter's BMP page dumps go to a private folder on the
# build's disk (see below).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/build-dir.sh" "$@"
set -- ${bench_args[@]+"${bench_args[@]}"}
cmake --build "$build" -j"$(nproc)" --target vel-rastergen vel-halftone-bench vel-syscall-probe rastertomoreltspl2 >/dev/null

report=(/usr/bin/python3 "$root/bench/report.py" --build "$build" "$@")
# The filter's page dumps go to a folder of this run on the build's own disk, bound over
# /var/spool/cups/tmp in a private mount namespace: written to a real disk as in production,
# never into the machine's folder, and removed at the end.
spool=/var/spool/cups/tmp
ns=()
if command -v unshare >/dev/null; then
  if [[ $(id -u) -eq 0 ]] && unshare -m true 2>/dev/null; then
    ns=(unshare -m --propagation private)
  elif unshare -rm true 2>/dev/null; then
    ns=(unshare -rm --propagation private)
  fi
fi
if [[ ! -d $spool ]]; then
  exec "${report[@]}"
fi
if [[ ${#ns[@]} -eq 0 ]]; then
  if [[ -w $spool ]]; then
    echo "run.sh: no private mount namespace here, and the filter would leave its page dumps in $spool" >&2
    exit 2
  fi
  exec "${report[@]}"
fi
dumps=$(mktemp -d "$build/bench-dumps.XXXXXX")
trap 'rm -rf "$dumps"' EXIT
export VEL_BENCH_PRIVATE_SPOOL=1
"${ns[@]}" /bin/sh -c 'mount --bind "$0" /var/spool/cups/tmp && exec "$@"' "$dumps" "${report[@]}"
