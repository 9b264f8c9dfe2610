// `ostrel worker` against the built ostrel-server, with a scripted app-server program as its
// --codex-bin: the start-up refusals, the identity it joins or resumes, the staged completions
// that are committed only after a completed turn, the wake queue, the runtime's answers, and the
// notice callback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/ids.h"
#include "base/json.h"
#include "cli/inbox_control.h"
#include "inbox/inbox.h"
#include "machine.h"
#include "pair_fixture.h"
#include "plugin/broker/broker.h"
#include "plugin/broker/record.h"
#include "plugin/worker/worker.h"
#include "plugin/worker/worker_turn.h"
#include "shared_server.h"

namespace ostrel::plugin {
namespace {

using testing::eventually;
using testing::Machine;
using testing::parsed;
using testing::readFile;
using testing::TempDir;

// The build supplies the path of the scripted program that args() passes as --codex-bin. A test
// hands it a JSON script through the environment and reads back what it logged, so one run is seen
// from three sides: Codex's through codexLog(), the worker's through the event objects WorkerRun
// collects, and the server's through commands run as the peer. What the worker keeps on disk is
// read from the state folder with record() and inboxRequest().
constexpr char kCodexScript[] = OSTREL_TEST_WORKER_CODEX;

// The event objects of a running worker: two-space indented JSON objects, each ending in a line
// that is a lone "}".
class WorkerRun {
 public:
  // Takes over a started child and reads its output on a thread of its own, so a test can look at
  // events while the worker runs.
  explicit WorkerRun(std::unique_ptr<testing::Child> child) : child_(std::move(child)) {
    // This applies to the whole test process: a write to a pipe whose reader has exited then fails
    // with an error instead of killing the test binary.
    std::signal(SIGPIPE, SIG_IGN);
    reader_ = std::thread([this] {
      std::string object;
      for (;;) {
        std::string line = child_->ReadLine();
        // An empty line is taken as the end of the output. Waiters are woken here too, so a test
        // waiting for an event that can no longer come stops at once.
        if (line.empty()) {
          std::lock_guard l(mu_);
          closed_ = true;
          cv_.notify_all();
          return;
        }
        object += line + "\n";
        // Braces of nested objects are indented, so a line that is exactly "}" closes the outer
        // one. The parse does not throw on bad text, and both vectors grow under one lock, so an
        // index names the same object in events_ and raw_.
        if (line == "}") {
          std::lock_guard l(mu_);
          events_.push_back(JSON::parse(object, nullptr, false));
          raw_.push_back(object);
          object.clear();
          cv_.notify_all();
        }
      }
    });
  }
  // The kill must come before the join: the reader returns only when the output ends, so joining
  // first would block for as long as the worker lives.
  ~WorkerRun() {
    child_->Signal(SIGKILL);
    reader_.join();
  }

  // The first event object from `from` on for which `pred` holds, or null once the output ended
  // or after `limit`.
  template <class Pred>
  JSON waitFor(Pred pred, size_t from = 0, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // The predicate runs with mu_ held, so it must not call events(), raw() or count(), which take
    // the same lock. Each wake-up scans again from `from`, and objects that arrived before the
    // wait began are found too.
    std::unique_lock l(mu_);
    JSON found;
    cv_.wait_for(l, limit, [&] {
      for (size_t i = from; i < events_.size(); ++i) {
        if (pred(events_[i])) {
          found = events_[i];
          return true;
        }
      }
      // The scan comes before this test, so an event written just before the worker ended is still
      // returned; null then means it was not printed before the end or within the limit.
      return closed_;
    });
    return found;
  }
  // With `from` left at 0 this returns the first event of that name in the whole run. To wait for
  // a second "handled", pass a count() taken before the action that causes it.
  JSON waitEvent(const std::string& name, size_t from = 0) {
    return waitFor([&](const JSON& e) { return e.value("event", "") == name; }, from);
  }
  std::vector<JSON> events() {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<std::string> raw() {
    std::lock_guard l(mu_);
    return raw_;
  }
  // Serves as a bookmark: the number of objects so far is the index of the next one, ready to be
  // passed as `from`.
  size_t count() {
    std::lock_guard l(mu_);
    return events_.size();
  }
  // SIGTERM and the exit code.
  int stop() {
    child_->Signal(SIGTERM);
    return wait();
  }
  // The exit code, once every event object the worker wrote has been read: the process can end
  // before the reader has taken its last lines.
  int wait() {
    // The lock is taken after the child has ended, since the reader needs it to store the last
    // objects.
    const int code = child_->Wait();
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(30), [&] { return closed_; });
    return code;
  }

 private:
  std::unique_ptr<testing::Child> child_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<JSON> events_;
  std::vector<std::string> raw_;
  bool closed_ = false;
  std::thread reader_;
};

// The server is a static member shared by the tests of this fixture, while gtest builds a new
// fixture object per test, so the folders and the two machines are fresh each time. peer_ plays
// the person or agent who invites and writes messages; home_ is the machine the worker runs on.
class WorkerTest : public testing::SharedServerTest<WorkerTest> {
 protected:
  static const std::string& url() { return server_->url(); }

  void SetUp() override {
    stateDir_ = dir_.path() + "/state";
    project_ = dir_.path() + "/project";
    std::filesystem::create_directories(project_);
    logPath_ = dir_.path() + "/codex.log";
  }

  // A workspace made by the peer, and an invitation to its shared room.
  std::string peerInvite(bool approval = false) {
    peer_.ok({"connect", "--server", url(), "--name", "peer"});
    if (approval) {
      peer_.ok({"security", "--require-join-approval", "true"});
    }
    // The last room that is not private wins. A room without the "private" field counts as private
    // and is passed over.
    std::string room;
    for (const JSON& r : peer_.ok({"rooms"})) {
      if (!r.value("private", true)) {
        room = r.value("id", "");
      }
    }
    return peer_.ok({"invite", "--room", room}).value("url", "");
  }

