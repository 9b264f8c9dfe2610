/*
 * Checks the launcher's decision rules as plain function calls: which build folder a machine code
 * selects, how the child's path and command line are made, which console events are handled, and
 * what exit code and messages come out. Most tests walk a table of inputs and expected results.
 * splitCommandLine is first pinned against fixed examples, then serves as the measure for the
 * quoting and hand-over tests, so an error in it can show up in those too. The last test instead
 * inspects the built launcher with the file program.
 */
#include "launcher/launch_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ostrel::launcher {
namespace {

// The error prints the machine code in lowercase hex without padding, so 0 gives 0x0. An unknown
// machine leaves the folder empty, and ok() must agree with the error being empty.
TEST(LaunchRulesTest, NativeMachinePicksTheBuildFolderOrNamesItInHex) {
  struct Case {
    std::uint16_t machine;
    const char* folder;
    const char* error;
  };
  const Case cases[] = {
      {0x8664, "windows-amd64", ""},
      {0xAA64, "windows-arm64", ""},
      // A 32-bit x86 machine has no build: the launcher never falls back to another one.
      {0x14c, "", "unsupported Windows architecture: 0x14c"},
      {0, "", "unsupported Windows architecture: 0x0"},
      {0x1c4, "", "unsupported Windows architecture: 0x1c4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    TargetChoice choice = targetForMachine(c.machine);
    EXPECT_EQ(choice.folder, c.folder);
    EXPECT_EQ(choice.error, c.error);
    EXPECT_EQ(choice.ok(), std::string(c.error).empty());
  }
  EXPECT_EQ(detectArchitectureError("The specified procedure could not be found."),
            "detect Windows architecture: The specified procedure could not be found.");
}

// On Windows a handler that returns true ends the search for further handlers, so the default one,
// which would end the process, doesn't run.
TEST(LaunchRulesTest, ConsoleHandlerSurvivesOnlyCtrlCAndCtrlBreak) {
  struct Case {
    std::uint32_t event;
    bool handled;
  };
  // 0 Ctrl-C, 1 Ctrl-Break, 2 close, 5 log-off, 6 shutdown.
  const Case cases[] = {{0, true}, {1, true}, {2, false}, {5, false}, {6, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(handlesConsoleEvent(c.event), c.handled) << "event " << c.event;
  }
}

TEST(LaunchRulesTest, ChildPathIsTheLaunchersFolderThenTheBuildFolder) {
  EXPECT_EQ(childPathFor(L"C:\\Program Files\\Ostrel\\ostrel-launcher.exe", "windows-amd64"),
            L"C:\\Program Files\\Ostrel\\windows-amd64\\ostrel.exe");
  EXPECT_EQ(childPathFor(L"\\\\?\\D:\\Ünï\\ostrel-launcher.exe", "windows-arm64"),
            L"\\\\?\\D:\\Ünï\\windows-arm64\\ostrel.exe");
  // The folder is cut after the last separator of either kind and that separator is kept; only the
  // part added after the build folder uses a backslash.
  EXPECT_EQ(childPathFor(L"Z:/tmp/x/ostrel-launcher.exe", "windows-amd64"),
            L"Z:/tmp/x/windows-amd64\\ostrel.exe");
}

// The documented C runtime examples, program name first.
TEST(LaunchRulesTest, SplitFollowsTheDocumentedParsingRules) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> args;
  };
  // Backslashes count only in front of a quote: each pair gives one, and an odd one left over
  // makes the quote literal. So four and a quote give two backslashes and open a quoted part,
  // while three and a quote give one backslash and a literal quote. A doubled quote inside quotes
  // gives one quote and stays quoted, which is why ab" c d is a single argument. An empty line
  // still yields one empty program name.
  const std::vector<Case> cases = {
      {L"p \"a b c\" d e", {L"p", L"a b c", L"d", L"e"}},
      {L"p \"ab\\\"c\" \"\\\\\" d", {L"p", L"ab\"c", L"\\", L"d"}},
      {L"p a\\\\\\b d\"e f\"g h", {L"p", L"a\\\\\\b", L"de fg", L"h"}},
      {L"p a\\\\\\\"b c d", {L"p", L"a\\\"b", L"c", L"d"}},
      {L"p a\\\\\\\\\"b c\" d e", {L"p", L"a\\\\b c", L"d", L"e"}},
      {L"p a\"b\"\" c d", {L"p", L"ab\" c d"}},
      {L"p \"\" \t x", {L"p", L"", L"x"}},
      // The program name has its own rule: up to the next quote, backslashes and all.
      {L"\"C:\\a b\\\"x y", {L"C:\\a b\\", L"x", L"y"}},
      {L"C:\\a\\prog.exe\tz", {L"C:\\a\\prog.exe", L"z"}},
      {L"", {L""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(splitCommandLine(c.line), c.args) << std::wstring(c.line).size();
  }
}

TEST(LaunchRulesTest, QuotedArgumentsRoundTripThroughTheParsingRules) {
  const std::vector<std::wstring> args = {
      L"plain",
      L"",
      L"with space",
      L"tab\there",
      L"say \"hi\"",
      L"\"",
      L"trailing\\",
      L"trailing two\\\\",
      L"back\\\"quote",
      L"\\\\\"",
      L"C:\\dir with space\\",
      L"a\\b\\c",
      L"ünïcødé €",
      L"日本語 テキスト",
      L"emoji \U0001F600",
  };
  // Each argument alone, and all of them on one line.
  for (const auto& arg : args) {
    std::vector<std::wstring> parsed =
        splitCommandLine(commandLineFromArguments(L"C:\\x\\ostrel.exe", {arg}));
    // The count shows that an empty argument isn't lost and one with spaces isn't split; it also
    // guards the index below.
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[1], arg);
  }
  std::vector<std::wstring> expected = {L"C:\\Program Files\\x\\ostrel.exe"};
  expected.insert(expected.end(), args.begin(), args.end());
  EXPECT_EQ(splitCommandLine(commandLineFromArguments(expected[0], args)), expected);

  // Nothing to quote is left alone; the rest gets the fewest escapes that survive.
  EXPECT_EQ(quoteArgument(L"plain\\path"), L"plain\\path");
  // Without the quotes an empty argument would vanish from the line.
  EXPECT_EQ(quoteArgument(L""), L"\"\"");
  // The backslash before the inner quote is doubled and the quote gets one more, making three. The
  // last backslash is doubled so that the closing quote still closes.
  EXPECT_EQ(quoteArgument(L"a \\\"b\\"), L"\"a \\\\\\\"b\\\\\"");
}

// The launcher hands over the tail of its own command line, so whatever the caller wrote
// reaches the child as the same arguments, even quoting the launcher would never produce.
TEST(LaunchRulesTest, ChildCommandLineKeepsTheCallersArguments) {
  const std::wstring child = L"C:\\Program Files\\Ostrel\\windows-amd64\\ostrel.exe";
  const std::wstring quotedChild = L"\"" + child + L"\"";
  struct Case {
    const wchar_t* launcherLine;
    const wchar_t* childLine;
  };
  // The tail is kept as written, including double spaces or a leading tab. A space is added only
  // where the text follows the closing quote directly, and no arguments means nothing after the
  // child's path.
  const std::vector<Case> cases = {
      {L"ostrel-launcher.exe", L""},
      {L"ostrel-launcher.exe mcp --config \"C:\\my dir\\\\\"", L" mcp --config \"C:\\my dir\\\\\""},
      {L"\"C:\\Program Files\\Ostrel\\ostrel-launcher.exe\"  a\\\\\"b c\"  \"\"",
       L"  a\\\\\"b c\"  \"\""},
      {L"\"C:\\O\\ostrel-launcher.exe\"next arg", L" next arg"},
      {L"C:\\O\\ostrel-launcher.exe\tü \"€\"", L"\tü \"€\""},
  };
  for (const Case& c : cases) {
    std::wstring line = childCommandLine(child, c.launcherLine);
    EXPECT_EQ(line, quotedChild + c.childLine);
    std::vector<std::wstring> launcherArgs = splitCommandLine(c.launcherLine);
    std::vector<std::wstring> childArgs = splitCommandLine(line);
    ASSERT_FALSE(childArgs.empty());
    EXPECT_EQ(childArgs[0], child);
    // The program names differ by design, so both are dropped before comparing.
    launcherArgs.erase(launcherArgs.begin());
    childArgs.erase(childArgs.begin());
    EXPECT_EQ(childArgs, launcherArgs);
  }
}

TEST(LaunchRulesTest, ExitCodeIsTheChildsOrMinusOneOr126) {
  struct Case {
    ChildEnd end;
    std::uint32_t childCode;
    int exitCode;
  };
  // The child's code counts only for kExited; with kWaitFailed the 7 is ignored and 126 returned.
  // 0xC000013A becomes a negative int with the same bits.
  const Case cases[] = {
      {ChildEnd::kExited, 0, 0},
      {ChildEnd::kExited, 3, 3},
      {ChildEnd::kExited, 126, 126},
      // An NTSTATUS such as STATUS_CONTROL_C_EXIT passes through bit for bit.
      {ChildEnd::kExited, 0xC000013Au, static_cast<int>(0xC000013Au)},
      {ChildEnd::kExitCodeUnavailable, 0, -1},
      {ChildEnd::kStartFailed, 0, 126},
      {ChildEnd::kWaitFailed, 7, 126},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exitCodeFor(c.end, c.childCode), c.exitCode)
        << static_cast<int>(c.end) << " " << c.childCode;
  }
}

TEST(LaunchRulesTest, MessagesAreSingleLinesOnStandardError) {
  EXPECT_EQ(failureLine("unsupported Windows architecture: 0x14c"),
            "Ostrel: unsupported Windows architecture: 0x14c\n");
  EXPECT_EQ(reinstallLine("The system cannot find the path specified."),
            "Ostrel could not start its bundled executable. Reinstall the plugin from the "
            "Ostrel marketplace: The system cannot find the path specified.\n");
}

// The shipped launcher must be a 32-bit x86 console program: that is what runs on every
// 64-bit Windows, emulated on Arm.
TEST(LauncherProgramTest, IsA32BitX86ConsoleProgram) {
  // Standard error is merged in so that a shell's "not found" message reaches the skip check
  // below.
  FILE* pipe = popen("file -b '" OSTREL_LAUNCHER_FILE "' 2>&1", "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  int status = pclose(pipe);
  if (status != 0 || out.find("not found") != std::string::npos) {
    GTEST_SKIP() << "the file program is not available: " << out;
  }
  // A 64-bit program is reported as PE32+, so this text doesn't match it.
  EXPECT_NE(out.find("PE32 executable (console) Intel 80386"), std::string::npos) << out;
  EXPECT_NE(out.find("for MS Windows"), std::string::npos) << out;
}

}  // namespace
}  // namespace ostrel::launcher
