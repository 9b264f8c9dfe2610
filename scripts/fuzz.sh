#!/bin/sh
# Builds the libFuzzer targets of tests/fuzz with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into ./build-fuzz (apart from ./build, which stays g++), and runs
# each for a bounded time, starting from its seeds in tests/fuzz/corpus/<target>.
#   scripts/fuzz.sh [-t SECONDS] [-j JOBS] [TARGET...]
# SECONDS per target (default 60, or $FUZZ_SECONDS); JOBS: build jobs (default 2). TARGET names
# (json, sse, http_request, age, envelope, roster, inbox_state, mls_group) pick some; all by
# default.
# What a run learns stays in build-fuzz/corpus/<target>; a failing input is written to
# build-fuzz/crashes/<target>/ and fails the run. Keep it as tests/fuzz/corpus/<target>/crash-*
# once fixed: the ordinary test suite replays every file there.
set -eu
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
jobs=2
while getopts t:j: opt; do
  case "$opt" in
  t) seconds=$OPTARG ;;
  j) jobs=$OPTARG ;;
  *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
all="json sse http_request age envelope roster inbox_state mls_group"
targets=${*:-$all}

scripts/deps.sh
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_BASEDIR="$PWD"
# Coverage instrumentation everywhere (the libraries under test included), the fuzzer's main only
# in the targets. The flags go through a build type of their own so that the wasm32 sub-build of
# the MLS module, which reads CFLAGS/CXXFLAGS, never gets them. No precompiled headers: clang
# refuses one shared between targets with and without -pthread, where g++ only warns.
SAN="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
FLAGS="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link $SAN"
if [ ! -f build-fuzz/build.ninja ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Fuzz \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS_FUZZ="$FLAGS" -DCMAKE_CXX_FLAGS_FUZZ="$FLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS_FUZZ="$SAN" \
    -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DOSTREL_FUZZ=ON -DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF
fi
names=""
for t in $targets; do
  case " $all " in
  *" $t "*) names="$names fuzz_$t" ;;
  *) echo "fuzz: no target $t (targets: $all)" >&2; exit 2 ;;
  esac
done
# shellcheck disable=SC2086
cmake --build build-fuzz -j"$jobs" --target $names

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
rc=0
for t in $targets; do
  work="build-fuzz/corpus/$t"
  crashes="build-fuzz/crashes/$t"
  mkdir -p "$work" "$crashes"
  log="build-fuzz/fuzz-$t.log"
  # New inputs go to the first folder only; the seeds in the repository are read, never written.
  # -timeout: one input that takes this long is a hang and fails the run.
  start=$(date +%s)
  if build-fuzz/tests/fuzz/fuzz_"$t" -max_total_time="$seconds" -timeout=30 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$crashes/" \
    "$work" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    status=clean
  else
    status=FAILED
    rc=1
  fi
  took=$(($(date +%s) - start))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  persec=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
  echo "fuzz: $t: $status, ${execs:-?} runs in ${took} s (${persec:-?}/s), ${cov:-cov: ?}"
  if [ "$status" = FAILED ]; then
    echo "fuzz: $t: see $log; inputs in $crashes:" >&2
    ls "$crashes" >&2
    tail -n 40 "$log" >&2
  fi
done
exit "$rc"