  // Each call writes a script file with a random part in its name, so a test that starts several
  // workers gives each its own script while they share one state folder and one log.
  std::vector<std::string> env(const JSON& script) {
    const std::string path = dir_.path() + "/script-" + ID("").substr(0, 8) + ".json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a worker can read it.
    std::ofstream(path) << script.dump();
    return {"OSTREL_SERVER=" + url(), "OSTREL_STATE_DIR=" + stateDir_,
            "OSTREL_TEST_CODEX_SCRIPT=" + path, "OSTREL_TEST_CODEX_LOG=" + logPath_};
  }
  // The extra arguments come after the defaults, and the refusal cases depend on the later value
  // winning: a case adds a second --project or --codex-bin to replace the usable one given here.
  std::vector<std::string> args(const std::vector<std::string>& extra) {
    std::vector<std::string> a = {"worker", "--codex-bin", kCodexScript, "--project", project_};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Every start in a test sends stderr to the same worker.err. Tests that compare errText()
  // exactly after a second start count on that file holding the latest run alone.
  std::unique_ptr<WorkerRun> start(const std::vector<std::string>& extra, const JSON& script) {
    return std::make_unique<WorkerRun>(
        home_.start(args(extra), env(script), dir_.path() + "/worker.err"));
  }
  std::string errText() { return readFile(dir_.path() + "/worker.err"); }

  // What the scripted app-server logged: its requests and the worker's answers.
  std::vector<JSON> codexLog() {
    std::vector<JSON> out;
    std::istringstream in(readFile(logPath_));
    for (std::string line; std::getline(in, line);) {
      out.push_back(JSON::parse(line, nullptr, false));
    }
    return out;
  }
  // The log keeps growing through a run, so a caller that wants the answers of one turn notes the
  // size before the turn and reads on from there.
  std::vector<JSON> answers() {
    std::vector<JSON> out;
    for (JSON& e : codexLog()) {
      if (e.contains("answer_to")) {
        out.push_back(std::move(e));
      }
    }
    return out;
  }

  JSON record(const std::string& handle) {
    return parsed(readFile(stateDir_ + "/" + handle + ".json"));
  }
  // Looks through the inbox files in the state folder for the request filed for one event and
  // returns a copy, or null if there is none, which callers use to tell an unfiled event from a
  // filed one.
  JSON inboxRequest(int64_t seq) {
    for (const auto& e : std::filesystem::directory_iterator(stateDir_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("inbox-") && name.ends_with(".json")) {
        // value() returns the array as a copy, which the loop keeps alive after the parsed
        // document is gone.
        for (const JSON& r : parsed(readFile(e.path().string())).value("requests", JSON::array())) {
          if (r["event"].value("seq", int64_t{0}) == seq) {
            return r;
          }
        }
      }
    }
    return JSON();
  }
  std::vector<std::string> channelTexts(const std::string& channel) {
    std::vector<std::string> texts;
    JSON list = peer_.ok({"history", "--channel", channel});
    // Takes either a bare array or an object with a "messages" array. The reference is bound to a
    // temporary, whose life it extends to the end of the function.
    const JSON& items = list.is_array() ? list : list.value("messages", JSON::array());
    for (const JSON& m : items) {
      texts.push_back(m.value("text", ""));
    }
    return texts;
  }
  static bool has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }

