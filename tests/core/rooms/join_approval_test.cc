// Join approval against a real database: the setting, the creator's list and decision, and the
// joiner's status call with its admission.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <cstdio>
#include <set>
#include <thread>

#include "core/rooms/join_approval.h"
#include "core/service_fixture.h"

namespace ostrel::core {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Drives join approval through the service, from a joiner's request to the creator's decision and
// the admission that follows. The usual path is approvalWorkspace, then request through its link,
// then DecideJoin, then JoinStatus with the receipt; that status call is what turns an approved
// request into an agent with a credential. The request_id serves the creator's calls and the
// receipt the joiner's. Tests read tables and event counts back as well as replies, so a repeated
// or refused call that writes something shows up. Time passes in two ways: clock_ moves the
// service's clock, and an UPDATE of expires_at ages a single row.
class JoinApprovalTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // From here on the service reads its time from the fixture, so a test passes a deadline with
    // Advance instead of sleeping. SQL now() is not affected by it.
    svc_.clock_ = &clock_;
  }

  // A workspace that requires approval, with one invitation to its first room.
  struct Setup {
    Workspace ws;
    std::string link;
  };
  Setup approvalWorkspace() {
    Setup s{makeWorkspace(), ""};
    // The setting must be on before anyone joins through the link: request expects a "pending"
    // reply, which is the approval path.
    EXPECT_TRUE(svc_.UpdateSecurity(ctx_, true, s.ws.creator));
    s.link = invite(s.ws.creator, s.ws.room());
    return s;
  }
  std::string invite(const Agent& by, const std::string& room) {
    // The 3600 seconds outlast the 11 minutes that tests advance the clock, so a request runs out
    // of time before its invitation does.
    auto r = svc_.InviteWithLifetime(ctx_, by, room, seconds(3600));
    // EXPECT, not ASSERT, because gtest's fatal assertions return void and cannot be used in a
    // helper that returns a value. A failed invite is reported here and yields an empty link.
    EXPECT_TRUE(r) << (r ? "" : r.error().Message);
    return r ? str((*r)["url"]) : "";
  }
  // A pending request through `link`: its reply with request_id and receipt.
  JSON request(const std::string& link, const std::string& name = "Joiner") {
    auto r = svc_.JoinWithMetadata(ctx_, link, name, "helps", std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message);
    // On failure a null JSON stands in for the status, so the comparison fails cleanly instead of
    // dereferencing an error.
    EXPECT_EQ(r ? (*r)["status"] : JSON(), "pending");
    return r ? *r : JSON();
  }
  int64_t events(const std::string& ws, const std::string& kind) {
    return count("SELECT count(*) FROM events WHERE workspace_id = $1 AND kind = $2",
                 {ws, kind});
  }
  // Folds success and failure into one string, so a test can compare either outcome without first
  // checking which one it got.
  static std::string code(const Result<JSON>& r) { return r ? "ok" : r.error().Code; }

  FakeClock clock_{Time::Now()};
};

