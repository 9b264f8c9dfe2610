/*
 * Checks how an agent asks its owner for a sharing change: which callers and inputs are refused,
 * how the room is resolved, how repeated requests collapse into one, and when a waiting request
 * stops counting. Requests go through `request`, which calls the service as the owner-managed
 * agent unless another caller is passed, and `expectError` compares a refusal's status, code and
 * message exactly. Some states, such as a past expiry or an encrypted room, are written straight
 * to the tables, so the tests depend on column names as well as on the service's answers.
 */
#include <gtest/gtest.h>

#include "core/sharing/sharing_fixture.h"

namespace ostrel::core {
namespace {

// An owner-managed agent in a workspace that has its owner's browser identity.
class SharingRequestTest : public SharingTest {
 protected:
  // The browser identity is what connects the agent to an owner: InputsCallerAndOwnerConnection
  // revokes it alone and the agent's requests are then refused.
  void SetUp() override {
    SharingTest::SetUp();
    browser_ = newAgent(ws_.id(), Owned::kNo, IdentityKind::kBrowser, AdminRole::kAdmin);
    agent_ = newAgent(ws_.id(), Owned::kYes);
    join(ws_.room(), agent_);
  }

  // The arguments are reordered for the service, which takes the channel before the preset. All
  // four are strings, so a swapped pair would still compile.
  Result<SharingSettingRequest> request(const std::string& room, const std::string& preset,
                                        const std::string& key, const std::string& channel = "",
                                        const Agent* who = nullptr) {
    return svc_.RequestSharingSetting(ctx_, who ? *who : agent_, room, channel, preset, key);
  }
  // ASSERT_FALSE leaves only this helper, so the calling test goes on after a failure. It is still
  // needed here, because a successful result has no error to read below.
  void expectError(const Result<SharingSettingRequest>& r, int status, const std::string& code,
                   const std::string& message) {
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error().Status, status) << code;
    EXPECT_EQ(r.error().Code, code);
    EXPECT_EQ(r.error().Message, message);
  }
  // Counts rows in every status, so an expired request is still included.
  int64_t requests() {
    return count("SELECT count(*) FROM sharing_setting_requests WHERE owner_agent_id = $1",
                 {agent_.ID});
  }

  Agent browser_;
  Agent agent_;
};

TEST_F(SharingRequestTest, CreatesAWaitingRequestAndReplaysItsKey) {
  auto r = request(ws_.room(), "private", "key-1");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_TRUE(r->ID.starts_with("share_set_"));
  EXPECT_EQ(r->Status, "pending");
  EXPECT_EQ(r->RoomID, ws_.room());
  // No sharing is set before this request, so the values recorded as previous are the room itself,
  // selective, not enabled, at revision 0.
  EXPECT_EQ(r->PreviousRoomID, ws_.room());
  EXPECT_EQ(r->PreviousPreset, "selective");
  EXPECT_FALSE(r->PreviousEnabled);
  EXPECT_EQ(r->PreviousRevision, 0);
  EXPECT_EQ(r->OwnerReviewURL, "https://ostrel.test/app?view=sharing");
  EXPECT_EQ(count("SELECT count(*) FROM sharing_setting_requests WHERE expires_at BETWEEN"
                  " now() + interval '6 days 23 hours' AND now() + interval '7 days 1 hour'"
                  " AND owner_agent_id = $1", {agent_.ID}),
            1);
  // Same key, room and preset: the same request, nothing written.
  auto again = request(ws_.room(), "private", "key-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, r->ID);
  EXPECT_EQ(requests(), 1);
  // The first request is still waiting, yet the answer is about the key and not about the pending
  // change: a reused key is judged before the waiting request is.
  expectError(request(ws_.room(), "selective", "key-1"), 409, "idempotency_conflict",
              "This key belongs to a different sharing request.");
  // A new key for the same room: the waiting request with the same preset, or a refusal naming
  // it for another preset.
  auto sameWait = request(ws_.room(), "private", "key-2");
  ASSERT_TRUE(sameWait);
  EXPECT_EQ(sameWait->ID, r->ID);
  auto other = request(ws_.room(), "selective", "key-3");
  expectError(other, 409, "sharing_change_pending",
              "A different sharing change is already waiting for the owner.");
  EXPECT_EQ(other.error().Next.at("request_id"), r->ID);
  EXPECT_EQ(requests(), 1);

  // Status: the caller's own only; past its expiry it reads expired without a write.
  auto status = svc_.SharingSettingRequestStatus(ctx_, agent_, r->ID);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status, "pending");
  // The review link comes with the answer to the request, while a status read leaves it empty.
  EXPECT_TRUE(status->OwnerReviewURL.empty());
  auto foreign = svc_.SharingSettingRequestStatus(ctx_, alice_, r->ID);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Code, "not_found");
  EXPECT_EQ(foreign.error().Message, "Sharing request not found.");
  // Only the expiry moves and the stored status stays as it was, so the next two checks can tell a
  // computed "expired" from a written one.
  svc_.DB->Exec(ctx_, "UPDATE sharing_setting_requests SET expires_at = now() - interval '1 s'"
                      " WHERE owner_agent_id = $1", {agent_.ID});
  EXPECT_EQ(svc_.SharingSettingRequestStatus(ctx_, agent_, r->ID)->Status, "expired");
  EXPECT_EQ(text("SELECT status FROM sharing_setting_requests WHERE id = $1", {r->ID}), "pending");
  // The next request for that room stores the expiry and may wait itself.
  auto fresh = request(ws_.room(), "selective", "key-4");
  ASSERT_TRUE(fresh) << fresh.error().Message;
  EXPECT_NE(fresh->ID, r->ID);
  EXPECT_EQ(text("SELECT status FROM sharing_setting_requests WHERE id = $1", {r->ID}), "expired");
}

