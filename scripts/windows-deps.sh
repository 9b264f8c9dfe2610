#!/bin/sh
# Cross-builds, for Windows x64 with mingw-w64 (posix threads), the libraries `ostrel.exe` links,
# from Debian's source packages (scripts/debian-src.sh), as static libraries into one prefix:
#   OpenSSL 3 (libcrypto, and libssl for the Codex WebSocket over TLS), libcurl with Schannel
#   (Windows' own TLS, so no OpenSSL under it), libzip, RE2 (with its Unicode tables generated
#   from Debian's unicode-data), wabt's interpreter library, and ICU's common library with the
#   stub data (the root locale's case mapping is compiled into common). zlib comes from Debian's
#   libz-mingw-w64-dev. Header-only libraries (Boost, JSON, tl::expected) are the host's.
#
#   windows-deps.sh LINK
# makes LINK a symbolic link to the prefix. The prefix is kept in the cache folder
# ($OSTREL_CACHE_DIR, else ~/.cache/ostrel) under a key made of the source packages' versions,
# the compiler's and this script's own hash, so a second run, or another checkout, reuses it; a
# lock lets concurrent builds wait for one another rather than build it twice. Compiles use every
# core (OSTREL_WINDOWS_DEPS_JOBS overrides) and ccache where there is one.
set -eu

LINK=${1:?usage: windows-deps.sh LINK}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
CACHE=${OSTREL_CACHE_DIR:-${HOME:-/tmp}/.cache/ostrel}
JOBS=${OSTREL_WINDOWS_DEPS_JOBS:-$(nproc)}
HOST=x86_64-w64-mingw32
TOOLCHAIN=$ROOT/cmake/mingw-posix.cmake
PACKAGES="openssl curl libzip re2 wabt icu"
SYSROOT=/usr/$HOST

for tool in $HOST-gcc-posix $HOST-g++-posix perl python3; do
  command -v "$tool" >/dev/null || { echo "windows-deps: $tool is missing (scripts/deps.sh)" >&2; exit 1; }
done
[ -f "$SYSROOT/lib/libz.a" ] || { echo "windows-deps: libz-mingw-w64-dev is missing" >&2; exit 1; }
[ -f /usr/share/unicode/UnicodeData.txt ] || { echo "windows-deps: unicode-data is missing" >&2; exit 1; }

# The source trees, unpacked once into the cache beside their downloads.
SRC=$CACHE/windows-deps/src
mkdir -p "$SRC"
for p in $PACKAGES; do
  "$ROOT/scripts/debian-src.sh" "$p" "$SRC/$p"
done

# The key: what goes into the prefix. A new Debian revision, compiler or script makes a new one.
key=$( {
  for p in $PACKAGES; do ls "$CACHE/$p-src/" | grep '\.dsc$'; done
  dpkg-query -W -f='${Version}\n' libz-mingw-w64-dev unicode-data mingw-w64-x86-64-dev 2>/dev/null || true
  $HOST-g++-posix --version | head -n 1
  cat "$0" "$TOOLCHAIN"
} | sha256sum | cut -c1-16)
PREFIX=$CACHE/windows-deps/$key

link() {
  mkdir -p "$(dirname "$LINK")"
  ln -sfn "$PREFIX" "$LINK"
}
if [ -f "$PREFIX/.complete" ]; then
  link
  exit 0
fi

exec 9>"$PREFIX.lock"
flock 9
if [ -f "$PREFIX/.complete" ]; then  # built by another run while this one waited
  link
  exit 0
fi

echo "windows-deps: building the Windows libraries into $PREFIX ($JOBS jobs)"
WORK=$PREFIX.build
STAGE=$PREFIX.stage
rm -rf "$WORK" "$STAGE"
mkdir -p "$WORK" "$STAGE/lib/pkgconfig" "$STAGE/include"
LOGS=$WORK/logs
mkdir -p "$LOGS"

LAUNCHER=""
CCACHE=""
if command -v ccache >/dev/null; then
  LAUNCHER="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  CCACHE="ccache "
