// `ostrel worker` as a new user runs it, with the real Codex (npm @openai/codex, locked in
// tests/interop/codex) as its app-server: a private CODEX_HOME whose model provider is the
// loopback stand-in of the Responses API in this folder, the built ostrel-server, and a peer
// that mentions the worker. Where Codex could not be installed, does not start or the stand-in
// is missing, the program exits with 77, which ctest reports as skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>

#include "base/json.h"
#include "plugin/codex/codex_real.h"
#include "machine.h"
#include "pair_fixture.h"
#include "plugin/plugin_fixture.h"
#include "program_run.h"
#include "responses_standin.h"
#include "shared_server.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

// The event objects of a running worker (two-space indented JSON, each closed by a lone "}").
class Events {
 public:
  explicit Events(std::unique_ptr<Child> child) : child_(std::move(child)) {
    reader_ = std::thread([this] {
      std::string object;
      for (;;) {
        std::string line = child_->ReadLine();
        std::lock_guard l(mu_);
        if (line.empty()) {
          closed_ = true;
          cv_.notify_all();
          return;
        }
        object += line + "\n";
        if (line == "}") {
          events_.push_back(JSON::parse(object, nullptr, false));
          object.clear();
          cv_.notify_all();
        }
      }
    });
  }
  ~Events() {
    child_->Signal(SIGKILL);
    reader_.join();
  }
  template <class Pred>
  JSON waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock l(mu_);
    JSON found;
    cv_.wait_for(l, limit, [&] {
      for (const JSON& e : events_) {
        if (pred(e)) {
          found = e;
          return true;
        }
      }
      return closed_;
    });
    return found;
  }
  JSON waitEvent(const std::string& name) {
    return waitFor([&](const JSON& e) { return e.value("event", "") == name; });
  }
  int stop() {
    child_->Signal(SIGTERM);
    return child_->Wait();
  }

 private:
  std::unique_ptr<Child> child_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<JSON> events_;
  bool closed_ = false;
  std::thread reader_;
};

class WorkerCodexTest : public SharedServerTest<WorkerCodexTest> {
 protected:
  static void SetUpTestSuite() {
    skipWithoutCodex();
    SharedServerTest<WorkerCodexTest>::SetUpTestSuite();
  }

  void SetUp() override {
    codexHome_ = dir_.path() + "/codex-home";
    std::filesystem::create_directories(codexHome_);
    project_ = dir_.path() + "/project";
    std::filesystem::create_directories(project_);
    stateDir_ = dir_.path() + "/state";
  }

  // The model provider of the private CODEX_HOME: the stand-in at `base`, without retries, so a
  // failing model ends the turn at once.
  void configure(const std::string& base) {
    std::ofstream(codexHome_ + "/config.toml")
        << "model = \"mock-model\"\nmodel_provider = \"mock\"\n"
           "[model_providers.mock]\nname = \"mock\"\nbase_url = \""
        << base
        << "\"\nwire_api = \"responses\"\nrequest_max_retries = 0\n"
           "stream_max_retries = 0\n";
  }

  std::vector<std::string> env() const {
    const std::string bin = std::filesystem::path(codexBinary()).parent_path().string();
    return {"OSTREL_SERVER=" + server_->url(), "OSTREL_STATE_DIR=" + stateDir_,
            "CODEX_HOME=" + codexHome_, "PATH=" + bin + ":/usr/bin:/bin"};
  }
  std::unique_ptr<Events> worker(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"worker", "--codex-bin", codexBinary(), "--project",
                                     project_};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Events>(home_.start(args, env(), dir_.path() + "/worker.err"));
  }
  std::string errText() const { return readFile(dir_.path() + "/worker.err"); }
  JSON record(const std::string& handle) const {
    return parsed(readFile(stateDir_ + "/" + handle + ".json"));
  }
  JSON inboxRequest(int64_t seq) const {
    for (const auto& e : std::filesystem::directory_iterator(stateDir_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("inbox-") && name.ends_with(".json")) {
        for (const JSON& r : parsed(readFile(e.path().string())).value("requests", JSON::array())) {
          if (r["event"].value("seq", int64_t{0}) == seq) {
            return r;
          }
        }
      }
    }
    return JSON();
  }

  TempDir dir_;
  Machine peer_, home_;
  std::string codexHome_, project_, stateDir_;
};

