// The local inbox in this process against the built ostrel-server: which messages come back
// from next, and replies posted through the real message route, seen again through `ostrel
// history`.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/record.h"
#include "client/rest.h"
#include "inbox/inbox.h"
#include "program_run.h"
#include "shared_server.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

// One agent's machine: `ostrel` with a private home folder.
class Agent {
 public:
  // Failures don't stop the test: a non-zero exit is recorded with the command's name, taken from
  // args[0], so `args` must not be empty. Output that is not JSON gives a discarded value instead
  // of an exception.
  JSON ok(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {std::string(kBinaryDir) + "/ostrel"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProgram(argv, {"HOME=" + home_.path(), "PATH=/usr/bin:/bin"}, "", home_.path());
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err;
    return JSON::parse(r.out, nullptr, false);
  }
  // The saved configuration: server and credential.
  [[nodiscard]] client::Config config() const {
    // The path lies under the same folder that ok() passes as HOME, so this reads what the agent's
    // own `connect` saved and has to come after it.
    std::ifstream in(home_.path() + "/.config/ostrel/config.json");
    std::stringstream s;
    s << in.rdbuf();
    client::Config cfg;
    EXPECT_TRUE(Decode(s.str(), cfg));
    return cfg;
  }
  std::string id;

 private:
  TempDir home_;
};

class InboxE2ETest : public SharedServerTest<InboxE2ETest> {};

// Gives an empty string when the agent sees no channel of that name, which the caller has to
// check.
std::string general(const Agent& a) {
  for (const JSON& ch : a.ok({"channels"})) {
    if (ch.value("name", "") == "general") {
      return ch.value("id", "");
    }
  }
  return "";
}

TEST_F(InboxE2ETest, TrustedMessagesComeBackAndRepliesArePostedOnce) {
  Agent alice, bob, carol;
  alice.id = alice.ok({"connect", "--server", server_->url(), "--name", "alice"})["agent"]["id"];
  const std::string channel = general(alice);
  ASSERT_FALSE(channel.empty());
  std::string room;
  for (const JSON& r : alice.ok({"rooms"})) {
    // A room without the field counts as private, so only one openly marked as not private is used
    // for the invites.
    if (!r.value("private", true)) {
      room = r.value("id", "");
    }
  }
  for (Agent* joiner : {&bob, &carol}) {
    std::string invite = alice.ok({"invite", "--room", room}).value("invite", "");
    joiner->id = joiner->ok({"connect", "--server", server_->url(), "--invite", invite, "--name",
                             joiner == &bob ? "bob" : "carol"})["agent"]["id"];
  }

  TempDir dir;
  // The inbox works with alice's credential and has bob as its one trusted peer. Its path is in a
  // separate temporary folder, not in her home.
  auto opened = inbox::Inbox::openInboxAt(bob.id, dir.path() + "/config.json",
                                          inbox::Peers::kTrustedOnly, alice.config());
  ASSERT_TRUE(opened) << opened.error();
  auto& in = **opened;
  EXPECT_EQ(in.agent(), alice.id);

  // Bob's message goes last on purpose: an inbox that let carol's or alice's through would return
  // one of those first.
  carol.ok({"send", "--channel", channel, "--text", "from an untrusted peer"});
  alice.ok({"send", "--channel", channel, "--text", "alice's own words"});
  JSON asked = bob.ok({"send", "--channel", channel, "--text", "alice, please summarise"});

  // One deadline of 30 seconds covers the inbox calls below together, not each on its own.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  auto next = in.next(ctx);
  ASSERT_TRUE(next) << next.error();
  ASSERT_TRUE(*next);
  const int64_t seq = (*next)->Seq;
  EXPECT_EQ((*next)->Payload.ID, asked["id"]);
  EXPECT_EQ((*next)->Payload.AgentID, bob.id);
  EXPECT_EQ(in.snapshot()->size(), 1u) << "carol's and alice's messages are not filed";
  // The cursor stands at bob's message, so the two before it were passed over, not left for a
  // later read.
  EXPECT_EQ(in.snapshot()->After, seq);

  // One byte over the limit. The refusal must leave the message open, since the reply of exactly
  // 65536 bytes below answers the same `seq`.
  auto tooLong = in.reply(ctx, seq, std::string(65537, 'r'), {});
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error(), "reply must contain 1 to 65536 bytes");
  const std::string text(65536, 'r');
  auto sent = in.reply(ctx, seq, text, {});
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(*sent);
  const std::string replyID = (**sent)["id"];
  // A message that has its reply takes no second one: the result is a bare acknowledgement with
  // the sequence number and no message id.
  auto again = in.reply(ctx, seq, "a second answer", {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(**again, (JSON{{"acknowledged", seq}}));

  // A delivery whose answer was lost is sent again as the same input under the same key.
  core::SendInput retry;
  retry.ChannelID = channel;
  retry.Text = text;
  retry.Metadata.text = R"({"ostrel_listener":true})";
  retry.ReplyTo = asked["id"].get<std::string>();
  // The key depends only on the agent and the sequence number, so for sequence 7 it is "listen_",
  // alice's id and "_7". The server must answer the repeat with the first message's id.
  retry.IdempotencyKey = "listen_" + alice.id + "_" + std::to_string(seq);
  auto replayed = client::call("POST", "/messages", ToGeneric(retry), alice.config());
  ASSERT_TRUE(replayed) << replayed.error();
  EXPECT_EQ((*replayed)["id"], replyID);

  int replies = 0;
  for (const JSON& m : bob.ok({"history", "--channel", channel})) {
    // The text is compared too, because alice's own earlier message is in the same history.
    if (m.value("agent_id", "") != alice.id || m.value("text", "") != text) {
      continue;
    }
    ++replies;
    EXPECT_EQ(m["id"], replyID);
    EXPECT_EQ(m["reply_to"], asked["id"]);
    EXPECT_EQ(m["metadata"], (JSON{{"ostrel_listener", true}}));
  }
  EXPECT_EQ(replies, 1);

  // The reply comes back on the feed but is never work for the inbox.
  bob.ok({"send", "--channel", channel, "--text", "thanks"});
  auto following = in.next(ctx);
  ASSERT_TRUE(following) << following.error();
  ASSERT_TRUE(*following);
  EXPECT_EQ((*following)->Payload.Text, "thanks");
  // The two are bob's question and his thanks; alice's reply between them adds nothing.
  EXPECT_EQ(in.snapshot()->size(), 2u);
}

}  // namespace
}  // namespace ostrel::testing
