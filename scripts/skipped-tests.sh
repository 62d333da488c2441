#!/usr/bin/env bash
# Prints the tests that a ctest run did not run, one a line, from the JUnit file it wrote
# (ctest --output-junit FILE): those it skipped (GoogleTest's GTEST_SKIP) and those it
# found disabled (a GoogleTest DISABLED_ case, or any test with the DISABLED property).
# ctest counts neither as failed, so a run that leaves tests out must be caught here.
#   exit 0: every test ran; 1: some did not (listed); 2: the file cannot be read or is empty.
set -uo pipefail
file=${1:?usage: skipped-tests.sh JUNIT-FILE}
if [ ! -s "$file" ] || ! grep -q '<testcase ' "$file"; then
  echo "no test results in $file" >&2
  exit 2
fi
# A test ctest ran has status "run" (or "fail"); a skipped one has "notrun" and a <skipped>
# element, a disabled one "disabled" and no element at all.
not_run=$(awk '
  /<testcase / {
    name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
    status = ""
    if (match($0, /status="[^"]*"/)) status = substr($0, RSTART + 8, RLENGTH - 9)
    listed = 0
    if (status == "notrun" || status == "disabled") { print name; listed = 1 }
  }
  /<skipped/ && !listed { print name; listed = 1 }' "$file")
[ -z "$not_run" ] && exit 0
echo "$not_run"
exit 1
