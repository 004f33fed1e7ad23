# Sourced by the benchmark scripts: picks the build folder and makes it an optimised build.
#   root=<source tree>; source bench/build-dir.sh "$@"; set -- "${bench_args[@]}"
# The first argument, when it is not an option, is the build folder (default: build-perf in the
# source tree); it is configured as an optimised build when it has no CMake cache yet, and a
# sanitizer build is refused, since its timings would be meaningless.
build="$root/build-perf"
bench_args=("$@")
if [[ ${#bench_args[@]} -gt 0 && ${bench_args[0]} != --* ]]; then
  build=${bench_args[0]}
  bench_args=("${bench_args[@]:1}")
fi
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if grep -q '^VEL_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "run.sh: $build is a sanitizer build; timings would be meaningless" >&2
  exit 2
fi