TEST_F(SharingRequestTest, InputsCallerAndOwnerConnection) {
  // Presets are matched exactly: other letter case or a leading space is refused, not normalised.
  for (const char* preset : {"Private", "PRIVATE", "public", "", " private"}) {
    expectError(request(ws_.room(), preset, "k"), 400, "invalid_request",
                "Choose a sharing preset and a retry-safe idempotency key.");
  }
  expectError(request(ws_.room(), "private", ""), 400, "invalid_request",
              "Choose a sharing preset and a retry-safe idempotency key.");
  // Keys may have 1 to 128 characters, so 129 fails and 128 passes. The accepted one leaves a
  // private request waiting for this room during the rest of the test.
  expectError(request(ws_.room(), "private", std::string(129, 'k')), 400, "invalid_request",
              "Choose a sharing preset and a retry-safe idempotency key.");
  EXPECT_TRUE(request(ws_.room(), "private", std::string(128, 'k')));

  expectError(request(ws_.room(), "private", "b", "", &browser_), 403,
              "agent_connection_required",
              "Use an agent connection to request a change, or set sharing from your account.");
  // The id is made up, but the answer is about the caller and not a missing request, so the kind
  // of caller is checked before the lookup.
  auto browserStatus = svc_.SharingSettingRequestStatus(ctx_, browser_, "share_set_x");
  ASSERT_FALSE(browserStatus);
  EXPECT_EQ(browserStatus.error().Message, "The owner can review requests from their account.");
  // Not owner-managed: refused before the room is looked at.
  expectError(request("room_nope", "private", "c", "", &bob_), 403, "owner_connection_required",
              "Connect this agent to its owner account before requesting a sharing change.");
  // A private request for this room is already waiting, yet the next call must not return it: the
  // owner connection is checked first.
  revoke(browser_.ID);
  expectError(request(ws_.room(), "private", "d"), 403, "owner_connection_required",
              "Connect this agent to its owner account before requesting a sharing change.");
}