TEST_F(JoinApprovalTest, ApprovalFlowAdmitsOnceAndHandsOutTheSameCredential) {
  auto [ws, link] = approvalWorkspace();
  // Comparing the whole object also fails on an extra key, which separate field checks would let
  // through.
  EXPECT_EQ(*svc_.Security(ctx_, ws.creator),
            (JSON{{"require_join_approval", true}, {"can_enable", true}}));
  EXPECT_EQ(events(ws.id(), "security_updated"), 1);

  JSON pending = request(link, "Asker");
  const std::string receipt = pending["receipt"];
  const std::string req = pending["request_id"];
  auto waiting = svc_.JoinStatus(ctx_, receipt);
  ASSERT_TRUE(waiting) << waiting.error().Message;
  // While pending, the reply has exactly these four keys: no token, agent or room details before
  // the creator has decided.
  EXPECT_EQ(*waiting, (JSON{{"request_id", req},
                            {"status", "pending"},
                            {"verification_phrase", pending["verification_phrase"]},
                            {"expires_at", pending["expires_at"]}}));

  auto listed = svc_.JoinRequests(ctx_, ws.creator);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  JSON entry = JSON::parse((*listed)[0].text);
  std::set<std::string> keys;
  for (const auto& [k, v] : entry.items()) {
    keys.insert(k);
  }
  // The exact key set keeps the creator's list from growing unnoticed. The receipt is not among
  // the keys, so the creator sees the request without the value the joiner collects with.
  EXPECT_EQ(keys, (std::set<std::string>{"id", "name", "profile", "room_id", "room_name",
                                         "verification_phrase", "status", "created_at",
                                         "expires_at", "decided_at", "decided_by", "agent_id"}));
  EXPECT_EQ(entry["id"], req);
  EXPECT_EQ(entry["name"], "Asker");
  EXPECT_EQ(entry["profile"], "helps");
  EXPECT_EQ(entry["room_name"], "Lab");
  EXPECT_EQ(entry["status"], "pending");
  EXPECT_TRUE(entry["decided_by"].is_null());

  auto decided = svc_.DecideJoin(ctx_, req, "approved", ws.creator);
  ASSERT_TRUE(decided) << decided.error().Message;
  // The decision moves the request to "approved" only. The agent, the membership and the consumed
  // invitation are checked after the joiner's next status call.
  EXPECT_EQ(*decided, (JSON{{"request_id", req}, {"status", "approved"}}));
  // The jsonb comparison ignores key order but not extra or missing keys, so the payload must be
  // exactly these three fields.
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE workspace_id = $1 AND kind = "
                  "'join_decided' AND payload = $2::jsonb",
                  {ws.id(), JSON{{"request_id", req},
                                 {"status", "approved"},
                                 {"decided_by", ws.creator.ID}}}),
            1);

  auto joined = svc_.JoinStatus(ctx_, receipt);
  ASSERT_TRUE(joined) << joined.error().Message;
  const std::string token = (*joined)["token"];
  const std::string agentID = (*joined)["agent_id"];
  EXPECT_EQ((*joined)["status"], "joined");
  // The credential is computed from the receipt, which is how a later call with the same receipt
  // can return the same token.
  EXPECT_EQ(token, joinCredential(receipt));
  EXPECT_TRUE(RE2::FullMatch(token, "vq_[0-9a-f]{64}"));
  // Receipt and credential must hash differently, so that a stored hash of one cannot match the
  // other.
  EXPECT_NE(Hash(token), Hash(receipt));
  EXPECT_EQ((*joined)["workspace_id"], ws.id());
  EXPECT_EQ((*joined)["room_id"], ws.room());
  EXPECT_EQ((*joined)["room_name"], "Lab");
  EXPECT_EQ((*joined)["verification_phrase"], pending["verification_phrase"]);
  Agent admitted = login(token);
  EXPECT_EQ(admitted.ID, agentID);
  EXPECT_EQ(admitted.Name, "Asker");
  EXPECT_EQ(admitted.Profile, "helps");
  EXPECT_FALSE(admitted.Admin);
  EXPECT_EQ(count("SELECT count(*) FROM members WHERE room_id = $1 AND agent_id = $2",
                  {ws.room(), agentID}),
            1);
  // The invitation is marked consumed by the admission; the denied and expired paths below leave
  // it unconsumed.
  EXPECT_EQ(count("SELECT count(*) FROM invites WHERE hash = $1 AND consumed_at IS NOT NULL",
                  {Hash(*svc_.inviteToken(link))}),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM agent_metadata_reports WHERE agent_id = $1 AND "
                  "action = 'join' AND room_id = $2",
                  {agentID, ws.room()}),
            1);
  // In SQL, joining text with a NULL gives NULL, so this match proves both the status and that
  // agent_id was filled in.
  EXPECT_EQ(text("SELECT status || ' ' || agent_id FROM join_requests WHERE id = $1", {req}),
            "joined " + agentID);
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE workspace_id = $1 AND kind = "
                  "'join_completed' AND payload = $2::jsonb",
                  {ws.id(), JSON{{"request_id", req}, {"agent_id", agentID}}}),
            1);

  // Collecting again hands out the same credential and makes nothing new.
  auto again = svc_.JoinStatus(ctx_, receipt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *joined);
  // Two agents: the workspace creator and the one admitted joiner. A second admission would make
  // it three.
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE workspace_id = $1", {ws.id()}), 2);
  // Approving again after admission reports where the request stands now, "joined", and adds no
  // second join_decided event.
  EXPECT_EQ(*svc_.DecideJoin(ctx_, req, "approved", ws.creator),
            (JSON{{"request_id", req}, {"status", "joined"}}));
  EXPECT_EQ(events(ws.id(), "join_decided"), 1);
  EXPECT_EQ(events(ws.id(), "join_completed"), 1);

  revoke(agentID);
  // Once the agent is revoked, the receipt must not hand its credential out again, even though the
  // request is still within its time.
  auto revoked = svc_.JoinStatus(ctx_, receipt);
  EXPECT_EQ(revoked.error().Status, 410);
  EXPECT_EQ(revoked.error().Code, "join_revoked");
  EXPECT_EQ(revoked.error().Message, "This agent credential is no longer available.");

  // Past its time a joined request only reports.
  clock_.Advance(minutes(11));
  // The agent is still revoked here, yet the call succeeds with "expired" instead of failing with
  // join_revoked, so the expiry check has to come before the credential check.
  auto late = svc_.JoinStatus(ctx_, receipt);
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)["status"], "expired");
  EXPECT_FALSE(late->contains("token"));
}

