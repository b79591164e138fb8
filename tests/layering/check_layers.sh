#!/bin/bash
# Rooms depend one way: a room calls and includes only rooms below it.
#
#   check_layers.sh SOURCE_DIR NM ROOM=ARCHIVE...
#
# The rooms are given lowest first, each with its static library. It fails,
# naming each offence, when
#  - an object of a room's library needs a symbol that only a higher room's
#    library defines (nm), or
#  - a source or header in a room's folder includes a header of a higher
#    room (#include "room/..." lines; the folder itself, not its
#    subfolders, as the build globs it).
# A symbol defined both in the room (or below) and above is fine: inline
# functions and templates are defined wherever they are used.
set -uo pipefail

[ $# -ge 3 ] || { echo "usage: $0 SOURCE_DIR NM ROOM=ARCHIVE..." >&2; exit 2; }
src=$1
nm=$2
shift 2

work=$(mktemp -d /tmp/layers.XXXXXX)
trap 'rm -rf "$work"' EXIT

rooms=()
i=0
for pair in "$@"; do
  room=${pair%%=*}
  lib=${pair#*=}
  [ -f "$lib" ] || { echo "$room: no archive $lib (build first)" >&2; exit 2; }
  rooms+=("$room")
  # "index symbol" for every global definition; "index object symbol" for
  # every undefined reference.
  "$nm" -g --defined-only -A -P "$lib" 2>/dev/null |
    awk -v i="$i" '$3 != "U" { print i, $2 }' >>"$work/defs"
  "$nm" -u -A -P "$lib" 2>/dev/null |
    awk -v i="$i" '{ o = $1; sub(/:$/, "", o); sub(/^.*\[/, "", o); sub(/\]$/, "", o); print i, o, $2 }' \
      >>"$work/uses"
  i=$((i + 1))
done

printf '%s\n' "${rooms[@]}" >"$work/rooms"

# Upward calls: the lowest room that defines the symbol is above the user.
awk -v roomsfile="$work/rooms" '
  BEGIN { n = 0; while ((getline r < roomsfile) > 0) room[n++] = r }
  FNR == NR { if (!($2 in low) || $1 < low[$2]) low[$2] = $1; next }
  ($3 in low) && low[$3] > $1 {
    print "call upward: " room[$1] " (" $2 ") uses " $3 " of " room[low[$3]]
    bad = 1
  }
  END { exit bad }
' "$work/defs" "$work/uses" >"$work/calls"
calls=$?

# Upward includes.
: >"$work/includes"
for ((k = 0; k < ${#rooms[@]}; k++)); do
  dir=$src/${rooms[k]}
  for f in "$dir"/*.cpp "$dir"/*.h; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f" |
      while read -r inc; do
        # The longest room folder that is a prefix of the header's path.
        best=-1
        bestlen=0
        for ((m = 0; m < ${#rooms[@]}; m++)); do
          r=${rooms[m]}
          if [[ $inc == "$r"/* ]] && [ ${#r} -gt $bestlen ]; then
            best=$m
            bestlen=${#r}
          fi
        done
        if [ "$best" -gt "$k" ]; then
          echo "include upward: ${f#"$src"/} includes $inc of ${rooms[best]}"
        fi
      done >>"$work/includes"
  done
done

status=0
if [ $calls -ne 0 ]; then
  if command -v c++filt >/dev/null; then c++filt <"$work/calls"; else cat "$work/calls"; fi
  status=1
fi
if [ -s "$work/includes" ]; then
  cat "$work/includes"
  status=1
fi
if [ $status -eq 0 ]; then
  echo "rooms depend one way: ${rooms[*]}"
fi
exit $status
