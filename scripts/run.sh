#!/usr/bin/env bash
# Installs what is missing, builds the launcher and starts it.
#
# With a display the launcher simply runs. Without one it runs under a private
# Xvfb server: once the page has loaded, a screenshot of the screen is saved as
# test-artifacts/launcher.png and the launcher is ended with SIGTERM (its
# orderly way out). Its output goes to test-artifacts/launcher.log.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
build_dir=build/release
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILMORA_WERROR=ON >/dev/null
cmake --build "$build_dir" --target quilmora_launcher
launcher="$build_dir/bundle/bin/quilmora_launcher"

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$launcher"
fi

artifacts=test-artifacts
mkdir -p "$artifacts"
log="$artifacts/launcher.log"
screenshot="$artifacts/launcher.png"
work=$(mktemp -d)
xvfb_pid=""
launcher_pid=""
cleanup() {
  [[ -n "$launcher_pid" ]] && kill "$launcher_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to the descriptor.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/display" ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[[ -s "$work/display" ]] || { echo "Xvfb did not report its display" >&2; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
echo "running the launcher on Xvfb display $DISPLAY"

"$launcher" >"$log" 2>&1 &
launcher_pid=$!

loaded=0
for _ in $(seq 1200); do
  if grep -qx "page loaded" "$log"; then
    loaded=1
    break
  fi
  if ! kill -0 "$launcher_pid" 2>/dev/null; then
    break
  fi
  sleep 0.1
done
if [[ $loaded -ne 1 ]]; then
  echo "the launcher did not load its page; its output:" >&2
  cat "$log" >&2
  exit 1
fi

# WebKit paints a moment after the load has finished (longer on a busy
# machine): until then the window is one flat colour.
for _ in $(seq 60); do
  sleep 1
  import -window root "$work/screen.png"
  if (($(convert "$work/screen.png" -format %k info:) > 16)); then
    break
  fi
done
cp "$work/screen.png" "$screenshot"
echo "screenshot saved to $screenshot"

kill -TERM "$launcher_pid"
status=0
wait "$launcher_pid" || status=$?
launcher_pid=""
echo "the launcher ended with status $status"
exit "$status"
