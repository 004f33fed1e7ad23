#!/usr/bin/env bash
# The whole user story on the simulator, unattended: a private CUPS scheduler and a simulated
# Bluetooth printer; VelProxyPrint (offscreen, with a private home) with a scripted person at
# its windows (velperson) installs the driver package, finds the printer, verifies it and gets
# its queue and bridge through the program's own roads; a PDF printed with lp goes through
# the bridge to the printer, and the label the printer would print is written as a PNG into
# BUILD_DIR/demo/. The same PDF also goes to a direct TCP printer, byte for byte the same.
#
#   tools/demo.sh BUILD_DIR
#
# The simulator, velperson and privroot are taken from BUILD_DIR unless VEL_PRINTERSIM,
# VEL_PERSON and VEL_PRIVROOT name them; the filter comes with the build's driver package.
# The package's fixed folder (/Library/...) is a folder of the run, bound in by privroot;
# nothing touches the machine's own CUPS or folders. The bridge's port is searched from
# VEL_FIRST_PROXY_PORT up when that is set, else from a free block of ports of the run's own.
set -euo pipefail

prog=demo.sh
die() { echo "$prog: $*" >&2; exit 1; }

[ $# -eq 1 ] || die "usage: tools/demo.sh BUILD_DIR"
src=$(cd "$(dirname "$0")/.." && pwd)
[ -d "$1" ] || die "no build folder: $1"
build=$(cd "$1" && pwd)
out=$build/demo
JOB_TIMEOUT=${VEL_DEMO_TIMEOUT:-90}

find_program() {  # name, candidates relative to the build folder...
  local name=$1 c; shift
  for c in "$@"; do
    [ -f "$build/$c" ] && [ -x "$build/$c" ] && { echo "$build/$c"; return 0; }
  done
  find "$build" -maxdepth 4 -type f -name "$name" -perm -u+x -print -quit 2>/dev/null
}

printersim=${VEL_PRINTERSIM:-$(find_program printersim tools/printersim tools/sim/printersim)}
person=${VEL_PERSON:-$(find_program velperson app/velperson)}
privroot=${VEL_PRIVROOT:-$(find_program privroot tools/privroot)}
[ -n "$printersim" ] && [ -x "$printersim" ] || die "printer simulator printersim not found in $build (build it first)"
[ -n "$person" ] && [ -x "$person" ] || die "velperson not found in $build (build it first)"
[ -n "$privroot" ] && [ -x "$privroot" ] || die "privroot not found in $build (build it first)"
command -v gs >/dev/null || die "ghostscript (gs) is missing: install the Debian package ghostscript"
command -v lp >/dev/null && command -v lpadmin >/dev/null || die "CUPS tools are missing: install cups-client and cups"

# The driver package's PPD folder, where the direct queue below finds its PPD as the program does.
driver_path=$(sed -n 's/^DRIVER_PATH:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
driver_path=${driver_path:-/Library/Printers/PPDs/Contents/Resources/}
case $driver_path in */) ;; *) driver_path=$driver_path/ ;; esac

# The installer lists printers of the vendor's address block only.
address=DC:0D:30:DD:EE:FF
queue=LV-730QF_BT_DDEEFF

