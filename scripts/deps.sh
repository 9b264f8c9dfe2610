#!/bin/sh
# Installs every Debian package the build, the tests and the local server need.
# Idempotent: when everything is present it only asks dpkg and returns.
# chromium runs the room panel's browser tests headless, driven by npm's playwright-core.
# libsodium-dev is linked into the encrypted message benchmark alone, as the raw AEAD it compares
# sealing with. llvm brings llvm-objcopy, which writes the MLS module's own description into it.
# libclang-rt-14-dev holds clang's libFuzzer and sanitizer runtimes (scripts/fuzz.sh).
# libz-mingw-w64-dev is zlib for the Windows cross build; unicode-data, python3-six and perl
# generate RE2's tables for it (scripts/windows-deps.sh).
set -eu

PACKAGES="build-essential cmake ninja-build ccache pkg-config git ca-certificates
libpqxx-dev libpq-dev nlohmann-json3-dev libssl-dev libexpected-dev
libcurl4-openssl-dev libcpp-httplib-dev libboost-dev libre2-dev libzip-dev libphonenumber-dev
libicu-dev libstemmer-dev
wabt libgtest-dev libgmock-dev libbenchmark-dev libsodium-dev
postgresql-15 postgresql-client-15 age
clang lld llvm wasi-libc libclang-rt-14-dev-wasm32 libclang-rt-14-dev dpkg-dev patch
mingw-w64 g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine64 wine32:i386 file
libz-mingw-w64-dev unicode-data python3 python3-six perl
nodejs util-linux procps curl unzip zip
chromium"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

# The Windows launcher's tests run under Wine, whose 32-bit half (wine32) exists only for i386:
# apt offers it once that architecture is enabled and the package lists are read again.
update=""
if ! dpkg --print-foreign-architectures | grep -qx i386; then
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
if ! command -v npm >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
