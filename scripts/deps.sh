#!/bin/sh
# Installs every Debian package the build, the tests and the local server need.
# Idempotent: when everything is present it only asks dpkg and returns.
set -eu

PACKAGES="build-essential cmake ninja-build ccache pkg-config git ca-certificates
libpqxx-dev libpq-dev nlohmann-json3-dev libssl-dev libexpected-dev
libcurl4-openssl-dev libcpp-httplib-dev libboost-dev libre2-dev libzip-dev
wabt libgtest-dev libgmock-dev libbenchmark-dev
postgresql-15 postgresql-client-15 age
clang lld wasi-libc libclang-rt-14-dev-wasm32 dpkg-dev patch
nodejs util-linux procps curl"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  echo "deps: installing:$missing"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

# npm ships with the nodesource nodejs build; Debian's own nodejs needs the npm package.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