work=$(mktemp -d /tmp/veldemo-XXXXXX)
chmod 0755 "$work"  # the scheduler's filters run as another user when we are root
sim_pid= person_pid=
stop_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}
cleanup() {
  local status=$?
  if [ -n "$person_pid" ] && kill -0 "$person_pid" 2>/dev/null; then
    # "--quit" from a second start: the program ends as a user ends it, leaving nothing behind.
    program -- --quit >/dev/null 2>&1 || true
    for _ in $(seq 100); do kill -0 "$person_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  stop_pid "$person_pid"
  stop_pid "$sim_pid"
  bash "$src/tests/support/private-cupsd.sh" stop "$work/cups" >/dev/null 2>&1 || true
  if [ $status -ne 0 ]; then
    if [ -f "$work/cups/log/error_log" ]; then
      echo "$prog: last lines of the scheduler's error_log:" >&2
      tail -n 30 "$work/cups/log/error_log" >&2 || true
    fi
    local log
    [ -f "$work/person.out" ] && { echo "$prog: what the person saw:" >&2; cat "$work/person.out" >&2; }
    log=$(find "$work/xdg" -name velproxy.log 2>/dev/null | head -n 1)
    if [ -n "$log" ]; then
      echo "$prog: last lines of VelProxyPrint's log:" >&2
      tail -n 30 "$log" >&2 || true
    fi
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The first of eight bridge ports that nothing on this machine uses (nor claims for a test's
# own bridges), picked at random below the kernel's ephemeral ports: the demo then runs beside a
# VelProxyPrint or tests that hold ports from the program's default 39100 up.
free_block() {
  local low base port taken
  { read -r low _ </proc/sys/net/ipv4/ip_local_port_range; } 2>/dev/null || low=32768
  [ "$low" -gt 20008 ] || return 1
  for _ in $(seq 100); do
    base=$((20000 + RANDOM % (low - 20008)))
    taken=
    for port in $(seq "$base" $((base + 7))); do
      if ss -Htan "( sport = :$port )" 2>/dev/null | grep -q . \
         || ss -Hxa 2>/dev/null | grep -q "@vel-bridge-port-$port "; then
        taken=1; break
      fi
    done
    [ -z "$taken" ] && { echo "$base"; return 0; }
  done
  return 1
}
listening() {  # port: something listens on 127.0.0.1:port
  ss -Htln "( sport = :$1 )" 2>/dev/null | grep -q "127.0.0.1:$1"
}

if [ -z "${VEL_FIRST_PROXY_PORT:-}" ]; then
  VEL_FIRST_PROXY_PORT=$(free_block) || die "no free block of bridge ports found"
  export VEL_FIRST_PROXY_PORT
fi

echo "Making the sample label PDF"
gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile="$work/sample-label.pdf" \
   "$src/tools/sample-label.ps" || die "ghostscript could not make the sample PDF"

echo "Starting a private CUPS scheduler"
# Without our filter: the driver package brings it.
cups_env=$(bash "$src/tests/support/private-cupsd.sh" start "$work/cups" --owner $$) \
  || die "the private CUPS scheduler did not start"
eval "$cups_env"

echo "Starting the simulated Bluetooth printer $address"
mkdir -p "$work/bt" "$work/sim"
"$printersim" --bt-dir "$work/bt" --address "$address" --name LV-730QF-EEFF --model LV-730QF \
  --paired yes --out "$work/sim" >"$work/sim.out" 2>"$work/sim.err" </dev/null &
sim_pid=$!
for _ in $(seq 100); do
  grep -q "^listening " "$work/sim.out" && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.err" >&2; die "the printer simulator exited"; }
  sleep 0.1
done
grep -q "^listening " "$work/sim.out" || die "the printer simulator did not get ready"

# The program in a private copy of the machine's folders whose driver folder is the run's own,
# with the scheduler's folders for the driver package's model mirror and filter.
rest=${driver_path#/}
top=/${rest%%/*}  # the driver folder's first folder ("/Library")
mkdir -p "$work/xdg/data" "$work/xdg/config" "$work/xdg/cache" "$work/xdg/run" "$work/tmp" "$work/top"
chmod 0700 "$work/xdg/run"
program() {  # [NAME=VALUE]... -- [ARGUMENT]...: velperson with these settings and arguments
  local settings=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do settings+=("$1"); shift; done
  shift
  env QT_QPA_PLATFORM=offscreen VEL_BT_SIM_DIR="$work/bt" XDG_DATA_HOME="$work/xdg/data" \
    XDG_CONFIG_HOME="$work/xdg/config" XDG_CACHE_HOME="$work/xdg/cache" XDG_RUNTIME_DIR="$work/xdg/run" \
    TMPDIR="$work/tmp" DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus" LANG=C LANGUAGE= LC_ALL= \
    CUPS_DATADIR="$work/cups/data" CUPS_SERVERBIN="$work/cups/bin" "${settings[@]}" \
    "$privroot" --bind "$work/top:$top" -- "$person" "$@"
}

echo "Starting VelProxyPrint with a person at its windows: Install, the driver package, the scan,"
echo "  the printer $address, Continue, its queue and bridge"
program VEL_PERSON_STORY=install VEL_PERSON_ADDRESS="$address" -- >"$work/person.out" 2>"$work/person.err" </dev/null &
person_pid=$!
deadline=$((SECONDS + JOB_TIMEOUT))
until grep -q "^person: done$" "$work/person.out"; do
  kill -0 "$person_pid" 2>/dev/null || die "VelProxyPrint ended before the printer was installed"
  [ $SECONDS -lt $deadline ] || die "the printer was not installed within ${JOB_TIMEOUT}s"
  sleep 0.2
done
sed -n 's/^person: box \([^|]*\) | \(.*\)/  box "\1": \2/p; s/^person: pane: \(..*\)/  | \1/p' "$work/person.out"
grep -q "^person: queue $queue$" "$work/person.out" || die "the person saw no queue $queue"
[ -f "$work/top/${driver_path#"$top"/}LV-730QF.ppd" ] || die "the driver package put no PPD into $driver_path"
port=$(lpstat -v "$queue" 2>/dev/null | sed -n 's|.*socket://127\.0\.0\.1:\([0-9][0-9]*\).*|\1|p')
[ -n "$port" ] || die "the queue $queue has no bridge port"
until listening "$port"; do
  kill -0 "$person_pid" 2>/dev/null || die "VelProxyPrint exited"
  [ $SECONDS -lt $deadline ] || die "VelProxyPrint did not open port $port within ${JOB_TIMEOUT}s"
  sleep 0.2
done
echo "Queue $queue made by the program; its bridge listens on 127.0.0.1:$port"
deadline=$((SECONDS + JOB_TIMEOUT))

echo "Printing the sample label on $queue"
request=$(lp -d "$queue" -t "Sample shipping label" "$work/sample-label.pdf") || die "lp failed"
job=$(echo "$request" | sed -n 's/^request id is \([^ ]*\).*/\1/p')
[ -n "$job" ] || die "lp gave no job id: $request"

until lpstat -W completed -o "$queue" 2>/dev/null | grep -q "^$job "; do
  if lpstat -p "$queue" 2>/dev/null | grep -q disabled; then
    die "the queue stopped: the job $job failed"
  fi
  [ $SECONDS -lt $deadline ] || die "the job $job did not complete within ${JOB_TIMEOUT}s"
  sleep 0.2
done

# The bridge keeps its link open between jobs: the label is written when its PRINT arrives,
# and the bytes are all there once CUPS calls the job complete.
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

# The same job straight to a TCP printer, without the proxy: the Bluetooth printer must have
# received exactly the same bytes.
echo "Printing the same PDF to a direct TCP printer for comparison"
"$printersim" --tcp 0 --out "$work/direct" >"$work/direct.out" 2>"$work/direct.err" </dev/null &
direct_pid=$!
direct_port=
for _ in $(seq 100); do
  # The file may not exist yet on a loaded machine: a failing pipeline would end the script.
  direct_port=$(sed -n 's/^listening \([0-9][0-9]*\).*/\1/p' "$work/direct.out" 2>/dev/null | head -n 1 || true)
  [ -n "$direct_port" ] && break
  sleep 0.1
done
[ -n "$direct_port" ] || { stop_pid "$direct_pid"; die "the direct printer did not report its port"; }
lpadmin -p LV-730QF-direct -E -v "socket://127.0.0.1:$direct_port/?snmp=false" \
  -m "${driver_path}LV-730QF.ppd" 2>&1 | grep -v "deprecated" >&2 || true
request=$(lp -d LV-730QF-direct -t "Sample shipping label" "$work/sample-label.pdf") || die "lp failed"
direct_job=$(echo "$request" | sed -n 's/^request id is \([^ ]*\).*/\1/p')
until lpstat -W completed -o LV-730QF-direct 2>/dev/null | grep -q "^$direct_job "; do
  [ $SECONDS -lt $deadline ] || { stop_pid "$direct_pid"; die "the direct job did not complete"; }
  sleep 0.2
done
until [ -f "$work/direct/job-001/raw.bin" ] && grep -q "^job 1 \(done\|failed\)" "$work/direct.out"; do
  [ $SECONDS -lt $deadline ] || { stop_pid "$direct_pid"; die "the direct printer did not end its job"; }
  sleep 0.2
done
stop_pid "$direct_pid"
cmp "$work/direct/job-001/raw.bin" "$jobdir/raw.bin" \
  || die "the Bluetooth printer did not receive the job byte for byte"
cmp "$work/direct/job-001/label-001.png" "$label" || die "the two printers decoded different labels"
echo "The Bluetooth printer received the job byte for byte ($(stat -c %s "$jobdir/raw.bin") bytes)"

mkdir -p "$out"
cp "$label" "$out/sample-label.png"
cp "$work/sample-label.pdf" "$out/sample-label.pdf"
[ -f "$jobdir/commands.txt" ] && cp "$jobdir/commands.txt" "$out/commands.txt"
[ -f "$jobdir/raw.bin" ] && cp "$jobdir/raw.bin" "$out/job.tspl"
log=$(find "$work/xdg" -name velproxy.log | head -n 1)
[ -n "$log" ] && cp "$log" "$out/velproxy.log"
echo "Label written: $out/sample-label.png"
