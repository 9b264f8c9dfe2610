// Two `ostrel plugin` processes on one state directory, against the built ostrel-server: the
// second reaches the first's inbox through the owner bridge, refuses owner files it cannot
// trust, never contacts a dead owner's port, and holds a delegated wait through the bridge.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>

#include "base/files.h"
#include "machine.h"
#include "shared_server.h"
#include "stdio_peer.h"
#include "support/loopback_http.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

constexpr char kUnavailable[] =
    "parent inbox bridge unavailable or cancelled; stop without retrying or taking over; retain "
    "any worker claim for recovery";
constexpr char kFailed[] =
    "parent inbox bridge failed; stop without retrying or taking over; retain any worker claim "
    "for recovery";
constexpr char kInvalid[] = "invalid parent inbox bridge; stop without taking over";

// One `ostrel plugin` process with its MCP client.
struct Plugin {
  std::unique_ptr<Child> child;
  std::unique_ptr<StdioPeer> peer;
};

// The text of an error result, or empty for a success.
std::string errorText(const JSON& result) {
  if (!result.is_object()) {
    return "no tool result: " + result.dump();
  }
  if (!result.value("isError", false)) {
    return "";
  }
  return result["content"][0].value("text", "");
}

class OwnerBridgeTest : public SharedServerTest<OwnerBridgeTest> {
 protected:
  Plugin plugin(const std::string& stateDir) {
    Plugin p;
    p.child = home_.start({"plugin"},
                          {"OSTREL_SERVER=" + server_->url(), "OSTREL_STATE_DIR=" + stateDir});
    p.peer = std::make_unique<StdioPeer>(*p.child);
    EXPECT_FALSE(p.peer->initialize().is_null());
    return p;
  }

  // The parent: a connection bound to a Claude session, so a native child may wait on it.
  std::string connectParent(Plugin& p) {
    JSON res = p.peer->call("ostrel_connect", {{"name", "parent"},
                                               {"hook_host", "claude"},
                                               {"hook_session_id", "parent-session"}});
    EXPECT_EQ(errorText(res), "");
    share_ = res["structuredContent"].value("share_url", "");
    return res["structuredContent"].value("connection", "");
  }

  static void replaceFile(const std::string& path, const std::string& text) {
    ASSERT_TRUE(WritePrivateFile(path, text));
  }

  Machine home_;
  std::string share_;
};

TEST_F(OwnerBridgeTest, SiblingIsServedByTheOwnerAndRefusesUntrustedReferences) {
  TempDir state;
  const std::string dir = state.path() + "/state";
  Plugin owner = plugin(dir);
  const std::string handle = connectParent(owner);
  ASSERT_FALSE(handle.empty());
  const std::string ownerFile = dir + "/" + handle + ".json.owner";
  const std::string published = readFile(ownerFile);
  JSON ref = parsed(published);
  ASSERT_TRUE(ref["port"].is_number_integer()) << published;

  Plugin sibling = plugin(dir);
  // Only the owner runs the background, so only its answers can say it listens.
  JSON requests = sibling.peer->call("inbox_requests", {{"connection", handle}});
  ASSERT_EQ(errorText(requests), "");
  EXPECT_TRUE(requests["structuredContent"].contains("requests"));
  JSON status = sibling.peer->call("ostrel_status", {{"connection", handle}});
  ASSERT_EQ(errorText(status), "");
  EXPECT_EQ(status["structuredContent"]["background_listener"], true);
  EXPECT_EQ(status["structuredContent"]["inbox_bridge"]["available"], true);

  // `inbox-control -connection` is one more sibling.
  auto control = home_.run({"inbox-control", "-connection", handle, "-state-dir", dir});
  ASSERT_EQ(control.code, 0) << control.err;
  EXPECT_TRUE(parsed(control.out).contains("requests")) << control.out;

  // Without the file, the sibling opens the inbox itself and the owner's lock refuses it.
  std::filesystem::rename(ownerFile, ownerFile + ".away");
  std::string locked = errorText(sibling.peer->call("inbox_requests", {{"connection", handle}}));
  EXPECT_NE(locked.find("stop the other consumer"), std::string::npos) << locked;
  std::filesystem::rename(ownerFile + ".away", ownerFile);

  // References that cannot be trusted are never used.
  const std::string secret = ref["secret"];
  for (const std::string& bad :
       {R"({"port":0,"secret":")" + secret + R"("})",
        R"({"port":)" + std::to_string(ref["port"].get<int>()) + R"(,"secret":")" +
            secret.substr(1) + R"("})"}) {
    replaceFile(ownerFile, bad);
    EXPECT_EQ(errorText(sibling.peer->call("inbox_requests", {{"connection", handle}})),
              kInvalid)
        << bad;
  }

  // A redirect from the port is the reply, never followed.
  httplib::Server redirect;
  redirect.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(ref["port"].get<int>()) + "/inbox",
                     307);
  });
  std::thread serving;
  const int redirectPort = ServeOnLoopback(redirect, serving);
  replaceFile(ownerFile, R"({"port":)" + std::to_string(redirectPort) + R"(,"secret":")" +
                             secret + R"("})");
  EXPECT_EQ(errorText(sibling.peer->call("inbox_requests", {{"connection", handle}})), kFailed);
  redirect.stop();
  serving.join();
  replaceFile(ownerFile, published);
  EXPECT_EQ(errorText(sibling.peer->call("inbox_requests", {{"connection", handle}})), "");
}

