#!/bin/sh
# From a fresh Debian 12 machine: install what is missing, build, and run every test (ctest
# starts and stops the private PostgreSQL cluster itself).
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
cd build
exec ctest -j"$(nproc)" --output-on-failure --timeout 1500
