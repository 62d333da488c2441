# Sourced by run-main.sh: stops what the main job started and puts back the plug-in's
# settings file, at its end however it ends. The caller fills in settings, pidfile and,
# as it goes, the variables below.
daemon_pid=""      # dorvish, once it runs
pad_pid=""         # the simulated PIN pad, once it runs
backup=""          # the copy of the settings file that was there
made_dirs=()       # directories made for the settings file, outermost first
wrote_settings=0   # 1 once the settings file may have been rewritten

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
  if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill "$daemon_pid"
    for _ in $(seq 50); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  [ -n "$daemon_pid" ] && rm -f "$pidfile"
}
trap cleanup EXIT
# The first Ctrl-C ends the job through the clean-up; from then on signals are ignored.
trap 'trap "" INT TERM; exit 130' INT TERM
