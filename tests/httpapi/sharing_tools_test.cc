// The message-sharing tools and message_send's sharing members, with message protection
// switched by the service's injected environment.
#include "catalog_fixture.h"
#include "support/sharing_owner.h"

namespace ostrel::httpapi {
namespace {

// Runs the sharing tools against a service whose environment lookup is replaced by the fixture, so
// protection can be switched without touching the process environment. SetUp lets the base fixture
// prepare server_ first and then installs the lookup, which reads protection_ on each call. One
// test lists the tools with the switch on and then off and compares names, order and schemas. The
// other calls the tools, then writes a sharing setting straight to the database to make
// message_send pause.
class SharingToolsTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    // The function captures this and reads protection_ when it is called, so a test can flip the
    // member halfway through. Any other name is reported as unset.
    server_.Core->Env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "MESSAGE_PROTECTION_ENABLED" && protection_) {
        return "true";
      }
      return std::nullopt;
    };
  }
  bool protection_ = true;
};

TEST_F(SharingToolsTest, ListedOnlyWhileTheServicesSwitchIsOn) {
  auto names = [](const std::vector<JSON>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) {
      out.push_back(t["name"]);
    }
    return out;
  };
  // Gives the index of the name, or the size of the list when it is missing; the checks below
  // compare with the size to tell the two apart.
  auto at = [](const std::vector<std::string>& v, const std::string& n) {
    return std::find(v.begin(), v.end(), n) - v.begin();
  };
  std::vector<JSON> on = server_.registerMCPTools(nullptr);
  auto onNames = names(on);
  const auto get = at(onNames, "sharing_setting_get");
  // Stops the test when the tool is missing, because get is used next to index its neighbours.
  ASSERT_LT(get, static_cast<long>(onNames.size()));
  EXPECT_EQ(onNames[get - 1], "agent_profile_update");
  EXPECT_EQ(onNames[get + 1], "sharing_setting_request");
  EXPECT_EQ(onNames[get + 2], "sharing_setting_request_status");
  EXPECT_EQ(onNames[get + 3], "message_send");
  for (const auto& t : on) {
    const std::string n = t["name"];
    if (n == "sharing_setting_get") {
      EXPECT_EQ(t["description"],
                "Read this agent's current message-sharing choice for a room. Room ID '*' reads "
                "the default. A room choice applies to every channel in that room. This tool "
                "cannot change policy.");
      EXPECT_EQ(t["inputSchema"]["required"], JSON::array({"room_id"}));
      EXPECT_EQ(t["annotations"]["readOnlyHint"], true);
    } else if (n == "sharing_setting_request") {
      EXPECT_EQ(t["inputSchema"]["required"], JSON::array({"preset", "idempotency_key"}));
      EXPECT_EQ(t["inputSchema"]["properties"]["preset"]["description"], "private or selective");
      // The default of false lets the annotation be either absent or false; only a true value
      // fails.
      EXPECT_FALSE(t["annotations"].value("readOnlyHint", false));
    } else if (n == "sharing_setting_request_status") {
      EXPECT_EQ(t["inputSchema"]["properties"]["request_id"]["description"],
                "ID returned by sharing_setting_request");
      EXPECT_EQ(t["annotations"]["readOnlyHint"], true);
    } else if (n == "message_send") {
      EXPECT_EQ(t["inputSchema"]["properties"]["sharing_purpose"]["description"],
                "Current task for message protection; context, not a grant of permission");
      EXPECT_TRUE(t["inputSchema"]["properties"].contains("sharing_context"));
    }
  }
  protection_ = false;
  std::vector<JSON> off = server_.registerMCPTools(nullptr);
  // The three sharing_setting tools are the expected difference. The sum is on the smaller side,
  // so no unsigned subtraction can wrap.
  EXPECT_EQ(off.size() + 3, on.size());
  auto offNames = names(off);
  EXPECT_EQ(at(offNames, "sharing_setting_get"), static_cast<long>(offNames.size()));
}

TEST_F(SharingToolsTest, ToolsAnswerFromTheService) {
  Workspace w = makeWorkspace();
  const std::string channel = w.reply["channel_id"];
  Endpoint as{w.creator};

  JSON setting = call("sharing_setting_get", {{"room_id", "*"}}, as);
  ASSERT_EQ(code(setting), "") << setting.dump();
  // The whole object is compared, so an added or missing member fails too. With no setting stored
  // yet, the default reads as selective but not enabled, at revision 0.
  EXPECT_EQ(setting["structuredContent"],
            JSON({{"owner_agent_id", w.creator.ID}, {"room_id", "*"}, {"preset", "selective"},
                  {"provider_available", false}, {"needs_refresh", false}, {"enabled", false},
                  {"revision", 0}}));
  EXPECT_EQ(code(call("sharing_setting_get", {{"room_id", "room_unknown"}}, as)), "not_found");
  // The preset is matched by case: "Private" is refused, while "private" in the next call gets
  // past this check and is refused for its connection instead.
  EXPECT_EQ(code(call("sharing_setting_request",
                      {{"room_id", "*"}, {"preset", "Private"}, {"idempotency_key", "k"}}, as)),
            "invalid_request");
  EXPECT_EQ(code(call("sharing_setting_request",
                      {{"channel_id", channel}, {"preset", "private"}, {"idempotency_key", "k"}},
                      as)),
            "owner_connection_required");
  EXPECT_EQ(code(call("sharing_setting_request_status", {{"request_id", "share_set_x"}}, as)),
            "not_found");

  // Under a setting, a send without purpose is paused with its private hints.
  testing::SharingOwner(*server_.Core->DB).set(w.creator.ID, "*", "selective");
  // The arguments leave out sharing_purpose on purpose, so the setting stored just above has
  // something to ask for.
  JSON paused = call("message_send",
                     {{"channel_id", channel}, {"text", "hello"}, {"idempotency_key", "s1"}}, as);
  ASSERT_EQ(code(paused), "sharing_context_required");
  JSON err = body(paused)["error"];
  EXPECT_EQ(err["next"]["reason"], "purpose");
  EXPECT_TRUE(err["next"].contains("prompt"));
  EXPECT_TRUE(err["next"].contains("retry"));
}

}  // namespace
}  // namespace ostrel::httpapi
