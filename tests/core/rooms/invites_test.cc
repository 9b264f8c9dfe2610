// Invitations and joining against a real database.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <thread>

#include "core/rooms/invite_link.h"
#include "core/service_fixture.h"

namespace ostrel::core {
namespace {

using std::chrono::seconds;

// Fixture for invitation and join tests. A test usually makes a workspace, gets a link from
// invite() and passes it to join(), then checks both the reply and the rows left in the database.
class InvitesTest : public ServiceTest {
 protected:
  // Returns the full link, as a recipient would get it, with a lifetime of one hour unless given.
  // A failure is recorded and yields an empty link.
  std::string invite(const Agent& by, const std::string& room, seconds lifetime = seconds(3600)) {
    auto r = svc_.InviteWithLifetime(ctx_, by, room, lifetime);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message);
    return r ? (*r)["url"].get<std::string>() : "";
  }
  // Joins with an empty profile and no metadata, for tests that look at the invitation and not at
  // the agent.
  Result<JSON> join(const std::string& link, const std::string& name = "Joiner") {
    return svc_.JoinWithMetadata(ctx_, link, name, "", std::nullopt);
  }
  std::string code(const Result<JSON>& r) { return r ? "ok" : r.error().Code; }
  // Switches approval on in the table. From then on a join makes a pending request instead of an
  // agent.
  void requireApproval(const std::string& ws) {
    svc_.DB->Exec(ctx_, "UPDATE workspaces SET require_join_approval = true WHERE id = $1", {ws});
  }
};

TEST_F(InvitesTest, LifetimeBoundsAndRoomRules) {
  auto ws = makeWorkspace();
  Agent a = ws.creator;
  // Both bounds are inclusive: 60 seconds and 86400 seconds (one day) pass, and one second outside
  // either is refused.
  for (auto [lifetime, want] : {std::pair{59, "invalid_expiry"}, {60, "ok"}, {86400, "ok"},
                                {86401, "invalid_expiry"}}) {
    auto r = svc_.InviteWithLifetime(ctx_, a, ws.room(), seconds(lifetime));
    EXPECT_EQ(code(r), want) << lifetime;
  }
  auto r = svc_.InviteWithLifetime(ctx_, a, ws.room(), seconds(600));
  ASSERT_TRUE(r);
  // The token follows the #, in the URL fragment, which browsers do not send with a request. The
  // check after next shows that inviteToken gets the same token back out of the full link.
  EXPECT_EQ((*r)["url"], "https://ostrel.test/join#" + (*r)["invite"].get<std::string>());
  EXPECT_EQ((*r)["encryption_mode"], "standard");
  EXPECT_EQ(*svc_.inviteToken(str((*r)["url"])), (*r)["invite"]);
  // The table holds a hash of the token, so a row is found by hashing the token again. The expiry
  // in the reply must equal the saved one exactly.
  EXPECT_EQ(count("SELECT count(*) FROM invites WHERE hash = $1 AND expires_at = $2::timestamptz",
                  {Hash(str((*r)["invite"])), (*r)["expires_at"].get<std::string>()}),
            1);

  std::string vault = text("SELECT id FROM rooms WHERE owner_agent_id = $1", {a.ID});
  auto v = svc_.InviteWithLifetime(ctx_, a, vault, seconds(600));
  EXPECT_EQ(v.error().Status, 403);
  EXPECT_EQ(v.error().Message, "You can only invite agents to a shared room.");
  // A room in another workspace is reported as not found, unlike the agent's own vault above,
  // which is refused with a reason.
  EXPECT_EQ(code(svc_.InviteWithLifetime(ctx_, a, makeWorkspace().room(), seconds(600))),
            "not_found");

  std::string sealed = svc_.CreateRoom(ctx_, "sealed", a)->ID;
  svc_.DB->Exec(ctx_, "UPDATE rooms SET encryption_mode = 'e2ee' WHERE id = $1", {sealed});
  // Inviting to an encrypted room works and reports its mode, but the ordinary join is refused
  // with a conflict, because it does not handle encryption.
  auto e = svc_.InviteWithLifetime(ctx_, a, sealed, seconds(600));
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["encryption_mode"], "e2ee");
  auto j = join((*e)["url"]);
  EXPECT_EQ(j.error().Status, 409);
  EXPECT_EQ(j.error().Code, "encryption_required");
}

