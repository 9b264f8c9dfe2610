// The group state machine against a scripted service: journal paging and its cursor, which
// refused publications discard a pending commit, the rotation rule, membership by device, and
// the rules for codes and identifiers in the service's answers.
#include <gtest/gtest.h>

#include "cli/fake_service.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/routes.h"
#include "clientcrypto/service_fixture.h"
#include "clientcrypto/testing.h"
#include "core/encryption/encryption.h"

namespace ostrel::clientcrypto {
namespace {

using cli::testing::FakeService;
using testing::CryptoDir;
using testing::ReadText;

// Gives the tests a journal they can script page by page on top of the fixture's device and
// service.
class MembershipTest : public testing::ServicedDevice {
 protected:
  // Journal pages served in turn: each a list of (seq, kind) with an empty opaque payload.
  static void serveJournal(FakeService& svc,
                           std::vector<std::vector<std::pair<int64_t, std::string>>> pages) {
    // Shared because the handler keeps running after this function has returned, and a copied
    // handler must still advance the same counter.
    auto next = std::make_shared<size_t>(0);
    svc.Route("GET", "/api/v1/e2ee/sync",
               [pages, next](const httplib::Request&, httplib::Response& res) {
                 JSON page = JSON::array();
                 // Pages go out in request order, whatever cursor the request names. Past the last
                 // one the answer is an empty list, so one request too many shows up in the
                 // request count and not as an error.
                 if (*next < pages.size()) {
                   for (const auto& [seq, kind] : pages[*next]) {
                     page.push_back(
                         {{"seq", seq}, {"kind", kind}, {"payload", {{"capsule", ""}, {"identity", "x"}}}});
                   }
                   ++*next;
                 }
                 res.set_content(page.dump(), "application/json");
               });
  }

  // Entries from `from` to from + n - 1: opaque(101, 100) gives 101 to 200, which continues
  // opaque(1, 100) without a gap.
  static std::vector<std::pair<int64_t, std::string>> opaque(int64_t from, int64_t n) {
    std::vector<std::pair<int64_t, std::string>> out;
    for (int64_t i = 0; i < n; ++i) {
      out.emplace_back(from + i, "opaque");
    }
    return out;
  }
};

// Checks three things per case: the outcome, how many pages were requested and where the saved
// cursor ended.
TEST_F(MembershipTest, JournalPagesAndCursor) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::pair<int64_t, std::string>>> pages;
    size_t requests;
    int64_t cursor;
    std::string want;
  };
  // A full page of 100 means there may be more; 99 ends the loop, so the five entries waiting on
  // the second page stay unread and the cursor is 99. Where an entry is refused, the cursor stays
  // at the last one applied: 2 for the repeated seq, 1 before the unknown kind, and 0 when the
  // first seq is not above the starting cursor.
  const std::vector<Case> cases = {
      {"a page of 100 asks again", {opaque(1, 100), {}}, 2, 100, "ok"},
      {"a page of 99 is the last", {opaque(1, 99), opaque(100, 5)}, 1, 99, "ok"},
      {"two full pages and a short one", {opaque(1, 100), opaque(101, 100), opaque(201, 3)}, 3,
       203, "ok"},
      {"repeated seq", {{{1, "opaque"}, {2, "opaque"}, {2, "opaque"}}}, 1, 2,
       "encryption journal cursor did not advance"},
      {"seq at the cursor", {{{0, "opaque"}}}, 1, 0, "encryption journal cursor did not advance"},
      {"unknown kind", {{{1, "opaque"}, {2, "note"}}}, 1, 1, "unknown encryption journal entry"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh service and state per case: the cursor starts at 0.
    FakeService svc;
    client::Config cfg = cfg_;
    cfg.Server = svc.Origin();
    cfg.CryptoPath = dir_.path("case" + std::to_string(n++) + ".e2ee.json");
    // The state is created for this case's own service, so cfg.Server has to be set first.
    ASSERT_TRUE(newCrypto(ctx_, cfg.CryptoPath, cfg.Server, {}));
    serveJournal(svc, c.pages);
    auto r = withCrypto(ctx_, cfg, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
      if (auto ok = syncMLS(ctx_, s, cfg); !ok) {
        return tl::unexpected(ok.error());
      }
      return JSON();
    });
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.want) << c.name;
    EXPECT_EQ(svc.Requests("/api/v1/e2ee/sync").size(), c.requests) << c.name;
    // What was applied before a failure is on disk with its cursor.
    CryptoState s;
    // Read back from the file, because the operation failed in half of the cases and its in-memory
    // state is gone either way.
    ASSERT_TRUE(Decode(ReadText(cfg.CryptoPath), s));
    EXPECT_EQ(s.SyncSeq, c.cursor) << c.name;
  }
}

