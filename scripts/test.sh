#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the native suites,
# the window suite under Xvfb, and the page suites in Chromium.
#
#   scripts/test.sh                 normal build, every test
#   scripts/test.sh --sanitize      AddressSanitizer + UBSan build
#   scripts/test.sh --native-only   skip the page suites
set -euo pipefail
cd "$(dirname "$0")/.."

build_type=RelWithDebInfo
build_dir=build/release
run_pages=1
for arg in "$@"; do
  case "$arg" in
    --sanitize) build_type=Sanitize; build_dir=build/sanitize ;;
    --native-only) run_pages=0 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh

# One compiler cache for every clone of the project on this machine: paths
# inside the tree are hashed relative to it.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DQUILMORA_WERROR=ON >/dev/null
cmake --build "$build_dir"

if [[ "$build_type" == Sanitize ]]; then
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
fi

status=0
( cd "$build_dir" && ctest --output-on-failure --timeout 600 -j2 -LE window ) || status=1

# The window suite needs a display; toolkit libraries keep caches until exit,
# so leak reports there say nothing about our code.
( cd "$build_dir" && ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
    xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure --timeout 600 -L window ) || status=1

if [[ $run_pages -eq 1 && -d tests/ui ]]; then
  QUILMORA_BUILD_DIR="$build_dir" node --test tests/ui/ || status=1
fi

exit $status
