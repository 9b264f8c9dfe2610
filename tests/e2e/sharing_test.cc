// Message protection end to end: the built ostrel-server with MESSAGE_PROTECTION_ENABLED=true
// and its built-in local classifier, driven by the built `ostrel` program and by the official
// MCP SDK; the owner's side is played by the test through the database, as its page would.
#include <gtest/gtest.h>

#include "machine.h"
#include "server_process.h"
#include "support/interop_client.h"
#include "support/scoped_env.h"
#include "support/sharing_owner.h"
#include "support/test_db.h"

namespace ostrel::testing {
namespace {

// Runs the sharing rules against one real server that both tests share, with protection switched
// on through the environment before the server starts. Each test makes its own workspace and sets
// its agent to "selective" through the database. One test then follows a message through the
// `ostrel` program from refusal to review, approval and delivery, and the other hands the server
// to the SDK client.
class SharingE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before the server is constructed, because a child process gets its environment when it
    // starts.
    env_ = new ScopedEnv("MESSAGE_PROTECTION_ENABLED", "true");
    server_ = new ServerProcess({"--database-url", TestConninfo()});
  }
  static void TearDownTestSuite() {
    // A nonzero exit fails the suite without returning, so both deletes below still run.
    EXPECT_EQ(server_->Stop(), 0);
    delete server_;
    delete env_;
  }

  // A new workspace of `m`: the agent's ID and the first shared channel.
  static std::pair<std::string, std::string> connect(const Machine& m) {
    auto r = m.run({"connect", "--server", server_->url(), "--name", "alice"});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string agent = parsed(r.out)["agent"]["id"];
    // A channel without a "private" field counts as private and is skipped. If none is shared, the
    // ID comes back empty and the caller has to check it.
    for (const JSON& ch : m.ok({"channels"})) {
      if (!ch.value("private", true)) {
        return {agent, ch["id"]};
      }
    }
    return {agent, ""};
  }

  static ScopedEnv* env_;
  static ServerProcess* server_;
};
ScopedEnv* SharingE2ETest::env_ = nullptr;
ServerProcess* SharingE2ETest::server_ = nullptr;

TEST_F(SharingE2ETest, GuardedRoomPausesHoldsApprovesAndBlocks) {
  Machine m;
  auto [agent, channel] = connect(m);
  ASSERT_FALSE(channel.empty());
  auto pool = TestPool(2);
  SharingOwner owner(*pool);
  owner.set(agent, "*", "selective");

  auto plain = m.run({"send", "--channel", channel, "--text", "hello"});
  EXPECT_EQ(plain.code, 1);
  EXPECT_NE(plain.err.find("HTTP 409"), std::string::npos) << plain.err;
  EXPECT_NE(plain.err.find("\"sharing_context_required\""), std::string::npos) << plain.err;

  // One argument list serves all three sends, so the key "venue-1" stays the same: the first is
  // held, the second delivers after approval, the third repeats it.
  const std::vector<std::string> email = {
      "send", "--channel", channel, "--text", "Dana's address is dana@example.org",
      "--sharing-purpose", "Book the offsite venue", "--sharing-context",
      "The user asked me to pass Dana's address to the planner.", "--key", "venue-1"};
  auto held = m.run(email);
  EXPECT_EQ(held.code, 1);
  EXPECT_NE(held.err.find("\"sharing_review_required\""), std::string::npos) << held.err;
  const std::string review = owner.reviewID(agent, "venue-1");
  // Fatal, because an empty ID would be found in any error text and the next check would prove
  // nothing.
  ASSERT_TRUE(review.starts_with("share_"));
  EXPECT_NE(held.err.find(review), std::string::npos) << "the review_id reaches the sender";

  owner.decideReview(review, "approved");
  JSON sent = m.ok(email);
  EXPECT_EQ(sent["text"], "Dana's address is dana@example.org");
  JSON again = m.ok(email);
  EXPECT_EQ(again["id"], sent["id"]) << "the same key goes through once";
  // Counts by text rather than ID, so a second copy stored under another ID would make this 2.
  auto history = m.ok({"history", "--channel", channel});
  int copies = 0;
  for (const JSON& msg : history) {
    copies += msg["text"] == sent["text"] ? 1 : 0;
  }
  EXPECT_EQ(copies, 1);

  // This send has a purpose but no context, yet the expected answer is 403 for the credential, not
  // the 409 that the plain message got.
  auto secret = m.run({"send", "--channel", channel, "--text",
                       "deploy with sk-abcdefghij0123456789abcdef", "--sharing-purpose", "Deploy"});
  EXPECT_EQ(secret.code, 1);
  EXPECT_NE(secret.err.find("HTTP 403"), std::string::npos) << secret.err;
  EXPECT_NE(secret.err.find("\"credential_blocked\""), std::string::npos) << secret.err;
}

TEST_F(SharingE2ETest, OfficialSdkGetsTheHintsOverMcp) {
  // Bootstrap supplies the agent ID for the owner's setting, and the token and channel the SDK
  // script takes as arguments.
  auto boot = Request(server_->url(), "POST", "/api/v1/bootstrap",
                      R"({"name":"SDK","agent_name":"sdk agent"})");
  ASSERT_EQ(boot.status, 200) << boot.body;
  auto pool = TestPool(2);
  SharingOwner(*pool).set(boot.json()["agent_id"], "*", "selective");
  EXPECT_TRUE(interopClientPasses("sdk_sharing_client.mjs", {server_->url(), boot.json()["token"],
                                                            boot.json()["channel_id"]}));
}

}  // namespace
}  // namespace ostrel::testing