// Each case leaves a device with an unpublished commit, lets the service refuse the roster, and
// compares the saved state with the one before the refusal.
TEST_F(MembershipTest, RefusedPublicationDiscardsOnlyCommitsAboveEpochOne) {
  struct Case {
    std::string name;
    int64_t epoch;
    int status;
    std::string body;
    bool discarded;
  };
  // The four codes discard the commit at epoch 3, while the same room-policy refusal at epoch 1
  // keeps it. The code is matched as exact text, so one space after the colon leaves it
  // unrecognised and the commit stays. A 503 is no refusal of the content, and the commit stays as
  // well.
  const std::vector<Case> cases = {
      {"epoch 3, room policy", 3, 400, R"({"error":{"code":"invalid_room_policy"}})", true},
      {"epoch 3, request gone", 3, 409, R"({"error":{"code":"request_unavailable"}})", true},
      {"epoch 3, not the owner", 3, 403, R"({"error":{"code":"room_owner_required"}})", true},
      {"epoch 3, invalid roster", 3, 400, R"({"error":{"code":"invalid_roster"}})", true},
      {"epoch 1, room policy", 1, 400, R"({"error":{"code":"invalid_room_policy"}})", false},
      {"epoch 3, code spaced", 3, 400, R"({"error":{"code": "invalid_roster"}})", false},
      {"epoch 3, unavailable", 3, 503, R"({"error":{"code":"unavailable"}})", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    svc_.Reply("POST", "/api/v1/e2ee/roster", c.status, c.body);
    client::Config cfg = cfg_;
    cfg.CryptoPath = dir_.path("pending" + std::to_string(n++) + ".e2ee.json");
    ASSERT_TRUE(newCrypto(ctx_, cfg.CryptoPath, cfg.Server, {}));
    std::string before;
    auto r = withCrypto(ctx_, cfg, [&](CryptoState& s) -> tl::expected<JSON, std::string> {
      s.WorkspaceID = "ws_t";
      s.AgentID = "ag_t";
      // A group with a commit of this device still pending.
      auto created = mlsCall(s, ctx_, "create", {}, false, {}, {});
      if (!created) {
        return tl::unexpected(created.error().message);
      }
      // The update must run on the group just created, so its state is stored before the next
      // call.
      s.MLS = created->State;
      auto update = mlsCall(s, ctx_, "update", {}, false, {}, {});
      if (!update) {
        return tl::unexpected(update.error().message);
      }
      s.MLS = update->State;
      // Taken after the update, with the commit already pending. Any later difference in the text
      // therefore comes from ensureMLS.
      before = s.MLS.text;
      e2ee::Roster roster;
      roster.WorkspaceID = s.WorkspaceID;
      roster.Epoch = c.epoch;
      s.PendingRoster = PendingMLSRoster{roster, ""};
      // Finds the pending roster, tries to publish it and meets the scripted refusal. The error is
      // passed on, yet the discard must still be in the file afterwards.
      if (auto ok = ensureMLS(ctx_, s, 0, cfg); !ok) {
        return tl::unexpected(ok.error());
      }
      return JSON();
    });
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find("HTTP " + std::to_string(c.status)), std::string::npos)
        << c.name << ": " << r.error();
    CryptoState s;
    ASSERT_TRUE(Decode(ReadText(cfg.CryptoPath), s));
    // The roster and the group state have to go together: dropping one and keeping the other would
    // leave a commit without its roster, or the reverse.
    EXPECT_EQ(!s.PendingRoster.has_value(), c.discarded) << c.name;
    EXPECT_EQ(s.MLS.text != before, c.discarded) << c.name;
  }
}

TEST(MembershipRules, RotationIsDueAfter100MessagesOr24Hours) {
  const Time now = Time::FromUnix(1767225600);
  struct Case {
    int64_t messages;
    // Empty when no update was recorded; then the age rule has nothing to measure and the message
    // count alone decides.
    std::optional<std::chrono::seconds> since;
    bool due;
  };
  // Either limit is enough alone. 99 messages at 23 hours 59 minutes is just below both, 100
  // messages are due after one minute, and 24 hours are due without any message.
  const std::vector<Case> cases = {
      {99, std::chrono::hours(23) + std::chrono::minutes(59), false},
      {100, std::chrono::minutes(1), true},
      {0, std::chrono::hours(24), true},
      {0, std::nullopt, false},
      {99, std::nullopt, false},
      {250, std::nullopt, true},
  };
  for (const auto& c : cases) {
    CryptoState s;
    s.MessagesSinceUpdate = c.messages;
    if (c.since) {
      s.LastMLSUpdate = now.Add(-*c.since);
    }
    EXPECT_EQ(rotationDue(s, now), c.due) << c.messages;
  }
}

// The roster grows step by step. After two entries it holds this agent under a foreign key and
// this key under a foreign agent; the two halves must not add up to a member. The third entry has
// both and does.
TEST(MembershipRules, MembershipNeedsThisDevicesKeyNotJustItsAgent) {
  auto id = e2ee::NewIdentity();
  auto other = e2ee::NewIdentity();
  CryptoState s;
  s.Identity = *id;
  s.AgentID = "ag_1";
  e2ee::Roster r;
  r.Members = {*other->Device("ag_1")};
  EXPECT_FALSE(deviceInRoster(s, r));
  r.Members.push_back(*id->Device("ag_2"));
  EXPECT_FALSE(deviceInRoster(s, r));
  r.Members.push_back(*id->Device("ag_1"));
  EXPECT_TRUE(deviceInRoster(s, r));
}

