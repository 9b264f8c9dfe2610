#!/bin/sh
# Fetches Debian's source package PACKAGE (the first argument) and unpacks its original tree, with
# Debian's own patches applied, into DEST (the second argument). The bundled MLS module is
# compiled against such trees for wasm32-wasi (libsodium, BearSSL). Idempotent: a tree that is
# already complete is left alone, and the downloaded files are kept in a cache folder
# ($OSTREL_CACHE_DIR, else ~/.cache/ostrel) so a fresh build tree needs no network.
set -eu

PKG=${1:?usage: debian-src.sh PACKAGE DEST}
DEST=${2:?usage: debian-src.sh PACKAGE DEST}
if [ -f "$DEST/.complete" ]; then
  exit 0
fi

CACHE=${OSTREL_CACHE_DIR:-${HOME:-/tmp}/.cache/ostrel}/$PKG-src
mkdir -p "$CACHE"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

if ! ls "$CACHE"/"$PKG"_*.orig.tar.* >/dev/null 2>&1; then
  if ! apt-cache showsrc "$PKG" >/dev/null 2>&1; then
    # Debian's own source repository for bookworm, next to the binary entries.
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
      $SUDO tee /etc/apt/sources.list.d/ostrel-deb-src.sources >/dev/null
    $SUDO apt-get update -qq
  fi
  (cd "$CACHE" && apt-get source --download-only -qq "$PKG" >/dev/null)
fi

tarball=$(ls "$CACHE"/"$PKG"_*.orig.tar.* | head -n 1)
rm -rf "$DEST.tmp"
mkdir -p "$DEST.tmp"
tar -xf "$tarball" -C "$DEST.tmp" --strip-components=1
# Debian's own patches (security fixes) on top of the original tree.
debian=$(ls "$CACHE"/"$PKG"_*.debian.tar.* 2>/dev/null | head -n 1 || true)
if [ -n "$debian" ]; then
  tar -xf "$debian" -C "$DEST.tmp"
  if [ -f "$DEST.tmp/debian/patches/series" ]; then
    grep -v '^#' "$DEST.tmp/debian/patches/series" | while read -r p; do
      [ -n "$p" ] && patch -s -p1 -d "$DEST.tmp" <"$DEST.tmp/debian/patches/$p"
    done
  fi
fi
rm -rf "$DEST"
mv "$DEST.tmp" "$DEST"
touch "$DEST/.complete"
