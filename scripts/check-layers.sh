#!/usr/bin/env bash
# Checks the order of folders written at the top of docs/architecture.md: a
# file may include its own folder and folders below it, never one above it or
# beside it. Reads the `#include "..."` lines of every .cpp, .hpp and .mm under
# app/, shell/, tools/ and demo/. Files in a tests/ folder may include any
# folder and tests/support. Prints each refused include and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# Sets `folder` to the folder `$1` belongs to, as the order names it.
folder_of() {
  local rest
  case "$1" in
    core/*) folder=core ;;
    app/os/*) folder=app/os ;;
    app/*/* | shell/*/* | tools/*/*)
      rest=${1#*/}
      folder="${1%%/*}/${rest%%/*}"
      ;;
    demo/*) folder=demo ;;
    tests/support/*) folder=tests/support ;;
    *) folder=$1 ;;
  esac
}

# The order, from the bottom. Folders of one rank may not include each other.
declare -A rank=(
  [core]=0
  [app/os]=1
  [app/commands]=2 [app/net]=2
  [app/page]=3
  [app/accounts]=4
  [app/reports]=5
  [app/builds]=6
  [app/launch]=7 [app/skins]=7 [app/self_update]=7
  [app/diagnostics]=8
  [app/launcher]=9
  [shell/gtk]=10 [shell/macos]=10 [shell/devserver]=10 [tools/publish]=10
  [demo]=11
)

refused=0
mapfile -t files < <(find app shell tools demo -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.mm' \) | sort)
for file in "${files[@]}"; do
  folder_of "$file"
  if [[ -z ${rank[$folder]+set} ]]; then
    echo "$file: folder $folder is not in the order (docs/architecture.md)"
    refused=1
  fi
done
# One line per include: <file>:<#include "target">
while IFS= read -r line; do
  file=${line%%:*}
  target=${line#*\"}
  target=${target%%\"*}
  folder_of "$file"
  from=$folder
  folder_of "$target"
  to=$folder
  [[ $to == "$from" || -z ${rank[$from]+set} ]] && continue
  if [[ $file == */tests/* ]]; then
    [[ $to == tests/support || -n ${rank[$to]+set} ]] && continue
  elif [[ -n ${rank[$to]+set} ]] && ((rank[$to] < rank[$from])); then
    continue
  fi
  echo "$file: $from may not include $target"
  refused=1
done < <(grep -HE '^[[:space:]]*#[[:space:]]*(include|import)[[:space:]]+"' "${files[@]}")

if ((refused)); then
  echo "check-layers: includes against the order of docs/architecture.md" >&2
  exit 1
fi
echo "check-layers: every include follows the order"