fi
CROSS="-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=$TOOLCHAIN
  -DOSTREL_WINDOWS_PREFIX=$STAGE -DCMAKE_INSTALL_PREFIX=$STAGE -DCMAKE_INSTALL_LIBDIR=lib
  -DBUILD_SHARED_LIBS=OFF $LAUNCHER"

# Runs "$@" (one library's build) with its output in a log, shown when it fails.
step() {
  local name=$1 start
  shift
  start=$(date +%s)
  if ! "$@" >"$LOGS/$name.log" 2>&1; then
    echo "windows-deps: $name failed; the end of its log:" >&2
    tail -n 40 "$LOGS/$name.log" >&2
    return 1
  fi
  echo "windows-deps: $name built in $(($(date +%s) - start)) s"
}

cmake_lib() {  # cmake_lib NAME SOURCE_DIR [CMAKE_ARGS...]
  local lib=$1 src=$2
  shift 2
  # shellcheck disable=SC2086
  cmake -S "$src" -B "$WORK/$lib" $CROSS "$@" &&
    cmake --build "$WORK/$lib" -j "$JOBS" &&
    cmake --install "$WORK/$lib"
}

# OpenSSL: only the libraries (no programs, modules, engines or tests), and without the
# algorithms and protocols nothing here uses, which also shortens its build.
openssl() {
  cp -a "$SRC/openssl" "$WORK/openssl" &&
    cd "$WORK/openssl" &&
    ./Configure mingw64 --prefix="$STAGE" --libdir=lib \
      CC="${CCACHE}$HOST-gcc-posix" AR=$HOST-gcc-ar-posix RANLIB=$HOST-gcc-ranlib-posix \
      RC=$HOST-windres \
      no-shared no-tests no-module no-legacy no-engine no-dso no-autoload-config \
      no-capieng no-padlockeng no-afalgeng no-comp no-ssl3 no-dtls no-sctp no-srtp no-srp \
      no-idea no-camellia no-seed no-bf no-cast no-des no-rc2 no-rc4 no-rc5 no-md2 no-md4 \
      no-mdc2 no-whirlpool no-sm2 no-sm3 no-sm4 no-aria no-gost no-cms no-ts no-cmp \
      no-ct no-ocsp no-siphash no-scrypt no-ui-console &&
    make -j "$JOBS" build_libs &&
    make install_dev
}

# libcurl: HTTP and HTTPS only, over Schannel, which trusts the system's certificate store.
# Built with curl's own makefile for mingw (lib/Makefile.mk over config-win32.h): curl's CMake
# and autotools builds spend many minutes probing a compiler whose answers that header already
# has.
# Both a static library and libcurl-4.dll (from the same objects; it imports only system DLLs),
# for a program that links curl and for one that opens it at run time as on Linux.
curl() {
  cp -a "$SRC/curl" "$WORK/curl" &&
    mkdir -p "$WORK/curl/lib/$HOST" &&
    env CC="${CCACHE}$HOST-gcc-posix" AR=$HOST-gcc-ar-posix RC=$HOST-windres CFLAGS=-O2 \
      LDFLAGS="-static-libgcc -s" CPPFLAGS="-DCURL_STATICLIB -DHTTP_ONLY -DCURL_DISABLE_LDAP" \
      make -C "$WORK/curl/lib" -f Makefile.mk -j "$JOBS" CFG=-schannel-ipv6-sspi \
      CURL_DLL_SUFFIX=-4 libcurl.a libcurl-4.dll &&
    mkdir -p "$STAGE/include/curl" "$STAGE/bin" &&
    cp "$WORK/curl/include/curl/"*.h "$STAGE/include/curl/" &&
    cp "$WORK/curl/lib/libcurl.a" "$STAGE/lib/" &&
    cp "$WORK/curl/lib/libcurl-4.dll" "$STAGE/bin/"
}

libzip() {
  cmake_lib libzip "$SRC/libzip" -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
    -DZLIB_INCLUDE_DIR="$SYSROOT/include" -DZLIB_LIBRARY="$SYSROOT/lib/libz.a"
}