TEST(MembershipRules, ServiceCodesAndIdentifiers) {
  // The search runs over the whole error text, with the status in front of the body.
  EXPECT_TRUE(hasServiceCode(R"(HTTP 400: {"error":{"code":"invalid_roster","message":"x"}})",
                             "invalid_roster"));
  EXPECT_FALSE(hasServiceCode(R"(HTTP 400: {"error":{"code": "invalid_roster"}})",
                              "invalid_roster"));
  // The closing quote belongs to the match, so a longer code that begins the same way is not
  // mistaken for this one.
  EXPECT_FALSE(hasServiceCode(R"(HTTP 400: {"error":{"code":"invalid_roster_x"}})",
                              "invalid_roster"));
  // The slash, backslash, question mark and hash could change the meaning of a URL the identifier
  // is put into. The last two have the wrong prefix and no content.
  for (const char* bad : {"jr_a/b", "jr_a\\b", "jr_a?b", "jr_a#b", "ag_1", ""}) {
    EXPECT_FALSE(validRequestID(bad)) << bad;
  }
  EXPECT_TRUE(validRequestID("jr_0123"));
  for (const char* bad : {"blob_a/b", "blob_a?", "msg_1", "blob_#"}) {
    EXPECT_FALSE(validBlobID(bad)) << bad;
  }
  EXPECT_TRUE(validBlobID("blob_plain_1"));
}

// Both calls use the same bound state, so the differing queries come from the route alone.
TEST_F(MembershipTest, RoomScopeFollowsTheStateUnlessTheRouteIsAJoin) {
  // A state bound to an independent room carries it on its encryption routes.
  ASSERT_TRUE(withCrypto(ctx_, cfg_, [](CryptoState& s) -> tl::expected<JSON, std::string> {
    s.RoomID = "rm_mls_0123456789abcdef0123456789abcdef";
    return JSON();
  }));
  svc_.Reply("GET", "/api/v1/e2ee/roster", 200, R"({"epoch":0,"root":null,"protocol":2})");
  svc_.Reply("POST", "/api/v1/e2ee/join/status", 200, R"({"status":"pending"})");
  // The path already has a query, so room_id must be appended with "&" and epoch=0 must survive.
  ASSERT_TRUE(client::rawCallContext(ctx_, "GET", "/e2ee/roster?epoch=0", std::nullopt, cfg_));
  ASSERT_TRUE(client::rawCallContext(ctx_, "POST", "/e2ee/join/status", JSON{{"receipt", "r"}},
                                     cfg_));
  EXPECT_EQ(svc_.Requests("/api/v1/e2ee/roster")[0].query,
            "epoch=0&room_id=rm_mls_0123456789abcdef0123456789abcdef");
  EXPECT_EQ(svc_.Requests("/api/v1/e2ee/join/status")[0].query, "");
}

}  // namespace
}  // namespace ostrel::clientcrypto

namespace ostrel::clientcrypto {
namespace {

// Invitations of an encrypted connection: a room the service lists as standard gets the
// service's own answer; an unreadable room list or a call the routing refuses sends nothing.
TEST_F(MembershipTest, InvitationsToStandardRoomsStayPlain) {
  // Compared as a whole below, so a root or any other member added to the answer would fail the
  // test.
  const std::string reply =
      R"({"invite":"tok","url":"https://x.test/join#tok","expires_at":"2026-01-01T00:00:00Z","encryption_mode":"standard"})";
  svc_.Reply("GET", "/api/v1/rooms", 200,
             R"([{"id":"rm_std","name":"Std","encryption_mode":"standard"}])");
  svc_.Reply("POST", "/api/v1/invites", 200, reply);
  auto plain = encryptedCall(ctx_, "POST", "/invites", JSON{{"room_id", "rm_std"}}, cfg_);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, JSON::parse(reply));
  EXPECT_EQ(svc_.Requests("/api/v1/invites").size(), 1u);

  // This service answers with status 200 but an object where a list belongs, so the failure comes
  // from reading the answer and not from the status.
  FakeService broken;
  client::Config cfg = cfg_;
  cfg.Server = broken.Origin();
  broken.Reply("GET", "/api/v1/rooms", 200, R"({"not":"a list"})");
  EXPECT_FALSE(encryptedCall(ctx_, "POST", "/invites", JSON{{"room_id", "rm_std"}}, cfg));
  // A numeric room is refused by the routing, which accepts text only.
  EXPECT_FALSE(encryptedCall(ctx_, "POST", "/invites", JSON{{"room_id", 5}}, cfg));
  // No invite route is scripted here, so a call that was sent would fail as well. The empty
  // request list is what proves that nothing left the device.
  EXPECT_TRUE(broken.Requests("/api/v1/invites").empty());
}

}  // namespace
}  // namespace ostrel::clientcrypto
