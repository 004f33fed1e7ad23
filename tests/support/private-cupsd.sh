#!/usr/bin/env bash
# A private CUPS scheduler for tests and the demo, never the machine's own.
#
#   private-cupsd.sh start DIR [--filter PATH]... [--owner PID]
#                                                    start cupsd in DIR, print "export ..." lines to eval;
#                                                    with --owner, cupsd is stopped once PID has gone
#   private-cupsd.sh stop DIR                        stop it (bounded wait, then kill)
#   private-cupsd.sh env DIR                         print the "export ..." lines again
#   private-cupsd.sh run DIR COMMAND [ARG]...        run a command (such as cupsfilter, which
#                                                    runs filters itself) the way cupsd runs:
#                                                    DIR/dumps over /var/spool/cups/tmp
#
# Layout of DIR: conf/ (ServerRoot), data/ (DataDir; data/model is the PPD mirror),
# bin/ (ServerBin: links to the system's program folders, but filter/, which holds links to
# the system's filters and copies of the named ones),
# spool/, spool/tmp/, cache/, state/, log/ (error_log, access_log, page_log), home/
# (private HOME), dumps/ (what the filters see as /var/spool/cups/tmp, where ours write
# their page dumps: cupsd runs in a private mount namespace with it bound there),
# cups.sock (the only listener), cupsd.pid.
#
# Tests start and stop one of these per case, often on a loaded machine where every program
# run costs a good part of a second: the script runs few programs and waits without any.
# PRIVATE_CUPSD_SERVERBIN and PRIVATE_CUPSD_DATADIR, when set, name the system's CUPS folders
# (cups-config takes a second or more to say).
set -euo pipefail

