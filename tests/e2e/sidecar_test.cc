// `ostrel sidecar` driven by a test host that writes request lines, against the built
// ostrel-server: the ready line, replies in order with their ids, the fixed refusals, the host's
// availability, notices between replies, the line limit and a signal while a read blocks.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "base/json.h"
#include "line_host.h"
#include "machine.h"
#include "shared_server.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

constexpr char kBadRequest[] = "request requires id, method, and optional params object";

class SidecarTest : public SharedServerTest<SidecarTest> {
 protected:
  std::unique_ptr<LineHost> sidecar(const std::string& stateDir,
                                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"sidecar"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<LineHost>(home_.start(
        args, {"OSTREL_SERVER=" + server_->url(), "OSTREL_STATE_DIR=" + stateDir}));
  }

  // Connects a fresh agent (or joins with `url`); the connect result.
  static JSON connect(LineHost& host, const JSON& id, const JSON& params) {
    JSON reply = host.request(id, "connect", params);
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.value("result", JSON::object());
  }

  Machine home_;
};

TEST_F(SidecarTest, AnswersEachLineInOrderWithItsOwnId) {
  TempDir state;
  auto host = sidecar(state.path() + "/state");

  // The ready line comes before any input, written canonically (sorted keys).
  ASSERT_TRUE(host->waitFor([](const auto& lines) { return !lines.empty(); }));
  const std::string first = host->lines()[0];
  JSON ready = JSON::parse(first);
  EXPECT_EQ(first, CanonicalJSON(ready));
  EXPECT_TRUE(first.starts_with(R"({"capabilities":{"approval_queue":true,)")) << first;
  EXPECT_EQ(ready["event"], "ready");
  EXPECT_EQ(ready["protocol"], "ostrel/1");
  EXPECT_EQ(ready["execution"], (JSON{{"mode", "background_delegate"},
                                      {"foreground_execution", false},
                                      {"claim_required", true}}));
  EXPECT_EQ(ready["capabilities"].size(), 14u);
  for (const auto& [flag, on] : ready["capabilities"].items()) {
    EXPECT_EQ(on, true) << flag;
  }
  EXPECT_FALSE(ready["instructions"].get<std::string>().empty());

  const JSON created = connect(*host, "c-1", {{"name", "alice"}});
  const std::string handle = created.value("connection", "");
  ASSERT_FALSE(handle.empty()) << created.dump();

  // Ids come back exactly as sent.
  JSON seven = host->request(7, "status", {{"connection", handle}});
  EXPECT_EQ(seven["id"], 7);
  EXPECT_EQ(seven["result"]["connection"], handle);
  JSON named = host->request("seven", "status", {{"connection", handle}});
  EXPECT_EQ(named["id"], "seven");
  const JSON record = parsed(readFile(state.path() + "/state/" + handle + ".json"));
  EXPECT_EQ(named["result"]["agent_id"], record["agent_id"]);

  // Lines that are not requests get the fixed error with a null id, and the loop goes on.
  for (const std::string line : {std::string(R"({"id":null,"method":"status"})"),
                                 std::string("not json"), std::string(R"({"method":"status"})"),
                                 std::string(R"({"id":3,"method":"status","params":[]})")}) {
    const size_t before = host->lines().size();
    ASSERT_TRUE(host->write(line + "\n"));
    // The answer is the next line that is not a notice: a notice may come in between.
    std::string answer;
    ASSERT_TRUE(host->waitFor([&](const auto& lines) {
      for (size_t i = before; i < lines.size(); ++i) {
        JSON m = JSON::parse(lines[i], nullptr, false);
        if (!m.is_object() || !m.contains("event")) {
          answer = lines[i];
          return true;
        }
      }
      return false;
    }));
    EXPECT_EQ(answer, R"({"error":")" + std::string(kBadRequest) + R"(","id":null})") << line;
  }

  // The host's word on its availability: a boolean only, then the host callback wakes it.
  JSON text = host->request(1, "host_status", {{"connection", handle}, {"available", "true"}});
  EXPECT_EQ(text["error"], "host_status requires connection and boolean available");
  JSON unknown = host->request(2, "host_status",
                               {{"connection", "conn_00000000000000000000000000000000"},
                                {"available", true}});
  EXPECT_TRUE(unknown.contains("error")) << unknown.dump();
  JSON said = host->request(3, "host_status", {{"connection", handle}, {"available", true}});
  EXPECT_EQ(said["result"], (JSON{{"ok", true}, {"expires_in_seconds", 90}}));
  JSON status = host->request(4, "status", {{"connection", handle}});
  EXPECT_EQ(status["result"]["delivery"], "host_callback");
  EXPECT_EQ(status["result"]["idle_wake"], true);
  EXPECT_EQ(status["result"]["inbox_bridge"]["available"], true);

  // An alias and its tool answer alike. A notice (the connection's hello) may be filed while
  // they run, so the tool's answer must match the alias's just before or just after it.
  JSON pending = host->request(5, "pending", {{"connection", handle}});
  JSON next = host->request(6, "inbox_next", {{"connection", handle}});
  JSON pendingAfter = host->request(11, "pending", {{"connection", handle}});
  ASSERT_TRUE(pending.contains("result")) << pending.dump();
  EXPECT_TRUE(next["result"] == pending["result"] || next["result"] == pendingAfter["result"])
      << next.dump() << "\n" << pending.dump() << "\n" << pendingAfter.dump();

  // A tool error result: the canonical JSON text of its value. A tool the server does not
  // offer, too.
  JSON refused = host->request(8, "message_send",
                               {{"connection", handle}, {"channel_id", "chn_missing"},
                                {"text", "x"}});
  ASSERT_TRUE(refused["error"].is_string()) << refused.dump();
  const std::string errorText = refused["error"];
  JSON errorValue = JSON::parse(errorText, nullptr, false);
  ASSERT_FALSE(errorValue.is_discarded()) << errorText;
  EXPECT_EQ(errorText, CanonicalJSON(errorValue));
  JSON missing = host->request(9, "no_such_tool", JSON::object());
  EXPECT_NE(missing.value("error", "").find("no_such_tool"), std::string::npos) << missing.dump();

  JSON tools = host->request(10, "tools");
  ASSERT_TRUE(tools["result"]["tools"].is_array());
  bool waits = false;
  for (const JSON& t : tools["result"]["tools"]) {
    waits = waits || t["name"] == "inbox_wait";
  }
  EXPECT_TRUE(waits);

  // End of input ends the sidecar cleanly.
  host->child().CloseStdin();
  EXPECT_EQ(host->child().Wait(), 0);
}

