#!/usr/bin/env bash
# One step from a fresh Debian 12 machine: packages, build, then the demo job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/install-packages.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j"$(nproc)"
if [ -x "$root/tools/demo.sh" ]; then
  "$root/tools/demo.sh" "$root/build"
fi