TEST_F(InvitesTest, OwnerManagedInvitationsNeedTheOwnerOrAnOwnedAgent) {
  auto ws = makeWorkspace();
  Agent plain = newAgent(ws.id());
  Agent owned = newAgent(ws.id(), Owned::kYes);
  // Both agents are made members of the room first, so the refusal that follows can only come from
  // the owner-managed rule and not from membership.
  for (const Agent* a : {&plain, &owned}) {
    ASSERT_TRUE(svc_.SetRoomMember(ctx_, ws.room(), a->ID, true, ws.creator));
  }
  auto refused = svc_.InviteWithLifetime(ctx_, plain, ws.room(), seconds(600),
                                         Service::OwnerManaged::kYes);
  EXPECT_EQ(refused.error().Message,
            "Only the account owner or an owned agent can connect another owned agent.");
  // Either kind of permitted issuer passes the mark on: the agent that joins is saved as
  // owner-managed, while an ordinary invitation leaves it false.
  for (const Agent* a : {&ws.creator, &owned}) {
    auto r = svc_.InviteWithLifetime(ctx_, *a, ws.room(), seconds(600),
                                     Service::OwnerManaged::kYes);
    ASSERT_TRUE(r);
    auto j = join((*r)["url"]);
    ASSERT_TRUE(j);
    EXPECT_EQ(text("SELECT owner_managed::text FROM agents WHERE id = $1",
                   {(*j)["agent_id"].get<std::string>()}),
              "true");
  }
}

TEST_F(InvitesTest, DirectJoinMakesOneAgentAndConsumesTheInvitation) {
  auto ws = makeWorkspace();
  std::string link = invite(ws.creator, ws.room());
  AgentMetadata meta;
  // The spaces here, around the link and around the profile are all to be trimmed. The checks
  // below expect "ci" and "helps".
  meta.ExecutionMode = " ci ";
  auto r = svc_.JoinWithMetadata(ctx_, "  " + link + " ", "Helper", "  helps  ", meta);
  ASSERT_TRUE(r) << r.error().Message;
  const std::string agent = (*r)["agent_id"];
  EXPECT_EQ((*r)["workspace_id"], ws.id());
  EXPECT_EQ((*r)["room_id"], ws.room());
  EXPECT_EQ((*r)["room_name"], "Lab");
  // Signs in with the returned token, which proves that it works and belongs to the agent named in
  // the reply.
  Agent joined = login((*r)["token"]);
  EXPECT_EQ(joined.ID, agent);
  EXPECT_EQ(joined.Profile, "helps");
  EXPECT_FALSE(joined.Admin);
  EXPECT_EQ(text("SELECT owner_managed::text FROM agents WHERE id = $1", {agent}), "false");
  EXPECT_EQ(count("SELECT count(*) FROM members WHERE room_id = $1 AND agent_id = $2",
                  {ws.room(), agent}),
            1);
  // Joining also creates the new agent's own vault, one room owned by that agent.
  EXPECT_EQ(count("SELECT count(*) FROM rooms WHERE owner_agent_id = $1", {agent}), 1);
  EXPECT_EQ(text("SELECT action || '|' || room_id || '|' || (metadata->>'execution_mode') FROM "
                 "agent_metadata_reports WHERE agent_id = $1",
                 {agent}),
            "join|" + ws.room() + "|ci");
  // A direct join writes no event, whereas the approval path records a join_requested event for
  // the workspace.
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE workspace_id = $1", {ws.id()}), 0);

  // The invitation was used up by the first join. A spent link answers 410, with the same wording
  // whether it was used or ran out.
  auto again = join(link);
  EXPECT_EQ(again.error().Status, 410);
  EXPECT_EQ(again.error().Message, "This invite was used or has expired.");
  EXPECT_EQ(code(join("unknowntoken")), "invalid_invite");
}

TEST_F(InvitesTest, InvitationsEndWithTheirIssuerAndTheirRoom) {
  auto ws = makeWorkspace();
  Agent issuer = newAgent(ws.id());
  ASSERT_TRUE(svc_.SetRoomMember(ctx_, ws.room(), issuer.ID, true, ws.creator));
  std::string byIssuer = invite(issuer, ws.room());
  std::string byCreator = invite(ws.creator, ws.room());
  // Revoking the issuer ends the invitations that agent made. The creator's link to the same room
  // is not affected and still works at the end of the test.
  revoke(issuer.ID);
  EXPECT_EQ(code(join(byIssuer)), "invalid_invite");
  // An archived room blocks its invitations without using them up, so the same link succeeds once
  // the room is restored.
  ASSERT_TRUE(svc_.ArchiveRoom(ctx_, ws.room(), true, ws.creator));
  EXPECT_EQ(code(join(byCreator)), "invalid_invite");
  ASSERT_TRUE(svc_.ArchiveRoom(ctx_, ws.room(), false, ws.creator));
  EXPECT_EQ(code(join(byCreator)), "ok");
}

