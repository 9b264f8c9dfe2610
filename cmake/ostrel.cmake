# Helpers shared by every folder's CMakeLists.

# ostrel_library(name SOURCES ... DEPS ... [OWN_PCH | PCH_FROM target]): one static library per
# src/ folder. Its units reuse the precompiled header of ostrel_base (JSON, tl::expected), or of
# PCH_FROM; an OWN_PCH library declares its own with target_precompile_headers(... PRIVATE ...).
# A header compiled once and reused costs one compiler run; one per library cost a run per
# library, each as long as the slowest units.
# The sources are compiled in unity batches (see OSTREL_UNITY_BUILD): the names a source keeps to
# itself (anonymous namespace, static) must therefore differ between the sources of one library.
function(ostrel_library name)
  cmake_parse_arguments(ARG "OWN_PCH" "PCH_FROM" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  ostrel_unity(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(NOT ARG_OWN_PCH)
    if(NOT ARG_PCH_FROM)
      set(ARG_PCH_FROM ostrel_base)
    endif()
    target_precompile_headers(${name} REUSE_FROM ${ARG_PCH_FROM})
  endif()
endfunction()

# Unity batches: OSTREL_UNITY_BATCH_SIZE sources of a target compiled as one unit. Most of a
# unit's time goes to instantiating the same record, JSON and database templates that its
# neighbours instantiate too; a batch does that once. The cost: a change to one source rebuilds
# its whole batch. 16 because a first build of the two programs measured 22 CPU-minutes with it
# against 26 with 8, its largest compiler run 1.8 GB; a developer who rebuilds one library often
# may configure 8, or OSTREL_UNITY_BUILD=OFF.
option(OSTREL_UNITY_BUILD "Compile each library's sources in unity batches" ON)
set(OSTREL_UNITY_BATCH_SIZE 16 CACHE STRING "Sources per unity batch")
function(ostrel_unity target)
  if(OSTREL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${OSTREL_UNITY_BATCH_SIZE})
  endif()
endfunction()

# A sanitized build runs its tests several times slower than a plain one; every test's time limit
# is multiplied by this (scripts/sanitize.sh raises it).
set(OSTREL_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor applied to every test's time limit")

# ostrel_test_timeout(var seconds): `seconds` as this build's limit for one test.
function(ostrel_test_timeout var seconds)
  math(EXPR scaled "${seconds} * ${OSTREL_TEST_TIMEOUT_SCALE}")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# ostrel_test(name SOURCES ... DEPS ... [DATABASE] [LABELS ...]): one GoogleTest binary, one ctest
# entry. A DATABASE test gets a fresh database of its own on the local test cluster.
function(ostrel_test name)
  cmake_parse_arguments(ARG "DATABASE" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ostrel_testmain GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM ostrel_testmain)
  add_test(NAME ${name} COMMAND ${name})
  set(labels ${ARG_LABELS})
  if(ARG_DATABASE)
    list(APPEND labels database)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  ostrel_test_timeout(ARG_TIMEOUT ${ARG_TIMEOUT})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}")
  if(ARG_DATABASE)
    # Servers the test starts ready one pool connection at start, not the whole pool: the
    # servers of every test running in parallel share the one test cluster's connections.
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED postgres
                         ENVIRONMENT "OSTREL_DATABASE_WARM=1")
  endif()
endfunction()

# The targets under `dir` (programs, tests, benchmarks, helpers) that link one of our libraries and
# have no precompiled header of their own reuse the libraries' one (in src/) or the database
# libraries' one (elsewhere; JSON, tl::expected, libpqxx): the headers these units were written
# against, compiled once instead of once per target.
function(ostrel_reuse_pch dir)
  set(from ostrel_core)
  # The client-only build has no database library: its test programs reuse the client's header.
  if(dir MATCHES "^${PROJECT_SOURCE_DIR}/src(/|$)" OR OSTREL_CLIENT_ONLY)
    set(from ostrel_base)
  endif()
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$")
      continue()
    endif()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(sources ${t} SOURCES)
    if(NOT own AND NOT reuse AND "${libs}" MATCHES "ostrel_"
       AND NOT "${sources}" MATCHES "\\.c(;|$)")
      target_precompile_headers(${t} REUSE_FROM ${from})
    endif()
  endforeach()
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    ostrel_reuse_pch(${sub})
  endforeach()
endfunction()
