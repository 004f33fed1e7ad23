#!/usr/bin/env bash
# Bounded fuzz run of the whole filter job: bench/fuzz/run.sh SECONDS [WORKERS] [BUILD_DIR]
# Starts from the seed corpus in bench/fuzz/corpus (left unchanged; new inputs go to a
# working corpus under the build folder). A crash, hang, leak or sanitizer report ends
# the run with a non-zero status and leaves the input in BUILD_DIR/fuzz-artifacts/.
# As root the filter's BMP page dumps go to a private tmpfs over /var/spool/cups/tmp.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:?usage: run.sh SECONDS [WORKERS] [BUILD_DIR]}
workers=${2:-1}
build=${3:-$root/build-fuzz}

fuzzer=$("$here/build.sh" "$build")
work="$build/fuzz-work"
mkdir -p "$work/corpus" "$build/fuzz-artifacts"
cd "$work"  # a record file named by a PPD lands here

flags=(-max_total_time="$seconds" -max_len=16384 -timeout=20 -rss_limit_mb=4096 -close_fd_mask=3
       -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/")
if [[ $workers -gt 1 ]]; then
  flags+=(-fork="$workers")
fi
run=("$fuzzer" "${flags[@]}" "$work/corpus" "$here/corpus")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if [[ $(id -u) -eq 0 ]]; then
  if ! unshare -m true 2>/dev/null; then
    echo "run.sh: as root the fuzzer needs a private mount namespace (unshare) for the page dumps" >&2
    exit 2
  fi
  exec unshare -m --propagation private /bin/sh -c \
    'mkdir -p /var/spool/cups/tmp && mount -t tmpfs -o size=2g,mode=1777 vel-fuzz /var/spool/cups/tmp && exec "$@"' \
    sh "${run[@]}"
fi
exec "${run[@]}"