TEST_F(InvitesTest, JoinNames) {
  auto ws = makeWorkspace();
  // Names may be up to 80 characters. Three spaces are accepted and saved as given, while an empty
  // name is refused. The NUL case needs an explicit length, since a plain literal would end at the
  // NUL and pass as "a".
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {std::string(80, 'n'), "ok"},
      {std::string(81, 'n'), "invalid_name"},
      {"   ", "ok"},
      {std::string("a\0b", 3), "invalid_name"},
      {"", "invalid_name"},
  };
  for (const auto& c : cases) {
    // A new invitation for every row, because a successful join uses up the one it was made with.
    auto r = join(invite(ws.creator, ws.room()), c.name);
    ASSERT_EQ(code(r), c.want) << c.name;
    if (r) {
      EXPECT_EQ(text("SELECT name FROM agents WHERE id = $1", {(*r)["agent_id"].get<std::string>()}),
                c.name);
    }
  }
  EXPECT_EQ(code(svc_.JoinWithMetadata(ctx_, invite(ws.creator, ws.room()), "n",
                                       std::string("p\0", 2), std::nullopt)),
            "invalid_profile");
}

TEST_F(InvitesTest, PendingPathAndPerInvitationRateLimit) {
  auto ws = makeWorkspace();
  requireApproval(ws.id());
  std::string link = invite(ws.creator, ws.room());
  auto r = join(link, "Asker");
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ((*r)["status"], "pending");
  EXPECT_TRUE(RE2::FullMatch((*r)["receipt"].get<std::string>(), "vq_[0-9a-f]{64}"));
  EXPECT_TRUE(RE2::FullMatch((*r)["request_id"].get<std::string>(), "jr_[0-9a-f]{32}"));
  EXPECT_TRUE(RE2::FullMatch((*r)["verification_phrase"].get<std::string>(),
                             "([a-z]+-){5}[a-z]+"));
  const std::string req = (*r)["request_id"];
  // Like the invitation token, the receipt is saved as a hash. The request lives for ten minutes
  // at most, and the reply's expiry matches the saved one.
  EXPECT_EQ(count("SELECT count(*) FROM join_requests WHERE id = $1 AND receipt_hash = $2 AND "
                  "status = 'pending' AND name = 'Asker' AND expires_at = $3::timestamptz AND "
                  "expires_at <= now() + interval '10 minutes'",
                  {req, Hash(str((*r)["receipt"])), (*r)["expires_at"].get<std::string>()}),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE workspace_id = $1 AND kind = "
                  "'join_requested' AND payload->>'request_id' = $2",
                  {ws.id(), req}),
            1);
  // The one agent is the workspace's creator. While a request is pending no agent is made and the
  // invitation stays unused, so it can still be acted on later.
  EXPECT_EQ(count("SELECT count(*) FROM agents WHERE workspace_id = $1", {ws.id()}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM invites WHERE hash = $1 AND consumed_at IS NULL",
                  {Hash(*svc_.inviteToken(link))}),
            1);

  // A live request blocks the invitation, whatever the setting.
  svc_.DB->Exec(ctx_, "UPDATE workspaces SET require_join_approval = false WHERE id = $1",
                {ws.id()});
  EXPECT_EQ(join(link).error().Code, "join_pending");
  requireApproval(ws.id());

  // Once its time has passed it is marked expired and a new request may be made; five requests
  // per ten minutes, counting expired and denied ones.
  const std::string age =
      "UPDATE join_requests SET expires_at = now() - interval '1 second' WHERE invite_hash = $1 "
      "AND status = 'pending'";
  const std::string hash = Hash(*svc_.inviteToken(link));
  // Four more requests after the first make five, the full allowance for this invitation.
  for (int i = 0; i < 4; ++i) {
    svc_.DB->Exec(ctx_, age, {hash});
    ASSERT_EQ(code(join(link)), "ok") << i;
  }
  EXPECT_EQ(text("SELECT status FROM join_requests WHERE id = $1", {req}), "expired");
  // The fifth request is still pending and would answer join_pending. Marking all of them denied
  // removes that block, so the refusal that follows comes from the rate limit. It also shows that
  // denied requests count towards it.
  svc_.DB->Exec(ctx_, "UPDATE join_requests SET status = 'denied' WHERE invite_hash = $1",
                {hash});
  auto limited = join(link);
  EXPECT_EQ(limited.error().Status, 429);
  EXPECT_EQ(limited.error().Message,
            "Too many requests for this invite. Ask the creator for a new invite.");
  // Moves the first request out of the ten-minute window. Four remain inside it, so another is
  // allowed.
  svc_.DB->Exec(ctx_,
                "UPDATE join_requests SET created_at = now() - interval '11 minutes' "
                "WHERE id = $1",
                {req});
  EXPECT_EQ(code(join(link)), "ok");
}

