// The scripted clients of tests/interop (the MCP SDK, Claude Code, Codex drivers): each takes its
// setup on the command line, runs its checks against what the test started, and prints "ok" and
// exits 0 only when every check held.
#ifndef OSTREL_TESTS_SUPPORT_INTEROP_CLIENT_H_
#define OSTREL_TESTS_SUPPORT_INTEROP_CLIENT_H_

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interop/child.h"
#include "test_paths.h"

namespace ostrel::testing {

// Runs `node tests/interop/<script> args...` with standard input closed and waits for it: a
// success when it exited 0 having printed exactly "ok", else a failure that shows its exit code
// and everything it printed (what the failing check said).
inline ::testing::AssertionResult interopClientPasses(const std::string& script,
                                                      const std::vector<std::string>& args) {
  std::string path(kSourceDir);
  path.append("/tests/interop/").append(script);
  std::vector<std::string> argv = {"node", path};
  argv.insert(argv.end(), args.begin(), args.end());
  Child node(argv);
  node.CloseStdin();
  const std::string out = node.ReadAll();
  const int code = node.Wait();
  if (code == 0 && out == "ok\n") {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "node " << script << " exited with " << code
                                       << " having printed:\n" << out;
}

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_SUPPORT_INTEROP_CLIENT_H_
