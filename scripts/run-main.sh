#!/usr/bin/env bash
# The whole system once, without hardware: installs what is missing, builds the server,
# the simulated PIN pad, the plug-in and the test host, starts dorvish on the example
# configuration with a PIN pad on terminal 1, runs one payment through the plug-in with
# the test host, prints the result record and the slip, and stops what it started.
# Exit status 0 when the payment was approved.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

amount=${1:-12345}   # minor units: 123.45
build=$root/build/release
run=$root/run
settings=/morvask/cash/paysystems/vantrel/vantrel.conf
pidfile=/tmp/dorvish.pid
# The lock that the tests which rewrite the settings file hold (tests/settings_lock.h).
lock=/tmp/dorvish-vantrel-settings.lock
# The example configuration's cash-register and terminal ports.
xmlport=3232
terminal_port=4001

say() { printf '\n=== %s\n' "$*"; }

say "Installing what is missing"
bash scripts/install-deps.sh --main

say "Building dorvish, pinpad, the plug-in and the test host"
# The tools are configured with the tests (also over an older build/release made without
# them); only the four programs are built.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDORVISH_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target dorvish pinpad ProcessingVantrel testhost
dorvish=$build/server/dorvish
pinpad=$build/tools/pinpad/pinpad
testhost=$build/tools/testhost/testhost
plugin=$build/plugin/libProcessingVantrel.so

# Everything started below is stopped again, and the settings file put back, whatever
# happens (scripts/main-cleanup.sh).
source scripts/main-cleanup.sh

# Ends the job while a dorvish runs under the pid path or something other than a regular
# file is there; removes a stale pid file.
clear_pid_path || exit 1

say "Starting dorvish on examples/dorvish.cfg in $run"
mkdir -p "$run"
cp examples/dorvish.cfg "$run/config.cfg"
rm -f "$run"/dorvish_*.log "$run"/pinpad.log "$run"/plugin.log
log=$run/dorvish_$(date +%Y%m%d).log
start_daemon
await_daemon "are ports $xmlport and $terminal_port free?" || exit 1

say "Starting the simulated PIN pad on terminal port $terminal_port (tools/pinpad/README.md)"
"$pinpad" --port "$terminal_port" --log "$run/pinpad.log" &
pad_pid=$!
for _ in $(seq 100); do
  grep -qs "Connected terminal: 00000001" "$log" && break
  alive "$daemon_pid" || break
  sleep 0.1
done
if ! grep -qs "Connected terminal: 00000001" "$log"; then
  if alive "$daemon_pid"; then
    echo "The PIN pad did not reach dorvish; the logs:" >&2
  else
    echo "dorvish stopped (are ports $xmlport and $terminal_port free?); the logs:" >&2
  fi
  cat "$log" "$run/pinpad.log" >&2 2>/dev/null || true
  exit 1
fi

# The plug-in reads its settings from a fixed path. Tests that run the plug-in share that
# file under a lock; this shell holds it from here to the end (dorvish and the PIN pad,
# started earlier, do not inherit it). A file that was there is put back at the end.
say "Pointing the plug-in at dorvish ($settings)"
settings_dir=$(dirname "$settings")
missing=()
d=$settings_dir
while [ ! -d "$d" ]; do missing=("$d" "${missing[@]}"); d=$(dirname "$d"); done
if mkdir -p "$settings_dir" 2>/dev/null && [ -w "$settings_dir" ] && { [ ! -e "$settings" ] || [ -w "$settings" ]; }; then
  made_dirs=("${missing[@]}")
  # Taken as the tests take it: opened for reading, which any user's lock file allows, and
  # made (readable by all) only when there is none. Opening another user's file in /tmp for
  # writing fails, also for root where fs.protected_regular is set.
  if [ ! -e "$lock" ] && [ ! -L "$lock" ]; then
    (umask 022; set -C; : >"$lock") 2>/dev/null || true
  fi
  if [ -L "$lock" ] || ! exec 9<"$lock"; then
    echo "Cannot open the settings lock $lock for reading" >&2
    exit 1
  fi
  flock 9
  if [ -e "$settings" ]; then
    backup=$(mktemp /tmp/vantrel.conf.XXXXXX)
    cp -p "$settings" "$backup"
  fi
  wrote_settings=1
  printf '[vantrel]\nhost=127.0.0.1\nport=%s\ntimeout=70\nkkm=1\n' "$xmlport" >"$settings"
  cat "$settings"
elif [ ! -e "$settings" ]; then
  echo "Cannot write $settings (not root): the plug-in's defaults (localhost, port $xmlport, kkm 1)"
  echo "match the example configuration, so the payment goes ahead without it."
else
  echo "Cannot replace $settings (not root), and the plug-in would read it." >&2
  echo "Run this script as root, or make that file say:" >&2
  printf '  [vantrel]\n  host=127.0.0.1\n  port=%s\n  kkm=1\n' "$xmlport" >&2
  exit 1
fi

say "Payment of $amount minor units through the plug-in: testhost payment $amount"
# The terminal takes requests about a second after it connects; until then dorvish
# answers 914 (PIN pad busy) without reaching it, so asking again is harmless.
status=1
for attempt in $(seq 10); do
  set +e
  out=$(DORVISH_PLUGIN_LOG=$run/plugin.log "$testhost" --plugin "$plugin" payment "$amount")
  status=$?
  set -e
  printf '%s\n' "$out" | grep -qx "code: 914" || break
  if [ "$attempt" -lt 10 ]; then sleep 1; fi
done
printf '%s\n' "$out" | grep -v '^printImage\['
say "The slip (the first of $(printf '%s\n' "$out" | sed -n 's/^printImages: //p') print images)"
# The print image is JSON with the slip's variables; shown one variable a line.
printf '%s\n' "$out" | sed -n 's/^printImage\[1\]: //p' |
  sed 's/^{"report":"\([^"]*\)","variables":{/"report":"\1",/; s/}}$//; s/,"/\n"/g' |
  sed 's/^"\([^"]*\)":"\{0,1\}\(.*\)$/\1\t\2/; s/"$//' |
  awk -F '\t' '{ printf "  %-12s %s\n", $1, $2 }'

say "What the PIN pad saw ($run/pinpad.log)"
grep -E " (recv|send) (PUR|VOI) " "$run/pinpad.log" || true

if [ "$status" -eq 0 ]; then
  say "Payment approved. Logs are in $run; stopping dorvish and the PIN pad."
else
  say "Payment not approved (testhost exit $status). Logs are in $run; stopping dorvish and the PIN pad."
fi
exit "$status"
