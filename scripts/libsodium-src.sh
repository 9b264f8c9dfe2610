#!/bin/sh
# Fetches Debian's source package of libsodium into DEST (the first argument); see debian-src.sh.
exec "$(dirname "$0")/debian-src.sh" libsodium "${1:?usage: libsodium-src.sh DEST}"
