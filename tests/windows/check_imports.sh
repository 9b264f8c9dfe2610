#!/bin/sh
# Whether the Windows install folder starts on a Windows machine that has nothing else
# installed: every .exe and .dll in it may import only Windows' own system DLLs and DLLs that sit
# in the same folder (where the loader looks first). Wine ships DLLs that Windows does not (its
# own zlib1.dll, for one), so a program can pass every test under Wine and still not start on
# Windows; this reads the import tables themselves.
#   check_imports.sh INSTALL_DIR
# Prints each file's imports and exits 1 when any import is neither, 2 when the folder or the
# tools are missing.
set -u
dir=${1:?usage: check_imports.sh INSTALL_DIR}
objdump=x86_64-w64-mingw32-objdump
command -v "$objdump" >/dev/null || { echo "$objdump is missing (scripts/deps.sh)" >&2; exit 2; }
[ -d "$dir" ] || { echo "$dir is not a folder" >&2; exit 2; }

# DLLs every Windows 10 and later has in System32 (lower case). api-ms-win-* and ext-ms-win-*
# are the system's API sets.
system_dlls="advapi32.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll dbghelp.dll
dnsapi.dll gdi32.dll imm32.dll iphlpapi.dll kernel32.dll kernelbase.dll msvcrt.dll mswsock.dll
ncrypt.dll netapi32.dll normaliz.dll ntdll.dll ole32.dll oleaut32.dll psapi.dll rpcrt4.dll
secur32.dll setupapi.dll shell32.dll shlwapi.dll ucrtbase.dll user32.dll userenv.dll
version.dll winhttp.dll wininet.dll winmm.dll wldap32.dll ws2_32.dll wsock32.dll"

is_system() {
  case "$1" in
  api-ms-win-* | ext-ms-win-*) return 0 ;;
  esac
  for s in $system_dlls; do
    [ "$1" = "$s" ] && return 0
  done
  return 1
}

files=$(find "$dir" -type f \( -iname '*.exe' -o -iname '*.dll' \) | sort)
[ -n "$files" ] || { echo "no .exe or .dll in $dir" >&2; exit 2; }
bad=0
while IFS= read -r f; do
  imports=$("$objdump" -p "$f" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  echo "${f#"$dir"/}: $(echo $imports)"
  folder=$(dirname "$f")
  for dll in $imports; do
    is_system "$dll" && continue
    # Beside the importer, under any case (Windows names are case-insensitive).
    if [ -n "$(find "$folder" -maxdepth 1 -type f -iname "$dll" | head -n 1)" ]; then
      continue
    fi
    echo "  $dll: neither a Windows system DLL nor in $folder" >&2
    bad=1
  done
done <<EOF
$files
EOF
exit $bad