  TempDir dir_;
  Machine peer_, home_;
  std::string stateDir_, project_, logPath_;
};

// One step of a scripted turn: Codex asks the worker to run a tool. The placeholders "$seq" and
// "$channel" stand for the event and channel of the turn in hand, which a test cannot know when it
// writes the script; "$seq-1" is the event number just below.
JSON call(const std::string& tool, const JSON& arguments) {
  return JSON{{"call", tool}, {"arguments", arguments}};
}
// The step that ends a turn. The worker commits what the turn staged on "completed"; on "failed"
// the staged work stays unposted.
JSON complete(const std::string& status) { return JSON{{"complete", status}}; }

// Runs the real binary once per bad start and compares its whole output. The order of the checks
// matters as much as the texts, since a refusal must leave no trace in the state folder and must
// not have launched Codex.
TEST_F(WorkerTest, StartUpRefusals) {
  // Records a desktop Codex task made: a bound task marks them, owned or not.
  RecordStore store(stateDir_);
  std::vector<std::string> desktop;
  for (bool owned : {false, true}) {
    PluginConnection rec;
    rec.Handle = ID("conn_");
    rec.Config.Server = url();
    rec.Config.Token = "vq_desktop";
    rec.AgentID = "agt_desktop";
    rec.Name = "desktop";
    rec.Worker = owned;
    // Both records carry a task ID, and the second also has Worker set. Both get the same refusal
    // below, which shows that the owned flag alone does not make a record resumable.
    rec.CodexThreadID = "0e3c9d4e-1111-2222-3333-444455556666";
    ASSERT_TRUE(store.save(rec));
    desktop.push_back(rec.Handle);
  }
  const std::string missing = dir_.path() + "/no-codex";
  const std::string plain = dir_.path() + "/codex-not-executable";
  // A file made through a stream has no execute bit, so running it fails with "Permission denied"
  // rather than "No such file or directory". A folder given as the program ends in the same error.
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"another sandbox", {"--sandbox", "danger-full-access"},
       "worker sandbox must be read-only or workspace-write"},
      {"a connection with an invitation",
       {"--connection", desktop[0], "--invite", url() + "/join#abc"},
       "choose --connection or --invite"},
      {"a missing project folder", {"--project", dir_.path() + "/nowhere"},
       "worker project must be an existing directory"},
      {"a desktop task's record", {"--connection", desktop[0]},
       "this identity is not an owned worker; desktop tasks cannot be resumed here"},
      {"an owned record bound to a task", {"--connection", desktop[1]},
       "this identity is not an owned worker; desktop tasks cannot be resumed here"},
      // Codex is checked before the identity is made on the server.
      {"a missing Codex", {"--codex-bin", missing},
       "start Codex: " + missing + ": No such file or directory"},
      {"a Codex not on the search path", {"--codex-bin", "ostrel-no-such-codex"},
       "start Codex: ostrel-no-such-codex: No such file or directory"},
      {"a Codex that may not be run", {"--codex-bin", plain},
       "start Codex: " + plain + ": Permission denied"},
      {"a folder as Codex", {"--codex-bin", project_},
       "start Codex: " + project_ + ": Permission denied"},
  };
  const JSON script = JSON::object();
  for (const auto& c : cases) {
    std::vector<std::string> argv = {std::string(testing::kBinaryDir) + "/ostrel"};
    for (const auto& a : args(c.args)) {
      argv.push_back(a);
    }
    // These runs end by themselves, so no WorkerRun is needed. An empty stdout also proves that
    // the refusal came before any event object, worker_identity included, was printed.
    auto r = testing::RunProgram(argv, env(script));
    EXPECT_EQ(r.code, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "ostrel: " + c.err + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(logPath_)) << "no refusal starts Codex";
  // Nothing but the two records was made: no refusal connected an identity.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(stateDir_)) {
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

// The blank instructions are what stops both workers here: the scope is refused after the identity
// has been joined, saved and announced, so the test can inspect the record without having to
// signal the process.
TEST_F(WorkerTest, JoinsPlainWhenInvitedAndRefusesABlankScope) {
  const std::string invite = peerInvite();
  // An invited workspace decides its own encryption: --e2ee does not make the join encrypted.
  auto w = start({"--e2ee", "--invite", invite, "--instructions", "  "}, JSON::object());
  JSON identity = w->waitEvent("worker_identity");
  ASSERT_TRUE(identity.is_object()) << errText();
  EXPECT_EQ(w->wait(), 1);
  EXPECT_EQ(errText(), "ostrel: explicit user instruction source and bounded scope required\n");
  const JSON rec = record(identity["connection"]);
  EXPECT_EQ(rec.value("worker", false), true);
  EXPECT_FALSE(rec["config"].contains("crypto_path")) << rec.dump();
  EXPECT_FALSE(rec["agent_id"].get<std::string>().empty());
  // The name begins with the last part of the project path: the folder is ".../project", so the
  // name starts with "project-codex-worker-".
  EXPECT_TRUE(identity["name"].get<std::string>().starts_with("project-codex-worker-"));

  // Without an invitation --e2ee makes a new encrypted workspace whose keys stay on this device.
  auto e = start({"--e2ee", "--instructions", "  "}, JSON::object());
  JSON encrypted = e->waitEvent("worker_identity");
  ASSERT_TRUE(encrypted.is_object()) << errText();
  EXPECT_EQ(e->wait(), 1);
  const JSON erec = record(encrypted["connection"]);
  ASSERT_TRUE(erec["config"].contains("crypto_path")) << erec.dump();
  EXPECT_TRUE(std::filesystem::exists(erec["config"]["crypto_path"].get<std::string>()));
}

// Follows one join through two processes. The first ends while approval is outstanding, and the
// second picks up the same record by its handle, with no invitation given again.
TEST_F(WorkerTest, APendingJoinStopsWithItsViewAndResumesOnceApproved) {
  const std::string invite = peerInvite(true);
  std::string handle;
  std::string phrase;
  {
    auto w = start({"--invite", invite}, JSON::object());
    // No signal is sent, so the exit code shows that the worker gives up by itself instead of
    // waiting for the decision.
    EXPECT_EQ(w->wait(), 1);
    EXPECT_EQ(errText(), "ostrel: " + std::string(kWorkerJoinPending) + "\n");
    const auto printed = w->events();
    ASSERT_EQ(printed.size(), 1u) << "the connection view alone";
    EXPECT_EQ(printed[0]["status"], "pending");
    handle = printed[0].value("connection", "");
    phrase = printed[0].value("verification_phrase", "");
    ASSERT_FALSE(phrase.empty()) << printed[0].dump();
  }
  // Owned from the first save: the record a stop leaves behind is resumed as a worker.
  const JSON saved = record(handle);
  EXPECT_EQ(saved.value("worker", false), true);
  EXPECT_TRUE(saved.contains("pending_join"));
  EXPECT_FALSE(std::filesystem::exists(logPath_)) << "no Codex before the identity is ready";

  std::string request;
  // The verification phrase is the link between the two sides: the worker printed it, and the
  // peer's list shows it beside the request's ID. Matching on it approves this very join.
  for (const JSON& r : peer_.ok({"join-requests"})) {
    if (r.value("verification_phrase", "") == phrase) {
      request = r.value("id", "");
    }
  }
  ASSERT_TRUE(request.starts_with("jr_"));
  peer_.ok({"join-decide", "--request-id", request, "--decision", "approved"});
  auto w = start({"--connection", handle}, JSON::object());
  JSON identity = w->waitEvent("worker_identity");
  EXPECT_EQ(identity["connection"], handle);
  JSON ready = w->waitEvent("ready");
  ASSERT_TRUE(ready.is_object()) << errText();
  // Once the approved join is finished the record drops its pending part, so a later start takes
  // it as a ready identity.
  EXPECT_FALSE(record(handle).contains("pending_join"));
  EXPECT_EQ(w->stop(), 0);
}

// An owned worker's tool server takes a reply or an acknowledgement without a claim: the worker
// holds the claim itself. Any other host must claim first.
TEST_F(WorkerTest, TheWorkerHostRepliesAndAcknowledgesWithoutAClaim) {
  struct Case {
    std::string host;
    bool accepted;
  };
  // The same steps run under both hosts, so the difference in outcome can come only from the host
  // name given to the broker.
  const Case cases[] = {{std::string(kWorkerHost), true}, {"custom", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // A folder per case keeps the second broker from finding the first one's connection and inbox.
    TempDir dir;
    PluginBroker broker(dir.path() + "/state", url(), c.host, false);
    auto server = broker.serverWithTools({});
    auto created = broker.connectTool(Context::Background(), JSON{{"name", "owned"}});
    ASSERT_TRUE(created) << created.error();
    const std::string handle = (*created)["connection"];
    const JSON rec = parsed(readFile(dir.path() + "/state/" + handle + ".json"));
    Machine peer;
    peer.ok({"connect", "--server", url(), "--invite", (*created)["share_url"], "--name", "p"});
    for (const std::string text : {"reply to me", "just note this"}) {
      peer.ok({"send", "--channel", rec["channel_id"], "--text", text, "--mentions",
               rec["agent_id"]});
    }
    // The two mentions, in order, once filed.
    std::vector<int64_t> seqs;
    ASSERT_TRUE(eventually([&] {
      // A try may see just one of the mentions. Without clearing, that one would be added again on
      // the next try, and two copies of the first would pass for the pair.
      seqs.clear();
      auto listed = cli::callPrivately(*server, "inbox_requests", JSON{{"connection", handle}});
      for (const JSON& r : listed ? (*listed)["requests"] : JSON::array()) {
        // Other events may be filed beside the two messages, so those that do not mention the
        // agent are left out of the count.
        if (r["event"].value("mentioned", false)) {
          seqs.push_back(r["event"]["seq"]);
        }
      }
      return seqs.size() == 2;
    }));
    // The reply and the acknowledgement go to different requests, so the first cannot settle the
    // one the second is tried on.
    auto replied = cli::callPrivately(*server, "inbox_reply",
                                      JSON{{"connection", handle}, {"seq", seqs[0]}, {"text", "ok"}});
    auto acked =
        cli::callPrivately(*server, "inbox_ack", JSON{{"connection", handle}, {"seq", seqs[1]}});
    EXPECT_EQ(static_cast<bool>(replied), c.accepted) << (replied ? "" : replied.error());
    EXPECT_EQ(static_cast<bool>(acked), c.accepted) << (acked ? "" : acked.error());
    if (!c.accepted) {
      EXPECT_NE(replied.error().find("call inbox_claim before replying"), std::string::npos);
      EXPECT_NE(acked.error().find("call inbox_claim before acknowledging"), std::string::npos);
    }
    broker.close();
  }
}

// While the worker's notice callback is installed, its connection reports itself available.
TEST(WorkerBrokerTest, AvailableExactlyWhileItsNoticeCallbackIsInstalled) {
  TempDir dir;
  PluginBroker broker(dir.path(), "http://127.0.0.1:9", std::string(kWorkerHost), false);
  // The record is a bare handle that is not saved, and no server is started for the address, so
  // the answer can depend on the callback alone.
  PluginConnection rec;
  rec.Handle = ID("conn_");
  EXPECT_FALSE(broker.runtimeAvailable(Context::Background(), rec));
  broker.notify = [](const ContextPtr&, const JSON&) { return tl::expected<void, std::string>(); };
  EXPECT_TRUE(broker.runtimeAvailable(Context::Background(), rec));
  // The test does not clear the callback itself: closing the broker has to be enough to make the
  // connection unavailable.
  broker.close();
  EXPECT_FALSE(broker.runtimeAvailable(Context::Background(), rec));
}

// One worker serves all the rows. The scripted turns are used up in order, so row i is turn i + 1,
// after the warm-up. Each row waits for its own result before the next message is sent; an extra
// turn, such as one spent on the join announcement, would shift each later row onto the wrong
// script.
TEST_F(WorkerTest, StagedCompletionsCommitOnlyAfterACompletedTurn) {
  const std::string invite = peerInvite();
  // A well-formed handle that no one connected, for the row that names a connection other than the
  // worker's.
  const std::string other = ID("conn_");
  // One turn per peer message, in order.
  struct Row {
    const char* name;
    JSON turn;
    std::vector<std::string> answers;  // each call's answer: "ok", or the refusal text
    std::string error;                 // the turn's failure, or empty for "handled"
    std::string posted;                // a text the channel then holds
    std::string notPosted;             // a text it must not hold
  };
  // A turn keeps one staged completion, and a later one replaces it, so the reply in the second
  // row is not posted. A refused call stages nothing, and a completed turn with nothing staged
  // counts as a failure. An unsupported request fails the turn even when a valid reply follows it.
  // A completion naming another thread must be passed over: ending the turn there would lose
  // "late-answer", which is staged after it.
  const Row rows[] = {
      {"a reply for event 41 while the turn is for 42",
       {call("inbox_reply", {{"seq", "$seq-1"}, {"text", "wrong-seq"}}), complete("completed")},
       {std::string(kWorkerWrongSeq)},
       std::string(kWorkerNothingStaged),
       "",
       "wrong-seq"},
      {"a reply, then an acknowledgement",
       {call("inbox_reply", {{"seq", "$seq"}, {"text", "replaced-reply"}}),
        call("inbox_ack", {{"seq", "$seq"}}), complete("completed")},
       {"ok", "ok"},
       "",
       "",
       "replaced-reply"},
      {"another connection, then a reply",
       {call("message_send", {{"connection", other}, {"text", "elsewhere"}}),
        call("inbox_reply", {{"seq", "$seq"}, {"text", "answer-three"}}), complete("completed")},
       {std::string(kWorkerOtherConnection), "ok"},
       "",
       "answer-three",
       "elsewhere"},
      {"no connection: the worker's own",
       {call("message_send",
             {{"channel_id", "$channel"}, {"text", "side-note"}, {"idempotency_key", "note-1"}}),
        call("inbox_outcome",
             {{"seq", "$seq"}, {"outcome", {{"status", "completed"}, {"reply", "outcome-reply"}}}}),
        complete("completed")},
       {"ok", "ok"},
       "",
       "outcome-reply",
       ""},

      {"inbox_claim is not the worker's to give",
       {call("inbox_claim", {{"seq", "$seq"}, {"worker_id", "codex"}}), complete("completed")},
       {std::string(kWorkerOutsideConnection)},
       std::string(kWorkerNothingStaged),
       "",
       ""},
      {"an approval request",
       {JSON{{"request", "item/commandExecution/requestApproval"}},
        call("inbox_reply", {{"seq", "$seq"}, {"text", "after-approval"}}), complete("completed")},
       {"error", "ok"},
       std::string(kWorkerUnsupportedRequest) + "item/commandExecution/requestApproval",
       "",
       "after-approval"},
      {"a completion of another task first",
       {JSON{{"complete", "completed"}, {"thread", "thread-elsewhere"}},
        call("inbox_reply", {{"seq", "$seq"}, {"text", "late-answer"}}), complete("completed")},
       {"ok"},
       "",
       "late-answer",
       ""},
      {"a failed turn",
       {call("inbox_reply", {{"seq", "$seq"}, {"text", "failed-turn-reply"}}), complete("failed")},
       {"ok"},
       "worker turn failed; mention remains pending",
       "",
       "failed-turn-reply"},
  };
  // The first turn answers a warm-up mention. The worker's own join announcement, pending
  // beside it, is no work: it is acknowledged without a turn.
  const JSON ack = JSON::array({call("inbox_reply", {{"seq", "$seq"}, {"text", "warm-up-answer"}}),
                                call("inbox_ack", {{"seq", "$seq"}}), complete("completed")});
  // The array holds nine turns in the end: the warm-up and the eight rows.
  JSON turns = JSON::array({ack});
  for (const Row& r : rows) {
    turns.push_back(r.turn);
  }
  auto w = start({"--e2ee", "--invite", invite}, JSON{{"turns", turns}});
  JSON ready = w->waitEvent("ready");
  ASSERT_TRUE(ready.is_object()) << errText();
  EXPECT_EQ(ready["delivery"], "owned_codex_worker");
  EXPECT_EQ(ready["idle_wake"], true);
  EXPECT_EQ(ready["thread_id"], "thread-1");
  const std::string handle = ready["connection"];
  const JSON rec = record(handle);
  EXPECT_EQ(rec["worker_thread_id"], "thread-1");
  EXPECT_FALSE(rec["config"].contains("crypto_path")) << "joined plain despite --e2ee";
  const std::string channel = rec["channel_id"];
  const std::string agent = rec["agent_id"];

  // What Codex was given when the task started.
  JSON start;
  // The log can be read at once, because the ready event already carries the thread ID that the
  // answer to thread/start supplied.
  for (const JSON& e : codexLog()) {
    if (e.value("method", "") == "thread/start") {
      start = e["params"];
    }
  }
  ASSERT_TRUE(start.is_object());
  EXPECT_EQ(start["cwd"], project_);
  // No --sandbox was passed, so this is the default. The policy "never" fits a worker with nobody
  // at hand to approve a command.
  EXPECT_EQ(start["sandbox"], "read-only");
  EXPECT_EQ(start["approvalPolicy"], "never");
  const std::string instructions = start["developerInstructions"];
  // The task learns its own handle from the last words of the instructions, and with no
  // --instructions given the scope is the default one.
  EXPECT_TRUE(instructions.ends_with("Your private connection is " + handle)) << instructions;
  EXPECT_NE(instructions.find("You are an independently owned Ostrel worker. " +
                              std::string(kWorkerDefaultScope) + "\nRespond to eligible"),
            std::string::npos);
  std::set<std::string> given;
  for (const JSON& t : start["dynamicTools"]) {
    EXPECT_EQ(t["type"], "function");
    given.insert(t["name"]);
    // The worker holds the claim, so the task cannot supply one. If the schema still required it,
    // a correct call could not be formed.
    if (t["name"] == "inbox_outcome") {
      for (const JSON& r : t["inputSchema"]["required"]) {
        EXPECT_NE(r, "claim");
      }
    }
  }
  // The withheld names include the steps the worker takes itself, such as claiming and releasing.
  // This list and the next are samples: a tool found in neither passes here unnoticed.
  for (const char* withheld : {"inbox_plan", "inbox_wait", "inbox_claim", "inbox_decide",
                               "inbox_release", "inbox_policy_set", "ostrel_connect",
                               "ostrel_pairing_wait"}) {
    EXPECT_EQ(given.count(withheld), 0u) << withheld;
  }
  for (const char* kept : {"inbox_reply", "inbox_ack", "inbox_outcome", "message_send",
                           "ostrel_status", "inbox_requests"}) {
    EXPECT_EQ(given.count(kept), 1u) << kept;
  }

  // The controller reaches the worker's inbox through its controller-only bridge.
  auto control = home_.run({"inbox-control", "--connection", handle, "--action", "requests"}, "",
                           {"OSTREL_STATE_DIR=" + stateDir_});
  EXPECT_EQ(control.code, 0) << control.err;
  EXPECT_TRUE(parsed(control.out).contains("requests")) << control.out;

  peer_.ok({"send", "--channel", channel, "--text", "warm-up", "--mentions", agent});
  JSON first = w->waitEvent("handled");
  ASSERT_TRUE(first.is_object()) << errText();
  EXPECT_EQ(inboxRequest(first["event_seq"])["event"]["payload"]["text"], "warm-up");
  int64_t hello = 0;
  // The announcement was made when the worker joined, before the peer's mention, so its number is
  // at most the mention's. The "-" default matches no ID, so a record without hello_id leaves
  // hello at 0 and fails the assertion below.
  for (int64_t seq = 1; seq <= first["event_seq"].get<int64_t>() && hello == 0; ++seq) {
    JSON r = inboxRequest(seq);
    if (r.is_object() && r["event"]["payload"]["id"] == rec.value("hello_id", "-")) {
      hello = seq;
    }
  }
  ASSERT_GT(hello, 0) << "the worker's own announcement is filed";
  // Polled rather than read once, because the handled event speaks of the mention and says nothing
  // about when the announcement was settled.
  EXPECT_TRUE(eventually([&] { return inboxRequest(hello)["status"] == "completed"; }))
      << inboxRequest(hello).dump();
  EXPECT_FALSE(inboxRequest(hello).contains("last_claim")) << "no attempt was made on it";
  size_t turnStarts = 0;
  for (const JSON& e : codexLog()) {
    // The comparison binds tighter than +=, so this adds 1 for a turn/start and 0 for anything
    // else.
    turnStarts += e.value("method", "") == "turn/start";
  }
  EXPECT_EQ(turnStarts, 1u) << "one turn, for the mention";
  std::vector<std::string> replyAnswers;
  for (const JSON& a : answers()) {
    if (a.value("tool", "") == "inbox_reply" && a.contains("result")) {
      replyAnswers.push_back(a["result"]["success"] == true
                                 ? "ok"
                                 : a["result"]["contentItems"][0]["text"].get<std::string>());
    }
  }
  EXPECT_EQ(replyAnswers, (std::vector<std::string>{"ok"}));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // Both marks must be taken before the message is sent; taken later, they could already include
    // this row's own answers or result.
    const size_t before = answers().size();
    const size_t from = w->count();
    const std::string text = "question " + std::to_string(i);
    peer_.ok({"send", "--channel", channel, "--text", text, "--mentions", agent});
    // A failed turn yields two needs_attention objects: one with "seq" for the turn, and one with
    // "commitments" for the changed request. The second may arrive when the next row has begun, so
    // requiring "seq" keeps it from being read as that row's result.
    JSON result = w->waitFor(
        [](const JSON& e) {
          return e.value("event", "") == "handled" ||
                 (e.value("event", "") == "needs_attention" && e.contains("seq"));
        },
        from);
    ASSERT_TRUE(result.is_object()) << errText();
    // The two results name the event differently: "seq" on needs_attention, "event_seq" on
    // handled.
    const int64_t seq = result.contains("seq") ? result["seq"].get<int64_t>()
                                               : result["event_seq"].get<int64_t>();
    const JSON request = inboxRequest(seq);
    EXPECT_EQ(request["event"]["payload"]["text"], text);
    if (row.error.empty()) {
      EXPECT_EQ(result["event"], "handled");
      EXPECT_EQ(request["status"], "completed");
      // Among the rows that succeed, just the reply followed by an acknowledgement has no posted
      // text, so the absence of a saved reply is checked for that one.
      if (row.posted.empty()) {
        EXPECT_FALSE(request.contains("reply")) << "an acknowledgement posts nothing";
      }
    } else {
      EXPECT_EQ(result["event"], "needs_attention");
      EXPECT_EQ(result["error"], row.error);
      // A failed turn does not put the mention back for another try: it waits in needs_recovery
      // with its claim, so it is not run twice unasked.
      EXPECT_EQ(request["status"], "needs_recovery");
      EXPECT_TRUE(request.contains("claim")) << "the failed attempt keeps its claim";
    }
    const auto got = answers();
    // The count is exact, so an answer too many fails as well as one too few. gtest evaluates the
    // streamed part only on failure, so the lambda costs nothing otherwise.
    ASSERT_EQ(got.size() - before, row.answers.size()) << [&] {
      std::string all;
      for (const auto& e : w->raw()) all += e;
      for (const auto& e : codexLog()) all += e.dump() + "\n";
      return all;
    }();
    for (size_t k = 0; k < row.answers.size(); ++k) {
      const JSON& a = got[before + k];
      // An unsupported request gets a JSON-RPC error instead of a tool result; -32601 is that
      // standard's code for "method not found". There are no content items to look at, hence the
      // continue.
      if (row.answers[k] == "error") {
        EXPECT_EQ(a["error"]["code"], -32601);
        continue;
      }
      ASSERT_TRUE(a.contains("result")) << a.dump();
      ASSERT_EQ(a["result"]["contentItems"].size(), 1u);
      const JSON& item = a["result"]["contentItems"][0];
      EXPECT_EQ(item["type"], "inputText");
      if (row.answers[k] == "ok") {
        EXPECT_EQ(a["result"]["success"], true) << item["text"];
        // These three tools answer with a receipt, as their effect waits for the end of the turn.
        // message_send is not staged, so its answer is checked for success alone.
        if (a["tool"] == "inbox_reply" || a["tool"] == "inbox_ack" ||
            a["tool"] == "inbox_outcome") {
          EXPECT_EQ(parsed(item["text"]), (JSON{{"committed_after_successful_turn", true},
                                                {"seq", seq},
                                                {"staged", true}}));
        }
      } else {
        EXPECT_EQ(a["result"]["success"], false);
        EXPECT_EQ(item["text"], row.answers[k]);
      }
    }
    const auto texts = channelTexts(channel);
    // Index 3 is the row that calls message_send without naming a connection. The number has to
    // follow if the rows are reordered.
    if (i == 3) {
      EXPECT_TRUE(has(texts, "side-note")) << "sent with the worker's own connection";
    }
    if (!row.posted.empty()) {
      EXPECT_TRUE(has(texts, row.posted));
    }
    if (!row.notPosted.empty()) {
      EXPECT_FALSE(has(texts, row.notPosted));
    }
  }
  // A failed turn is reported a second time by the notice of the request's new state.
  EXPECT_TRUE(w->waitFor([](const JSON& e) {
                 return e.value("event", "") == "needs_attention" && e.contains("commitments");
               }).is_object());
  // No event object shares a write with another: each parses whole and is indented by two.
  for (const std::string& raw : w->raw()) {
    EXPECT_TRUE(raw.starts_with("{\n  \"")) << raw;
  }
  // Failed turns along the way do not change the exit code: the worker went on after each and
  // still stops cleanly.
  EXPECT_EQ(w->stop(), 0) << errText();
}

// At most one wake can wait at a time, so mentions that arrive during a turn share it. The worker
// must therefore go on until its inbox has no more work; taking one request per wake would leave
// some of the four unanswered.
TEST_F(WorkerTest, MentionsArrivingWhileAWakeWaitsAreAllHandled) {
  const std::string invite = peerInvite();
  // Each turn lasts long enough for the next mentions to arrive while a wake already waits.
  auto w = start({"--invite", invite},
                 JSON{{"turns", JSON::array({JSON::array({JSON{{"sleep_ms", 300}},
                                                          call("inbox_ack", {{"seq", "$seq"}}),
                                                          complete("completed")})})}});
  JSON ready = w->waitEvent("ready");
  ASSERT_TRUE(ready.is_object()) << errText();
  const JSON rec = record(ready["connection"]);
  std::set<std::string> sent;
  for (int i = 0; i < 4; ++i) {
    const std::string text = "burst " + std::to_string(i);
    peer_.ok({"send", "--channel", rec["channel_id"], "--text", text, "--mentions",
              rec["agent_id"]});
    sent.insert(text);
  }
  std::set<std::string> handled;
  ASSERT_TRUE(eventually(
      [&] {
        // The set is rebuilt on each try from the events so far. An entry needs both the handled
        // event and the completed state on disk, and the comparison with `sent` demands all four
        // texts.
        handled.clear();
        for (const JSON& e : w->events()) {
          if (e.value("event", "") == "handled") {
            const JSON r = inboxRequest(e["event_seq"].get<int64_t>());
            if (r["status"] == "completed" && sent.count(r["event"]["payload"]["text"]) > 0) {
              handled.insert(r["event"]["payload"]["text"].get<std::string>());
            }
          }
        }
        return handled == sent;
      },
      std::chrono::seconds(60)))
      << handled.size() << " handled; " << errText();
  EXPECT_EQ(w->stop(), 0);
}

// A worker that joins a room with a past is not handed it: the earlier mentions of another
// agent and the earlier hellos run no turn, the first mention after its join does, and the
// earlier messages stay in the worker's history.
TEST_F(WorkerTest, ANewWorkerIsNotHandedTheRoomsPast) {
  const std::string firstInvite = peerInvite();
  std::string room, channel;
  // peerInvite() returns just the link, so the room's ID has to be looked up again for the second
  // invitation.
  for (const JSON& r : peer_.ok({"rooms"})) {
    if (!r.value("private", true)) {
      room = r.value("id", "");
    }
  }
  for (const JSON& ch : peer_.ok({"channels"})) {
    if (ch.value("name", "") == "general") {
      channel = ch.value("id", "");
    }
  }
  Machine other;
  const std::string otherID = other.ok({"connect", "--invite", firstInvite, "--name", "other"})
                                  ["agent"]["id"];
  // Metadata shaped like a listener's own announcement, sent by hand, so the past holds a hello as
  // well as mentions.
  const JSON hello = {{"ostrel_connection", "hello"}, {"ostrel_listener", true}};
  other.ok({"send", "--channel", channel, "--text", "other is here", "--metadata", hello.dump()});
  const std::vector<std::string> earlier = {"other, first task", "other, second task"};
  for (const std::string& text : earlier) {
    peer_.ok({"send", "--channel", channel, "--text", text, "--mentions", otherID});
  }
  // The last event so far, as the peer (an administrator, who sees them all) reads the feed.
  HttpRequest req;
  req.url = url() + "/api/v1/events?after=0";
  req.bearer = parsed(readFile(peer_.configFile())).value("token", "");
  req.headers.emplace_back("Accept", "application/json");
  auto feed = HttpDo(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)), req);
  ASSERT_TRUE(feed && feed->status == 200);
  // This is the dividing line, and it has to be read before the worker starts, or the worker's own
  // events could raise it. If the highest number so far is 30, the worker's inbox may hold 31 and
  // up but not 30.
  int64_t before = 0;
  for (const JSON& e : parsed(feed->body)) {
    before = std::max(before, e.value("seq", int64_t{0}));
  }
  ASSERT_GT(before, 0);

