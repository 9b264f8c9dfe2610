// Credentials and activation against a real database.
#include <gtest/gtest.h>

#include "core/service_fixture.h"

namespace ostrel::core {
namespace {

// Puts credential and grant rows straight into the tables, so a test can reach states such as an
// already expired credential or a revoked grant. The ID returned by grant() is meant to be passed
// to credential() as its `grant` argument.
class AgentsTest : public ServiceTest {
 protected:
  // Adds a credential for `agentID` and returns its secret.
  std::string credential(const std::string& agentID, const std::string& scope,
                         const std::string& expiresIn = "", const std::string& grant = "",
                         bool browser = false) {
    // The table receives Hash(secret), not the secret, so the returned string is what a test must
    // keep in order to authenticate.
    std::string secret = Secret();
    // An empty `expiresIn` is bound as SQL NULL, and now() + NULL is NULL, which leaves the
    // credential without an expiry. "-1 second" gives a time already past. NULLIF turns an empty
    // `grant` into NULL, so that no grant is linked.
    svc_.DB->Exec(ctx_,
                  "INSERT INTO credentials (hash, agent_id, scope, expires_at, oauth_grant_id, "
                  "browser_session) VALUES ($1, $2, $3, now() + $4::interval, NULLIF($5, ''), $6)",
                  {Hash(secret), agentID, scope, expiresIn.empty() ? SqlArg(nullptr) : expiresIn,
                   grant, browser});
    return secret;
  }
  std::string grant(const std::string& scope, bool revoked, const std::string& resource = "") {
    std::string id = ID("gr_");
    // CASE without ELSE yields NULL, so an unrevoked grant gets a NULL revoked_at and a revoked
    // one gets the current database time.
    svc_.DB->Exec(ctx_,
                  "INSERT INTO oauth_grants (id, resource, scope, revoked_at) "
                  "VALUES ($1, $2, $3, CASE WHEN $4::boolean THEN now() END)",
                  {id, resource, scope, revoked});
    return id;
  }
};

TEST_F(AgentsTest, AuthenticateCaseTable) {
  auto ws = makeWorkspace();
  Agent member = newAgent(ws.id());
  Agent gone = newAgent(ws.id());
  // The revocation happens before this agent's credential is inserted in the table below. That row
  // is therefore untouched by revoke(), and its refusal has to come from the state of the agent.
  revoke(gone.ID);
  Agent browser = newAgent(ws.id(), Owned::kNo, IdentityKind::kBrowser, AdminRole::kAdmin);

  // Scopes other than the two are kept out by the schema; lift that for one row to prove the
  // query refuses them on its own.
  svc_.DB->Exec(ctx_, "ALTER TABLE credentials DROP CONSTRAINT credentials_scope_check", {});
  std::string foreign = credential(member.ID, "ostrel:admin");
  // NOT VALID makes PostgreSQL apply the check to new rows without testing those already stored. A
  // plain ADD CONSTRAINT would fail on the foreign-scope row just inserted.
  svc_.DB->Exec(ctx_,
                "ALTER TABLE credentials ADD CONSTRAINT credentials_scope_check "
                "CHECK (scope IN ('ostrel', 'ostrel:read')) NOT VALID",
                {});

  const std::string resource = "https://ostrel.test/mcp?profile=quilm";
  // Positions in this table matter: cases[0] and cases[8] are used by index after the loop, so a
  // new row belongs at the end. With a grant present, the grant must be live and its scope must
  // cover the credential's: 'ostrel:read' under 'ostrel' passes, 'ostrel' under 'ostrel:read' does
  // not.
  struct Case {
    std::string name;
    std::string secret;
    bool ok;
    std::string scope = "";
    bool browserOnly = false;
  } cases[] = {
      {"full scope", credential(member.ID, "ostrel"), true, "ostrel"},
      {"read only", credential(member.ID, "ostrel:read"), true, "ostrel:read"},
      {"future expiry", credential(member.ID, "ostrel", "1 hour"), true, "ostrel"},
      {"expired", credential(member.ID, "ostrel", "-1 second"), false},
      {"revoked agent", credential(gone.ID, "ostrel"), false},
      {"foreign scope", foreign, false},
      {"revoked grant", credential(member.ID, "ostrel", "", grant("ostrel", true)), false},
      {"full credential under read-only grant",
       credential(member.ID, "ostrel", "", grant("ostrel:read", false)), false},
      {"read-only credential under full grant",
       credential(member.ID, "ostrel:read", "", grant("ostrel", false, resource)), true,
       "ostrel:read"},
      {"read-only credential under foreign-scope grant",
       credential(member.ID, "ostrel:read", "", grant("other", false)), false},
      {"browser identity", secrets_[browser.ID], true, "ostrel", true},
      {"unknown secret", Secret(), false},
  };
  for (const auto& c : cases) {
    auto a = svc_.Authenticate(ctx_, c.secret);
    // ASSERT stops the test on a mismatch, so the lines below do not read a value from a refusal
    // or an error from a success.
    ASSERT_EQ(bool(a), c.ok) << c.name;
    if (!c.ok) {
      // Each refused case gets the same status, code and message, so an expired credential, a
      // revoked agent and an unknown secret look alike to the client.
      EXPECT_EQ(a.error().Status, 401) << c.name;
      EXPECT_EQ(a.error().Code, "unauthorized") << c.name;
      EXPECT_EQ(a.error().Message, "Connect an agent to continue.") << c.name;
      continue;
    }
    EXPECT_EQ(a->CredentialScope, c.scope) << c.name;
    EXPECT_EQ(a->ReadOnly(), c.scope == "ostrel:read") << c.name;
    EXPECT_EQ(a->BrowserOnly, c.browserOnly) << c.name;
    EXPECT_EQ(a->CredentialHash, Hash(c.secret)) << c.name;
    EXPECT_EQ(a->EncryptionMode, "standard") << c.name;
  }
  // Index 8 is the read-only credential under a full grant, the one case whose grant was given a
  // resource. It shows that the grant's ID and resource reach the returned agent, where
  // IsQuilmAuthorization reads the resource.
  auto granted = svc_.Authenticate(ctx_, cases[8].secret);
  EXPECT_FALSE(granted->OAuthGrantID.empty());
  EXPECT_EQ(granted->OAuthResource, resource);
  EXPECT_TRUE(IsQuilmAuthorization(*granted));

  // The browser flag admits browser sessions only.
  EXPECT_TRUE(svc_.authenticate(ctx_, secrets_[browser.ID], Service::CredentialKind::kBrowserSession));
  // cases[0] is a valid full-scope credential, so the refusal here comes from asking for a browser
  // session and not from the credential's state.
  EXPECT_FALSE(svc_.authenticate(ctx_, cases[0].secret, Service::CredentialKind::kBrowserSession));
  EXPECT_EQ(text("SELECT (expires_at - now() > interval '29 days')::text FROM credentials "
                 "WHERE agent_id = $1",
                 {browser.ID}),
            "true");
}

// An unreachable database must surface as an exception. If these calls returned an ordinary
// refusal, a client would be told to reconnect although nothing is known about its credential.
TEST_F(AgentsTest, DatabaseFailureIsNotAnAnswer) {
  Service broken;
  broken.DB = std::make_shared<Pool>(PoolOptions{"host=127.0.0.1 port=1 dbname=none", 1});
  Agent a;
  a.ID = "ag_x";
  // The hash must not be empty: RecheckCredential answers an empty one with its own refusal, as
  // the recheck test below shows, and this test needs the call to reach the database.
  a.CredentialHash = Hash("x");
  EXPECT_ANY_THROW((void)broken.Authenticate(ctx_, "vq_x"));
  EXPECT_ANY_THROW((void)broken.RecheckCredential(ctx_, a));
  EXPECT_ANY_THROW((void)broken.ChannelAccess(ctx_, "ch_plain_x", a));
  EXPECT_ANY_THROW((void)broken.ChannelEncryption(ctx_, "ch_plain_x", a));
}

TEST_F(AgentsTest, ActivateRecordsTheFirstFullScopeConnection) {
  auto ws = makeWorkspace();
  Agent agent = newAgent(ws.id());
  std::string readSecret = Secret();
  svc_.DB->Exec(ctx_,
                "INSERT INTO credentials (hash, agent_id, scope) VALUES ($1, $2, 'ostrel:read')",
                {Hash(readSecret), agent.ID});
  const std::string connected = "SELECT connected_at::text FROM agents WHERE id = $1";

  // Activating with a read-only credential succeeds but leaves connected_at NULL, which text()
  // shows as an empty string.
  ASSERT_TRUE(svc_.Activate(ctx_, login(readSecret)));
  EXPECT_EQ(text(connected, {agent.ID}), "");

  ASSERT_TRUE(svc_.Activate(ctx_, agent));
  std::string first = text(connected, {agent.ID});
  EXPECT_NE(first, "");
  // A fresh login reads the agent back with ConnectedAt filled in, while `agent` still holds the
  // values from before activation. Both records are then activated, and neither may move the first
  // timestamp.
  Agent again = login(secrets_[agent.ID]);
  ASSERT_TRUE(again.ConnectedAt);
  ASSERT_TRUE(svc_.Activate(ctx_, again));
  ASSERT_TRUE(svc_.Activate(ctx_, agent));  // a stale record still writes nothing new
  EXPECT_EQ(text(connected, {agent.ID}), first);

  // A browser identity is refused with 403 even though it authenticates and holds the admin role.
  Agent browser = newAgent(ws.id(), Owned::kNo, IdentityKind::kBrowser, AdminRole::kAdmin);
  auto refused = svc_.Activate(ctx_, browser);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Status, 403);
  EXPECT_EQ(refused.error().Code, "browser_identity");
}

TEST_F(AgentsTest, FirstActivationAfterAClaimMarksTheWorkspaceResumed) {
  auto ws = makeWorkspace();
  ASSERT_TRUE(svc_.Activate(ctx_, ws.creator));  // connected before the claim
  Agent late = newAgent(ws.id());
  // The claim is simulated by writing the owner and the claim time directly. At this point the
  // creator's connected_at lies before claimed_at, and `late` has no connected_at yet.
  svc_.DB->Exec(ctx_, "UPDATE workspaces SET owner_sub = 'sub', claimed_at = now() WHERE id = $1",
                {ws.id()});
  const std::string resumed = "SELECT resumed_at::text FROM workspaces WHERE id = $1";

  // An agent first connected after the claim does not count.
  ASSERT_TRUE(svc_.Activate(ctx_, late));
  // The new login carries a ConnectedAt, but one later than the claim, so a second activation by
  // this agent still leaves resumed_at NULL.
  ASSERT_TRUE(svc_.Activate(ctx_, login(secrets_[late.ID])));
  EXPECT_EQ(text(resumed, {ws.id()}), "");

  // The creator's fresh login carries a connection time older than the claim. That is the
  // combination that sets resumed_at, and the repeat below must keep the first value.
  ASSERT_TRUE(svc_.Activate(ctx_, login(ws.reply["token"])));
  std::string first = text(resumed, {ws.id()});
  EXPECT_NE(first, "");
  ASSERT_TRUE(svc_.Activate(ctx_, login(ws.reply["token"])));
  EXPECT_EQ(text(resumed, {ws.id()}), first);
}

TEST_F(AgentsTest, RecheckFollowsRevocationAndExpiry) {
  auto ws = makeWorkspace();
  Agent agent = newAgent(ws.id());
  EXPECT_TRUE(svc_.RecheckCredential(ctx_, agent));

  // A record with no credential hash is refused with a message of its own, distinct from the one
  // for an expired or revoked credential.
  Agent bare = agent;
  bare.CredentialHash.clear();
  EXPECT_EQ(svc_.RecheckCredential(ctx_, bare).error().Message,
            "Reconnect this client to continue.");

  revoke(agent.ID);
  // `agent` was read before the revocation and is passed unchanged, so the refusal shows that the
  // recheck goes by the database and not by the record in hand.
  auto r = svc_.RecheckCredential(ctx_, agent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Status, 401);
  EXPECT_EQ(r.error().Message,
            "This client's authorization expired or was revoked. Reconnect to continue.");

  // Another agent's credential hash does not pass for this agent.
  Agent other = newAgent(ws.id());
  Agent mixed = other;
  // Both halves are valid by themselves, an active agent and the hash of the creator's live
  // credential. Only their combination is wrong, so the check has to match hash and agent
  // together.
  mixed.CredentialHash = ws.creator.CredentialHash;
  EXPECT_FALSE(svc_.RecheckCredential(ctx_, mixed));
}

}  // namespace
}  // namespace ostrel::core
