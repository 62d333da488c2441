#!/usr/bin/env bash
# The import check's case of a Qt import that no symbols file lists: the Qt packages'
# symbols files, copied without the line of one symbol that LIBRARY imports, must make the
# check reject LIBRARY for that symbol.
#   unlisted_import_case.sh CHECK READELF LIBRARY SYMBOL@NODE DEMANGLED
set -euo pipefail
check=$1 readelf=$2 lib=$3 symbol=$4 demangled=$5
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
removed=0
for file in /var/lib/dpkg/info/libqt5core5a:*.symbols /var/lib/dpkg/info/libqt5network5:*.symbols \
            /var/lib/dpkg/info/libqt5xml5:*.symbols; do
  [ -r "$file" ] || continue
  grep -vF " $symbol " "$file" >"$dir/${file##*/}" || true
  if ! cmp -s "$file" "$dir/${file##*/}"; then removed=1; fi
done
if [ "$removed" -eq 0 ]; then
  echo "no symbols file lists $symbol: the case would show nothing" >&2
  exit 1
fi
exec bash "$check" --symbols-dir "$dir" --expect-rejected "$readelf" "$lib" \
  "imports $demangled, which no symbols file of Qt"
