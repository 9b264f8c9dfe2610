# The test programs that the Windows cross build makes (tests/windows/cross) and that ctest runs
# under Wine (tests/windows): for each name, its sources (relative to tests/) and the libraries it
# links besides GoogleTest. Read by both builds, so the two lists cannot drift apart.
#   windows_base_test: the base library's system-independent parts (JSON, records, UTF-8, time,
#     contexts, logs) as the Windows C and C++ runtimes run them
#   windows_e2ee_test: identities, rosters, envelopes and admission over the Windows build of
#     OpenSSL (the age tests drive the Linux `age` program and stay native)
#   windows_platform_test: the platform layer (base/platform_test.cc), when it has its tests
#   windows_codex_wss_test: the Codex client's wss:// against a loopback server whose authority
#     the test adds to the user's ROOT certificate store
set(OSTREL_WINDOWS_TEST_PROGRAMS windows_base_test windows_e2ee_test windows_codex_wss_test)
set(windows_base_test_SOURCES base/json_test.cc base/record_test.cc base/time_test.cc
    base/context_test.cc base/log_test.cc base/schema_test.cc base/utf8_test.cc)
set(windows_base_test_DEPS ostrel_base)
set(windows_e2ee_test_SOURCES e2ee/identity_test.cc e2ee/roster_test.cc e2ee/envelope_test.cc
    e2ee/admission_test.cc)
set(windows_e2ee_test_DEPS ostrel_e2ee)
set(windows_codex_wss_test_SOURCES plugin/codex/codex_wss_trust_test.cc support/test_tls.cc)
set(windows_codex_wss_test_DEPS ostrel_plugin)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../base/platform_test.cc)
  list(APPEND OSTREL_WINDOWS_TEST_PROGRAMS windows_platform_test)
  set(windows_platform_test_SOURCES base/platform_test.cc)
  set(windows_platform_test_DEPS ostrel_base)
endif()
