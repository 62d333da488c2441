# Sourced by run-main.sh: clears the pid path, starts dorvish and waits for it, and stops
# what the main job started and puts back the plug-in's settings file, at its end however
# it ends. The caller fills in settings, pidfile, run and dorvish and, as it goes, the
# variables below.
daemon_starting=0  # 1 once dorvish is being started: the pid file was cleared before
daemon_pid=""      # dorvish, once the job has read its pid
pad_pid=""         # the simulated PIN pad, once it runs
backup=""          # the copy of the settings file that was there
made_dirs=()       # directories made for the settings file, outermost first
wrote_settings=0   # 1 once the settings file may have been rewritten

# Whether $1 is the pid of a running process (of any user). A zombie is not: it has
# exited, and only its parent (for a daemon, init, which may be slow) has yet to reap it.
alive() {
  case $1 in '' | *[!0-9]*) return 1 ;; esac
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  # The state follows the name in parentheses, which may itself hold ") ".
  stat=${stat##*) }
  case ${stat%% *} in Z | X | x) return 1 ;; esac
}

# Whether $1 is a running dorvish.
is_dorvish() {
  alive "$1" && [ "$(cat "/proc/$1/comm" 2>/dev/null)" = dorvish ]
}

# Whether the pid path is a regular file, the only thing dorvish writes its pid to.
pid_path_regular() {
  [ -f "$pidfile" ] && [ ! -L "$pidfile" ]
}

# Whether something other than a regular file is at the pid path: a symbolic link, a FIFO,
# a directory. /tmp is open to every user.
pid_path_foreign() {
  { [ -e "$pidfile" ] || [ -L "$pidfile" ]; } && ! pid_path_regular
}

# What the errors about such a path say first.
pid_path_not_regular() {
  echo "$pidfile is not a regular file (a link, a FIFO or a directory, say)"
}

# The pid that the pid file names, or nothing. Only a regular file is read, and it is
# opened without blocking and without following a link: a FIFO or a link that another user
# swaps in after the check neither holds the job nor is read.
pid_in_file() {
  if pid_path_regular; then
    local pid
    pid=$(dd if="$pidfile" iflag=nonblock,nofollow bs=32 count=1 status=none 2>/dev/null) || true
    case $pid in '' | *[!0-9]*) ;; *) echo "$pid" ;; esac
  fi
}

# Removes the pid file; anything else at its path is not the daemon's.
remove_pid_file() {
  if pid_path_regular; then rm -f -- "$pidfile"; fi
}

# Before the start. Another dorvish under this name would hold the pid file and the ports,
# and dorvish would refuse anything at the pid path but a regular file: either ends the job
# (status 1) with what to do. A pid file that names no running dorvish is stale and removed.
clear_pid_path() {
  if pid_path_foreign; then
    echo "$(pid_path_not_regular), and dorvish would refuse it; remove it first" >&2
    return 1
  fi
  local pid
  pid=$(pid_in_file)
  if is_dorvish "$pid"; then
    echo "A dorvish already runs as pid $pid; stop it first: kill $pid" >&2
    return 1
  fi
  remove_pid_file
}

# Starts dorvish in $run on its config.cfg. The daemon writes its pid file and leaves the
# job's session, so an interrupt from then on does not reach it: the clean-up finds it
# through the pid file, even before the job has read it.
start_daemon() {
  daemon_starting=1
  (cd "$run" && "$dorvish" -c config.cfg)
}

# The pid of the dorvish that start_daemon started, once it has written it, waiting up to
# $1 tenths of a second (2 s by default) for a start still under way; nothing for a
# process that has ended or for any other process named there.
started_daemon() {
  local pid="" tries=${1:-20} i
  for ((i = 0; i < tries; i++)); do
    pid=$(pid_in_file)
    [ -n "$pid" ] && break
    sleep 0.1
  done
  # Ours is a dorvish working in $run; a pid taken over by another program, or a dorvish
  # of someone else's, is left alone.
  if is_dorvish "$pid" && [ "/proc/$pid/cwd" -ef "$run" ]; then
    echo "$pid"
  fi
}

# After start_daemon: sets daemon_pid once the daemon has written it, waiting up to 5 s.
# When it did not stay up, says why (with $1, a hint, and its log) and returns 1.
await_daemon() {
  daemon_pid=$(started_daemon 50)
  [ -n "$daemon_pid" ] && return 0
  if pid_path_foreign; then
    echo "dorvish did not stay up: $(pid_path_not_regular), so it could not write its pid there; remove it and run again" >&2
  else
    echo "dorvish did not stay up ($1); its log:" >&2
    cat "$run"/dorvish_*.log >&2 2>/dev/null
  fi
  return 1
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
  if alive "$daemon_pid"; then
    kill "$daemon_pid"
    for _ in $(seq 50); do alive "$daemon_pid" || break; sleep 0.1; done
  fi
  # The daemon leaves its pid file behind. One that names another running process is not
  # ours to remove.
  if [ -n "$daemon_pid" ] || [ "$daemon_starting" -eq 1 ]; then
    local named
    named=$(pid_in_file)
    if [ "$named" = "$daemon_pid" ] || ! alive "$named"; then remove_pid_file; fi
  fi
}
trap cleanup EXIT
# The first Ctrl-C ends the job through the clean-up; from then on signals are ignored.
trap 'trap "" INT TERM; exit 130' INT TERM
