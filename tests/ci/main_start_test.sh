#!/usr/bin/env bash
# The main job's handling of the pid path and of an interrupted start (scripts/main-cleanup.sh:
# clear_pid_path, start_daemon, await_daemon and cleanup), with a stand-in daemon:
# - the daemon that the job began to start is stopped and its pid file removed, also when
#   the job had not yet read the pid; a process of another start or another program named in
#   the pid file is left running, with its pid file, and is never taken for the daemon;
# - a FIFO that another user plants at the pid path never holds the job: it ends by itself,
#   or with 130 on a Ctrl-C, and leaves the FIFO alone; one swapped in after the check of
#   the path is not waited on, and a link swapped in is not followed;
# - a daemon that has exited but is not yet reaped (a zombie) is not taken for a running one.
#   usage: main_start_test.sh SCRIPTS-DIR
set -uo pipefail
scripts=${1:?usage: main_start_test.sh SCRIPTS-DIR}
work=$(mktemp -d)
failed=0

# The stand-in dorvish starts a daemon that writes its pid (after STANDIN_DELAY seconds) to
# STANDIN_PIDFILE as dorvish does, refusing a FIFO or a link there, records it in
# STANDIN_RECORD and runs until TERM (a minute at most); the starter returns at once. By
# STANDIN_MODE the daemon leaves the job's session ("session"), or stays in the job's
# process group, where a Ctrl-C reaches it, and is never reaped once dead ("group"): its
# parent is a holder that does not reap, recorded in STANDIN_HOLDERS, as an init slow to
# reap. With STANDIN_FAIL=1 it starts nothing.
mkdir -p "$work/bin" "$work/run" "$work/other"
# Run by bash itself, not through env, so that its process is named dorvish.
cat >"$work/bin/dorvish" <<'STANDIN'
#!/bin/bash
if [ "${1-}" = --daemon ]; then
  sleep "${STANDIN_DELAY:-0}"
  printf '%s' $$ | dd of="$STANDIN_PIDFILE" oflag=nofollow,nonblock status=none 2>/dev/null || exit 1
  echo $$ >>"$STANDIN_RECORD"
  trap 'exit 0' TERM
  for _ in $(seq 1200); do sleep 0.05; done
  exit 0
fi
[ "${STANDIN_FAIL:-0}" = 1 ] && exit 1
if [ "${STANDIN_MODE:-session}" = session ]; then
  setsid "$0" --daemon </dev/null >/dev/null 2>&1 &
else
  # The daemon's INT is reset: a background job of a script starts with it ignored.
  (
    env --default-signal=INT "$0" --daemon &
    echo "$BASHPID" >>"$STANDIN_HOLDERS"
    exec sleep 60
  ) </dev/null >/dev/null 2>&1 &
fi
STANDIN
chmod +x "$work/bin/dorvish"

# The state letter of process $1, nothing once it is gone.
state() {
  [ -r "/proc/$1/stat" ] && sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f1
}
running() {
  local s
  s=$(state "$1")
  [ -n "$s" ] && [ "$s" != Z ]
}
# The stand-ins, their holders, the other program and the racer, after each row and at
# the end.
kill_leftovers() {
  for file in record holders program racer; do
    for pid in $(cat "$work/$file" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
  done
}
trap 'kill_leftovers; rm -rf "$work"' EXIT

# The job: as run-main.sh from its check of the pid path on, up to its wait for the pid.
# Then, by its sixth argument: "wait" waits until the daemon has written its pid file (and
# so left the job's session); "go" goes on at once; "await" waits for the daemon as
# run-main.sh does, ending with 0 once it is up; "await-go" waits until the daemon has
# written its pid, and then for the test's go, before it does so; the name of a file in the
# work directory puts that file's pid into the pid file (another start took it), and with
# "+await" after it the job then waits for the daemon.
job='
  pidfile=$1 run=$2 dorvish=$3 work=$4 scripts=$5 then=$6
  settings=$work/unused.conf
  source "$scripts/main-cleanup.sh"
  export STANDIN_RECORD=$work/record STANDIN_HOLDERS=$work/holders STANDIN_PIDFILE=$pidfile
  clear_pid_path || exit 1
  start_daemon
  case ${then%+await} in
    wait | await-go) for _ in $(seq 100); do [ -s "$pidfile" ] && break; sleep 0.05; done ;;
    go | await) ;;
    *) cp "$work/${then%+await}" "$pidfile" ;;
  esac
  echo ready >"$work/ready"
  case $then in
    await-go) for _ in $(seq 200); do [ -e "$work/go" ] && break; sleep 0.05; done ;;&
    await* | *+await) await_daemon "a hint" || exit 1; exit 0 ;;
  esac
  for _ in $(seq 300); do sleep 0.1; done
