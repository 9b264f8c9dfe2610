// A workspace with a shared room, a second member and helpers to send and read messages.
#ifndef OSTREL_TESTS_CORE_MESSAGE_FIXTURE_H_
#define OSTREL_TESTS_CORE_MESSAGE_FIXTURE_H_

#include <string>
#include <vector>

#include "core/service_fixture.h"

namespace ostrel::core {

// Tests act through `svc_` as `alice_`, who created the workspace, or `bob_`, whom she added to
// its room. `say` is the short path, building on `input` and `send`; a test that needs mentions,
// metadata or a reply target edits the result of `input` before sending it.
class MessageTest : public ServiceTest {
 protected:
  // `alice_` must be set before `join`, which acts in her name.
  void SetUp() override {
    ServiceTest::SetUp();
    ws_ = makeWorkspace();
    alice_ = ws_.creator;
    bob_ = newAgent(ws_.id());
    join(ws_.room(), bob_);
  }

  // A failed ASSERT leaves only this helper, so the calling test carries on without the
  // membership.
  void join(const std::string& room, const Agent& agent) {
    auto ok = svc_.SetRoomMember(ctx_, room, agent.ID, true, alice_);
    ASSERT_TRUE(ok) << ok.error().Message;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // the caller goes on with an empty ID.
  std::string newChannel(const std::string& room, const std::string& name) {
    auto ch = svc_.CreateChannel(ctx_, room, name, "", alice_);
    EXPECT_TRUE(ch) << (ch ? "" : ch.error().Message);
    return ch ? ch->ID : "";
  }

  // The first channel of an agent's memory vault.
  std::string vaultChannel(const Agent& agent) {
    return text(
        "SELECT c.id FROM channels c JOIN rooms r ON r.id = c.room_id "
        "WHERE r.owner_agent_id = $1 ORDER BY c.created_at LIMIT 1",
        {agent.ID});
  }

  // An empty `key` is replaced by one from `ID`. To send an empty key, clear the field on the
  // result; to repeat a send, pass the same key again.
  SendInput input(const std::string& channel, const std::string& text_, std::string key = "") {
    SendInput in;
    in.ChannelID = channel;
    in.Text = text_;
    in.IdempotencyKey = key.empty() ? ID("k_") : key;
    return in;
  }

  // A refusal fails the test but does not stop it, and the caller gets a blank `Message`.
  Message send(const Agent& agent, const SendInput& in) {
    auto m = svc_.Send(ctx_, agent, in);
    EXPECT_TRUE(m) << (m ? "" : m.error().Code + ": " + m.error().Message);
    return m ? *m : Message{};
  }

  Message say(const Agent& agent, const std::string& channel, const std::string& text_) {
    return send(agent, input(channel, text_));
  }

  // For sends expected to be refused: the outcome comes back as text and no failure is recorded
  // here.
  std::string sendError(const Agent& agent, const SendInput& in) {
    auto m = svc_.Send(ctx_, agent, in);
    return m ? std::string("ok") : m.error().Code;
  }

  // Counts this workspace's events only, so rows of other workspaces do not disturb it.
  int64_t messageEvents() {
    return count("SELECT count(*) FROM events WHERE workspace_id = $1 AND kind = 'message'",
                 {ws_.id()});
  }

  // Writes the row directly, with `id` doubling as the object key. No content is stored here; the
  // size of 3 is only what the row says.
  void addBlob(const std::string& id, const std::string& channel, const Agent& uploader,
               bool released) {
    svc_.DB->Exec(ctx_,
                  "INSERT INTO blobs (id, workspace_id, channel_id, name, mime, bytes, object_key,"
                  " uploader_agent_id, sharing_released) VALUES ($1, $2, $3, 'f.txt', "
                  "'text/plain', 3, $1, $4, $5)",
                  {id, ws_.id(), channel, uploader.ID, released});
  }

  // prefix + n; built by appending, which keeps g++ 12's overflow warning quiet.
  static std::string label(std::string prefix, int n) {
    prefix += std::to_string(n);
    return prefix;
  }

  Workspace ws_;
  Agent alice_;
  Agent bob_;
};

}  // namespace ostrel::core

#endif  // OSTREL_TESTS_CORE_MESSAGE_FIXTURE_H_
