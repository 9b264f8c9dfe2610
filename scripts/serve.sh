#!/bin/sh
# The main job: installs what is missing of the server's packages (not the tests' tools), builds
# ostrel-server and ostrel, and starts the server on its embedded PostgreSQL (kept in the data
# folder). Arguments go to ostrel-server, e.g.
#   ./scripts/serve.sh --listen 0.0.0.0:8787 --public-url https://ostrel.example
# Stop it with Ctrl-C; the database stops with it.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh server
scripts/build.sh --server --target ostrel-server ostrel
exec ./build/ostrel-server "$@"
