// The inbox owner: what its loopback server accepts and refuses, byte for byte over raw HTTP,
// the owner file it publishes and removes, and the lock that vouches for it.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "cli/fake_service.h"
#include "base/files.h"
#include "mcp/server.h"
#include "plugin/broker/broker.h"
#include "plugin/broker/owner.h"
#include "plugin/broker/session_runtime.h"
#include "plugin/plugin_fixture.h"

namespace ostrel::plugin {
namespace {

using cli::testing::FakeService;
using testing::StateDir;

constexpr char kParent[] = "conn_0123456789abcdef0123456789abcdef";
constexpr char kWorker[] = "conn_fedcba9876543210fedcba9876543210";

std::string upper(std::string s) {
  for (char& c : s) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

class OwnerTest : public ::testing::Test {
 protected:
  OwnerTest() : broker_(dir_.root(), svc_.Origin(), "agent", false) {
    server_ = broker_.serverWithTools({});
    svc_.Reply("GET", "/api/v1/me", 200, R"({"agent":{"id":"agt_parent"}})");
    for (const char* handle : {kParent, kWorker}) {
      PluginConnection rec;
      rec.Handle = handle;
      rec.Config.Server = svc_.Origin();
      rec.Config.Token = "tok";
      rec.AgentID = std::string("agt_") + (std::string(handle) == kWorker ? "worker" : "parent");
      rec.Name = "Me";
      rec.RoomID = "room_1";
      rec.ChannelID = "chn_1";
      rec.HelloID = "msg_hello";
      rec.Worker = std::string(handle) == kWorker;
      EXPECT_TRUE(broker_.save(rec));
    }
  }
  ~OwnerTest() override { broker_.close(); }

  // Opens the handle's inbox here, which publishes its owner file; the reference written.
  OwnerReference own(const std::string& handle) {
    auto in = broker_.inboxOf(handle);
    EXPECT_TRUE(in) << in.error();
    auto ref = readOwnerReference(ownerFile(handle));
    EXPECT_TRUE(ref && *ref) << (ref ? "missing" : ref.error());
    return ref && *ref ? **ref : OwnerReference{};
  }

  std::string ownerFile(const std::string& handle) {
    return ownerReferencePath(*broker_.store().path(handle));
  }

  static std::string call(const std::string& tool, const std::string& handle) {
    return JSON{{"name", tool}, {"arguments", {{"connection", handle}}}}.dump();
  }

  FakeService svc_;
  StateDir dir_;
  PluginBroker broker_;
  std::shared_ptr<mcp::Server> server_;
};

TEST_F(OwnerTest, RefusesEverythingButAnAuthorisedRoutedCall) {
  const OwnerReference ref = own(kParent);
  ASSERT_EQ(ref.Secret.size(), 32u);
  const std::string bearer = "Bearer " + ref.Secret;
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    int status;
    std::string_view text;
  };
  const Case cases[] = {
      {"GET", "GET", "/inbox", {{"Authorization", bearer}}, "", 403, kOwnerUnsupported},
      {"trailing slash", "POST", "/inbox/", {{"Authorization", bearer}},
       call("inbox_requests", kParent), 403, kOwnerUnsupported},
      {"another path", "POST", "/other", {{"Authorization", bearer}},
       call("inbox_requests", kParent), 403, kOwnerUnsupported},
      {"browser origin", "POST", "/inbox",
       {{"Authorization", bearer}, {"Origin", "http://127.0.0.1"}},
       call("inbox_requests", kParent), 403, kOwnerUnsupported},
      {"body past 2 MiB", "POST", "/inbox", {{"Authorization", bearer}},
       std::string(kOwnerMaxRequest + 1, ' '), 400, kOwnerInvalid},
      {"not JSON", "POST", "/inbox", {{"Authorization", bearer}}, "{", 400, kOwnerInvalid},
      {"tool that is not routed", "POST", "/inbox", {{"Authorization", bearer}},
       call("message_send", kParent), 400, kOwnerInvalid},
      {"secret in upper case", "POST", "/inbox", {{"Authorization", "Bearer " + upper(ref.Secret)}},
       call("inbox_requests", kParent), 403, kOwnerUnavailable},
      {"no credential", "POST", "/inbox", {}, call("inbox_requests", kParent), 403,
       kOwnerUnavailable},
      {"handle without a published inbox", "POST", "/inbox", {{"Authorization", bearer}},
       call("inbox_requests", "conn_00000000000000000000000000000000"), 403, kOwnerUnavailable},
  };
  httplib::Client client("127.0.0.1", static_cast<int>(ref.Port));
  for (const Case& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    req.body = c.body;
    if (!c.body.empty()) {
      req.set_header("Content-Type", "application/json");
    }
    auto res = client.send(req);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what;
    EXPECT_EQ(res->body, c.text) << c.what;
  }

  // The owner's answer is the tool's result as its own server gives it.
  auto res = client.Post("/inbox", {{"Authorization", bearer}}, call("inbox_requests", kParent),
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  JSON result = JSON::parse(res->body);
  EXPECT_FALSE(result.value("isError", false)) << res->body;
  EXPECT_TRUE(result["structuredContent"].contains("requests")) << res->body;
}

// A caller may drop the tool server it asked for (a tool call made on a server of its own, say)
// before any inbox opens: the owner started later still serves a live server.
TEST_F(OwnerTest, ServesAfterTheCallerDroppedItsToolServer) {
  server_.reset();
  auto other = broker_.serverWithTools({});
  other.reset();
  const OwnerReference ref = own(kParent);
  httplib::Client client("127.0.0.1", static_cast<int>(ref.Port));
  for (int i = 0; i < 3; ++i) {
    auto res = client.Post("/inbox", {{"Authorization", "Bearer " + ref.Secret}},
                           call("inbox_requests", kParent), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(JSON::parse(res->body)["structuredContent"].contains("requests")) << res->body;
  }
}

TEST_F(OwnerTest, ControllerOnlyBridgeAcceptsDecisionsOnly) {
  own(kParent);
  const OwnerReference ref = own(kWorker);
  EXPECT_TRUE(ref.ControllerOnly);
  httplib::Client client("127.0.0.1", static_cast<int>(ref.Port));
  const httplib::Headers auth{{"Authorization", "Bearer " + ref.Secret}};

  // A decision reaches the tool (which refuses the unknown request in its own result).
  JSON decide{{"name", "inbox_decide"},
              {"arguments",
               {{"connection", kWorker}, {"seq", 99}, {"action", "presented"}, {"source", "u"}}}};
  auto res = client.Post("/inbox", auth, decide.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;

  res = client.Post("/inbox", auth, call("inbox_claim", kWorker), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, kOwnerControllerOnly);

  // One secret per handle: the parent's does not open the worker's bridge.
  const OwnerReference parent = **readOwnerReference(ownerFile(kParent));
  EXPECT_NE(parent.Secret, ref.Secret);
  EXPECT_EQ(parent.Port, ref.Port);
  res = client.Post("/inbox", {{"Authorization", "Bearer " + parent.Secret}},
                    decide.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, kOwnerUnavailable);
}

TEST_F(OwnerTest, OwnerFileIsPrivateLockedWhileServingAndGoneAfterClose) {
  const OwnerReference ref = own(kParent);
  const std::string file = ownerFile(kParent);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Compact, without controller_only for an ordinary record.
  EXPECT_EQ(*ReadFileBounded(file, 4096),
            R"({"port":)" + std::to_string(ref.Port) + R"(,"secret":")" + ref.Secret + R"("})");
  EXPECT_EQ(ref.Secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(probeOwner(file), OwnerPresence::kServing);

  JSON status;
  status["x"] = 1;
  broker_.addInboxBridgeReadiness(status, kParent);
  EXPECT_EQ(status["inbox_bridge"], (JSON{{"available", true}, {"error", ""}}));

  broker_.close();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(probeOwner(file), OwnerPresence::kGone);
  for (const auto& e : std::filesystem::directory_iterator(dir_.root())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".inbox-owner-")) << e.path();
  }
  broker_.addInboxBridgeReadiness(status, kParent);
  EXPECT_EQ(status["inbox_bridge"]["available"], false);
}

// The runtime file's stop mark is one write over the published file in place: no new file and
// no rename, which may wait for the file system's journal while other processes flush. The file
// stays private and as long as it was, and reads stopped; the lock beside it is held until
// close, and nothing publishes a way in again.
TEST_F(OwnerTest, TheStopMarkIsWrittenOverThePublishedRuntimeFileInPlace) {
  auto owner = InboxOwner::start(broker_, server_);
  ASSERT_TRUE(owner) << owner.error();
  const std::string path = runtimeReferencePath(dir_.root(), 4242);
  const RuntimeReference asked{4242, 4241, "codex", 0, ""};
  ASSERT_TRUE((*owner)->publishRuntime(path, asked));
  struct stat published{};
  ASSERT_EQ(::stat(path.c_str(), &published), 0);
  RuntimeReference live;
  ASSERT_TRUE(Decode(*ReadFileBounded(path, 4096), live));
  EXPECT_TRUE(runtimeLive(live));
  EXPECT_EQ(live.Port, (*owner)->port());
  EXPECT_EQ(live.Secret, (*owner)->runtimeSecret());

  (*owner)->retireRuntime();
  struct stat marked{};
  ASSERT_EQ(::stat(path.c_str(), &marked), 0);
  EXPECT_EQ(marked.st_ino, published.st_ino) << "the mark was written to a new file";
  EXPECT_EQ(marked.st_mode & 0777, 0600u);
  EXPECT_EQ(marked.st_size, published.st_size);
  RuntimeReference stopped;
  ASSERT_TRUE(Decode(*ReadFileBounded(path, 4096), stopped));
  EXPECT_EQ(CanonicalJSON(ToGeneric(stopped)),
            CanonicalJSON(ToGeneric(RuntimeReference{4242, 4241, "codex", 0, ""})));
  EXPECT_EQ(probeOwner(path), OwnerPresence::kServing) << "the lock went before close";
  EXPECT_EQ((*owner)->runtimeSecret(), "");
  auto again = (*owner)->publishRuntime(path, asked);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kShuttingDown);

  (*owner)->close();
  EXPECT_EQ(probeOwner(path), OwnerPresence::kGone);
  EXPECT_EQ(*ReadFileBounded(path, 4096), runtimeStopMark(live));
  for (const auto& e : std::filesystem::directory_iterator(dir_.root())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".plugin-runtime-")) << e.path();
  }
}

// A stop may come while the runtime file is still being written (a flush and a rename that
// wait for the disk). It does not wait for them, and the way in never stays on disk: either
// nothing is published, or the file that lands is marked stopped at once.
TEST_F(OwnerTest, AStopDuringThePublicationLeavesNoWayIn) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    auto owner = InboxOwner::start(broker_, server_);
    ASSERT_TRUE(owner) << owner.error();
    const RuntimeReference ref{5000 + i, 1, "claude", 0, ""};
    const std::string path = runtimeReferencePath(dir_.root(), ref.Pid);
    std::thread publisher([&] { (void)(*owner)->publishRuntime(path, ref); });
    std::this_thread::sleep_for(std::chrono::microseconds(50 * i));
    (*owner)->retireRuntime();
    publisher.join();
    if (std::filesystem::exists(path)) {
      RuntimeReference ref;
      ASSERT_TRUE(Decode(*ReadFileBounded(path, 4096), ref)) << *ReadFileBounded(path, 4096);
      EXPECT_FALSE(runtimeLive(ref)) << *ReadFileBounded(path, 4096);
    }
    (*owner)->close();
  }
}

