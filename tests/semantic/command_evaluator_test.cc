#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "semantic/command_evaluator.h"

namespace ostrel::semantic {
namespace {

namespace fs = std::filesystem;

class CommandEvaluatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-cmd-eval-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  std::string read(const std::string& name) {
    std::ifstream f(dir_ / name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  static bool gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
      }
      // Killed but not yet reaped by whoever adopted it.
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string pidField, comm, state;
      if (stat >> pidField >> comm >> state && state == "Z") {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Questions questions() { return {{"q", Choice("q?", {{"yes", ""}, {"no", ""}})}}; }

  fs::path dir_;
};

TEST_F(CommandEvaluatorTest, AnswersFromTheProgramWithTheKeyInItsEnvironment) {
  // The program reports the key it saw as its model, and keeps what it read.
  std::string cmd = script("answer.sh",
                           "cat > \"$(dirname \"$0\")/request.json\"\n"
                           "printf '{\"model\":\"%s\",\"answers\":{\"q\":{\"type\":\"choice\","
                           "\"choice\":\"yes\",\"confidence\":0.95,\"probabilities\":"
                           "{\"yes\":0.95,\"no\":0.05}}}}' \"$OSTREL_SEMANTIC_API_KEY\"\n");
  CommandEvaluator eval({cmd, "zov-1", "key-123"});
  auto r = eval.Evaluate(Context::WithTimeout(Context::Background(), std::chrono::seconds(8)),
                         JSON{{"text", "hello"}}, questions());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->Model, "key-123");
  EXPECT_TRUE(Validate(*r, questions()));
  auto request = ParseGenericJSON(read("request.json"));
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["model"], "zov-1");
  EXPECT_EQ((*request)["input"]["text"], "hello");
  EXPECT_EQ((*request)["questions"]["q"]["criteria"].size(), 2u);
  EXPECT_EQ(read("request.json").find("key-123"), std::string::npos);
}

TEST_F(CommandEvaluatorTest, HangingProgramIsKilledWithEverythingItStarted) {
  std::string cmd = script("hang.sh",
                           "sleep 60 &\n"
                           "cd \"$(dirname \"$0\")\"\n"
                           "echo $! > child.pid.tmp\n"
                           "echo $$ > self.pid\n"
                           "mv child.pid.tmp child.pid\n"
                           "sleep 60\n");
  CommandEvaluator eval({cmd, "m", "k"});
  // The program has started its child once child.pid is there (written last, by a rename).
  auto started = [&] {
    for (int i = 0; i < 1000 && !fs::exists(dir_ / "child.pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fs::exists(dir_ / "child.pid");
  };

  // The deadline ends it; on a busy machine the program may not even have started by then.
  auto r = eval.Evaluate(Context::WithTimeout(Context::Background(), std::chrono::seconds(2)),
                         JSON::object(), questions());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("deadline"), std::string::npos) << r.error();
  ASSERT_TRUE(fs::exists(dir_ / "child.pid")) << "the program did not start within its deadline";
  EXPECT_TRUE(gone(std::stoi(read("self.pid"))));
  EXPECT_TRUE(gone(std::stoi(read("child.pid"))))
      << "a process of the program's group outlived the call";

  // Cancellation, once the program is running, ends it the same way.
  fs::remove(dir_ / "child.pid");
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([ctx, &started] {
    started();
    ctx->Cancel();
  });
  auto c = eval.Evaluate(ctx, JSON::object(), questions());
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find("canceled"), std::string::npos) << c.error();
  ASSERT_TRUE(fs::exists(dir_ / "child.pid"));
  EXPECT_TRUE(gone(std::stoi(read("child.pid"))));
}

TEST_F(CommandEvaluatorTest, GarbageFailuresAndFloodsAreErrors) {
  struct Case {
    const char* label;
    std::string body;
  };
  const Case cases[] = {
      {"not json", "cat >/dev/null; echo 'certainly, here is my answer'\n"},
      {"json of another shape", "cat >/dev/null; echo '[1,2,3]'\n"},
      {"non-zero exit", "cat >/dev/null; echo '{\"model\":\"m\",\"answers\":{}}'; exit 3\n"},
      {"output past 1 MiB", "cat >/dev/null; head -c 2000000 /dev/zero | tr '\\000' a\n"},
      {"never reads its input and exits", "exit 1\n"},
  };
  for (const auto& c : cases) {
    CommandEvaluator eval({script("bad.sh", c.body), "m", "k"});
    auto r = eval.Evaluate(Context::WithTimeout(Context::Background(), std::chrono::seconds(8)),
                           JSON{{"text", std::string(300000, 'x')}}, questions());
    EXPECT_FALSE(r) << c.label;
  }
  CommandEvaluator missing({(dir_ / "no-such-program").string(), "m", "k"});
  EXPECT_FALSE(missing.Evaluate(Context::Background(), JSON::object(), questions()));
}

}  // namespace
}  // namespace ostrel::semantic
