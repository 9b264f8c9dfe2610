#!/bin/sh
# Configures (once) and builds everything into ./build with Ninja and ccache.
set -eu
cd "$(dirname "$0")/.."
# Let ccache serve compiles that use precompiled headers, and share hits between clones by
# hashing paths relative to the checkout.
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_BASEDIR="$PWD"
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build build "$@"
