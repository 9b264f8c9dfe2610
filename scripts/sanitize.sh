#!/bin/sh
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into ./build-asan (Ninja +
# ccache, apart from ./build) and runs every test there with ctest. The end-to-end tests start the
# sanitized ostrel-server and ostrel from this tree, so those are checked too; PostgreSQL, node and
# the other peers are the system's own, unsanitized programs. Any report fails the run.
# Arguments go to the build, e.g. ./scripts/sanitize.sh -j2
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh

export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_BASEDIR="$PWD"

# -O1 keeps the sanitized tests quick without hiding the source lines of a report (-g1); undefined
# behaviour stops the program like a memory error does instead of printing and going on.
SAN="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
if [ ! -f build-asan/build.ninja ]; then
  # The flags go through the cache variables, not CFLAGS/CXXFLAGS in the environment: the
  # wasm32 sub-build of the MLS module reads those and must not get them. Benchmarks are left
  # out: nothing runs them here, and ./build already checks that they compile.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
    -DCMAKE_C_FLAGS_SANITIZE="-O1 -g1 $SAN" \
    -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g1 $SAN" \
    -DCMAKE_EXE_LINKER_FLAGS_SANITIZE="$SAN" \
    -DCMAKE_SHARED_LINKER_FLAGS_SANITIZE="$SAN" \
    -DOSTREL_BUILD_BENCH=OFF
fi
# Sanitized programs run several times slower, and the end-to-end tests start many of them.
cmake build-asan -DOSTREL_TEST_TIMEOUT_SCALE=4 > /dev/null
cmake --build build-asan "$@"

# Every sanitized process writes its reports to files under build-asan/sanitizer-reports, so a
# report from a child whose exit status a test does not look at (a server stopped by a fixture's
# destructor, say) still fails the run. Children started by the tests (ostrel-server, ostrel, the
# interop server) inherit these settings. Leak checking stays on: our programs leak nothing at
# exit, and nothing the libraries keep for the life of the process is reported.
reports="$PWD/build-asan/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
# libpqxx 6.4 leaks the libpq result of a statement whose connection broke under it, plain or
# prepared, and of a preparation itself; only the tests that break connections on purpose reach
# that path.
printf 'leak:pqxx::connection_base::%s\n' exec_params exec_prepared register_prepared \
  > "$PWD/build-asan/lsan.supp"
export LSAN_OPTIONS="suppressions=$PWD/build-asan/lsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
cd build-asan
rc=0
ctest -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}" --output-on-failure --timeout 1500 || rc=$?
for f in "$reports"/*; do
  [ -e "$f" ] || continue
  # A log that only lists the suppressions used reports nothing.
  grep -qE "ERROR|runtime error" "$f" || continue
  echo "sanitize: report $f:" >&2
  cat "$f" >&2
  rc=1
done
exit "$rc"
