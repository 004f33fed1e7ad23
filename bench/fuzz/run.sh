#!/usr/bin/env bash
# Bounded fuzz run of the whole filter job: bench/fuzz/run.sh SECONDS [WORKERS] [BUILD_DIR]
# (VEL_FUZZ_EXTRA_FLAGS: extra compiler flags of the fuzz build, see build.sh).
# Starts from the seed corpus in bench/fuzz/corpus (left unchanged; new inputs go to a
# working corpus under the build folder). A crash, hang, leak or sanitizer report ends
# the run with a non-zero status and leaves the input in BUILD_DIR/fuzz-artifacts/.
# As root the run gets a private mount namespace with tmpfs over /var/spool/cups/tmp (the
# filter's BMP page dumps) and /tmp (its trace file and the fuzzer's raster file), so the
# machine's folders are untouched and no job waits on a disk.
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
# More libFuzzer flags may come from VEL_FUZZ_FLAGS (e.g. -ignore_crashes=1 for a long run).
read -r -a extra <<<"${VEL_FUZZ_FLAGS:-}"
run=("$fuzzer" "${flags[@]}" "${extra[@]}" "$work/corpus" "$here/corpus")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if [[ $(id -u) -eq 0 ]]; then
  if ! unshare -m true 2>/dev/null; then
    echo "run.sh: as root the fuzzer needs a private mount namespace (unshare) for the page dumps" >&2
    exit 2
  fi
  # /tmp gets its own tmpfs only when neither the sources nor the build live below it.
  private_tmp=yes
  for dir in "$root" "$build" "$here"; do
    [[ $(realpath "$dir")/ == /tmp/* ]] && private_tmp=no
  done
  exec unshare -m --propagation private /bin/sh -c \
    'mkdir -p /var/spool/cups/tmp && mount -t tmpfs -o size=2g,mode=1777 vel-fuzz /var/spool/cups/tmp &&
     { [ "$0" = no ] || mount -t tmpfs -o size=2g,mode=1777 vel-fuzz-tmp /tmp; } && exec "$@"' \
    "$private_tmp" "${run[@]}"
fi
exec "${run[@]}"
