#!/usr/bin/env bash
# Checks every Mach-O file of a macOS release package before it ships: each
# links nothing but the system's own libraries (/usr/lib, /System: a
# player's Mac has nothing else, least of all Homebrew's), and each is built
# for macOS 11.0, the oldest system Info.plist promises.
#
#   scripts/check-macho.sh PACKAGE.zip|FOLDER
#
# Prints one line per fault and fails when there is any, or when there is no
# Mach-O file at all. $OTOOL names the otool to use (default: otool).
set -euo pipefail

target="${1:-}"
[[ -n "$target" ]] || {
  echo "usage: scripts/check-macho.sh PACKAGE.zip|FOLDER" >&2
  exit 2
}
otool="${OTOOL:-otool}"
required_minos=11.0

work=""
cleanup() { [[ -z "$work" ]] || rm -rf "$work"; }
trap cleanup EXIT
if [[ -f "$target" ]]; then
  work=$(mktemp -d)
  unzip -q "$target" -d "$work"
  root="$work"
elif [[ -d "$target" ]]; then
  root="$target"
else
  echo "check-macho.sh: no such package or folder: $target" >&2
  exit 2
fi

# Thin 64-bit Mach-O (either byte order), or a universal file, whose second
# word counts its few architectures where a Java class file (same magic) has
# its version, 45 or more.
is_macho() {
  local head
  head=$(od -An -tx1 -N8 "$1" 2>/dev/null | tr -d ' \n')
  case "$head" in
    cffaedfe* | feedfacf*) return 0 ;;
    cafebabe000000??) ((16#${head:14:2} > 0 && 16#${head:14:2} < 45)) ;;
    *) return 1 ;;
  esac
}

faults=0
checked=0
fault() {
  echo "$1"
  faults=$((faults + 1))
}

while IFS= read -r -d '' file; do
  is_macho "$file" || continue
  checked=$((checked + 1))
  name="${file#"$root"/}"
  # Header lines ("path:", "path (architecture arm64):") start in column 0;
  # each library is an indented line.
  libraries=$("$otool" -L "$file" | awk '/^[ \t]/ {print $1}')
  for library in $libraries; do
    case "$library" in
      /usr/lib/* | /System/*) ;;
      *) fault "$name links $library, which a player's Mac does not have" ;;
    esac
  done
  versions=$("$otool" -l "$file" | awk '$1 == "minos" {print $2}')
  [[ -n "$versions" ]] || fault "$name names no minimum macOS (no LC_BUILD_VERSION)"
  for version in $versions; do
    [[ "$version" == "$required_minos" ]] ||
      fault "$name is built for macOS $version, not $required_minos"
  done
done < <(find "$root" -type f -print0)

if ((checked == 0)); then
  echo "no Mach-O file in $target"
  exit 1
fi
if ((faults > 0)); then
  exit 1
fi
echo "$checked Mach-O files link only the system's libraries and are built for macOS $required_minos"
