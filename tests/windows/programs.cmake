# The test programs that the Windows cross build makes (tests/windows/cross) and that ctest runs
# under Wine (tests/windows): for each name, its sources (relative to tests/) and the libraries it
# links besides GoogleTest. Read by both builds, so the two lists cannot drift apart.
set(OSTREL_WINDOWS_TEST_PROGRAMS)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../base/platform_test.cc)
  list(APPEND OSTREL_WINDOWS_TEST_PROGRAMS windows_platform_test)
  set(windows_platform_test_SOURCES base/platform_test.cc)
  set(windows_platform_test_DEPS ostrel_base)
endif()
