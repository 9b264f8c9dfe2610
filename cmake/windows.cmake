# The Windows x64 client, cross-built with mingw-w64 beside the native build (OSTREL_WINDOWS):
#   1. scripts/windows-deps.sh: the libraries it links, from a cache (windows-deps -> the prefix)
#   2. a client-only sub-build of this same project (cmake/client_only.cmake) in windows-build/,
#      which takes the MLS module's translation and the tool catalog from this build
#   3. the install folder the launcher expects, in windows/:
#        ostrel-launcher.exe             the launcher (src/launcher, 32-bit x86)
#        ostrel-mls.wasm                 the MLS module, found from the parent folder too
#        windows-amd64/ostrel.exe
#        windows-amd64/libcurl-4.dll     HTTP over Schannel, opened at run time as on Linux
#   `cmake --build build --target ostrel_windows_zip` packs that folder as ostrel-windows.zip,
#   whose entries all sit in one folder, ostrel\, so it unpacks as one wherever it is unpacked.
include(ExternalProject)

set(OSTREL_WINDOWS_DIR ${CMAKE_BINARY_DIR}/windows CACHE INTERNAL "")
set(OSTREL_WINDOWS_EXE ${OSTREL_WINDOWS_DIR}/windows-amd64/ostrel.exe CACHE INTERNAL "")
set(OSTREL_WINDOWS_BUILD ${CMAKE_BINARY_DIR}/windows-build CACHE INTERNAL "")
set(OSTREL_WINDOWS_PREFIX ${CMAKE_BINARY_DIR}/windows-deps)

# Cheap when the prefix is cached (it only hashes what the key is made of), so it runs on every
# build and picks up a changed script or source package.
add_custom_target(ostrel_windows_deps
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-deps.sh ${OSTREL_WINDOWS_PREFIX}
  COMMENT "Windows libraries (scripts/windows-deps.sh)"
  VERBATIM)

set(windows_args
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-posix.cmake
    -DOSTREL_CLIENT_ONLY=ON
    -DOSTREL_WINDOWS_PREFIX=${OSTREL_WINDOWS_PREFIX}
    -DOSTREL_NATIVE_BUILD=${CMAKE_BINARY_DIR}
    -DOSTREL_PROGRAM_DIR=${OSTREL_WINDOWS_DIR}/windows-amd64
    -DOSTREL_BUILD_TESTS=${OSTREL_BUILD_TESTS}
    -DOSTREL_BUILD_BENCH=OFF
    -DOSTREL_UNITY_BUILD=${OSTREL_UNITY_BUILD}
    -DOSTREL_DEFAULT_SERVER=${OSTREL_DEFAULT_SERVER})
if(CCACHE_PROGRAM)
  list(APPEND windows_args -DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM}
       -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
endif()

ExternalProject_Add(ostrel_windows_client
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${OSTREL_WINDOWS_BUILD}
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS ${windows_args}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  USES_TERMINAL_BUILD OFF
  DEPENDS ostrel_windows_deps ostrel_mls_native ostrel_tooldefs
  BUILD_BYPRODUCTS ${OSTREL_WINDOWS_EXE})

add_custom_target(ostrel_windows ALL
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OSTREL_LAUNCHER_FILE} ${OSTREL_MLS_MODULE_FILE}
          ${OSTREL_WINDOWS_DIR}/
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OSTREL_WINDOWS_PREFIX}/bin/libcurl-4.dll
          ${OSTREL_WINDOWS_DIR}/windows-amd64/
  DEPENDS ostrel_windows_client ostrel_launcher_x86 ostrel_mls_module
  COMMENT "Windows install folder in ${OSTREL_WINDOWS_DIR}"
  VERBATIM)

set(zip_stage ${CMAKE_BINARY_DIR}/windows-zip)
file(MAKE_DIRECTORY ${zip_stage})
add_custom_target(ostrel_windows_zip
  COMMAND ${CMAKE_COMMAND} -E rm -rf ostrel ${CMAKE_BINARY_DIR}/ostrel-windows.zip
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${OSTREL_WINDOWS_DIR} ostrel
  COMMAND ${CMAKE_COMMAND} -E tar cf ${CMAKE_BINARY_DIR}/ostrel-windows.zip --format=zip ostrel
  WORKING_DIRECTORY ${zip_stage}
  DEPENDS ostrel_windows
  COMMENT "Packing ${CMAKE_BINARY_DIR}/ostrel-windows.zip"
  VERBATIM)
