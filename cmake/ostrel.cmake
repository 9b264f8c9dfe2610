# Helpers shared by every folder's CMakeLists.

# ostrel_library(name SOURCES ... DEPS ...): one static library per src/ folder.
function(ostrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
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
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED postgres)
  endif()
endfunction()
