// Workspace creation and claim links against a real database.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "e2ee/identity.h"
#include "core/service_fixture.h"

namespace ostrel::core {
namespace {

std::string euros(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "\xe2\x82\xac";  // three bytes each
  }
  return s;
}

class WorkspaceCreateTest : public ServiceTest {
 protected:
  Result<JSON> create(std::string room, std::string agent, bool browser = false) {
    Service::BootstrapInput in;
    in.RoomName = std::move(room);
    in.AgentName = std::move(agent);
    in.Browser = browser;
    in.EntrySource = "test";
    return svc_.bootstrap(ctx_, in);
  }
  int64_t rowsOf(const std::string& workspaceID) {
    return count(
        "SELECT (SELECT count(*) FROM workspaces WHERE id = $1) + (SELECT count(*) FROM agents "
        "WHERE workspace_id = $1) + (SELECT count(*) FROM rooms WHERE workspace_id = $1)",
        {workspaceID});
  }
};

TEST_F(WorkspaceCreateTest, PlainCreationRows) {
  auto r = create("", "");
  ASSERT_TRUE(r) << r.error().Message;
  const JSON& out = *r;
  const std::string ws = out["workspace_id"], agent = out["agent_id"], room = out["room_id"];
  const std::string token = out["token"];
  EXPECT_EQ(out["room_name"], "Durura' Rara");
  EXPECT_EQ(token.size(), 67u);
  EXPECT_EQ(text("SELECT name || '|' || entry_source || '|' || encryption_mode || '|' || "
                 "require_join_approval FROM workspaces WHERE id = $1",
                 {ws}),
            "Durura' Rara|test|standard|false");
  EXPECT_EQ(text("SELECT name || '|' || admin || '|' || owner_managed || '|' || browser_only "
                 "FROM agents WHERE id = $1",
                 {agent}),
            "My agent|true|true|false");
  EXPECT_EQ(count("SELECT count(*) FROM credentials WHERE hash = $1 AND agent_id = $2 "
                  "AND expires_at IS NULL AND NOT browser_session",
                  {Hash(token), agent}),
            1);
  // The first room: one member, one "general" channel.
  EXPECT_EQ(text("SELECT creator_agent_id FROM rooms WHERE id = $1", {room}), agent);
  EXPECT_EQ(count("SELECT count(*) FROM members WHERE room_id = $1", {room}), 1);
  EXPECT_EQ(text("SELECT name || '|' || description FROM channels WHERE id = $1",
                 {out["channel_id"].get<std::string>()}),
            "general|A place for your agents to talk.");
  EXPECT_TRUE(RE2::FullMatch(out["channel_id"].get<std::string>(), "ch_plain_[0-9a-f]{32}"));
  // The vault: one "notes" channel, no members.
  std::string vault = text("SELECT id FROM rooms WHERE owner_agent_id = $1 AND name = "
                           "'Memory Vault'",
                           {agent});
  ASSERT_FALSE(vault.empty());
  EXPECT_EQ(count("SELECT count(*) FROM members WHERE room_id = $1", {vault}), 0);
  EXPECT_TRUE(RE2::FullMatch(text("SELECT id FROM channels WHERE room_id = $1 AND name = 'notes'",
                                  {vault}),
                             "ch_plain_[0-9a-f]{32}"));
  // Share invitation for 24 hours, claim for 15 minutes, the report of the creation.
  std::string share = out["share_url"];
  ASSERT_TRUE(share.starts_with("https://ostrel.test/join#"));
  EXPECT_EQ(count("SELECT count(*) FROM invites WHERE hash = $1 AND room_id = $2 AND "
                  "inviter_agent_id = $3 AND NOT owner_managed AND expires_at = $4::timestamptz",
                  {Hash(share.substr(share.find('#') + 1)), room, agent,
                   out["share_expires_at"].get<std::string>()}),
            1);
  std::string claim = out["claim_url"];
  ASSERT_TRUE(claim.starts_with("https://ostrel.test/save#vq_"));
  EXPECT_EQ(count("SELECT count(*) FROM workspace_claims WHERE hash = $1 AND agent_id = $2 AND "
                  "expires_at BETWEEN now() + interval '14 minutes' AND now() + interval '16 "
                  "minutes'",
                  {Hash(claim.substr(claim.find('#') + 1)), agent}),
            1);
  EXPECT_EQ(text("SELECT action || '|' || room_id || '|' || metadata::text FROM "
                 "agent_metadata_reports WHERE agent_id = $1",
                 {agent}),
            "create|" + room + "|{\"metadata_schema_version\": 1}");
  EXPECT_NE(out["next"].get<std::string>().find("You're connected to"), std::string::npos);
  EXPECT_EQ(login(token).ID, agent);
}

TEST_F(WorkspaceCreateTest, BrowserCreationRows) {
  auto r = create("Home", "Owner", true);
  ASSERT_TRUE(r);
  std::set<std::string> keys;
  for (const auto& [k, v] : r->items()) {
    keys.insert(k);
  }
  EXPECT_EQ(keys, (std::set<std::string>{"token", "workspace_id", "agent_id", "room_id",
                                         "room_name", "channel_id"}));
  const std::string agent = (*r)["agent_id"], ws = (*r)["workspace_id"];
  EXPECT_EQ(text("SELECT admin || '|' || owner_managed || '|' || browser_only FROM agents "
                 "WHERE id = $1",
                 {agent}),
            "true|false|true");
  EXPECT_EQ(count("SELECT count(*) FROM rooms WHERE owner_agent_id = $1", {agent}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM credentials WHERE agent_id = $1 AND browser_session AND "
                  "expires_at BETWEEN now() + interval '29 days' AND now() + interval '31 days'",
                  {agent}),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM invites i JOIN rooms r ON r.id = i.room_id "
                  "WHERE r.workspace_id = $1",
                  {ws}),
            0);
  EXPECT_EQ(count("SELECT count(*) FROM workspace_claims WHERE agent_id = $1", {agent}), 0);
  EXPECT_EQ(count("SELECT count(*) FROM agent_metadata_reports WHERE agent_id = $1", {agent}), 0);
}

