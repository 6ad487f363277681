#!/usr/bin/env bash
# Installs what is missing, builds the launcher and starts it.
#
#   scripts/run.sh          the launcher on the demo community (the default)
#   scripts/run.sh --real   the launcher on the real deployment settings
#
# The demo community (demo/) runs on this machine's loopback: a Drasl server
# answering as Drasl 3.x does, a static site with both builds published by
# quilmora-publish, the report endpoint (GET <site>/reports shows what it
# received) and a release feed offering a newer demo bundle. demo/setup.sh
# assembles a bundle whose settings point at it; its state (keys, site, the
# launcher's data root, the Drasl accounts, sessions and skins in
# drasl-state.json, the reports in reports.jsonl, the ports in ports) stays in
# build/release/demo-work, so a restart finds everything as it was, on the
# same ports when they are free. The demo stops when the window closes.
#
# With a display the launcher simply runs. Without one it runs under a private
# Xvfb server: once the page has loaded and the start sequence has run, a
# screenshot of the screen is saved as test-artifacts/launcher.png and the
# launcher is ended with SIGTERM (its orderly way out). Its output goes to
# test-artifacts/launcher.log.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=demo
case "${1:-}" in
  "") ;;
  --real) mode=real ;;
  *) echo "usage: scripts/run.sh [--real]" >&2; exit 2 ;;
esac

scripts/install-deps.sh

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
build_dir=build/release
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILMORA_WERROR=ON >/dev/null

artifacts=test-artifacts
mkdir -p "$artifacts"
work=$(mktemp -d)
xvfb_pid=""
launcher_pid=""
demo_pid=""
cleanup() {
  [[ -n "$launcher_pid" ]] && kill "$launcher_pid" 2>/dev/null || true
  [[ -n "$demo_pid" ]] && kill "$demo_pid" 2>/dev/null && wait "$demo_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

launcher_env=()
if [[ $mode == real ]]; then
  cmake --build "$build_dir" --target quilmora_launcher
  launcher="$build_dir/bundle/bin/quilmora_launcher"
else
  cmake --build "$build_dir" --target quilmora_launcher quilmora_launcher_demo \
    quilmora-demo-server quilmora-publish
  demo_work="$build_dir/demo-work"
  mkdir -p "$demo_work/site"
  # The ports of the last run, asked for again so that builds installed then
  # still reach the demo (the server takes others when these are busy).
  ports_file="$demo_work/ports"
  port_args=()
  if [[ -f "$ports_file" ]]; then
    read -r drasl_port site_port <"$ports_file" || true
    [[ "${drasl_port:-}" =~ ^[0-9]+$ ]] && port_args+=(--drasl-port "$drasl_port")
    [[ "${site_port:-}" =~ ^[0-9]+$ ]] && port_args+=(--site-port "$site_port")
  fi
  "$build_dir/demo/bin/quilmora-demo-server" --site "$demo_work/site" \
    --reports "$demo_work/reports.jsonl" --state "$demo_work/drasl-state.json" "${port_args[@]}" \
    >"$work/demo.out" 2>"$artifacts/demo-server.log" &
  demo_pid=$!
  for _ in $(seq 300); do
    grep -qx ready "$work/demo.out" 2>/dev/null && break
    kill -0 "$demo_pid" 2>/dev/null || { cat "$artifacts/demo-server.log" >&2; exit 1; }
    sleep 0.1
  done
  grep -qx ready "$work/demo.out" || { echo "the demo server did not start" >&2; exit 1; }
  auth_api=$(awk '$1 == "auth_api" {print $2}' "$work/demo.out")
  site=$(awk '$1 == "site" {print $2}' "$work/demo.out")
  port_of() { sed -E 's#^http://127\.0\.0\.1:([0-9]+).*#\1#' <<<"$1"; }
  echo "$(port_of "$auth_api") $(port_of "$site")" >"$ports_file"
  cat "$artifacts/demo-server.log" >&2
  demo/setup.sh "$build_dir" "$demo_work" "$auth_api" "$site"
  echo "demo community: Drasl $auth_api, site $site, reports $site/reports"
  launcher="$demo_work/bundle/bin/quilmora_launcher"
  # The demo's own data root, apart from a real installation's.
  launcher_env=("XDG_DATA_HOME=$(cd "$demo_work" && pwd)/data")
fi

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  status=0
  env "${launcher_env[@]}" "$launcher" || status=$?
  exit "$status"
fi

log="$artifacts/launcher.log"
screenshot="$artifacts/launcher.png"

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

env "${launcher_env[@]}" "$launcher" >"$log" 2>&1 &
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
# The start sequence (status, account, the three update checks) answers from
# the loopback demo at once; give the page a few seconds on a busy machine.
[[ $mode == demo ]] && sleep 5 && import -window root "$work/screen.png"
cp "$work/screen.png" "$screenshot"
echo "screenshot saved to $screenshot"

kill -TERM "$launcher_pid"
status=0
wait "$launcher_pid" || status=$?
launcher_pid=""
echo "the launcher ended with status $status"
exit "$status"