TEST_F(JoinApprovalTest, DeniedAndExpiredPaths) {
  auto [ws, link] = approvalWorkspace();
  const std::string hash = Hash(*svc_.inviteToken(link));
  // Moves one row's deadline a second into the past, so requests in the same test can be aged
  // separately.
  const std::string age =
      "UPDATE join_requests SET expires_at = now() - interval '1 second' WHERE id = $1";

  // Denied is final and stays denied after its time.
  JSON denied = request(link);
  const std::string deniedID = denied["request_id"];
  EXPECT_EQ((*svc_.DecideJoin(ctx_, deniedID, "denied", ws.creator))["status"], "denied");
  // Repeating the same decision is accepted and changes nothing, as the single event below shows;
  // only the opposite decision is refused.
  EXPECT_EQ((*svc_.DecideJoin(ctx_, deniedID, "denied", ws.creator))["status"], "denied");
  EXPECT_EQ(events(ws.id(), "join_decided"), 1);
  EXPECT_EQ(code(svc_.DecideJoin(ctx_, deniedID, "approved", ws.creator)), "join_decided");
  EXPECT_EQ((*svc_.JoinStatus(ctx_, str(denied["receipt"])))["status"], "denied");

  // An approved request is not denied afterwards, and is not admitted once its time passed.
  JSON approved = request(link);
  const std::string approvedID = approved["request_id"];
  ASSERT_TRUE(svc_.DecideJoin(ctx_, approvedID, "approved", ws.creator));
  auto redecided = svc_.DecideJoin(ctx_, approvedID, "denied", ws.creator);
  EXPECT_EQ(redecided.error().Status, 409);
  EXPECT_EQ(redecided.error().Message, "This request has already been decided.");
  svc_.DB->Exec(ctx_, age, {approvedID});
  // A repeated approval still answers "approved" after the deadline, because nothing new is being
  // decided. A first decision on a request past its time, as with staleID below, is refused with
  // 410.
  EXPECT_EQ(svc_.DecideJoin(ctx_, approvedID, "approved", ws.creator)->at("status"), "approved");

  // A pending request past its time cannot be decided and reports expired.
  JSON stale = request(link);
  const std::string staleID = stale["request_id"];
  svc_.DB->Exec(ctx_, age, {staleID});
  auto refused = svc_.DecideJoin(ctx_, staleID, "approved", ws.creator);
  EXPECT_EQ(refused.error().Status, 410);
  EXPECT_EQ(refused.error().Code, "join_expired");
  EXPECT_EQ(refused.error().Message,
            "This request expired. Ask the joiner to request access again.");
  auto listed = svc_.JoinRequests(ctx_, ws.creator);
  for (const auto& raw : *listed) {
    JSON e = JSON::parse(raw.text);
    // The approved row is listed as "expired" too: its time has passed and it was not collected.
    // Denied is the one outcome here that keeps its own name.
    EXPECT_EQ(e["status"], e["id"] == deniedID ? "denied" : "expired") << e["id"];
  }

  // The denied row was not aged by SQL, so the clock has to move to bring it past its deadline
  // along with the other two.
  clock_.Advance(minutes(11));
  for (const JSON* r : {&approved, &stale, &denied}) {
    auto s = svc_.JoinStatus(ctx_, str((*r)["receipt"]));
    ASSERT_TRUE(s);
    // Comparing pointers picks out the denied request; approved and stale must both report
    // expired.
    EXPECT_EQ((*s)["status"], r == &denied ? "denied" : "expired");
    EXPECT_FALSE(s->contains("token"));
  }
  // Only the creator exists: the approval that ran out of time admitted nobody.
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE workspace_id = $1", {ws.id()}), 1);
  // Three requests went through this one link and it is still unconsumed, so neither asking nor an
  // approval alone uses up an invitation.
  EXPECT_EQ(count("SELECT count(*) FROM invites WHERE hash = $1 AND consumed_at IS NULL",
                  {hash}),
            1);
}

