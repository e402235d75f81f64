#!/bin/sh
# exported_names.sh LIBRARY LIST HEADERDIR: the dynamic symbols LIBRARY defines are exactly
# the names of LIST (one a line, '#' comments), and each of them is declared in a header
# of HEADERDIR. Prints what differs and ends with 1 when anything does.
set -u
library=$1 list=$2 headers=$3
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | grep -v '^$' | LC_ALL=C sort > "$work/listed"
# Version nodes show as absolute symbols; everything else is code or data.
nm -D --defined-only "$library" | awk '$2 != "A" { print $3 }' | sed 's/@.*//' |
  LC_ALL=C sort -u > "$work/exported"
status=0
if ! diff -u "$work/listed" "$work/exported" > "$work/diff"; then
  echo "$library: exported names differ from $list (- listed only, + exported only):"
  sed -n '3,$p' "$work/diff" | grep '^[-+]'
  status=1
fi
while read -r name; do
  grep -qE "(^|[^A-Za-z0-9_])$name\(" "$headers"/*.h ||
    { echo "$name: listed but declared in no header of $headers"; status=1; }
done < "$work/listed"
[ "$status" = 0 ] && echo "$library: $(wc -l < "$work/listed") names, as listed"
exit $status