// A peer mentions the worker; the real Codex runs the turn against the stand-in, which calls
// inbox_reply with the event it was handed; the worker commits the reply only after the turn
// completed. A failing model leaves the next mention for recovery. SIGTERM ends the worker
// cleanly, and a restart resumes the same Codex task.
TEST_F(WorkerCodexTest, AnswersAMentionThroughTheRealCodexAndResumesItsTask) {
  ModelStandIn model;
  ASSERT_FALSE(model.base().empty());
  configure(model.base());
  const std::string question = "What does this project do?";
  // The mention's turn replies, then ends with a final message. The worker's own announcement
  // takes no turn: the worker acknowledges it itself, so the stand-in is given nothing for it.
  ASSERT_TRUE(model.push(JSON::array(
      {{{"when", question},
        {"call", {{"name", "inbox_reply"},
                  {"arguments", {{"seq", "${event_seq}"}, {"text", "It keeps notes."}}}}}},
       {{"text", "Done."}}})));
  const std::string invite = peerWorkspaceInvite(peer_, server_->url());
  std::string handle, thread;
  {
    auto w = worker({"--invite", invite});
    ASSERT_TRUE(w->waitEvent("worker_identity").is_object()) << errText();
    JSON ready = w->waitEvent("ready");
    ASSERT_TRUE(ready.is_object()) << errText();
    EXPECT_EQ(ready["delivery"], "owned_codex_worker");
    EXPECT_EQ(ready["idle_wake"], true);
    handle = ready["connection"];
    thread = ready["thread_id"];
    const JSON rec = record(handle);
    EXPECT_EQ(rec["worker_thread_id"], thread);
    const std::string channel = rec["channel_id"];
    JSON sent = peer_.ok({"send", "--channel", channel, "--text", question, "--mentions",
                          rec["agent_id"]});
    const std::string messageID = sent.value("id", "");

    JSON handled = w->waitFor([&](const JSON& e) {
      return e.value("event", "") == "handled" &&
             inboxRequest(e["event_seq"])["event"]["payload"].value("text", "") == question;
    });
    ASSERT_TRUE(handled.is_object()) << errText();
    // The stand-in was handed that event: its first request names the event's sequence number.
    const std::string named =
        "event_seq\\\":" + std::to_string(handled["event_seq"].get<int64_t>());
    bool seen = false;
    for (const JSON& r : model.requests()) {
      seen = seen || r.value("text", "").find(named) != std::string::npos;
    }
    EXPECT_TRUE(seen);
    // The channel holds the reply, as a reply to the peer's message.
    JSON history = peer_.ok({"history", "--channel", channel});
    const JSON& items = history.is_array() ? history : history.value("messages", JSON::array());
    bool replied = false;
    for (const JSON& m : items) {
      replied = replied || (m.value("text", "") == "It keeps notes." &&
                            m.value("reply_to", JSON()) == JSON(messageID));
    }
    EXPECT_TRUE(replied) << history.dump();

    // The controller's view comes through the worker's controller-only bridge.
    auto control = home_.run({"inbox-control", "--connection", handle, "--action", "requests"},
                             "", {"OSTREL_STATE_DIR=" + stateDir_});
    EXPECT_EQ(control.code, 0) << control.err;
    EXPECT_TRUE(parsed(control.out).contains("requests")) << control.out;

    // A model answering 500: the turn fails and the mention waits for recovery.
    ASSERT_TRUE(model.push(JSON{{"status", 500},
                                {"body", {{"error", {{"message", "model unavailable"}}}}}}));
    peer_.ok({"send", "--channel", channel, "--text", "And now?", "--mentions", rec["agent_id"]});
    JSON failed = w->waitFor([](const JSON& e) {
      return e.value("event", "") == "needs_attention" && e.contains("seq");
    });
    ASSERT_TRUE(failed.is_object()) << errText();
    EXPECT_EQ(failed["error"], "worker turn failed; mention remains pending");
    const JSON request = inboxRequest(failed["seq"]);
    EXPECT_EQ(request["status"], "needs_recovery");
    EXPECT_EQ(request["event"]["payload"]["text"], "And now?");
    EXPECT_EQ(w->stop(), 0) << errText();
  }
  auto w = worker({"--connection", handle});
  JSON ready = w->waitEvent("ready");
  ASSERT_TRUE(ready.is_object()) << errText();
  EXPECT_EQ(ready["thread_id"], thread) << "the same Codex task";
  EXPECT_EQ(w->stop(), 0) << errText();
}

}  // namespace
}  // namespace ostrel::testing