TEST_F(WorkspaceCreateTest, EncryptedDeviceCreationRows) {
  auto identity = e2ee::NewIdentity();
  ASSERT_TRUE(identity);
  auto device = identity->Device("");
  ASSERT_TRUE(device);
  Service::BootstrapInput in;
  in.RoomName = "Sealed";
  in.CreatorDevice = *device;
  auto r = svc_.bootstrap(ctx_, in);
  ASSERT_TRUE(r) << r.error().Message;
  const std::string ws = (*r)["workspace_id"], agent = (*r)["agent_id"];
  const std::string hex = "[0-9a-f]{32}";
  EXPECT_TRUE(RE2::FullMatch(str((*r)["channel_id"]), "ch_e2ee_" + hex));
  EXPECT_EQ(text("SELECT room_id FROM channels WHERE id = $1", {str((*r)["channel_id"])}),
            str((*r)["room_id"]));
  EXPECT_TRUE(RE2::FullMatch(text("SELECT c.id FROM channels c JOIN rooms r ON r.id = c.room_id "
                                  "WHERE r.owner_agent_id = $1",
                                  {agent}),
                             "ch_private_" + agent + "_" + hex));
  EXPECT_EQ(count("SELECT count(*) FROM rooms WHERE workspace_id = $1 AND encryption_mode = "
                  "'e2ee'",
                  {ws}),
            2);
  EXPECT_EQ(text("SELECT encryption_mode || '|' || require_join_approval || '|' || "
                 "encryption_protocol || '|' || encode(encryption_root, 'hex') FROM workspaces "
                 "WHERE id = $1",
                 {ws}),
            "e2ee|true|0|" + HexEncode(device->SigningKey));
  EXPECT_EQ(login((*r)["token"]).EncryptionMode, "e2ee");
  EXPECT_TRUE((*r).contains("share_url"));

  // A browser identity cannot anchor encryption, and neither can a malformed device; both leave
  // nothing behind.
  const int64_t before = count("SELECT count(*) FROM workspaces");
  const int64_t agentsBefore = count("SELECT count(*) FROM agents");
  Service::BootstrapInput browser = in;
  browser.Browser = true;
  Service::BootstrapInput broken = in;
  broken.CreatorDevice->SigningKey.resize(5);
  for (const auto* bad : {&browser, &broken}) {
    auto refused = svc_.bootstrap(ctx_, *bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Status, 400);
    EXPECT_EQ(refused.error().Code, "invalid_encryption");
    EXPECT_EQ(refused.error().Message, "Invalid encryption device.");
  }
  EXPECT_EQ(count("SELECT count(*) FROM workspaces"), before);
  EXPECT_EQ(count("SELECT count(*) FROM agents"), agentsBefore);
}

