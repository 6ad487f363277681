#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer + UBSan)
# and fuzzes each for SECONDS (default 600), two at a time under nice, each
# starting from its committed corpus in fuzz/corpus/<target>.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# New inputs go to build/fuzz/work/<target>, faults to
# build/fuzz/findings/<target>/, logs to build/fuzz/logs/<target>.log. A target
# stops at its first fault; the script ends non-zero when any target found
# one. Once a fault is mended, copy its input into fuzz/corpus/<target>/ so
# the replay test keeps checking it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-600}"
shift || true
all_targets=(manifest json_documents url_policy minisign runtime_archive skin_png redact_log)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")
parallel="${FUZZ_PARALLEL:-2}"

# Debian 12: clang-14 and the sanitizer and libFuzzer runtimes of
# libclang-rt-14-dev (libclang_rt.fuzzer*.a).
need=()
command -v clang++ >/dev/null || need+=(clang)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 ||
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a >/dev/null 2>&1 ||
  need+=(libclang-rt-14-dev)
if ((${#need[@]})); then
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1
build=build/fuzz
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_C_FLAGS_FUZZ="$flags" -DCMAKE_CXX_FLAGS_FUZZ="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS_FUZZ="-fsanitize=address,undefined" \
  -DQUILMORA_FUZZ=ON -DQUILMORA_BUILD_TESTS=OFF -DQUILMORA_BUILD_BENCH=OFF >/dev/null
nice -n 10 cmake --build "$build" --target "${targets[@]/%/_fuzz}"

# Largest input per target: a skin may be 1 MiB and a release feed 256 KiB;
# the others are small documents.
options_for() {
  case "$1" in
    skin_png) echo "-max_len=1048576 -malloc_limit_mb=64 -rss_limit_mb=1024" ;;
    json_documents) echo "-max_len=262145" ;;
    runtime_archive) echo "-max_len=65536" ;;
    *) echo "-max_len=16384" ;;
  esac
}

# The archive target unpacks every input into a scratch folder: in memory it
# runs about fifteen times as many inputs.
if [[ -z "${TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then
  export TMPDIR=/dev/shm
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/logs"
run_one() {
  local target="$1"
  mkdir -p "$build/work/$target" "$build/findings/$target"
  # shellcheck disable=SC2046
  nice -n 10 "$build/fuzz/${target}_fuzz" $(options_for "$target") \
    -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$build/findings/$target/" \
    "$build/work/$target" "fuzz/corpus/$target" >"$build/logs/$target.log" 2>&1
}

status=0
running=()
for target in "${targets[@]}"; do
  run_one "$target" &
  running+=("$!:$target")
  if ((${#running[@]} >= parallel)); then
    entry="${running[0]}"
    running=("${running[@]:1}")
    if ! wait "${entry%%:*}"; then
      echo "fault found by ${entry#*:}: see $build/logs/${entry#*:}.log" >&2
      status=1
    fi
  fi
done
for entry in "${running[@]}"; do
  if ! wait "${entry%%:*}"; then
    echo "fault found by ${entry#*:}: see $build/logs/${entry#*:}.log" >&2
    status=1
  fi
done

for target in "${targets[@]}"; do
  log="$build/logs/$target.log"
  stat() { grep -o "stat::$1: *[0-9]*" "$log" | grep -o '[0-9]*$' || echo "?"; }
  fault=""
  grep -q 'SUMMARY: \|ERROR: libFuzzer' "$log" && fault=", FAULT (see $log)"
  echo "$target: $(stat number_of_executed_units) executions," \
    "$(stat average_exec_per_sec) per second, peak RSS $(stat peak_rss_mb) MB$fault"
done
exit $status