// A reader may meet the runtime file while its mark is being written over it: the mark's first
// bytes and the record's last, or (a reader that copied the start before the write and the rest
// after) the reverse. Every such mix reads as the published record itself or as no way in, never
// as a way in with another port or a cut secret.
TEST(RuntimeFileTest, EveryMixOfTheRecordAndItsStopMarkIsTheRecordOrNoWayIn) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  for (int64_t port : {1, 9, 10, 4242, 65535}) {
    const RuntimeReference published{31337, 1, "codex", port, secret};
    const std::string record = runtimeText(published);
    const std::string mark = runtimeStopMark(published);
    ASSERT_EQ(mark.size(), record.size());
    for (size_t k = 0; k <= record.size(); ++k) {
      for (const std::string& mix : {mark.substr(0, k) + record.substr(k),
                                     record.substr(0, k) + mark.substr(k)}) {
        RuntimeReference read;
        if (Decode(mix, read) && runtimeLive(read)) {
          EXPECT_EQ(mix, record) << "port " << port << ", read as a way in: " << mix;
        }
      }
    }
    RuntimeReference stopped;
    ASSERT_TRUE(Decode(mark, stopped)) << mark;
    EXPECT_FALSE(runtimeLive(stopped));
    EXPECT_EQ(stopped.Pid, 31337);
  }
}