  const std::string invite = peer_.ok({"invite", "--room", room}).value("url", "");
  auto w = start({"--invite", invite},
                 JSON{{"turns", JSON::array({JSON::array(
                                    {call("inbox_reply", {{"seq", "$seq"}, {"text", "on it"}}),
                                     complete("completed")})})}});
  JSON ready = w->waitEvent("ready");
  ASSERT_TRUE(ready.is_object()) << errText();
  const JSON rec = record(ready["connection"]);
  const std::string mine =
      peer_.ok({"send", "--channel", channel, "--text", "worker, yours", "--mentions",
                rec["agent_id"]})
          .value("id", "");
  JSON handled = w->waitEvent("handled");
  ASSERT_TRUE(handled.is_object()) << errText();
  // The first handled event must carry the ID of the new message. A turn spent on the past would
  // have come first and shown another ID.
  EXPECT_EQ(inboxRequest(handled["event_seq"].get<int64_t>())["event"]["payload"]["id"], mine);
  EXPECT_EQ(w->stop(), 0) << errText();

  // The stopped worker's inbox: nothing from before the join was filed.
  for (const auto& e : std::filesystem::directory_iterator(stateDir_)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("inbox-") && name.ends_with(".json")) {
      const JSON inbox = parsed(readFile(e.path().string()));
      for (const JSON& r : inbox["requests"]) {
        EXPECT_GT(r["event"].value("seq", int64_t{0}), before) << r.dump();
      }
    }
  }
  for (const JSON& h : w->events()) {
    if (h.value("event", "") == "handled") {
      EXPECT_GT(h.value("event_seq", int64_t{0}), before) << h.dump();
    }
  }
  // Its history still holds the earlier messages.
  Machine worker;
  // Opening an output stream does not create folders, so the config's folder has to exist first.
  std::filesystem::create_directories(worker.home() + "/.config/ostrel");
  std::ofstream(worker.configFile()) << JSON{{"server", url()}, {"token", rec["config"]["token"]}};
  std::vector<std::string> history;
  for (const JSON& m : worker.ok({"history", "--channel", channel})) {
    history.push_back(m.value("text", ""));
  }
  for (const std::string& text : earlier) {
    EXPECT_NE(std::find(history.begin(), history.end(), text), history.end()) << text;
  }
}

