#!/usr/bin/env bash
# Starts a built or unpacked Quilmora.app the way a player's Mac would run
# it and checks one orderly life: the page loads, the running marker exists
# while it runs, SIGTERM ends it with status 0, and the marker is gone.
# macOS only (the macOS workflow runs it on the app unpacked from the
# release ZIP).
#
#   scripts/macos-smoke.sh PATH/TO/Quilmora.app [LOG]
#
# No DYLD_* variable reaches the app: it must start from what it carries and
# what the system has.
set -euo pipefail

app="${1:?usage: scripts/macos-smoke.sh PATH/TO/Quilmora.app [LOG]}"
log="${2:-$(mktemp -t quilmora-smoke)}"
executable="$app/Contents/MacOS/Quilmora"
marker="$HOME/Library/Application Support/game.quilmora.launcher/diagnostics/launcher-running.marker"
[[ -x "$executable" ]] || { echo "no executable $executable"; exit 1; }

unset_dyld=()
while IFS='=' read -r name _; do
  if [[ "$name" == DYLD_* ]]; then
    unset_dyld+=(-u "$name")
  fi
done < <(env)

rm -f "$marker"
# (macOS bash 3.2 calls an empty array unbound under set -u)
env ${unset_dyld[@]+"${unset_dyld[@]}"} "$executable" >"$log" 2>&1 &
pid=$!
stop() {
  kill -9 "$pid" 2>/dev/null || true
  echo "--- the app's output"
  cat "$log"
  exit 1
}

for _ in $(seq 1 180); do
  grep -q "page loaded" "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 1
done
grep -q "page loaded" "$log" || { echo "the page did not load"; stop; }
[[ -f "$marker" ]] || { echo "no running marker while the app runs"; stop; }

# SIGTERM ends the app in the orderly way, as the Quit menu does.
kill -TERM "$pid"
for _ in $(seq 1 60); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "the app did not quit"
  stop
fi
status=0
wait "$pid" || status=$?
cat "$log"
[[ "$status" -eq 0 ]] || { echo "the app ended with status $status"; exit 1; }
[[ ! -e "$marker" ]] || { echo "the running marker was left behind"; exit 1; }
echo "the app started, loaded its page and quit in order"