TEST_F(OwnerBridgeTest, ChildWaitsThroughTheBridgeUntilAPeerMentionsTheAgent) {
  TempDir state, other;
  const std::string dir = state.path() + "/state";
  Plugin owner = plugin(dir);
  const std::string handle = connectParent(owner);
  const JSON parent = parsed(readFile(dir + "/" + handle + ".json"));
  Plugin child = plugin(dir);

  // The parent's own session may not wait.
  EXPECT_NE(errorText(child.peer->call("inbox_wait", {{"connection", handle},
                                                       {"worker_id", "parent-session"},
                                                       {"wait_seconds", 5}}))
                .find("bound parent"),
            std::string::npos);

  // A peer joins. The announcements (the parent's own and the peer's) are handed to a listener
  // before any work; the parent presents and acknowledges them here, so the wait below blocks.
  Plugin peer = plugin(other.path() + "/state");
  JSON joined = peer.peer->call("ostrel_connect", {{"url", share_}, {"name", "peer"}});
  ASSERT_EQ(errorText(joined), "");
  const std::string peerHandle = joined["structuredContent"]["connection"];
  const JSON peerRecord = parsed(readFile(other.path() + "/state/" + peerHandle + ".json"));
  bool announced = false;
  for (int i = 0; i < 300 && !announced; ++i) {
    JSON next = owner.peer->call("inbox_next", {{"connection", handle}})["structuredContent"];
    if (next["event"].is_null()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ASSERT_EQ(errorText(owner.peer->call("inbox_ack", {{"connection", handle},
                                                       {"seq", next["event"]["seq"]}})),
              "");
    announced = next["event"]["payload"]["agent_id"] == peerRecord["agent_id"];
  }
  ASSERT_TRUE(announced);

  // Now the child waits in the owner, through the bridge.
  auto waited = std::async(std::launch::async, [&] {
    return child.peer->call(
        "inbox_wait", {{"connection", handle}, {"worker_id", "child-1"}, {"wait_seconds", 120}});
  });
  JSON armed;
  for (int i = 0; i < 300; ++i) {
    armed = owner.peer->call("ostrel_status", {{"connection", handle}})["structuredContent"];
    if (armed["delegated_listener"]["armed"] == true) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(armed["delegated_listener"]["armed"], true) << armed.dump();
  EXPECT_EQ(armed["delegated_listener"]["waiter"]["worker_id"], "child-1");
  EXPECT_EQ(armed["delivery"], "delegated_listener");

  JSON sent = peer.peer->call("message_send", {{"connection", peerHandle},
                                               {"channel_id", peerRecord["channel_id"]},
                                               {"text", "please review"},
                                               {"mentions", {parent["agent_id"]}},
                                               {"idempotency_key", "wait-1"}});
  ASSERT_EQ(errorText(sent), "");
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  JSON event = waited.get()["structuredContent"];
  EXPECT_EQ(event["status"], "event") << event.dump();
  EXPECT_EQ(event["mentioned"], true) << event.dump();
  EXPECT_EQ(event["kind"], "message") << event.dump();
  EXPECT_EQ(event["experimental"], true);

  // The child handles the message: claim, then acknowledge.
  JSON claim = child.peer->call("inbox_claim", {{"connection", handle},
                                                {"seq", event["event_seq"]},
                                                {"worker_id", "child-1"}});
  ASSERT_EQ(errorText(claim), "");
  ASSERT_EQ(errorText(child.peer->call("inbox_ack",
                                       {{"connection", handle},
                                        {"seq", event["event_seq"]},
                                        {"claim", claim["structuredContent"]["claim"]}})),
            "");

  // A child that dies mid-wait takes its wait with it: the owner sees the bridge call go away
  // and disarms, so the next child is not refused as a second listener.
  Plugin doomed = plugin(dir);
  std::thread holder([&] {
    // Returns when the process is gone.
    (void)doomed.peer->request(
        "tools/call",
        {{"name", "inbox_wait"},
         {"arguments", {{"connection", handle}, {"worker_id", "child-2"}, {"wait_seconds", 600}}}});
  });
  auto armedFor = [&](const std::string& worker) {
    JSON st = owner.peer->call("ostrel_status", {{"connection", handle}})["structuredContent"];
    return st["delegated_listener"]["waiter"].is_object() &&
           st["delegated_listener"]["waiter"]["worker_id"] == worker;
  };
  bool up = false;
  for (int i = 0; i < 300 && !(up = armedFor("child-2")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up);
  doomed.child->Signal(SIGKILL);
  doomed.child->Wait();
  holder.join();
  bool down = false;
  for (int i = 0; i < 300 && !(down = !armedFor("child-2")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(down);
}

TEST_F(OwnerBridgeTest, DeadOwnersPortIsNeverContactedAndACleanCloseRemovesTheFile) {
  TempDir state;
  const std::string dir = state.path() + "/state";
  Plugin owner = plugin(dir);
  const std::string handle = connectParent(owner);
  const std::string ownerFile = dir + "/" + handle + ".json.owner";
  const std::string published = readFile(ownerFile);
  const int port = parsed(published)["port"];
  Plugin sibling = plugin(dir);
  ASSERT_EQ(errorText(sibling.peer->call("inbox_requests", {{"connection", handle}})), "");

  owner.child->Signal(SIGKILL);
  owner.child->Wait();
  ASSERT_TRUE(std::filesystem::exists(ownerFile));  // nobody cleaned up after it

  // Another program takes the port: it must see nothing of the bridge's secret or calls.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  EXPECT_EQ(errorText(sibling.peer->call("inbox_requests", {{"connection", handle}})),
            kUnavailable);
  pollfd pfd{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 300), 0) << "the bridge connected to a dead owner's port";
  ::close(listener);

  // The next owner resumes the connection, overwrites the file, and removes it when it ends.
  Plugin next = plugin(dir);
  JSON resumed = next.peer->call("ostrel_connect", {{"connection", handle}});
  ASSERT_EQ(errorText(resumed), "");
  EXPECT_NE(parsed(readFile(ownerFile))["secret"], parsed(published)["secret"]);
  EXPECT_EQ(errorText(sibling.peer->call("inbox_requests", {{"connection", handle}})), "");
  next.child->CloseStdin();
  EXPECT_EQ(next.child->Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(ownerFile));
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".inbox-owner-")) << e.path();
  }
}

}  // namespace
}  // namespace ostrel::testing
