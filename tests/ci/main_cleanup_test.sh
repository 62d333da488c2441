#!/usr/bin/env bash
# The main job's clean-up (scripts/main-cleanup.sh) under Ctrl-C pressed again and again,
# with a stand-in settings file: however many INT and TERM signals reach the job's process
# group while the clean-up waits for a daemon slow to stop, the settings file gets its old
# bytes back, the backup is removed, and the job ends with 130.
#   usage: main_cleanup_test.sh SCRIPTS-DIR
set -uo pipefail
scripts=${1:?usage: main_cleanup_test.sh SCRIPTS-DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# The job: as run-main.sh, up to the point where it waits on the payment. Its stand-in
# daemon ignores TERM and stops only after two seconds, so the clean-up waits that long.
job='
  settings=$1 pidfile=$2
  source "$3/main-cleanup.sh"
  bash -c "trap \"\" TERM; sleep 2" &
  daemon_pid=$!
  : >"$pidfile"
  backup=$(mktemp "$4/backup.XXXXXX")
  cp -p "$settings" "$backup"
  wrote_settings=1
  printf "[vantrel]\nhost=127.0.0.1\n" >"$settings"
  echo ready >"$4/ready"
  sleep 30
'

for round in 0 1 2 3 4; do
  settings=$work/vantrel.conf
  printf '[vantrel]\nhost=pos-server\n' >"$settings"
  rm -f "$work/ready" "$work/pid"
  # A session of its own, so that the signals reach the job's process group only; the
  # signals are reset because a background job of this shell would start with INT ignored.
  setsid -w env --default-signal=INT,TERM bash -c "echo \$\$ >'$work/leader'; $job" job \
    "$settings" "$work/pid" "$scripts" "$work" &
  starter=$!
  for _ in $(seq 100); do [ -e "$work/ready" ] && break; sleep 0.05; done
  leader=$(cat "$work/leader")
  # Each round starts the signals a little later after the rewrite.
  sleep "0.0$((round * 2))"
  for i in $(seq 40); do
    if [ $((i % 2)) -eq 0 ]; then sig=TERM; else sig=INT; fi
    kill -s "$sig" -- "-$leader" 2>/dev/null || break
    sleep 0.05
  done
  wait "$starter"
  status=$?
  problems=()
  [ "$status" -eq 130 ] || problems+=("exit status $status, not 130")
  [ "$(cat "$settings")" = "$(printf '[vantrel]\nhost=pos-server')" ] ||
    problems+=("settings file left as: $(tr '\n' ' ' <"$settings")")
  compgen -G "$work/backup.*" >/dev/null && problems+=("backup left in place")
  [ -e "$work/pid" ] && problems+=("pid file left in place")
  if [ ${#problems[@]} -gt 0 ]; then
    printf 'round %s: %s\n' "$round" "$(IFS=';'; echo "${problems[*]}")" >&2
    failed=1
  fi
  rm -f "$work"/backup.*
done
exit "$failed"
