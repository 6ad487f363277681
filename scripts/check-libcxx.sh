#!/usr/bin/env bash
# Compiles the portable code (core, app and the command host's library) with
# clang and libc++, the standard library family the macOS build uses. The
# Linux builds use GCC and libstdc++, which offer parts of C++20 that libc++
# lacks or keeps behind -fexperimental-library (std::jthread, for one); such
# a use fails here instead of first on the Mac. Nothing is linked or run.
set -euo pipefail
cd "$(dirname "$0")/.."

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
build_dir=build/libcxx
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
  -DQUILMORA_WERROR=ON >/dev/null
cmake --build "$build_dir" --target quilmora_launcher_core quilmora_launcher_app quilmora_devserver
echo "libc++: the portable code compiles"
