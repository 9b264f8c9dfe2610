#!/bin/sh
# Fetches Debian's source package of BearSSL into DEST (the first argument); see debian-src.sh.
exec "$(dirname "$0")/debian-src.sh" bearssl "${1:?usage: bearssl-src.sh DEST}"
