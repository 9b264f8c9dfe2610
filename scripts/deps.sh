#!/bin/sh
# Installs the Debian packages this project needs, in one of two sets:
#   deps.sh server   what builds and runs `ostrel-server` and `ostrel` (scripts/serve.sh)
#   deps.sh          that and everything the tests, the benchmarks and the Windows client need
#                    (scripts/test.sh, scripts/build.sh without --server)
#   deps.sh --list server|test   prints a set, one package a line, and installs nothing
# Idempotent: when everything is present it only asks dpkg and returns.
#
# The server set: the compilers and build tools, the libraries both programs link, PostgreSQL
# (the server's private cluster), and what builds the bundled MLS module: clang, lld and
# wasi-libc for wasm32, llvm for llvm-objcopy (which writes the module's own description into
# it), wabt's wasm2c (and its interpreter library, linked into `ostrel`), and dpkg-dev with patch
# to unpack the Debian source packages of libsodium and BearSSL it is compiled from.
#
# The test set adds: GoogleTest, GoogleMock and Google Benchmark; cpp-httplib for the tests'
# small stand-in servers; libsodium-dev, linked into the encrypted message benchmark alone as the
# raw AEAD it compares sealing with, and into the native build of the MLS engine that the tests
# check against the working group's vectors; `age` as the peer of our age code; clang's libFuzzer
# and sanitizer runtimes (libclang-rt-14-dev, scripts/fuzz.sh); mingw-w64, Wine (32 and 64 bit:
# the launcher's tests need wine32, which exists only for i386) and `file` for the Windows client
# and its tests, with libz-mingw-w64-dev as its zlib and unicode-data, python3-six and perl to
# generate RE2's tables for it (scripts/windows-deps.sh); Node.js and npm for the interop peers;
# Chromium for the room panel's browser tests; exfat-fuse and exfatprogs for the tests that save to
# a USB stick (an exFAT image on a loop device, where the machine allows); and the shell tools the
# tests use.
set -eu

SERVER_PACKAGES="build-essential cmake ninja-build ccache pkg-config git ca-certificates
libpqxx-dev libpq-dev nlohmann-json3-dev libssl-dev libexpected-dev
libcurl4-openssl-dev libboost-dev libre2-dev libzip-dev libphonenumber-dev
libicu-dev libstemmer-dev wabt
postgresql-15 postgresql-client-15
clang lld llvm wasi-libc libclang-rt-14-dev-wasm32 dpkg-dev patch"

TEST_PACKAGES="libcpp-httplib-dev libgtest-dev libgmock-dev libbenchmark-dev libsodium-dev
age libclang-rt-14-dev
mingw-w64 g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386 file
libz-mingw-w64-dev unicode-data python3 python3-six perl
nodejs util-linux procps curl unzip zip
chromium exfat-fuse exfatprogs"

case "${1:-all}" in
--list)
  case "${2:-}" in
  server) printf '%s\n' $SERVER_PACKAGES ;;
  test) printf '%s\n' $TEST_PACKAGES ;;
  *) echo "usage: deps.sh --list server|test" >&2; exit 2 ;;
  esac
  exit 0
  ;;
server) SET=server; PACKAGES="$SERVER_PACKAGES" ;;
all) SET=all; PACKAGES="$SERVER_PACKAGES $TEST_PACKAGES" ;;
*) echo "usage: deps.sh [server] | deps.sh --list server|test" >&2; exit 2 ;;
esac

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

# Wine's 32-bit half (wine32) exists only for i386: apt offers it once that architecture is
# enabled and the package lists are read again. The server set needs no foreign architecture.
update=""
if [ "$SET" = all ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "deps: enabling the i386 architecture for wine32"
  $SUDO dpkg --add-architecture i386
  update=yes
fi

# One dpkg query for all packages ("name:arch status" lines), then a look-up per package.
# shellcheck disable=SC2086
status=$(dpkg-query -W -f='${Package}:${Architecture} ${db:Status-Status}\n' $PACKAGES 2>/dev/null || true)
missing=""
for p in $PACKAGES; do
  case "$p" in
  *:*) want="$p" ;;
  *) want="$p:[^ ]*" ;;
  esac
  if ! printf '%s\n' "$status" | grep -q "^$want installed\$"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ] || [ -n "$update" ]; then
  echo "deps: installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

# npm ships with the nodesource nodejs build; Debian's own nodejs needs the npm package.
if [ "$SET" = all ] && ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
