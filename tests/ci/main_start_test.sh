#!/usr/bin/env bash
# The main job interrupted while dorvish starts (scripts/main-cleanup.sh, start_daemon and
# cleanup), with a stand-in daemon: the daemon that the job began to start is stopped and
# its pid file removed, also when the job had not yet read the pid; a process of another
# start or another program named in the pid file is left running, with its pid file.
#   usage: main_start_test.sh SCRIPTS-DIR
set -uo pipefail
scripts=${1:?usage: main_start_test.sh SCRIPTS-DIR}
work=$(mktemp -d)
failed=0

# The stand-in dorvish forks a daemon that leaves the job's session, writes its pid (after
# STANDIN_DELAY seconds) to STANDIN_PIDFILE and to the record of every daemon started, and
# runs until TERM (a minute at most); the starter returns at once. With STANDIN_FAIL=1 it
# starts nothing.
mkdir -p "$work/bin" "$work/run" "$work/other"
# Run by bash itself, not through env, so that its process is named dorvish.
cat >"$work/bin/dorvish" <<'EOF'
#!/bin/bash
if [ "${1-}" = --daemon ]; then
  sleep "${STANDIN_DELAY:-0}"
  echo $$ >"$STANDIN_PIDFILE"
  echo $$ >>"$STANDIN_RECORD"
  trap 'exit 0' TERM
  for _ in $(seq 1200); do sleep 0.05; done
  exit 0
fi
[ "${STANDIN_FAIL:-0}" = 1 ] && exit 1
setsid "$0" --daemon </dev/null >/dev/null 2>&1 &
EOF
chmod +x "$work/bin/dorvish"

# Running, not a zombie: the stand-ins are nobody's children once they left the job.
running() {
  [ -r "/proc/$1/stat" ] && [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -d' ' -f1)" != Z ]
}
# The stand-ins and the other program, after each row and at the end.
kill_leftovers() {
  for pid in $(cat "$work/record" 2>/dev/null) $(cat "$work/program" 2>/dev/null); do kill -9 "$pid" 2>/dev/null; done
}
trap 'kill_leftovers; rm -rf "$work"' EXIT

# The job: as run-main.sh from the start of the daemon on, up to its wait for the pid. Then,
# by its sixth argument: "wait" waits until the daemon has written its pid file (and so left
# the job's session); "go" goes on at once; the name of a file in the work directory puts
# that file's pid into the pid file (another start took it).
job='
  pidfile=$1 run=$2 dorvish=$3 work=$4 scripts=$5 then=$6
  settings=$work/unused.conf
  source "$scripts/main-cleanup.sh"
  export STANDIN_RECORD=$work/record STANDIN_PIDFILE=$pidfile
  start_daemon
  case $then in
    wait) for _ in $(seq 100); do [ -s "$pidfile" ] && break; sleep 0.05; done ;;
    go) ;;
    *) cp "$work/$then" "$pidfile" ;;
  esac
  echo ready >"$work/ready"
  for _ in $(seq 300); do sleep 0.1; done
'

# row | seconds before the daemon writes its pid | it fails to start | the job then | signal
# | to whom
rows=(
  "group|0|0|wait|INT|group"
  "alone|0.5|0|go|TERM|job"
  "other|0|1|other.pid|INT|group"
  "program|0|1|program|INT|group"
)
for spec in "${rows[@]}"; do
  IFS='|' read -r row delay fail then sig target <<<"$spec"
  rm -f "$work/ready" "$work/pid" "$work/record" "$work/other.pid" "$work/program" "$work/leader"
  # The other processes start here, out of the job's reach: a dorvish of another directory,
  # and another program in the run directory.
  case $row in
    other)
      (cd "$work/other" && STANDIN_PIDFILE=$work/other.pid STANDIN_RECORD=$work/record "$work/bin/dorvish")
      for _ in $(seq 100); do [ -s "$work/other.pid" ] && break; sleep 0.05; done ;;
    program)
      (cd "$work/run" && exec sleep 60) &
      echo $! >"$work/program"
      disown ;;
  esac
  # A session of its own, so that a signal to the group reaches the job only.
  STANDIN_DELAY=$delay STANDIN_FAIL=$fail setsid -w env --default-signal=INT,TERM \
    bash -c "echo \$\$ >'$work/leader'; $job" job \
    "$work/pid" "$work/run" "$work/bin/dorvish" "$work" "$scripts" "$then" &
  starter=$!
  for _ in $(seq 200); do [ -e "$work/ready" ] && break; sleep 0.05; done
  leader=$(cat "$work/leader")
  if [ "$target" = group ]; then kill -s "$sig" -- "-$leader"; else kill -s "$sig" "$leader"; fi
  wait "$starter"
  status=$?
  problems=()
  [ "$status" -eq 130 ] || problems+=("exit status $status, not 130")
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
    other | program)
      kept=$(cat "$work/$then")
      running "$kept" || problems+=("the $row process named in the pid file was stopped")
      [ "$(cat "$work/pid" 2>/dev/null)" = "$kept" ] || problems+=("the pid file naming the $row process was removed") ;;
  esac
  if [ ${#problems[@]} -gt 0 ]; then
    printf '%s: %s\n' "$row" "$(IFS=';'; echo "${problems[*]}")" >&2
    failed=1
  fi
  kill_leftovers
done
exit "$failed"
