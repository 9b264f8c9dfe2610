# The client-only cross build (OSTREL_CLIENT_ONLY), configured by cmake/windows.cmake as a
# sub-build of the native one with the mingw-w64 toolchain (cmake/mingw-posix.cmake):
#   OSTREL_WINDOWS_PREFIX  the libraries of scripts/windows-deps.sh (static, with pkg-config files)
#   OSTREL_NATIVE_BUILD    the native build tree: the MLS module's wasm2c translation and the tool
#                          catalog's embedded definitions come from there, since the programs that
#                          make them (wasm2c over the wasm32 sub-build; the catalog, which links
#                          the server) are the host's
#   OSTREL_PROGRAM_DIR     where `ostrel.exe` goes
foreach(var OSTREL_WINDOWS_PREFIX OSTREL_NATIVE_BUILD OSTREL_PROGRAM_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} must be set for a client-only build")
  endif()
endforeach()
if(NOT WIN32)
  message(FATAL_ERROR "the client-only build is the Windows cross build: configure it with "
                      "-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-posix.cmake")
endif()

# Static archives only: a library named by pkg-config (-lz for libzip's zlib) would otherwise
# resolve to the DLL's import library (libz.dll.a) and the program would need a DLL that Windows
# does not have. Windows' own import libraries are .a files in mingw-w64.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
# pkg-config answers from the cross-built prefix only, never from the host's libraries.
set(ENV{PKG_CONFIG_LIBDIR} ${OSTREL_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
set(OPENSSL_ROOT_DIR ${OSTREL_WINDOWS_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# libcurl, static (scripts/windows-deps.sh builds it with curl's own makefile, which writes no
# CMake package).
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${OSTREL_WINDOWS_PREFIX}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${OSTREL_WINDOWS_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

# The header-only libraries are the host's (Boost, nlohmann JSON, tl::expected): one folder that
# holds only them, since adding the host's /usr/include would put glibc's headers before mingw's.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(dir boost nlohmann tl)
  file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
endforeach()
include_directories(SYSTEM ${host_headers})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
add_library(Boost::headers INTERFACE IMPORTED)

enable_language(RC)  # the program's manifest (src/cli/windows)

# Windows 10 and later; the trimmed windows.h, whose min/max macros would break std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
# One self-contained program: the C++ runtime and winpthreads linked in, only system DLLs
# imported. The system libraries are those of curl (Schannel), OpenSSL, Asio and the platform
# layer.
add_link_options(-static $<$<CONFIG:Release>:-s>)
# libcurl is linked in (with CURL_STATICLIB) rather than opened at run time as on Linux: this
# one has no libraries of its own to load, and a DLL beside the program could be planted.
set(CURL_INCLUDE_DIRS ${OSTREL_WINDOWS_PREFIX}/include)
link_libraries(CURL::libcurl ws2_32 mswsock crypt32 bcrypt secur32 advapi32 iphlpapi shell32
               ole32 user32 userenv)