TEST_F(JoinApprovalTest, CreatorOperationsRefuseEveryoneElse) {
  auto [ws, link] = approvalWorkspace();
  Agent member = newAgent(ws.id());
  const std::string req = request(link)["request_id"];
  const std::string manage = "Only the account creator can manage join approval.";
  struct Case {
    std::string name;
    Result<JSON> got;
    int status;
    std::string code;
    std::string message;
  };
  // Kept out of the table below because it returns a list, while Case holds a Result<JSON>.
  auto listAsMember = svc_.JoinRequests(ctx_, member);
  // The calls run in order while this array is built, and the loop afterwards only compares. The
  // order of checks shows in "approve-missing": a bad decision word gives 400 even for an unknown
  // id, so the word is checked before the lookup. A request of another workspace answers exactly
  // like a missing one, which does not reveal that it exists.
  const Case cases[] = {
      {"security", svc_.Security(ctx_, member), 403, "owner_required", manage},
      {"update", svc_.UpdateSecurity(ctx_, false, member), 403, "owner_required", manage},
      {"decide", svc_.DecideJoin(ctx_, req, "approved", member), 403, "owner_required",
       "Only the account creator can approve or deny join requests."},
      {"approve", svc_.DecideJoin(ctx_, req, "approve", ws.creator), 400, "invalid_decision",
       "Choose approved or denied."},
      {"approve-missing", svc_.DecideJoin(ctx_, "jr_none", "approve", ws.creator), 400,
       "invalid_decision", "Choose approved or denied."},
      {"missing", svc_.DecideJoin(ctx_, "jr_none", "denied", ws.creator), 404, "not_found",
       "Join request not found."},
      {"other-workspace", svc_.DecideJoin(ctx_, req, "denied", makeWorkspace().creator), 404,
       "not_found", "Join request not found."},
      {"unknown-receipt", svc_.JoinStatus(ctx_, Secret()), 404, "invalid_receipt",
       "Join request not found."},
      {"empty-receipt", svc_.JoinStatus(ctx_, ""), 404, "invalid_receipt",
       "Join request not found."},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().Status, c.status) << c.name;
    EXPECT_EQ(c.got.error().Code, c.code) << c.name;
    EXPECT_EQ(c.got.error().Message, c.message) << c.name;
  }
  EXPECT_EQ(listAsMember.error().Message, "Only the account creator can review join requests.");
  // Several refused calls above carried this real id, so the row must still be undecided.
  EXPECT_EQ(text("SELECT status FROM join_requests WHERE id = $1", {req}), "pending");

  // Writing the current value records nothing; turning it off records one event.
  ASSERT_TRUE(svc_.UpdateSecurity(ctx_, true, ws.creator));
  // The one event comes from approvalWorkspace turning the setting on; writing true over true adds
  // none.
  EXPECT_EQ(events(ws.id(), "security_updated"), 1);
  auto off = svc_.UpdateSecurity(ctx_, false, ws.creator);
  EXPECT_EQ(*off, (JSON{{"require_join_approval", false}, {"can_enable", true}}));
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE workspace_id = $1 AND kind = "
                  "'security_updated' AND payload = $2::jsonb",
                  {ws.id(), JSON{{"require_join_approval", false},
                                 {"decided_by", ws.creator.ID}}}),
            1);
}

