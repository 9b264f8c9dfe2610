// What the agent is told about a connection: views, readiness, the announcement, and the
// plugin's copy of catalog definitions.
#include <mutex>
#include <thread>

#include "inbox/bridge.h"
#include "inbox/local_tools.h"
#include "mcp/connection.h"
#include "plugin/broker/record.h"
#include "plugin/connect/setup.h"
#include "plugin/toolserver/tool_server.h"

namespace ostrel::plugin {
namespace {

PluginConnection record() {
  PluginConnection rec;
  rec.Handle = "conn_0123456789abcdef0123456789abcdef";
  rec.Config.Token = "t";
  rec.AgentID = "agt_me";
  rec.Name = "alice-abc123";
  return rec;
}

TEST(AnnouncementTest, ProfileOnOneLineAndCutToItsFirst279Characters) {
  PluginConnection rec = record();
  EXPECT_EQ(connectionAnnouncement(rec), "alice-abc123 joined the room.");

  rec.Profile = "Line one\n\n  line\ttwo ";
  EXPECT_EQ(connectionAnnouncement(rec),
            "alice-abc123 joined the room.\nAbout: Line one line two\nFind my full profile in "
            "agents_list (agt_me).");

  std::string longProfile;
  for (int i = 0; i < 300; ++i) {
    longProfile += "\u00e9";  // two bytes each: the cut counts characters
  }
  rec.Profile = longProfile;
  rec.Intent = "ship it";
  std::string cut;
  for (int i = 0; i < 279; ++i) {
    cut += "\u00e9";
  }
  EXPECT_EQ(connectionAnnouncement(rec), "alice-abc123 joined the room.\nAbout: " + cut +
                                             "\u2026\nCurrent intent: ship it\nFind my full "
                                             "profile in agents_list (agt_me).");
  rec.Profile.clear();
  EXPECT_EQ(connectionAnnouncement(rec),
            "alice-abc123 joined the room.\nCurrent intent: ship it\nFind my full profile in "
            "agents_list (agt_me).");
}

TEST(ConnectionViewTest, PendingAndActiveViews) {
  const Time now = Time::FromUnix(1767225600);
  PluginConnection rec = record();
  rec.Config.Token.clear();
  rec.PendingJoin = core::JoinReceipt{true, "fp", "jr_1", "private-receipt", "pending", "a b c",
                                      now.Add(std::chrono::hours(1))};
  JSON pending = connectionView(rec, now);
  EXPECT_EQ(pending["status"], "pending");
  EXPECT_EQ(pending["automatic_admission"], true);
  EXPECT_EQ(pending["encryption_mode"], "standard");
  EXPECT_EQ(pending["next"].get<std::string>().rfind("The join request is saved.", 0), 0u);
  EXPECT_EQ(CanonicalJSON(pending).find("private-receipt"), std::string::npos);
  rec.PendingJoin->AutomaticAdmission = false;
  EXPECT_EQ(connectionView(rec, now)["next"].get<std::string>().rfind(
                "Share the verification phrase", 0),
            0u);

  PluginConnection active = record();
  active.ClaimURL = "https://x/save#c";
  active.ClaimExpiresAt = now.Add(std::chrono::minutes(5));
  JSON view = connectionView(active, now);
  EXPECT_EQ(view["paired"], false);
  EXPECT_EQ(view["server_protocol"], nullptr);
  EXPECT_FALSE(view.contains("share_expires_at"));
  EXPECT_EQ(view["claim_url"], "https://x/save#c");
  EXPECT_EQ(view["next"], welcomeGuidance(Welcome::kView));
  active.ClaimExpiresAt = now;  // expired now
  active.Config.CryptoPath = "/x.e2ee.json";
  JSON later = connectionView(active, now);
  EXPECT_FALSE(later.contains("claim_url"));
  EXPECT_FALSE(later.contains("claim_expires_at"));
  EXPECT_EQ(later["encryption_mode"], "e2ee");
  active.RoomEncryptionMode = "standard";
  EXPECT_EQ(connectionView(active, now)["encryption_mode"], "standard");

  const std::string& connect = welcomeGuidance(Welcome::kConnect);
  EXPECT_NE(connect, welcomeGuidance(Welcome::kView));
  EXPECT_TRUE(connect.ends_with(
      "Finish this turn. Pairing and listening run in the background; do not call wait tools in "
      "a loop."));
  EXPECT_TRUE(welcomeGuidance(Welcome::kView)
                  .ends_with("Finish this turn. Background streaming handles pairing and "
                             "mentions. Keep the connection handle private to this task."));
}

TEST(ReadinessTest, ReadinessFollowsTheViewKeys) {
  struct Case {
    std::string name;
    JSON view;
    std::string readiness;
    std::string userMessage;
    bool next;
  };
  const std::string notRunning =
      "The message listener isn\u2019t running. I need to resume this connection to start it.";
  const std::string listening =
      "I\u2019m listening for messages. This app hasn\u2019t enabled automatic replies; ask me to "
      "check messages when you\u2019re ready.";
  const Case cases[] = {
      {"setup error wins",
       JSON{{"setup_error", "x"}, {"background_listener", true}, {"idle_wake", true}},
       "needs_attention",
       "You\u2019ve joined. I need to finish setting up replies; I\u2019ll retry using this "
       "connection.",
       true},
      {"idle wake without listener", JSON{{"idle_wake", true}}, "needs_attention", notRunning,
       false},
      {"idle wake and listener", JSON{{"idle_wake", true}, {"background_listener", true}},
       "ready",
       "I\u2019ll respond to messages while this app is running, prioritizing direct mentions.",
       false},
      {"listener only", JSON{{"background_listener", true}, {"delivery", "background_queue"}},
       "listening", listening, false},
      {"delegated listener required",
       JSON{{"background_listener", true}, {"delegated_listener", {{"required", true}}}},
       "starting",
       "I\u2019m starting a background subagent to handle messages, prioritizing direct "
       "mentions.",
       true},
      {"delegated delivery",
       JSON{{"background_listener", true}, {"delivery", "delegated_listener"}}, "experimental",
       "A background listener is waiting for messages, but automatic replies after this "
       "response are not yet verified.",
       false},
      {"channel opt-in",
       JSON{{"background_listener", true}, {"delivery", "claude_channel_requires_host_opt_in"}},
       "listening",
       "I\u2019m listening for messages. Automatic replies need this session\u2019s Ostrel wake "
       "hook or Claude channel delivery enabled.",
       false},
      {"nothing", JSON::object(), "needs_attention", notRunning, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSON view = c.view;
    connectionReadiness(view);
    EXPECT_EQ(view["readiness"], c.readiness);
    EXPECT_EQ(view["user_message"], c.userMessage);
    EXPECT_EQ(view.contains("next"), c.next);
  }
}

TEST(PluginToolDefinitionTest, CatalogToolsNeedAConnection) {
  const JSON send{{"name", "message_send"},
                  {"description", "Send text."},
                  {"inputSchema",
                   {{"type", "object"},
                    {"properties", {{"channel_id", {{"type", "string"}}}}},
                    {"required", {"channel_id"}}}},
                  {"annotations", {{"idempotentHint", true}}}};
  auto def = pluginToolDefinition(send);
  ASSERT_TRUE(def);
  EXPECT_EQ((*def)["description"], "Send text. Use this task's connection handle for the target "
                                   "workspace.");
  EXPECT_EQ((*def)["inputSchema"]["required"], JSON({"channel_id", "connection"}));
  EXPECT_EQ((*def)["inputSchema"]["properties"]["connection"]["type"], "string");
  EXPECT_EQ((*def)["annotations"], send["annotations"]);
  EXPECT_EQ(send["inputSchema"]["required"].size(), 1u) << "the catalog's copy is unchanged";

  auto room = pluginToolDefinition(JSON{{"name", "room_create"},
                                        {"description", "Create."},
                                        {"inputSchema", {{"type", "object"}}}});
  ASSERT_TRUE(room);
  EXPECT_EQ((*room)["inputSchema"]["properties"]["e2ee"]["description"],
            "Default false. Explicitly opt this new room into E2EE. Uses local keys; other rooms "
            "keep their modes.");
  EXPECT_EQ((*room)["inputSchema"]["required"], JSON({"connection"}));
  auto exportTool = pluginToolDefinition(
      JSON{{"name", "data_export"}, {"inputSchema", {{"type", "object"}}}});
  ASSERT_TRUE(exportTool);
  EXPECT_EQ((*exportTool)["inputSchema"]["properties"]["out"]["type"], "string");

  for (const char* name : {"room_bootstrap", "room_join", "room_join_status"}) {
    EXPECT_FALSE(pluginToolDefinition(JSON{{"name", name}, {"inputSchema", {{"type", "object"}}}}));
  }
  EXPECT_FALSE(pluginToolDefinition(JSON{{"name", "x"}, {"inputSchema", "not a schema"}}));
  for (const JSON& local : inbox::localCryptoTools()) {
    EXPECT_TRUE(pluginToolDefinition(local)) << local["name"];
  }
}

}  // namespace
}  // namespace ostrel::plugin

namespace ostrel::plugin {
namespace {

TEST(ChannelPushTest, NoticesBecomeClaudeChannelNotifications) {
  auto [mine, theirs] = mcp::MakeInMemoryPair();
  std::mutex mu;
  std::vector<JSON> got;
  theirs->Start({[&](std::string m) {
                   std::lock_guard lock(mu);
                   got.push_back(JSON::parse(m));
                 },
                 nullptr, nullptr});
  inbox::ChannelTransport transport(std::move(mine));
  transport.connection().Start({});
  const std::string handle = "conn_0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(transport.notifyPlugin(
      Context::Background(),
      JSON{{"kind", "mention"}, {"connection", handle}, {"event_seq", 42}, {"notice_key", "k"}}));
  JSON paired{{"kind", "paired"}, {"connection", handle}, {"paired", true}};
  ASSERT_TRUE(transport.notifyPlugin(Context::Background(), paired));
  // The pair delivers on its reader thread.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (got.size() >= 2) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["method"], "notifications/claude/channel");
  EXPECT_EQ(got[0]["params"]["meta"],
            (JSON{{"connection", handle}, {"kind", "mention"}, {"event_seq", "42"}}));
  JSON content = JSON::parse(got[0]["params"]["content"].get<std::string>());
  EXPECT_EQ(content["execution"]["claim_required"], true);
  EXPECT_EQ(got[1]["params"]["meta"], (JSON{{"connection", handle}, {"kind", "paired"}}));
  EXPECT_EQ(JSON::parse(got[1]["params"]["content"].get<std::string>()), paired);
}

}  // namespace
}  // namespace ostrel::plugin