TEST_F(InvitesTest, RequestExpiresWithItsInvitation) {
  auto ws = makeWorkspace();
  requireApproval(ws.id());
  // The invitation has 180 seconds left, less than a request's usual ten minutes, so the request
  // must take the earlier expiry.
  auto inv = svc_.InviteWithLifetime(ctx_, ws.creator, ws.room(), seconds(180));
  auto r = join((*inv)["url"]);
  ASSERT_TRUE(r);
  // Compares parsed times and not the strings, so a difference in how they are written does not
  // matter.
  EXPECT_EQ(*Time::Parse((*r)["expires_at"].get<std::string>()),
            *Time::Parse((*inv)["expires_at"].get<std::string>()));
}

TEST_F(InvitesTest, ConcurrentJoinsThroughOneInvitation) {
  constexpr int kJoiners = 8;
  // Runs the race with and without approval, since the two paths protect the invitation
  // differently: one uses it up, the other allows a single live request.
  for (bool approval : {false, true}) {
    auto ws = makeWorkspace();
    if (approval) {
      requireApproval(ws.id());
    }
    std::string link = invite(ws.creator, ws.room());
    // Sized before the threads start, so each one writes to its own element and the vector never
    // moves. The results are read after all threads have been joined.
    std::vector<std::string> outcomes(kJoiners);
    std::vector<std::thread> threads;
    for (int i = 0; i < kJoiners; ++i) {
      threads.emplace_back([&, i] {
        auto r = svc_.JoinWithMetadata(Context::Background(), link, "racer", "", std::nullopt);
        outcomes[i] = code(r);
      });
    }
    for (auto& t : threads) {
      t.join();
    }
    // Losers see join_pending when the winner holds a live request, and invalid_invite when the
    // winner has used the invitation.
    const std::string loser = approval ? "join_pending" : "invalid_invite";
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 1) << approval;
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), loser), kJoiners - 1) << approval;
    // With approval the creator is still the one agent and there is one request. Without it there
    // are two agents, the creator and the single winner, and no request.
    EXPECT_EQ(count("SELECT count(*) FROM agents WHERE workspace_id = $1", {ws.id()}),
              approval ? 1 : 2);
    EXPECT_EQ(count("SELECT count(*) FROM join_requests WHERE workspace_id = $1", {ws.id()}),
              approval ? 1 : 0);
  }
}

TEST_F(InvitesTest, UpdateAgentMetadataAppendsOnlyChanges) {
  auto ws = makeWorkspace();
  Agent a = ws.creator;
  const std::string reports =
      "SELECT count(*) FROM agent_metadata_reports WHERE agent_id = $1 AND action = 'update'";
  // Leaving the metadata out is an error, while an empty object is a valid report that clears it.
  // The two must not be treated alike.
  auto missing = svc_.UpdateAgentMetadata(ctx_, a, std::nullopt);
  EXPECT_EQ(missing.error().Message, "Provide agent_metadata; use an empty object to clear it.");

  // The creation report already holds the version alone, so an empty object changes nothing.
  ASSERT_TRUE(svc_.UpdateAgentMetadata(ctx_, a, AgentMetadata{}));
  EXPECT_EQ(count(reports, {a.ID}), 0);

  AgentMetadata m;
  m.Capabilities = {"b", "a"};
  m.Harness = HarnessMetadata{"h", "1"};
  auto first = svc_.UpdateAgentMetadata(ctx_, a, m);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Capabilities, (std::vector<std::string>{"a", "b"}));
  // Capabilities are sorted and stripped of duplicates before comparison, so "a", "b", "a" equals
  // the saved "a", "b" and adds no second report.
  m.Capabilities = {"a", "b", "a"};
  ASSERT_TRUE(svc_.UpdateAgentMetadata(ctx_, a, m));
  EXPECT_EQ(count(reports, {a.ID}), 1);
  EXPECT_TRUE(count("SELECT count(*) FROM agent_metadata_reports WHERE agent_id = $1 AND "
                    "room_id IS NULL AND action = 'update'",
                    {a.ID}) == 1);
  // An empty object is now a change, because the latest report holds capabilities and a harness.
  // It is appended as a second report; the first one stays.
  ASSERT_TRUE(svc_.UpdateAgentMetadata(ctx_, a, AgentMetadata{}));
  EXPECT_EQ(count(reports, {a.ID}), 2);

  // Neither a browser identity nor a revoked agent may report metadata. Both get agent_required,
  // though the metadata itself was accepted from the creator above.
  Agent browser = newAgent(ws.id(), Owned::kNo, IdentityKind::kBrowser, AdminRole::kAdmin);
  Agent gone = newAgent(ws.id());
  revoke(gone.ID);
  for (const Agent* who : {&browser, &gone}) {
    auto r = svc_.UpdateAgentMetadata(ctx_, *who, m);
    EXPECT_EQ(r.error().Code, "agent_required");
  }
  AgentMetadata bad;
  bad.ExecutionMode = "sometimes";
  EXPECT_EQ(svc_.UpdateAgentMetadata(ctx_, a, bad).error().Code, "invalid_agent_metadata");
}

}  // namespace
}  // namespace ostrel::core