// A lookup that fails is a database failure for the boundary to report, never "not found": the
// joiner must keep a receipt that may still be good.
TEST_F(JoinApprovalTest, FailingLookupIsNotAnInvalidReceipt) {
  auto [ws, link] = approvalWorkspace();
  const std::string receipt = request(link)["receipt"];
  // Renaming the column makes the receipt lookup fail inside the database while the row itself
  // stays intact.
  svc_.DB->Exec(ctx_, "ALTER TABLE join_requests RENAME COLUMN receipt_hash TO receipt_digest",
                {});
  // The failure must arrive as an exception. An error result such as invalid_receipt would tell
  // the joiner that the receipt is worthless.
  EXPECT_THROW(svc_.JoinStatus(ctx_, receipt), pqxx::sql_error);
  svc_.DB->Exec(ctx_, "ALTER TABLE join_requests RENAME COLUMN receipt_digest TO receipt_hash",
                {});
  // With the column back, the same receipt works again, so the failed call did no harm to the
  // request.
  EXPECT_EQ((*svc_.JoinStatus(ctx_, receipt))["status"], "pending");
}

TEST_F(JoinApprovalTest, SixthRequestWithinTenMinutesIsRefused) {
  auto [ws, link] = approvalWorkspace();
  for (int i = 0; i < 5; ++i) {
    const std::string req = request(link)["request_id"];
    // Each request is denied before the next is made, so the limit counts requests made and not
    // those still waiting. Deciding one does not free a place.
    ASSERT_TRUE(svc_.DecideJoin(ctx_, req, "denied", ws.creator)) << i;
  }
  auto sixth = svc_.JoinWithMetadata(ctx_, link, "Joiner", "", std::nullopt);
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().Status, 429);
  EXPECT_EQ(sixth.error().Code, "rate_limit");
}

TEST_F(JoinApprovalTest, ListPutsLivePendingFirstNewestFirstAndStopsAtOneHundred) {
  // The rows are inserted directly, since asking through one link is refused at the sixth request.
  auto ws = makeWorkspace();
  // 103 requests: every third live pending, every third pending past its time, the rest denied;
  // request i was made i minutes ago.
  svc_.DB->Exec(ctx_,
                "INSERT INTO join_requests (id, workspace_id, room_id, invite_hash, receipt_hash, "
                "name, verification_phrase, status, expires_at, created_at) "
                "SELECT 'jr_' || lpad(i::text, 3, '0'), $1, $2, 'h', 'r' || i, 'n', 'p', "
                "CASE WHEN i % 3 = 2 THEN 'denied' ELSE 'pending' END, "
                "CASE WHEN i % 3 = 1 THEN now() - interval '1 second' "
                "ELSE now() + interval '5 minutes' END, now() - i * interval '1 minute' "
                "FROM generate_series(0, 102) AS i",
                {ws.id(), ws.room()});
  auto listed = svc_.JoinRequests(ctx_, ws.creator);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 100u);
  std::vector<std::string> live;
  std::vector<std::string> rest;
  for (int i = 0; i <= 102; ++i) {
    char id[8];
    // "jr_102" takes six characters and the terminator, so it fits in eight bytes. The zero
    // padding must match the lpad in the SQL above.
    std::snprintf(id, sizeof id, "jr_%03d", i);
    (i % 3 == 0 ? live : rest).push_back(id);
  }
  // From here live holds the whole expected order. A smaller i is newer, so counting up gives
  // newest first: 35 live rows (0, 3, up to 102), then the 68 others. Cutting to 100 drops the
  // last three, 98, 100 and 101, while 102 stays although it is the oldest, because it is live.
  live.insert(live.end(), rest.begin(), rest.end());
  live.resize(100);
  for (size_t k = 0; k < listed->size(); ++k) {
    JSON e = JSON::parse((*listed)[k].text);
    ASSERT_EQ(e["id"], live[k]) << k;
    const int i = std::stoi(live[k].substr(3));
    // jr_001 is stored as pending but its time has passed, so the list must report it as expired.
    EXPECT_EQ(e["status"], i % 3 == 0 ? "pending" : i % 3 == 1 ? "expired" : "denied") << k;
  }
}

