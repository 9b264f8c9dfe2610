# Windows x64 with Debian's mingw-w64, posix thread model: the client's code needs std::mutex,
# std::thread and std::condition_variable, which the default (win32) model of GCC 12 lacks, so the
# -posix compilers are named explicitly rather than through update-alternatives. Used by the
# client's cross build and by scripts/windows-deps.sh for the libraries it links.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")
# Libraries from the mingw sysroot and from the cross-built prefix (OSTREL_WINDOWS_PREFIX), never
# the host's.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${OSTREL_WINDOWS_PREFIX})
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OSTREL_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