TEST_F(SidecarTest, PeerMentionArrivesAsItsOwnNoticeLine) {
  TempDir a, b;
  auto alice = sidecar(a.path() + "/state");
  auto bob = sidecar(b.path() + "/state");
  const JSON created = connect(*alice, 1, {{"name", "alice"}});
  const std::string aliceHandle = created["connection"];
  const JSON joined = connect(*bob, 1, {{"url", created["share_url"]}, {"name", "bob"}});
  const std::string bobHandle = joined["connection"];
  JSON bobRecord = parsed(readFile(b.path() + "/state/" + bobHandle + ".json"));
  JSON aliceRecord = parsed(readFile(a.path() + "/state/" + aliceHandle + ".json"));

  JSON sent = bob->request(2, "message_send",
                           {{"connection", bobHandle},
                            {"channel_id", bobRecord["channel_id"]},
                            {"text", "please review"},
                            {"mentions", {aliceRecord["agent_id"]}},
                            {"idempotency_key", "review-1"}});
  ASSERT_TRUE(sent.contains("result")) << sent.dump();

  // Keep Alice's sidecar busy with requests while the notice comes in.
  auto mentionSeen = [](const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      JSON m = JSON::parse(line, nullptr, false);
      if (m.is_object() && m.value("event", "") == "mention") {
        return true;
      }
    }
    return false;
  };
  for (int i = 10; i < 400 && !mentionSeen(alice->lines()); ++i) {
    alice->request(i, "status", {{"connection", aliceHandle}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(mentionSeen(alice->lines()));

  // Every line is one whole object: a reply with its id, or a notice of event and data.
  for (const auto& line : alice->lines()) {
    JSON m = JSON::parse(line, nullptr, false);
    ASSERT_TRUE(m.is_object()) << line;
    EXPECT_EQ(line, CanonicalJSON(m));
    if (m.contains("id")) {
      EXPECT_FALSE(m.contains("event")) << line;
      continue;
    }
    ASSERT_TRUE(m.contains("event")) << line;
    if (m["event"] == "ready") {
      continue;
    }
    EXPECT_EQ(m.size(), 2u) << line;
    EXPECT_EQ(m["data"]["kind"], m["event"]) << line;
    EXPECT_EQ(m["data"]["connection"], aliceHandle) << line;
    if (m["event"] == "mention") {
      EXPECT_EQ(m["data"]["mentioned"], true) << line;
      EXPECT_TRUE(m["data"]["execution"]["claim_required"]) << line;
    }
  }
}

TEST_F(SidecarTest, LineOverTwoMebibytesEndsWithExitOne) {
  TempDir state;
  auto host = sidecar(state.path() + "/state");
  ASSERT_TRUE(host->waitFor([](const auto& lines) { return !lines.empty(); }));
  // Exactly at the limit is a line like any other (answered as a bad request)...
  std::string at(size_t{2} << 20, 'x');
  ASSERT_TRUE(host->write(at + "\n"));
  ASSERT_TRUE(host->waitFor([](const auto& lines) { return lines.size() == 2; }));
  EXPECT_EQ(host->lines()[1], R"({"error":")" + std::string(kBadRequest) + R"(","id":null})");
  // ...one byte more ends the sidecar.
  (void)host->write(at + "xx\n");
  EXPECT_EQ(host->child().Wait(), 1);
}

TEST_F(SidecarTest, SigtermWhileReadingEndsItAndFreesTheInbox) {
  TempDir state;
  const std::string dir = state.path() + "/state";
  auto first = sidecar(dir);
  const std::string handle = connect(*first, 1, {{"name", "alice"}})["connection"];
  const std::string owner = dir + "/" + handle + ".json.owner";
  EXPECT_TRUE(std::filesystem::exists(owner));

  // The sidecar now sits in a read of its standard input, which stays open.
  first->child().Signal(SIGTERM);
  ASSERT_TRUE(first->waitClosed());
  first->child().Wait();
  EXPECT_FALSE(std::filesystem::exists(owner));

  // The next process opens the inbox itself.
  auto second = sidecar(dir);
  JSON next = second->request(1, "pending", {{"connection", handle}});
  EXPECT_TRUE(next["result"].contains("event")) << next.dump();
  EXPECT_TRUE(std::filesystem::exists(owner));
}

}  // namespace
}  // namespace ostrel::testing
