#!/usr/bin/env bash
# Prints the tests that a ctest run reported as skipped, one a line, from the JUnit file it
# wrote (ctest --output-junit FILE). ctest counts a skipped test (GoogleTest's GTEST_SKIP)
# as passed, so a run that skips must be caught here.
#   exit 0: none skipped; 1: some skipped (listed); 2: the file cannot be read or is empty.
set -uo pipefail
file=${1:?usage: skipped-tests.sh JUNIT-FILE}
if [ ! -s "$file" ] || ! grep -q '<testcase ' "$file"; then
  echo "no test results in $file" >&2
  exit 2
fi
skipped=$(awk '
  /<testcase / { name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name) }
  /<skipped/ { print name }' "$file")
[ -z "$skipped" ] && exit 0
echo "$skipped"
exit 1
