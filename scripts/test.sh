#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite:
#   1. the release build (GCC): unit and integration tests;
#   2. an AddressSanitizer + UndefinedBehaviorSanitizer build (clang-19): the
#      same tests, then the fuzz targets for a bounded time;
#   3. a ThreadSanitizer build (clang-19): the server's unit and integration tests.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-30}

configure() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

echo "=== release build"
# Optimised as RelWithDebInfo is, with minimal debug information (-g1: line
# tables and functions, enough for a backtrace), which compiles about a fifth
# faster than full -g and generates the same code.
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DTURN_WERROR=ON
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")

# The clang trees precompile the common third-party headers (cmake/pch.cmake);
# the release tree compiles every file on its own, as a user's default build
# does, so a missing include still shows there. A compiler cache needs this
# to cache files built against a precompiled header.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

echo "=== ASan+UBSan build"
# Line tables are all a sanitizer's report needs and cost less to build than
# full debug information (CI runs on two cores).
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
  -DCMAKE_CXX_COMPILER=clang++-19 -DTURN_WERROR=ON -DTURN_SANITIZE=address -DTURN_FUZZ=ON -DTURN_BENCH=OFF -DTURN_PCH=ON
cmake --build build-asan -j "$jobs"
# Asio 1.22 recycles coroutine frames through an aligned delete of memory
# that came from plain operator new, which ASan reports as a mismatch although
# the sizes and alignment agree; that one check is off.
export ASAN_OPTIONS=detect_leaks=1:alloc_dealloc_mismatch=0
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
(cd build-asan && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j "$jobs")

# Each fuzz target runs on one core: as many run at once as there are cores,
# each for its full time, and their summaries follow in order.
fuzz_logs=$(mktemp -d)
fuzz() {  # fuzzer binary; its output goes to $fuzz_logs/NAME.log
  local fuzzer=$1 name corpus
  name=$(basename "$fuzzer")
  corpus=$(mktemp -d)
  # A target's dictionary (fuzz/NAME.dict) and seed corpus (built beside it).
  local dict=() seeds=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  [ -d "${fuzzer}_seeds" ] && seeds=("${fuzzer}_seeds")
  local status=0
  "$fuzzer" -max_total_time="$fuzz_seconds" -max_len=2048 -print_final_stats=1 "${dict[@]}" "$corpus" "${seeds[@]}" \
    >"$fuzz_logs/$name.log" 2>&1 || status=$?
  rm -rf "$corpus"
  return "$status"
}
fuzzers=()
for fuzzer in build-asan/fuzz/*_fuzz; do
  [ -x "$fuzzer" ] && fuzzers+=("$fuzzer")
done
for ((first = 0; first < ${#fuzzers[@]}; first += jobs)); do
  batch=("${fuzzers[@]:first:jobs}")
  pids=()
  for fuzzer in "${batch[@]}"; do
    fuzz "$fuzzer" &
    pids+=($!)
  done
  failed=0
  for i in "${!batch[@]}"; do
    name=$(basename "${batch[$i]}")
    status=0
    wait "${pids[$i]}" || status=$?
    echo "=== fuzzing $name for ${fuzz_seconds}s"
    if ((status == 0)); then
      tail -n 12 "$fuzz_logs/$name.log"
    else
      cat "$fuzz_logs/$name.log"
      echo "fuzzing $name failed (status $status)"
      failed=1
    fi
  done
  ((failed == 0)) || exit 1
done
rm -rf "$fuzz_logs"

echo "=== TSan build"
# This stage runs the unit and integration tests only: the examples (their
# own label) are not built.
configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" -DCMAKE_CXX_COMPILER=clang++-19 \
  -DTURN_WERROR=ON -DTURN_SANITIZE=thread -DTURN_BENCH=OFF -DTURN_EXAMPLES=OFF -DTURN_PCH=ON
cmake --build build-tsan -j "$jobs"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j "$jobs" -L 'unit|integration')

echo "all test stages passed"
