#!/bin/sh
# The Wine prefix of one ctest run, shared by every launcher test that runs under Wine.
#   wine_prefix.sh setup STATE_FILE PROBE32_EXE
#   wine_prefix.sh cleanup STATE_FILE
# setup makes a fresh prefix in a temporary folder, starts one persistent wineserver for it (so
# no test pays for a server start) and writes STATE_FILE, lines of KEY=VALUE:
#   prefix=  wine64=  wine32=  x86=yes|no  x86_reason=  user=
# The prefix's Windows user is named with accented Latin and CJK letters, as many users' own
# names are: %USERPROFILE%, %APPDATA% and %TEMP% (C:\users\<user>\...) then hold them in every
# test, as on such a user's machine.
# Without Wine it writes skip=REASON and exits 77, which ctest reports as skipped; the tests
# then skip with the same reason. cleanup stops the wineserver and removes the prefix.
set -u
action=$1
state=$2

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine reads Unix names (the user's, files') in the locale's encoding: UTF-8, as the tests run it.
export LC_ALL=C.UTF-8

# Debian puts the loaders in /usr/lib/wine; other systems put wine64 and wine on PATH.
find_loader() {
  if [ -x "/usr/lib/wine/$1" ]; then echo "/usr/lib/wine/$1"; return; fi
  command -v "$1" 2>/dev/null || true
}

value() {
  sed -n "s/^$1=//p" "$state" 2>/dev/null | head -n 1
}

case "$action" in
setup)
  probe=$3
  rm -f "$state"
  wine64=$(find_loader wine64)
  wine32=$(find_loader wine)
  if [ -z "$wine64" ]; then
    echo "skip=Wine is not installed (scripts/deps.sh installs wine, wine64 and wine32:i386)" >"$state"
    cat "$state"
    exit 77
  fi
  prefix=$(mktemp -d /tmp/ostrel-wine-XXXXXX)
  export WINEPREFIX="$prefix"
  # Wine 8 fails to start about one program in a thousand where the kernel puts the randomized
  # start of the heap inside the range Windows keeps for its shared user data ("failed to map
  # the shared user data: c0000018"; the program that started it sees CreateProcess fail with
  # "Internal error"). Every Wine program of the run therefore starts through a loader that
  # turns address-space randomization off; whatever it starts inherits that. Where the system
  # refuses (a sandbox that forbids the change), the plain loader.
  bin="$prefix.bin"
  mkdir -p "$bin"
  arch=$(uname -m)
  fixed() {  # fixed NAME LOADER: the loader to use
    if [ -n "$2" ] && setarch "$arch" -R true 2>/dev/null; then
      printf '#!/bin/sh\nexec setarch %s -R '"'"'%s'"'"' "$@"\n' "$arch" "$2" >"$bin/$1"
      chmod +x "$bin/$1"
      echo "$bin/$1"
    else
      echo "$2"
    fi
  }
  wineserver=$(dirname "$wine64")/wineserver
  [ -x "$wineserver" ] || wineserver=$(command -v wineserver)
  real32=$wine32 real64=$wine64
  wine64=$(fixed wine64 "$wine64")
  wine32=$(fixed wine "$wine32")
  # Wine names the profile after the user its server starts as, whoever runs programs later.
  user="Zoë 用户"
  export USER="$user" LOGNAME="$user"
  # One persistent server for the whole run, started first so wineboot and every test use it.
  "$wineserver" -p </dev/null >/dev/null 2>&1
  # Console programs need no display; wineboot's complaints about one are harmless.
  if ! timeout 300 "$wine64" wineboot --init >"$prefix.log" 2>&1; then
    echo "skip=the Wine prefix could not be made: $(tail -n 3 "$prefix.log" | tr '\n' ' ')" >"$state"
    "$wineserver" -k >/dev/null 2>&1
    rm -rf "$prefix" "$bin"
    cat "$state"
    exit 77
  fi
  # Whether this host runs 32-bit x86 Windows programs at all: some kernels cannot execute
  # 32-bit code, and then neither Wine's 32-bit loader nor its WoW64 mode can start one.
  x86=no
  reason="the 32-bit Wine loader is not installed (wine32:i386)"
  if [ -n "$real32" ] && [ "$real32" != "$real64" ]; then
    out=$(timeout 60 "$wine32" "$probe" probe </dev/null 2>&1)
    case "$out" in
    *'"args":["probe"]'*) x86=yes; reason= ;;
    *'Syntax error'* | *'Exec format error'*)
      reason="this host cannot run 32-bit x86 programs: its kernel refuses to execute Wine's 32-bit loader $real32" ;;
    *) reason="this host cannot run 32-bit x86 programs under Wine (a 32-bit probe printed: $(echo "$out" | head -n 2 | tr '\n' ' '))" ;;
    esac
  fi
  {
    echo "prefix=$prefix"
    echo "wine64=$wine64"
    echo "wine32=$wine32"
    echo "wineserver=$wineserver"
    echo "x86=$x86"
    echo "x86_reason=$reason"
    echo "user=$user"
  } >"$state"
  cat "$state"
  ;;
cleanup)
  prefix=$(value prefix)
  wineserver=$(value wineserver)
  if [ -n "$prefix" ] && [ -d "$prefix" ]; then
    WINEPREFIX="$prefix" "$wineserver" -k >/dev/null 2>&1
    rm -rf "$prefix" "$prefix.log" "$prefix.bin"
  fi
  rm -f "$state"
  ;;
*)
  echo "usage: $0 setup|cleanup STATE_FILE [PROBE32_EXE]" >&2
  exit 2
  ;;
esac
