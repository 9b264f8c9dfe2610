#!/bin/sh
# Whether the sources that make up the Windows client keep every path and environment value in
# UTF-8 up to the platform layer. Outside src/base/platform they may not use std::filesystem, the
# C++ file streams, or the C runtime's fopen and getenv: on Windows libstdc++ widens a narrow
# path byte by byte and msvcrt reads narrow text in the ANSI code page, so a folder named with a
# letter outside ASCII ("Zoë", "用户") would be another folder or none. The platform layer's
# file functions, PathFromUtf8/Utf8OfPath and GetEnv take and give UTF-8 instead.
#   check_utf8_paths.sh SOURCE_ROOT
# Prints each offending line and exits 1 when there is one, 2 when the folder is missing.
set -u
root=${1:?usage: check_utf8_paths.sh SOURCE_ROOT}
[ -d "$root/src/base/platform" ] || { echo "$root has no src/base/platform" >&2; exit 2; }
cd "$root" || exit 2

# What cmake/client_only.cmake builds into ostrel.exe: whole folders, and the two database-free
# sources of httpapi.
folders="src/base src/http src/wasm src/e2ee src/core src/mcp src/client src/tooldefs
src/clientcrypto src/inbox src/cli src/plugin"
files="src/httpapi/mime_sniff.cc src/httpapi/attachment_name.cc"

found=$(
  {
    find $folders -path src/base/platform -prune -o -type f \( -name '*.cc' -o -name '*.h' \) \
      -print
    echo "$files" | tr ' ' '\n'
  } | sort | xargs grep -nE \
    '<filesystem>|std::filesystem|<fstream>|fstream[[:space:]]|(^|[^A-Za-z0-9_])(fopen|_wfopen|freopen|getenv|secure_getenv|_wgetenv)[[:space:]]*\('
)
if [ -n "$found" ]; then
  echo "paths or environment values outside the platform layer (use base/platform):"
  echo "$found"
  exit 1
fi
echo "every path and environment value goes through the platform layer"