# RE2: Debian's source lacks the generated Unicode and Perl class tables; they are made from
# Debian's unicode-data, as Debian's own build does.
re2() {
  cp -a "$SRC/re2" "$WORK/re2src" &&
    (cd "$WORK/re2src" &&
      perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
      python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
      python3 re2/make_unicode_groups.py >re2/unicode_groups.cc) &&
    cmake_lib re2 "$WORK/re2src" -DRE2_BUILD_TESTING=OFF &&
    printf 'prefix=%s\nName: re2\nDescription: RE2\nVersion: 0\nCflags: -I${prefix}/include\nLibs: -L${prefix}/lib -lre2\n' \
    "$STAGE" >"$STAGE/lib/pkgconfig/re2.pc"
}

wabt() {
  cmake_lib wabt "$SRC/wabt" -DBUILD_TOOLS=OFF -DBUILD_TESTS=OFF -DBUILD_LIBWASM=OFF \
    -DWITH_WASI=OFF -DWABT_INSTALL_RULES=ON
}

# ICU: the common library and the stub data only, built by a CMake project of its own (ICU's
# autotools cross build would first need a full native ICU build for its data tools).
icu() {
  mkdir -p "$WORK/icuproj"
  cat >"$WORK/icuproj/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.25)
project(icu_common LANGUAGES C CXX)
set(CMAKE_CXX_STANDARD 17)
file(STRINGS \${ICU}/common/sources.txt common_sources)
list(TRANSFORM common_sources PREPEND \${ICU}/common/)
add_library(icuuc STATIC \${common_sources})
target_include_directories(icuuc PRIVATE \${ICU}/common)
target_compile_definitions(icuuc PRIVATE U_COMMON_IMPLEMENTATION U_STATIC_IMPLEMENTATION
                           U_ATTRIBUTE_DEPRECATED=)
add_library(icudata STATIC \${ICU}/stubdata/stubdata.cpp)
target_include_directories(icudata PRIVATE \${ICU}/common)
target_compile_definitions(icudata PRIVATE U_STATIC_IMPLEMENTATION)
install(TARGETS icuuc icudata ARCHIVE DESTINATION lib)
install(DIRECTORY \${ICU}/common/unicode DESTINATION include)
EOF
  cmake_lib icu "$WORK/icuproj" -DICU="$SRC/icu/source" &&
    printf 'prefix=%s\nName: icu-uc\nDescription: ICU common\nVersion: 72.1\nCflags: -I${prefix}/include -DU_STATIC_IMPLEMENTATION\nLibs: -L${prefix}/lib -licuuc -licudata\n' \
    "$STAGE" >"$STAGE/lib/pkgconfig/icu-uc.pc"
}

# Each library in a lane of its own: their configure steps are serial (curl's alone runs a few
# hundred compiler checks), so they overlap with the others' parallel compiles.
pids=""
for lib in openssl curl libzip re2 wabt icu; do
  step "$lib" "$lib" &
  pids="$pids $!"
done
failed=0
for pid in $pids; do
  wait "$pid" || failed=1
done
[ "$failed" = 0 ] || exit 1

# Static libraries: a user of a .pc file needs the libraries behind it as well (Libs.private),
# so they are folded into Libs; the prefix is then moved to where the pc files say it is.
for pc in "$STAGE"/lib/pkgconfig/*.pc; do
  private=$(sed -n 's/^Libs.private:[ ]*//p' "$pc")
  sed -i -e "s|$STAGE|$PREFIX|g" -e '/^Libs.private:/d' -e "s|^\(Libs:.*\)\$|\1 $private|" "$pc"
done
find "$STAGE/lib/cmake" -name '*.cmake' -exec sed -i "s|$STAGE|$PREFIX|g" {} + 2>/dev/null || true
rm -rf "$PREFIX"
mv "$STAGE" "$PREFIX"
touch "$PREFIX/.complete"
rm -rf "$WORK"
link
echo "windows-deps: done"