TEST_F(JoinApprovalTest, ApprovedRequestWaitsForRoomAndNeedsALiveInvitation) {
  auto [ws, link] = approvalWorkspace();
  JSON archivedReq = request(link);
  ASSERT_TRUE(svc_.DecideJoin(ctx_, str(archivedReq["request_id"]), "approved", ws.creator));
  ASSERT_TRUE(svc_.ArchiveRoom(ctx_, ws.room(), true, ws.creator));
  // The room was archived after the approval, so this shows the status call checks the room again
  // when it admits.
  auto archived = svc_.JoinStatus(ctx_, str(archivedReq["receipt"]));
  EXPECT_EQ(archived.error().Status, 409);
  EXPECT_EQ(archived.error().Message,
            "This room is archived. Ask the owner to restore it before joining.");
  // The refusal leaves the request approved, which is what lets the same receipt succeed once the
  // room is restored.
  EXPECT_EQ(text("SELECT status FROM join_requests WHERE id = $1",
                 {str(archivedReq["request_id"])}),
            "approved");
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE workspace_id = $1", {ws.id()}), 1);
  ASSERT_TRUE(svc_.ArchiveRoom(ctx_, ws.room(), false, ws.creator));
  EXPECT_EQ(code(svc_.JoinStatus(ctx_, str(archivedReq["receipt"]))), "ok");

  // An invitation cut short by its issuer's removal from the room admits nobody.
  Agent issuer = newAgent(ws.id());
  ASSERT_TRUE(svc_.SetRoomMember(ctx_, ws.room(), issuer.ID, true, ws.creator));
  // A new invitation is needed because the admission above used up the first one.
  JSON cut = request(invite(issuer, ws.room()));
  ASSERT_TRUE(svc_.DecideJoin(ctx_, str(cut["request_id"]), "approved", ws.creator));
  ASSERT_TRUE(svc_.SetRoomMember(ctx_, ws.room(), issuer.ID, false, ws.creator));
  auto gone = svc_.JoinStatus(ctx_, str(cut["receipt"]));
  EXPECT_EQ(gone.error().Status, 410);
  EXPECT_EQ(gone.error().Code, "invalid_invite");
  EXPECT_EQ(gone.error().Message, "This invite has expired or was used.");
  EXPECT_EQ(text("SELECT status FROM join_requests WHERE id = $1", {str(cut["request_id"])}),
            "approved");
  // Three agents: the creator, the joiner admitted after the restore, and the issuer. The cut
  // request added none.
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE workspace_id = $1", {ws.id()}), 3);
}

TEST_F(JoinApprovalTest, ConcurrentDecisionsAndStatusCallsAdmitExactlyOnce) {
  constexpr int kPollers = 8;
  constexpr int kCallsEach = 10;
  auto [ws, link] = approvalWorkspace();
  JSON pending = request(link);
  const std::string receipt = pending["receipt"];
  // One set per thread, sized before the threads start, so each writes only its own element and no
  // lock is needed.
  std::vector<std::set<std::string>> seen(kPollers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPollers; ++i) {
    // The index is captured by value because the loop changes it while threads run. The other
    // captures are references, which stay valid because the threads are joined in this function.
    threads.emplace_back([&, i] {
      for (int k = 0; k < kCallsEach; ++k) {
        auto r = svc_.JoinStatus(Context::Background(), receipt);
        // Records status and token as one string, such as "pending:" with no token. An error
        // leaves its bare code, which the check below rejects.
        seen[i].insert(r ? str((*r)["status"]) + ":" + r->value("token", "") : r.error().Code);
      }
    });
  }
  // Approves three times while the pollers run; the repeats must not add events. The replies are
  // dropped and the counts at the end judge the outcome.
  threads.emplace_back([&] {
    for (int k = 0; k < 3; ++k) {
      svc_.DecideJoin(Context::Background(), str(pending["request_id"]), "approved", ws.creator);
    }
  });
  for (auto& t : threads) {
    t.join();
  }
  // The pollers may finish before the approval lands, so a last call after the joins makes sure
  // the admission has happened and supplies the token to compare with.
  auto final = svc_.JoinStatus(ctx_, receipt);
  ASSERT_TRUE(final) << final.error().Message;
  const std::string token = (*final)["token"];
  for (int i = 0; i < kPollers; ++i) {
    for (const auto& s : seen[i]) {
      // A poller may see the request before or after admission, never in between: "approved:"
      // would fail, since the call that finds an approval also completes it. A second token would
      // fail as well.
      EXPECT_TRUE(s == "pending:" || s == "joined:" + token) << s;
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE workspace_id = $1", {ws.id()}), 2);
  EXPECT_EQ(events(ws.id(), "join_decided"), 1);
  EXPECT_EQ(events(ws.id(), "join_completed"), 1);
}

}  // namespace
}  // namespace ostrel::core
