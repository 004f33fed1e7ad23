#!/usr/bin/env bash
# Prints a sample shipping label the way a user's job goes: a private CUPS scheduler with the
# LV-730QF PPD and our filter, a queue whose device is the printer simulator on 127.0.0.1,
# and the label the printer would print written as a PNG into BUILD_DIR/demo/.
#
#   tools/demo.sh BUILD_DIR
#
# The filter and the simulator are taken from BUILD_DIR unless VEL_FILTER / VEL_PRINTERSIM
# name them. Nothing touches the machine's own CUPS.
set -euo pipefail

prog=demo.sh
die() { echo "$prog: $*" >&2; exit 1; }

[ $# -eq 1 ] || die "usage: tools/demo.sh BUILD_DIR"
src=$(cd "$(dirname "$0")/.." && pwd)
[ -d "$1" ] || die "no build folder: $1"
build=$(cd "$1" && pwd)
out=$build/demo
JOB_TIMEOUT=${VEL_DEMO_TIMEOUT:-60}

find_program() {  # name, candidates relative to the build folder...
  local name=$1 c; shift
  for c in "$@"; do
    [ -f "$build/$c" ] && [ -x "$build/$c" ] && { echo "$build/$c"; return 0; }
  done
  find "$build" -maxdepth 4 -type f -name "$name" -perm -u+x -print -quit 2>/dev/null
}

filter=${VEL_FILTER:-$(find_program rastertomoreltspl2 filter/rastertomoreltspl2)}
printersim=${VEL_PRINTERSIM:-$(find_program printersim tools/printersim tools/sim/printersim)}
[ -n "$filter" ] && [ -x "$filter" ] || die "filter rastertomoreltspl2 not found in $build (build it first)"
[ -n "$printersim" ] && [ -x "$printersim" ] || die "printer simulator printersim not found in $build (build it first)"
command -v gs >/dev/null || die "ghostscript (gs) is missing: install the Debian package ghostscript"
command -v lp >/dev/null && command -v lpadmin >/dev/null || die "CUPS tools are missing: install cups-client and cups"

# The queue uses the PPD the way the program does: by its name under the driver folder,
# mirrored into the scheduler's model folder.
driver_path=$(sed -n 's/^DRIVER_PATH:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
driver_path=${driver_path:-/Library/Printers/PPDs/Contents/Resources/}
case $driver_path in */) ;; *) driver_path=$driver_path/ ;; esac

work=$(mktemp -d /tmp/veldemo-XXXXXX)
chmod 0755 "$work"  # the scheduler's filters run as another user when we are root
sim_pid=
cleanup() {
  local status=$?
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$sim_pid" 2>/dev/null || true
  fi
  bash "$src/tests/support/private-cupsd.sh" stop "$work/cups" >/dev/null 2>&1 || true
  if [ $status -ne 0 ] && [ -f "$work/cups/log/error_log" ]; then
    echo "$prog: last lines of the scheduler's error_log:" >&2
    tail -n 30 "$work/cups/log/error_log" >&2 || true
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "Making the sample label PDF"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$work/sample-label.pdf" \
   "$src/tools/sample-label.ps" || die "ghostscript could not make the sample PDF"

echo "Starting a private CUPS scheduler"
cups_env=$(bash "$src/tests/support/private-cupsd.sh" start "$work/cups" --filter "$filter" --owner $$) \
  || die "the private CUPS scheduler did not start"
eval "$cups_env"
mkdir -p "$work/cups/data/model/${driver_path#/}"
cp "$src/driver/LV-730QF.ppd" "$work/cups/data/model/${driver_path#/}"

echo "Starting the printer simulator"
mkdir -p "$work/sim"
"$printersim" --tcp 0 --out "$work/sim" >"$work/sim.out" 2>"$work/sim.err" </dev/null &
sim_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening \([0-9][0-9]*\).*/\1/p' "$work/sim.out" | head -n 1)
  [ -n "$port" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.err" >&2; die "the printer simulator exited"; }
  sleep 0.1
done
[ -n "$port" ] || die "the printer simulator did not report its port"

queue=LV-730QF-demo
lpadmin -p "$queue" -E -v "socket://127.0.0.1:$port" -m "${driver_path}LV-730QF.ppd" 2>&1 \
  | grep -v "deprecated" >&2 || true
lpstat -p "$queue" >/dev/null 2>&1 || die "could not create the queue $queue"

echo "Printing the sample label on $queue (printer on 127.0.0.1:$port)"
request=$(lp -d "$queue" -t "Sample shipping label" "$work/sample-label.pdf") || die "lp failed"
job=$(echo "$request" | sed -n 's/^request id is \([^ ]*\).*/\1/p')
[ -n "$job" ] || die "lp gave no job id: $request"

deadline=$((SECONDS + JOB_TIMEOUT))
until lpstat -W completed -o "$queue" 2>/dev/null | grep -q "^$job "; do
  if lpstat -p "$queue" 2>/dev/null | grep -q disabled; then
    die "the queue stopped: the job $job failed"
  fi
  [ $SECONDS -lt $deadline ] || die "the job $job did not complete within ${JOB_TIMEOUT}s"
  sleep 0.2
done

label=
until label=$(ls "$work"/sim/job-*/label-001.png 2>/dev/null | head -n 1) && [ -n "$label" ]; do
  [ $SECONDS -lt $deadline ] || { cat "$work/sim.err" >&2; die "the simulator wrote no label"; }
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.err" >&2; die "the printer simulator exited"; }
  sleep 0.2
done
jobdir=$(dirname "$label")
if grep -qi "^error" "$jobdir/commands.txt" 2>/dev/null; then
  grep -i "^error" "$jobdir/commands.txt" >&2
  die "the printer could not decode the job"
fi

mkdir -p "$out"
cp "$label" "$out/sample-label.png"
cp "$work/sample-label.pdf" "$out/sample-label.pdf"
[ -f "$jobdir/commands.txt" ] && cp "$jobdir/commands.txt" "$out/commands.txt"
[ -f "$jobdir/raw.bin" ] && cp "$jobdir/raw.bin" "$out/job.tspl"
echo "Label written: $out/sample-label.png"