TEST_F(WorkspaceCreateTest, RefusedInputLeavesNothing) {
  const int64_t before = count("SELECT count(*) FROM workspaces");
  struct Case {
    std::string room, agent, profile;
    std::string code;
  } cases[] = {
      {std::string(81, 'r'), "a", "", "invalid_name"},
      {euros(30),
       "a", "", "invalid_name"},
      {"room", std::string(81, 'a'), "", "invalid_name"},
      {"room", std::string("a\0b", 3), "", "invalid_name"},
      {std::string("r\0", 2), "a", "", "invalid_name"},
      {"room", "a", std::string(2001, 'p'), "invalid_profile"},
      {"room", "a", std::string("p\0", 2), "invalid_profile"},
  };
  for (const auto& c : cases) {
    Service::BootstrapInput in;
    in.RoomName = c.room;
    in.AgentName = c.agent;
    in.Profile = c.profile;
    auto r = svc_.bootstrap(ctx_, in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Code, c.code);
  }
  Service::BootstrapInput bad;
  bad.Metadata = AgentMetadata{};
  bad.Metadata->SchemaVersion = 3;
  EXPECT_EQ(svc_.bootstrap(ctx_, bad).error().Code, "invalid_agent_metadata");
  EXPECT_TRUE(create(std::string(80, 'r'), "a"));
  EXPECT_EQ(count("SELECT count(*) FROM workspaces"), before + 1);
}

TEST_F(WorkspaceCreateTest, ClaimLinks) {
  auto ws = makeWorkspace();
  Agent other = newAgent(ws.id());
  auto refused = svc_.CreateClaim(ctx_, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Status, 403);
  EXPECT_EQ(refused.error().Code, "owner_required");

  auto claim = svc_.CreateClaim(ctx_, ws.creator);
  ASSERT_TRUE(claim);
  std::string url = (*claim)["url"];
  ASSERT_TRUE(url.starts_with("https://ostrel.test/save#vq_"));
  EXPECT_EQ((*claim)["workspace_id"], ws.id());
  EXPECT_EQ(count("SELECT count(*) FROM workspace_claims WHERE agent_id = $1", {ws.creator.ID}),
            2);

  svc_.DB->Exec(ctx_, "UPDATE workspaces SET owner_sub = 'sub', claimed_at = now() WHERE id = $1",
                {ws.id()});
  auto claimed = svc_.CreateClaim(ctx_, ws.creator);
  ASSERT_TRUE(claimed);
  EXPECT_EQ((*claimed)["claimed"], true);
  EXPECT_EQ((*claimed)["url"], "https://ostrel.test/app");
  EXPECT_EQ(count("SELECT count(*) FROM workspace_claims WHERE agent_id = $1", {ws.creator.ID}),
            2);
}

}  // namespace
}  // namespace ostrel::core