prog=${0##*/}
self=$0
[[ $self == /* ]] || self=$PWD/$self
die() { echo "$prog: $*" >&2; exit 1; }

START_TIMEOUT=${PRIVATE_CUPSD_START_TIMEOUT:-150}
STOP_TIMEOUT=${PRIVATE_CUPSD_STOP_TIMEOUT:-10}

# The system's ServerBin and DataDir, in SYS_SERVERBIN and SYS_DATADIR.
system_folders() {
  SYS_SERVERBIN=${PRIVATE_CUPSD_SERVERBIN:-}
  SYS_DATADIR=${PRIVATE_CUPSD_DATADIR:-}
  if [ -z "$SYS_SERVERBIN" ] || [ -z "$SYS_DATADIR" ]; then
    local answer=()
    mapfile -t answer < <(cups-config --serverbin --datadir 2>/dev/null || true)
    [ -n "$SYS_SERVERBIN" ] || SYS_SERVERBIN=${answer[0]:-/usr/lib/cups}
    [ -n "$SYS_DATADIR" ] || SYS_DATADIR=${answer[1]:-/usr/share/cups}
  fi
}

# Sleeps for $1 seconds without starting a program: a read that times out on a pipe that
# nobody writes to.
nap() {
  [ -n "${nap_fd:-}" ] || exec {nap_fd}<> <(:)
  read -r -t "$1" -u "$nap_fd" _ || true
}

print_env() {
  local dir=$1
  printf 'export CUPS_SERVER=%q\n' "$dir/cups.sock"
  printf 'export HOME=%q\n' "$dir/home"
}

# Links every entry of a system folder into ours (which exists), except those named by the
# further arguments; one program run.
link_contents() {
  local from=$1 to=$2 entry name skip keep=()
  shift 2
  for entry in "$from"/*; do
    [ -e "$entry" ] || continue
    name=${entry##*/}
    for skip in "$@"; do
      [ "$name" != "$skip" ] || continue 2
    done
    keep+=("$entry")
  done
  [ ${#keep[@]} -eq 0 ] || ln -s -t "$to" -- "${keep[@]}"
}

# The command that gives cupsd (or a command) a private mount namespace, in ns_cmd; empty
# when there is no /var/spool/cups/tmp to cover. Dies when no such namespace can be had.
private_ns() {
  [ -z "${ns_checked:-}" ] || return 0
  ns_cmd=()
  if [ -d /var/spool/cups/tmp ]; then
    if [ "$EUID" -eq 0 ]; then
      ns_cmd=(unshare --mount --propagation private)
    else
      # Mounting takes root in a user namespace; run_covered then maps back to our own user.
      ns_cmd=(unshare --map-root-user --mount --propagation private)
    fi
    "${ns_cmd[@]}" true 2>/dev/null \
      || die "no private mount namespace here (unshare), so filters would write into /var/spool/cups/tmp"
  fi
  ns_checked=1
}

# Runs "$@" with DIR/dumps bound over /var/spool/cups/tmp (see private_ns).
run_covered() {
  local dir=$1 cover= back=(); shift
  private_ns
  [ ${#ns_cmd[@]} -eq 0 ] || cover=/var/spool/cups/tmp
  if [ -n "$cover" ] && [ "$EUID" -ne 0 ]; then
    back=(unshare --map-user="$(id -u)" --map-group="$(id -g)")
  fi
  exec ${ns_cmd[@]+"${ns_cmd[@]}"} /bin/sh -c \
    'if [ -n "$0" ]; then mount --bind "$1" "$0" || exit 1; fi; shift; exec "$@"' "$cover" "$dir/dumps" \
    ${back[@]+"${back[@]}"} "$@"
}

# Whether process PID still runs. One that has exited counts as gone even while it waits
# as a zombie for init, which may reap it only a second or more later.
alive() {
  local stat
  kill -0 "$1" 2>/dev/null || return 1
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}

# The pid of the cupsd that runs in DIR, in pid; fails when none does.
running_pid() {
  local dir=$1
  pid=
  [ -f "$dir/cupsd.pid" ] || return 1
  read -r pid <"$dir/cupsd.pid" || true
  [[ $pid =~ ^[0-9]+$ ]] && alive "$pid"
}

do_start() {
  [ $# -ge 1 ] || die "usage: $prog start DIR [--filter PATH]..."
  local dir=$1; shift
  local filters=() owner_pid=
  while [ $# -gt 0 ]; do
    case $1 in
      --owner)
        [ $# -ge 2 ] && [[ $2 =~ ^[0-9]+$ ]] || die "--owner needs a process id"
        owner_pid=$2; shift 2 ;;
      --filter)
        [ $# -ge 2 ] || die "--filter needs a path"
        [ -f "$2" ] && [ -x "$2" ] || die "filter not found or not executable: $2"
        filters+=("$2"); shift 2 ;;
      *) die "unknown argument: $1" ;;
    esac
  done
  local CUPSD=/usr/sbin/cupsd
  if hash cupsd 2>/dev/null; then CUPSD=${BASH_CMDS[cupsd]}; fi
  [ -x "$CUPSD" ] || die "cupsd not found (install the Debian package cups)"

  [ -d "$dir" ] || mkdir -p "$dir"
  dir=$(cd "$dir" && pwd -P)
  local pid
  if running_pid "$dir"; then
    die "a private cupsd already runs in $dir (pid $pid)"
  fi
  case $dir in *[[:space:]\"\'\\]*) die "folder must not hold blanks or quotes: $dir" ;; esac
  # cups.sock must fit into sun_path (108 bytes).
  [ ${#dir} -le 90 ] || die "folder path too long for a Unix socket: $dir"

  local user group sysgroup client me='\u'
  user=${me@P}; client=$user  # the prompt's user name: our own, without running id
  if [ "$EUID" -eq 0 ]; then
    # cupsd runs filters and backends as User; they must reach the spool, the PPD copies
    # and the temp folder, so every folder on the way is world-traversable.
    user=lp; group=lp
    getent passwd lp >/dev/null || { user=nobody; group=nogroup; }
    sysgroup=root
    chmod 0755 "$dir"
    local up=$dir ups=() modes=() i
    while up=${up%/*}; [ -n "$up" ]; do ups+=("$up"); done
    if [ ${#ups[@]} -gt 0 ]; then
      mapfile -t modes < <(stat -c %a -- "${ups[@]}")
      for i in "${!ups[@]}"; do
        [ "$(( 0${modes[i]:-0} & 01 ))" -ne 0 ] \
          || die "${ups[i]} is closed to other users, but cupsd runs filters as $user: chmod o+x it"
      done
    fi
  else
    group=$(id -gn)
    sysgroup=$group
  fi

  system_folders
  local old sub links=()
  for old in conf bin data spool cache state log dumps; do
    if [ -e "$dir/$old" ] || [ -L "$dir/$old" ]; then
      rm -rf "$dir/conf" "$dir/bin" "$dir/data" "$dir/spool" "$dir/cache" "$dir/state" "$dir/log" "$dir/dumps"
      break
    fi
  done
  # Every folder is named, parents first, so that each gets this mode rather than the umask's.
  mkdir -p -m 0755 "$dir"/{conf,conf/ppd,conf/ssl,conf/interfaces,cache,state,log,home,data,data/model,bin,bin/filter}
  mkdir -m 0710 "$dir/spool"
  mkdir -m 1777 "$dir/spool/tmp"
  # The machine's CUPS temporary folder is root:lp 1770; so is ours, for the filters' user.
  if [ "$EUID" -eq 0 ]; then
    install -d -m 1770 -g "$group" "$dir/dumps"
  else
    mkdir -m 0700 "$dir/dumps"
  fi

  # DataDir: the system's data with our own (empty) model folder for the PPD mirror.
  link_contents "$SYS_DATADIR" "$dir/data" model

  # ServerBin: the system's programs, plus our filters copied (cupsd refuses filters that
  # are not root-owned or are writable by others). A program folder the system lacks is
  # an empty one of ours.
  local f names=()
  for sub in backend cgi-bin daemon monitor notifier driver; do
    if [ -d "$SYS_SERVERBIN/$sub" ]; then links+=("$SYS_SERVERBIN/$sub"); else mkdir -m 0755 "$dir/bin/$sub"; fi
  done
  [ ${#links[@]} -eq 0 ] || ln -s -t "$dir/bin" -- "${links[@]}"
  for f in "${filters[@]+"${filters[@]}"}"; do names+=("${f##*/}"); done
  link_contents "$SYS_SERVERBIN/filter" "$dir/bin/filter" ${names[@]+"${names[@]}"}
  [ ${#filters[@]} -eq 0 ] || install -m 0755 -t "$dir/bin/filter" -- "${filters[@]}"

  # The system's own raw types and conversions, when present, keep behaviour alike.
  local raw=()
  for f in /etc/cups/raw.types /etc/cups/raw.convs; do
    if [ -f "$f" ]; then raw+=("$f"); fi
  done
  [ ${#raw[@]} -eq 0 ] || cp -- "${raw[@]}" "$dir/conf/"

  # Both files new, 0644 by this umask.
  local text mask
  mask=$(umask)
  umask 022
  IFS= read -r -d '' text <<EOF || true
ServerRoot $dir/conf
DataDir $dir/data
ServerBin $dir/bin
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
Printcap $dir/state/printcap
User $user
Group $group
SystemGroup $sysgroup
FileDevice No
FatalErrors config
LogFileGroup $sysgroup
EOF
  printf '%s' "$text" >"$dir/conf/cups-files.conf"

  IFS= read -r -d '' text <<EOF || true
LogLevel debug
MaxLogSize 0
Listen $dir/cups.sock
Browsing No
BrowseLocalProtocols none
DefaultShared No
WebInterface No
IdleExitTimeout 0
PreserveJobHistory Yes
PreserveJobFiles No
MaxJobs 500
JobRetryLimit 0
Timeout 60
# Sanitizer builds of our filter read these from the scheduler's environment.
PassEnv ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
DefaultAuthType Basic
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  JobPrivateAccess default
  JobPrivateValues none
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues none
  <Limit All>
    AuthType Default
    Require user $client
    Order deny,allow
  </Limit>
</Policy>
EOF
  printf '%s' "$text" >"$dir/conf/cupsd.conf"
  umask "$mask"

  : >"$dir/log/error_log"
  # Filters write to fixed paths such as /var/spool/cups/tmp (our filter's page dumps): cupsd
  # and its children get a private mount namespace in which dumps/ covers that folder.
  private_ns
  # Close inherited descriptors beyond stdio so callers reading our output see EOF at once.
  ( cd "$dir" && run_covered "$dir" "$CUPSD" -f -c "$dir/conf/cupsd.conf" -s "$dir/conf/cups-files.conf" \
        </dev/null >>"$dir/log/cupsd.out" 2>&1 ) &
  pid=$!
  echo "$pid" >"$dir/cupsd.pid"

  # Ready once it answers on its socket (which it makes before it serves).
  local deadline=$((SECONDS + START_TIMEOUT)) wait=0.01
  while :; do
    if ! alive "$pid"; then
      echo "$prog: cupsd exited at start; its log:" >&2
      tail -n 40 "$dir/log/cupsd.out" "$dir/log/error_log" >&2 2>/dev/null || true
      rm -f "$dir/cupsd.pid"
      exit 1
    fi
    if [ -S "$dir/cups.sock" ] && [[ $(CUPS_SERVER="$dir/cups.sock" lpstat -r 2>/dev/null) == *"is running"* ]]; then
      break
    fi
    if [ $SECONDS -ge $deadline ]; then
      echo "$prog: cupsd did not answer within ${START_TIMEOUT}s; its log:" >&2
      tail -n 40 "$dir/log/cupsd.out" "$dir/log/error_log" >&2 2>/dev/null || true
      kill -KILL "$pid" 2>/dev/null || true
      rm -f "$dir/cupsd.pid"
      exit 1
    fi
    nap "$wait"
    case $wait in 0.01) wait=0.02 ;; 0.02) wait=0.05 ;; *) wait=0.1 ;; esac
  done
  if [ -n "$owner_pid" ]; then
    # A test killed before its teardown must not leave the scheduler running.
    ( while alive "$owner_pid" && alive "$pid"; do nap 1; done
      alive "$pid" && bash "$self" stop "$dir" ) </dev/null >/dev/null 2>&1 &
  fi
  print_env "$dir"
}

do_stop() {
  [ $# -eq 1 ] || die "usage: $prog stop DIR"
  local dir=$1 pid
  [ -d "$dir" ] || die "no such folder: $dir"
  if ! running_pid "$dir"; then
    rm -f "$dir/cupsd.pid"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  local deadline=$((SECONDS + STOP_TIMEOUT))
  while alive "$pid"; do
    if [ $SECONDS -ge $deadline ]; then
      echo "$prog: cupsd (pid $pid) did not stop within ${STOP_TIMEOUT}s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
      break
    fi
    nap 0.02
  done
  rm -f "$dir/cupsd.pid" "$dir/cups.sock"
}

[ $# -ge 1 ] || die "usage: $prog start DIR [--filter PATH]... | stop DIR | env DIR | run DIR COMMAND..."
cmd=$1; shift
case $cmd in
  start) do_start "$@" ;;
  stop) do_stop "$@" ;;
  env) [ $# -eq 1 ] || die "usage: $prog env DIR"; print_env "$(cd "$1" && pwd -P)" ;;
  run)
    [ $# -ge 2 ] || die "usage: $prog run DIR COMMAND [ARG]..."
    [ -d "$1/dumps" ] || die "no private cupsd folder: $1"
    run_covered "$@" ;;
  *) die "unknown command: $cmd" ;;
esac
