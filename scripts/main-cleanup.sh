# Sourced by run-main.sh: starts dorvish, and stops what the main job started and puts back
# the plug-in's settings file, at its end however it ends. The caller fills in settings,
# pidfile, run and dorvish and, as it goes, the variables below.
daemon_starting=0  # 1 once dorvish is being started: the pid file was cleared before
daemon_pid=""      # dorvish, once the job has read its pid
pad_pid=""         # the simulated PIN pad, once it runs
backup=""          # the copy of the settings file that was there
made_dirs=()       # directories made for the settings file, outermost first
wrote_settings=0   # 1 once the settings file may have been rewritten

# Starts dorvish in $run on its config.cfg. The daemon writes its pid file and leaves the
# job's session, so an interrupt from then on does not reach it: the clean-up finds it
# through the pid file, even before the job has read it.
start_daemon() {
  daemon_starting=1
  (cd "$run" && "$dorvish" -c config.cfg)
}

# Whether $1 is the pid of a live process (of any user).
alive() {
  case $1 in '' | *[!0-9]*) return 1 ;; esac
  [ -d "/proc/$1" ]
}

# The pid of the dorvish that start_daemon started, once it has written it (waiting a
# moment for a start still under way); nothing for any other process named there.
started_daemon() {
  local pid=""
  for _ in $(seq 40); do
    pid=$(cat "$pidfile" 2>/dev/null)
    [ -n "$pid" ] && break
    sleep 0.05
  done
  alive "$pid" || return 0
  # Ours is a dorvish working in $run; a pid taken over by another program, or a dorvish
  # of someone else's, is left alone.
  if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = dorvish ] && [ "/proc/$pid/cwd" -ef "$run" ]; then
    echo "$pid"
  fi
}

cleanup() {
  # Nothing may end the clean-up half-way: a second Ctrl-C (or a TERM) while it waits for
  # the daemon would leave the plug-in pointed at this example daemon on a POS machine.
  trap '' INT TERM
  set +e
  # The settings file first: it matters most, and it takes no waiting.
  if [ "$wrote_settings" -eq 1 ]; then
    if [ -n "$backup" ]; then
      cp -p "$backup" "$settings" && rm -f "$backup"
    else
      rm -f "$settings"
      for ((i = ${#made_dirs[@]} - 1; i >= 0; i--)); do rmdir "${made_dirs[$i]}" 2>/dev/null; done
    fi
  elif [ -n "$backup" ]; then
    # Interrupted while the copy was made: the settings file was never touched.
    rm -f "$backup"
  fi
  if [ -n "$pad_pid" ]; then
    kill "$pad_pid" 2>/dev/null
    wait "$pad_pid" 2>/dev/null
  fi
  if [ -z "$daemon_pid" ] && [ "$daemon_starting" -eq 1 ]; then
    daemon_pid=$(started_daemon)
  fi
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill "$daemon_pid"
    for _ in $(seq 50); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  # The daemon leaves its pid file behind. One that names another live process is not
  # ours to remove.
  if [ -n "$daemon_pid" ] || [ "$daemon_starting" -eq 1 ]; then
    local named
    named=$(cat "$pidfile" 2>/dev/null)
    if [ "$named" = "$daemon_pid" ] || ! alive "$named"; then rm -f "$pidfile"; fi
  fi
}
trap cleanup EXIT
# The first Ctrl-C ends the job through the clean-up; from then on signals are ignored.
trap 'trap "" INT TERM; exit 130' INT TERM