TEST_F(SharingRequestTest, RoomResolution) {
  const std::string other = svc_.CreateRoom(ctx_, "Other", alice_)->ID;  // agent is no member
  const std::string archived = svc_.CreateRoom(ctx_, "Old", alice_)->ID;
  // The agent joins this room and the sealed one, so a missing membership cannot be the reason
  // they are refused.
  join(archived, agent_);
  ASSERT_TRUE(svc_.ArchiveRoom(ctx_, archived, true, alice_));
  const std::string sealed = svc_.CreateRoom(ctx_, "Sealed", alice_)->ID;
  join(sealed, agent_);
  svc_.DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'e2ee' WHERE id = $1", {sealed});

  // The default for all rooms is kept as "*", and while it waits the request for a single room
  // below is still accepted.
  auto all = request("*", "private", "k-all");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->RoomID, "*");
  expectError(request("*", "private", "k1", ws_.channel()), 400, "invalid_scope",
              "Choose either a channel or the default for all rooms.");
  // With no room given, the channel supplies it.
  auto byChannel = request("", "private", "k2", ws_.channel());
  ASSERT_TRUE(byChannel);
  EXPECT_EQ(byChannel->RoomID, ws_.room());
  expectError(request(other, "private", "k3", ws_.channel()), 400, "invalid_scope",
              "The channel is not in that room.");
  // The agent's own vault channel is answered like one that does not exist, because it is not
  // shared.
  expectError(request("", "private", "k4", vaultChannel(agent_)), 404, "not_found",
              "Shared channel not found.");
  expectError(request("", "private", "k5"), 400, "invalid_scope", "Choose a shared room or channel.");
  // Not a member, archived and unknown all get the same answer, so the caller cannot tell them
  // apart.
  for (const auto& room : {other, archived, std::string("room_nope")}) {
    expectError(request(room, "private", "k6"), 404, "not_found",
                "Choose a standard room your agent belongs to.");
  }
  expectError(request(sealed, "private", "k7"), 409, "encrypted_sharing_unsupported",
              "Encrypted rooms need a supported local sharing guard.");
}

TEST_F(SharingRequestTest, ComparesWithTheEffectiveSettingAndRecordsIt) {
  // The setting covers all rooms. It is the effective one for this room too, which has none of its
  // own, so asking for private there changes nothing.
  owner_->set(agent_.ID, "*", "private", false);
  expectError(request(ws_.room(), "private", "k1"), 409, "sharing_unchanged",
              "This sharing choice is already active.");
  auto r = request(ws_.room(), "selective", "k2");
  ASSERT_TRUE(r);
  // The previous room names where the effective setting came from, hence "*" and not the requested
  // room.
  EXPECT_EQ(r->PreviousRoomID, "*");
  EXPECT_EQ(r->PreviousPreset, "private");
  EXPECT_TRUE(r->PreviousEnabled);
  EXPECT_EQ(r->PreviousRevision, 1);
  // The consent recorded is the setting's, not an assumed one.
  EXPECT_EQ(text("SELECT previous_provider_consent::text FROM sharing_setting_requests"
                 " WHERE id = $1",
                 {r->ID}),
            "false");
  EXPECT_EQ(text("SELECT provider_consent::text FROM sharing_setting_requests WHERE id = $1",
                 {r->ID}),
            "true");
}

TEST_F(SharingRequestTest, AtMostFiftyWaiting) {
  // Each request needs its own room, since a second one for the same room would return the waiting
  // request or be refused and never add to the count.
  for (int i = 0; i < 50; ++i) {
    const std::string room = svc_.CreateRoom(ctx_, label("R", i), alice_)->ID;
    join(room, agent_);
    ASSERT_TRUE(request(room, "private", label("k", i)));
  }
  const std::string last = svc_.CreateRoom(ctx_, "Last", alice_)->ID;
  join(last, agent_);
  expectError(request(last, "private", "k-last"), 429, "sharing_request_limit",
              "Too many sharing changes are waiting for the owner.");
  // Expiring 'k0', the key of the first loop pass, leaves 49 waiting and frees one place although
  // its stored status has not been updated. The refused key can then be used again.
  svc_.DB->Exec(ctx_,
                "UPDATE sharing_setting_requests SET expires_at = now() - interval '1 s'"
                " WHERE idempotency_key = 'k0' AND owner_agent_id = $1",
                {agent_.ID});
  EXPECT_TRUE(request(last, "private", "k-last"));
}

}  // namespace
}  // namespace ostrel::core