'

# The race lost: another user swaps a FIFO or a link in after the check found a regular
# file. The read of the pid file neither waits on the FIFO nor follows the link.
printf '2147483647' >"$work/target"
for kind in fifo link; do
  rm -f "$work/swapped"
  case $kind in
    fifo) mkfifo "$work/swapped" ;;
    link) ln -s "$work/target" "$work/swapped" ;;
  esac
  if ! out=$(timeout 5 bash -c 'pidfile=$1; source "$2/main-cleanup.sh"
      pid_path_regular() { return 0; }  # the check saw a regular file
      pid_in_file' swapped "$work/swapped" "$scripts"); then
    echo "swapped $kind: the read of the pid file did not end by itself" >&2
    failed=1
  elif [ -n "$out" ]; then
    echo "swapped $kind: read \"$out\" through it" >&2
    failed=1
  fi
done
rm -f "$work/swapped" "$work/target"

# row | the stand-in daemon: mode, seconds before it writes its pid, whether it fails to
# start | the job then | signal | the steps once the job is ready, in turn: "daemon" (the
# daemon is killed, as by a Ctrl-C that reached it before the job, and left a zombie),
# "pause" (half a second), "go" (the job goes on), "group" (the signal to the job's process
# group), "job" (to the job alone) | the job's exit status
rows=(
  "group|session|0|0|wait|INT|group|130"
  "alone|session|0.5|0|go|TERM|job|130"
  "other|session|0|1|other.pid|INT|group|130"
  "program|session|0|1|program|INT|group|130"
  "program-awaited|session|0|1|program+await|-||1"
  "planted-fifo|session|0|0|go|-||1"
  "planted-link|session|0|0|go|-||1"
  "raced-fifo|session|0|0|await|-||1"
  "raced-fifo-int|session|0|0|await|INT|pause,group|130"
  "dies|group|0|0|wait|INT|daemon,group|130"
  "exits|group|0|0|await-go|INT|daemon,go|1"
)
for spec in "${rows[@]}"; do
  IFS='|' read -r row mode delay fail then sig steps want <<<"$spec"
  rm -f "$work/ready" "$work/go" "$work/pid" "$work/stderr" "$work/record" "$work/holders" \
    "$work/other.pid" "$work/program" "$work/racer" "$work/leader" "$work/target"
  # The other processes start here, out of the job's reach: a dorvish of another directory,
  # another program in the run directory, and another user's racer that plants a FIFO the
  # moment the job removes a stale pid file. What another user planted before the job is
  # a FIFO, or a link to a file naming no process.
  case $row in
    other)
      (cd "$work/other" && STANDIN_PIDFILE=$work/other.pid STANDIN_RECORD=$work/record "$work/bin/dorvish")
      for _ in $(seq 100); do [ -s "$work/other.pid" ] && break; sleep 0.05; done ;;
    program*)
      (cd "$work/run" && exec sleep 60) &
      echo $! >"$work/program"
      disown ;;
    planted-fifo) mkfifo "$work/pid" ;;
    planted-link)
      printf '2147483647' >"$work/target"
      ln -s "$work/target" "$work/pid" ;;
    raced-*)
      printf '2147483647' >"$work/pid"
      (
        SECONDS=0
        while [ -f "$work/pid" ] && [ "$SECONDS" -lt 20 ]; do :; done
        mkfifo "$work/pid"
      ) &
      echo $! >"$work/racer"
      disown ;;
  esac
  # A session of its own, so that a signal to the group reaches the job only.
  STANDIN_MODE=$mode STANDIN_DELAY=$delay STANDIN_FAIL=$fail setsid -w env --default-signal=INT,TERM \
    bash -c "echo \$\$ >'$work/leader'; $job" job \
    "$work/pid" "$work/run" "$work/bin/dorvish" "$work" "$scripts" "$then" 2>"$work/stderr" &
  starter=$!
  for _ in $(seq 200); do [ -e "$work/ready" ] || ! kill -0 "$starter" 2>/dev/null && break; sleep 0.05; done
  leader=$(cat "$work/leader")
  problems=()
  IFS=',' read -ra todo <<<"$steps"
  for step in "${todo[@]}"; do
    case $step in
      daemon)
        daemon=$(cat "$work/record")
        kill -9 "$daemon"
        for _ in $(seq 100); do [ "$(state "$daemon")" = Z ] && break; sleep 0.05; done
        [ "$(state "$daemon")" = Z ] || problems+=("the daemon did not stay a zombie") ;;
      pause) sleep 0.5 ;;
      go) echo go >"$work/go" ;;
      group) kill -s "$sig" -- "-$leader" ;;
      job) kill -s "$sig" "$leader" ;;
    esac
  done
  # Whatever is at the pid path, the job ends by itself within seconds.
  for _ in $(seq 400); do kill -0 "$starter" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$starter" 2>/dev/null; then
    problems+=("still running 20 s on")
    kill -9 -- "-$leader" 2>/dev/null
  fi
  wait "$starter"
  status=$?
  [ "$status" -eq "$want" ] || problems+=("exit status $status, not $want")
  case $row in
    group | alone)
      # A daemon still on its way writes its pid within the delay.
      for _ in $(seq 40); do [ -s "$work/record" ] && break; sleep 0.05; done
      started=$(cat "$work/record" 2>/dev/null)
      if [ -z "$started" ]; then
        problems+=("no daemon started")
      elif running "$started"; then
        problems+=("the daemon it started still runs")
      fi
      [ -e "$work/pid" ] && problems+=("pid file left in place") ;;
    other | program*)
      kept=$(cat "$work/${then%+await}")
      running "$kept" || problems+=("the $row process named in the pid file was stopped")
      [ "$(cat "$work/pid" 2>/dev/null)" = "$kept" ] || problems+=("the pid file naming the $row process was removed") ;;&
    planted-* | raced-*)
      case $row in
        *-link) [ -L "$work/pid" ] || problems+=("the link at the pid path was removed") ;;
        *) [ -p "$work/pid" ] || problems+=("the FIFO at the pid path was not planted or was removed") ;;
      esac
      [ -s "$work/record" ] && problems+=("a daemon started")
      case $row in
        planted-*) error="$work/pid is not a regular file" ;;
        raced-fifo) error="dorvish did not stay up: $work/pid is not a regular file" ;;
        *) error="" ;;
      esac
      if [ -n "$error" ] && ! grep -qF "$error" "$work/stderr"; then
        problems+=("no error naming the pid path: $(tr '\n' ' ' <"$work/stderr")")
      fi ;;
    dies)
      [ -e "$work/pid" ] && problems+=("pid file left in place")
      # The next run, with the dead daemon still unreaped and named in the pid file.
      daemon=$(cat "$work/record")
      printf '%s' "$daemon" >"$work/pid"
      if ! out=$(bash -c 'pidfile=$1; source "$2/main-cleanup.sh"; clear_pid_path' next "$work/pid" "$scripts" 2>&1); then
        problems+=("the next run was refused: $out")
      fi
      [ -e "$work/pid" ] && problems+=("the next run left the stale pid file") ;;
    exits | program-awaited)
      grep -qF "dorvish did not stay up (a hint)" "$work/stderr" ||
        problems+=("not reported as not up: $(tr '\n' ' ' <"$work/stderr")") ;;
  esac
  if [ ${#problems[@]} -gt 0 ]; then
    printf '%s: %s\n' "$row" "$(IFS=';'; echo "${problems[*]}")" >&2
    failed=1
  fi
  kill_leftovers
done
exit "$failed"
