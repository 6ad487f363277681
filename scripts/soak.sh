#!/usr/bin/env bash
# Keeps the real window busy for a long time: the launcher's page in WebKitGTK
# with thousands of bridge calls of every kind and size, events all along, the
# page's own flows (installs with progress, play, the folder, the skin
# workshop, signing out and in) and idle pauses longer than WebKit keeps its
# script context. The window suite runs the same soak for a few minutes; this
# runs it for as long as you like.
#
#   scripts/soak.sh [MINUTES] [--sanitize]
#
# MINUTES defaults to 30. --sanitize runs it in the ASan + UBSan build. The
# window runs under a private Xvfb server unless a display is set. The soak's
# output goes to test-artifacts/soak.log as well as to the terminal; the
# script ends with the soak's status.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=30
build_type=RelWithDebInfo
build_dir=build/release
for arg in "$@"; do
  case "$arg" in
    --sanitize) build_type=Sanitize; build_dir=build/sanitize ;;
    ''|*[!0-9]*) echo "usage: scripts/soak.sh [MINUTES] [--sanitize]" >&2; exit 2 ;;
    *) minutes=$arg ;;
  esac
done
if [[ "$minutes" -lt 1 ]]; then
  echo "usage: scripts/soak.sh [MINUTES] [--sanitize]" >&2
  exit 2
fi

scripts/install-deps.sh

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DQUILMORA_WERROR=ON >/dev/null
cmake --build "$build_dir" --target window_tests

if [[ "$build_type" == Sanitize ]]; then
  # Toolkit libraries keep caches until exit: leak reports say nothing here.
  export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0}:detect_leaks=0"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
fi

mkdir -p test-artifacts
export QUILMORA_SOAK_SECONDS=$((minutes * 60))
run=("$build_dir/shell/gtk/window_tests" --gtest_filter=WindowSoak.*)
if [[ -z "${DISPLAY:-}" ]]; then
  run=(xvfb-run -a -s "-screen 0 1920x1080x24" "${run[@]}")
fi
echo "soak: $minutes min in $build_dir" >&2
status=0
"${run[@]}" 2>&1 | tee test-artifacts/soak.log || status=$?
exit "$status"
