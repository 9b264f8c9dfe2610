// The launcher as a real Windows program under Wine, starting the test stub (windows-amd64/
// ostrel.exe: prints its path and arguments as JSON, copies standard input to standard output,
// writes "stub stderr" to standard error, exits with OSTREL_STUB_EXIT).
//
// Each case runs for two builds of the same source: the shipped 32-bit launcher, which on a
// 64-bit host runs as a WoW64 process, and a 64-bit test copy. Some hosts cannot run 32-bit
// code at all (the kernel refuses it); the 32-bit cases then report skipped with that reason,
// and the 64-bit copy still covers everything but the 32-bit process itself.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/wine_run.h"

namespace ostrel::launcher {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReinstall =
    "Ostrel could not start its bundled executable. Reinstall the plugin from the Ostrel "
    "marketplace: ";

using ostrel::testing::WineRun;

// Runs `exe` under `loader` with the stub's exit code in OSTREL_STUB_EXIT (unset when empty).
WineRun runUnderWine(const std::string& loader, const std::string& prefix, const fs::path& exe,
                     const std::vector<std::string>& args, const std::string& input = "",
                     const std::string& exitCode = "") {
  return ostrel::testing::RunUnderWine(loader, prefix, exe, args, input,
                                       {{"OSTREL_STUB_EXIT", exitCode}});
}

struct Build {
  const char* name;
  const char* folder;  // in the test tree
  bool is32Bit;
};

class LauncherUnderWineTest : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    auto state = ostrel::testing::WineState(OSTREL_WINE_STATE_FILE);
    if (state.count("skip") != 0) {
      GTEST_SKIP() << state["skip"];
    }
    if (state.count("prefix") == 0) {
      GTEST_SKIP() << "no Wine prefix for this run (the launcher_wine_prefix fixture did not "
                      "run)";
    }
    prefix_ = state["prefix"];
    if (GetParam().is32Bit) {
      if (state["x86"] != "yes") {
        GTEST_SKIP() << state["x86_reason"];
      }
      loader_ = state["wine32"];
    } else {
      loader_ = state["wine64"];
    }
    tree_ = fs::path(OSTREL_LAUNCHER_TEST_DIR) / GetParam().folder;
    launcher_ = tree_ / "ostrel-launcher.exe";
    ASSERT_TRUE(fs::exists(launcher_)) << launcher_;
    ASSERT_TRUE(fs::exists(tree_ / "windows-amd64" / "ostrel.exe"));
  }

  void TearDown() override {
    if (!scratch_.empty()) {
      fs::remove_all(scratch_);
    }
  }

  // A folder of this test's own, removed afterwards.
  fs::path scratch() {
    if (scratch_.empty()) {
      char name[] = "/tmp/ostrel-launcher-XXXXXX";
      scratch_ = mkdtemp(name);
    }
    return scratch_;
  }

  WineRun launch(const std::vector<std::string>& args, const std::string& input = "",
             const std::string& exitCode = "") {
    return runUnderWine(loader_, prefix_, launcher_, args, input, exitCode);
  }

  std::string prefix_;
  std::string loader_;
  fs::path tree_;
  fs::path launcher_;
  fs::path scratch_;
};

nlohmann::json stubReport(const WineRun& run) {
  auto line = run.out.substr(0, run.out.find('\n'));
  auto report = nlohmann::json::parse(line, nullptr, false);
  EXPECT_FALSE(report.is_discarded()) << run.out << run.err;
  return report;
}

// On a 64-bit x86 host the amd64 build starts, also when the launcher runs as a 32-bit
// process, and also when an arm64 build lies beside it. The install folder's name has a space
// and non-ASCII text, as "Program Files" and user folders do.
TEST_P(LauncherUnderWineTest, StartsTheAmd64BuildOnAnAmd64Host) {
  fs::path dir = scratch() / "Ostrel für alle";
  fs::create_directories(dir / "windows-amd64");
  fs::create_directories(dir / "windows-arm64");
  fs::copy_file(launcher_, dir / "ostrel-launcher.exe");
  fs::copy_file(tree_ / "windows-amd64" / "ostrel.exe", dir / "windows-amd64" / "ostrel.exe");
  fs::copy_file(tree_ / "windows-amd64" / "ostrel.exe", dir / "windows-arm64" / "ostrel.exe");
  launcher_ = dir / "ostrel-launcher.exe";

  WineRun run = launch({"version"});
  ASSERT_EQ(run.code, 0) << run.err;
  auto report = stubReport(run);
  std::string exe = report.value("exe", "");
  EXPECT_NE(exe.find("\\Ostrel für alle\\windows-amd64\\ostrel.exe"), std::string::npos) << exe;
  EXPECT_EQ(report["args"], nlohmann::json::array({"version"}));
}

TEST_P(LauncherUnderWineTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "mcp",        "with space",   "say \"hi\"",      "",        "trailing\\",
      "back\\\"q",  "C:\\my dir\\", "tab\there",       "ünïcødé €", "日本語",
      "\"quoted\"", "--flag=a b",   "a\\\\\"b c\"",    "emoji 😀",
  };
  WineRun run = launch(args);
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(stubReport(run)["args"], nlohmann::json(args));

  WineRun none = launch({});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(stubReport(none)["args"], nlohmann::json::array());
}

TEST_P(LauncherUnderWineTest, PipedInputReachesTheChildAndOutputsStayApart) {
  const std::string input = "first line\nsecond ü line\n\nlast without newline";
  WineRun run = launch({"sidecar"}, input);
  ASSERT_EQ(run.code, 0) << run.err;
  auto firstLine = run.out.find('\n');
  ASSERT_NE(firstLine, std::string::npos) << run.out;
  EXPECT_EQ(run.out.substr(firstLine + 1), input);
  // Only the child writes to standard error; the launcher adds nothing on success.
  EXPECT_EQ(run.err, "stub stderr\n");
}

TEST_P(LauncherUnderWineTest, ExitCodeIsTheChilds) {
  for (const char* code : {"0", "3", "1", "125"}) {
    WineRun run = launch({"x"}, "", code);
    EXPECT_EQ(run.code, std::atoi(code)) << run.err;
    EXPECT_EQ(run.err, "stub stderr\n") << code;
  }
}

// Without the folder for its machine the launcher says how to repair the install and exits
// 126; it never starts the build for another machine instead.
TEST_P(LauncherUnderWineTest, MissingBuildFolderGivesTheReinstallMessage) {
  fs::path dir = scratch() / "broken install";
  fs::create_directories(dir / "windows-arm64");
  fs::copy_file(launcher_, dir / "ostrel-launcher.exe");
  fs::copy_file(tree_ / "windows-amd64" / "ostrel.exe", dir / "windows-arm64" / "ostrel.exe");
  launcher_ = dir / "ostrel-launcher.exe";

  WineRun run = launch({"version"}, "input nobody reads");
  EXPECT_EQ(run.code, 126);
  EXPECT_EQ(run.out, "");
  ASSERT_EQ(run.err.rfind(kReinstall, 0), 0u) << run.err;
  std::string reason = run.err.substr(std::string(kReinstall).size());
  EXPECT_GT(reason.size(), 1u) << run.err;  // the system's text, then the newline
  EXPECT_EQ(reason.back(), '\n');
  EXPECT_EQ(reason.find('\n'), reason.size() - 1) << run.err;
}

INSTANTIATE_TEST_SUITE_P(X86, LauncherUnderWineTest,
                         ::testing::Values(Build{"x86", "x86", true}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(X64, LauncherUnderWineTest,
                         ::testing::Values(Build{"x64", "x64", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::launcher