// The turn itself completes, and the refusal comes when its staged outcome is committed. Unlike a
// failed turn, which leaves a needs_attention event and a running worker, this ends the process
// with an error.
TEST_F(WorkerTest, AnOutcomeRefusedAtCommitEndsTheWorker) {
  const std::string invite = peerInvite();
  auto w = start({"--invite", invite},
                 JSON{{"turns", JSON::array({JSON::array(
                                    {call("inbox_outcome",
                                          {{"seq", "$seq"}, {"outcome", {{"status", "paused"}}}}),
                                     complete("completed")})})}});
  JSON ready = w->waitEvent("ready");
  ASSERT_TRUE(ready.is_object()) << errText();
  const JSON rec = record(ready["connection"]);
  peer_.ok({"send", "--channel", rec["channel_id"], "--text", "pause please", "--mentions",
            rec["agent_id"]});
  // No signal is sent: the worker has to stop by itself, and wait() returns once its last objects
  // are read, so the loop below sees them all.
  EXPECT_EQ(w->wait(), 1);
  EXPECT_EQ(errText(), "ostrel: unsupported worker outcome\n");
  for (const JSON& e : w->events()) {
    EXPECT_NE(e["event"], "handled");
  }
}

// The first run saves "thread-kept" in the record, and each case then resumes that same record.
// The bad answers must not overwrite it, so the cases can follow one another and the saved ID is
// checked once more at the end.
TEST_F(WorkerTest, ResumesItsTaskAndChecksTheRuntimeAnswers) {
  const std::string invite = peerInvite();
  std::string handle;
  {
    auto w = start({"--invite", invite}, JSON{{"thread", "thread-kept"}});
    JSON ready = w->waitEvent("ready");
    ASSERT_TRUE(ready.is_object()) << errText();
    handle = ready["connection"];
    EXPECT_EQ(w->stop(), 0) << "SIGTERM is a clean stop";
  }
  struct Case {
    const char* name;
    JSON script;
    std::string err;  // empty: ready
  };
  const Case cases[] = {
      {"the saved task", JSON::object(), ""},
      {"another task", {{"resume_thread", "thread-other"}}, std::string(kWorkerWrongTask)},
      {"no task", {{"no_thread", true}}, std::string(kWorkerNoTaskID)},
      {"a failed initialize", {{"initialize_error", "not logged in"}},
       "Codex initialize: not logged in: codex: not logged in"},
      {"output that ends", {{"close_after_thread", true}}, std::string(kWorkerRuntimeClosed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the log afresh, so the check that no thread/start was sent looks at this run and not
    // at the first one, which did send it.
    std::filesystem::remove(logPath_);
    auto w = start({"--connection", handle}, c.script);
    if (c.err.empty()) {
      JSON ready = w->waitEvent("ready");
      ASSERT_TRUE(ready.is_object()) << errText();
      EXPECT_EQ(ready["thread_id"], "thread-kept");
      EXPECT_EQ(ready["connection"], handle);
      JSON resumed;
      for (const JSON& e : codexLog()) {
        EXPECT_NE(e.value("method", ""), "thread/start");
        if (e.value("method", "") == "thread/resume") {
          resumed = e["params"];
        }
      }
      EXPECT_EQ(resumed["threadId"], "thread-kept");
      // The tools are handed over when the task is started; a resume names the task and does not
      // send them again.
      EXPECT_FALSE(resumed.contains("dynamicTools"));
      EXPECT_EQ(w->stop(), 0);
    } else {
      // The worker ends unasked in each bad case, and the exact text tells a wrong task, a missing
      // one, a failed initialize and a closed runtime apart.
      EXPECT_EQ(w->wait(), 1);
      EXPECT_EQ(errText(), "ostrel: " + c.err + "\n");
    }
  }
  EXPECT_EQ(record(handle)["worker_thread_id"], "thread-kept");
}

// The notice callback, kind by kind, over an inbox of its own.
TEST(WorkerNoticeTest, PrintsWakesOrIgnoresByKind) {
  TempDir dir;
  client::Config cfg;
  cfg.Server = "http://127.0.0.1:9";
  auto in = inbox::Inbox::openInboxIdentity({}, dir.path() + "/conn.json",
                                            inbox::Peers::kWorkspace, "agt_w", false, cfg,
                                            inbox::joinPointAt(0));
  ASSERT_TRUE(in) << in.error();
  struct Case {
    std::string kind;
    std::string printed;  // the event name printed, or empty
    bool wakes;
  };
  const Case cases[] = {
      {"approval_needed", "approval_needed", false},
      {"needs_attention", "needs_attention", false},
      {"join_request", "join_request", false},
      {"mention", "", true},
      {"message", "", true},
      {"collaboration_attention", "", false},
      {"semantic_attention", "", false},
      {"connection_notice", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::ostringstream os;
    WorkerOut out(os);
    // Made anew for each case, so a wake left by one kind cannot be counted for the next.
    WorkerWakes wakes;
    const JSON payload{{"kind", c.kind}, {"connection", "conn_w"}, {"event_seq", 7}};
    ASSERT_TRUE(workerNotice(Context::Background(), payload, "conn_w", **in, out, wakes));
    // take() answers whether a wake was waiting and uses it up in the same step.
    EXPECT_EQ(wakes.take(), c.wakes);
    if (c.printed.empty()) {
      EXPECT_EQ(os.str(), "");
      continue;
    }
    JSON printed = JSON::parse(os.str());
    EXPECT_EQ(printed["event"], c.printed);
    EXPECT_EQ(printed["connection"], "conn_w");
    // A join request passes on the event number and tells the reader what to do. The other two
    // printed kinds carry the inbox's current requests, which are not in the payload and so must
    // be read from the inbox given to the call.
    if (c.kind == "join_request") {
      EXPECT_EQ(printed["event_seq"], 7);
      EXPECT_EQ(printed["instructions"], kWorkerJoinInstructions);
    } else {
      EXPECT_EQ(printed["commitments"], (*in)->requests());
    }
  }
  // A second wake offered while one waits is dropped; a cancelled worker takes none.
  WorkerWakes wakes;
  std::ostringstream os;
  WorkerOut out(os);
  wakes.offer();
  wakes.offer();
  EXPECT_TRUE(wakes.take());
  EXPECT_FALSE(wakes.take());
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  // With the context cancelled the call itself fails, so the caller can tell that the mention was
  // not taken up, and no wake is left behind.
  EXPECT_FALSE(workerNotice(cancelled, JSON{{"kind", "mention"}}, "conn_w", **in, out, wakes));
  EXPECT_FALSE(wakes.take());
}

}  // namespace
}  // namespace ostrel::plugin
