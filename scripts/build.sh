#!/bin/sh
# Configures (once) and builds everything into ./build with Ninja and ccache; further arguments
# go to `cmake --build` (`--target ostrel-server ostrel`, say).
#   build.sh --server ...   a new build folder is configured without the tests, the benchmarks
#                           and the Windows client, whose packages the server set of
#                           scripts/deps.sh leaves out; a folder configured already is kept as is
# Without --server a folder configured without them is configured again with them.
set -eu
cd "$(dirname "$0")/.."
# Let ccache serve compiles that use precompiled headers, and share hits between clones by
# hashing paths relative to the checkout.
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_BASEDIR="$PWD"
set_options="-DOSTREL_BUILD_TESTS=ON -DOSTREL_BUILD_BENCH=ON -DOSTREL_WINDOWS=ON"
if [ "${1:-}" = --server ]; then
  shift
  set_options="-DOSTREL_BUILD_TESTS=OFF -DOSTREL_BUILD_BENCH=OFF -DOSTREL_WINDOWS=OFF"
  if [ -f build/build.ninja ]; then
    set_options=""
  fi
elif [ -f build/build.ninja ] && ! grep -q '^OSTREL_BUILD_TESTS:BOOL=OFF$\|^OSTREL_BUILD_BENCH:BOOL=OFF$\|^OSTREL_WINDOWS:BOOL=OFF$' build/CMakeCache.txt; then
  set_options=""
fi
if [ ! -f build/build.ninja ] || [ -n "$set_options" ]; then
  # shellcheck disable=SC2086
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release $set_options
fi
cmake --build build "$@"