TEST(OwnerReferenceTest, DecodesOnlyAUsableReference) {
  StateDir dir;
  ASSERT_TRUE(MakePrivateDirs(dir.root()));
  const std::string file = dir.root() + "/x.json.owner";
  EXPECT_FALSE(*readOwnerReference(file));  // no file: nobody owns the inbox
  const std::string secret(32, 'a');
  struct Case {
    std::string text;
    bool usable;
  };
  const Case cases[] = {
      {R"({"port":4242,"secret":")" + secret + R"("})", true},
      {R"({"controller_only":true,"port":65535,"secret":")" + secret + R"("})", true},
      {R"({"port":0,"secret":")" + secret + R"("})", false},
      {R"({"port":65536,"secret":")" + secret + R"("})", false},
      {R"({"port":4242,"secret":")" + secret.substr(1) + R"("})", false},
      {R"({"port":"4242","secret":")" + secret + R"("})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WritePrivateFile(file, c.text));
    auto ref = readOwnerReference(file);
    if (c.usable) {
      ASSERT_TRUE(ref && *ref) << c.text;
    } else {
      ASSERT_FALSE(ref) << c.text;
      EXPECT_EQ(ref.error(), kBridgeInvalid) << c.text;
    }
  }
}

}  // namespace
}  // namespace ostrel::plugin
