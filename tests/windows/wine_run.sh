#!/bin/sh
# Runs one Windows test program under wine64 in the run's Wine prefix (the launcher tests'
# fixture wrote STATE_FILE):  wine_run.sh STATE_FILE PROGRAM.exe [ARGS...]
# Exits 77, which ctest reports as skipped, when the run has no Wine prefix; else the program's
# own exit code.
set -u
state=$1
exe=$2
shift 2
value() {
  sed -n "s/^$1=//p" "$state" 2>/dev/null | head -n 1
}
skip=$(value skip)
if [ -n "$skip" ]; then
  echo "skipped: $skip"
  exit 77
fi
prefix=$(value prefix)
if [ -z "$prefix" ]; then
  echo "skipped: no Wine prefix for this run (the launcher_wine_prefix fixture did not run)"
  exit 77
fi
if [ ! -f "$exe" ]; then
  echo "$exe was not built" >&2
  exit 1
fi
WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8 \
  exec "$(value wine64)" "$exe" --gtest_color=no "$@"
