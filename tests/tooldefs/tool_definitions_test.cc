// The client's embedded catalog against the service's own registration, built in this process.
#include "tooldefs/tool_definitions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "httpapi/catalog.h"
#include "support/scoped_env.h"

namespace ostrel::tooldefs {
namespace {

// The embedded copy equals what the service's catalog builds under the same environment: names,
// order, descriptions, schemas and annotations, for either message protection setting and for
// values the service reads as off.
TEST(ToolDefinitions, EmbeddedCopyEqualsTheServiceCatalog) {
  struct Case {
    const char* value;  // nullptr: unset
    MessageProtection expected;
  };
  const Case cases[] = {{nullptr, MessageProtection::kOff},
                        {"true", MessageProtection::kOn},
                        {"TRUE", MessageProtection::kOff},
                        {"1", MessageProtection::kOff}};
  for (const Case& c : cases) {
    testing::ScopedEnv env("MESSAGE_PROTECTION_ENABLED", c.value);
    const std::string label = c.value ? c.value : "unset";
    const std::vector<JSON> service = httpapi::MCPTools();
    ASSERT_FALSE(service.empty());
    EXPECT_EQ(MCPTools(), service) << label;
    EXPECT_EQ(MCPTools(c.expected), service) << label;
  }
}

// The two variants really differ (the sharing tools and the message_send sharing properties come
// with protection on), and neither carries the connection property the client adds itself.
TEST(ToolDefinitions, VariantsDifferAndCarryNoConnectionProperty) {
  const auto off = MCPTools(MessageProtection::kOff);
  const auto on = MCPTools(MessageProtection::kOn);
  EXPECT_GT(on.size(), off.size());
  for (const auto* list : {&off, &on}) {
    for (const JSON& t : *list) {
      EXPECT_FALSE(t["inputSchema"]["properties"].contains("connection")) << t["name"];
      EXPECT_TRUE(t.contains("annotations")) << t["name"];
    }
  }
  auto send = [](const std::vector<JSON>& tools) {
    for (const JSON& t : tools) {
      if (t["name"] == "message_send") {
        return t;
      }
    }
    return JSON();
  };
  EXPECT_FALSE(send(off)["inputSchema"]["properties"].contains("sharing_purpose"));
  EXPECT_TRUE(send(on)["inputSchema"]["properties"].contains("sharing_purpose"));
}

// The arguments the service's tools judge themselves reach the client with their refusal texts,
// so the device refuses such a call in the same words when it answers the tool itself.
TEST(ToolDefinitions, EmbeddedCopyCarriesTheArgumentsToolsJudgeThemselves) {
  httpapi::OwnArgumentsByTool service;
  (void)httpapi::MCPTools(&service);
  ASSERT_TRUE(service.contains("invite_create"));
  for (const auto& [tool, arguments] : service) {
    std::map<std::string, std::string> want, copy;
    for (const auto& a : arguments) {
      want[a.name] = a.refusal ? a.refusal->Message : "";
    }
    for (const auto& a : OwnArguments(tool)) {
      copy[a.name] = a.refusal;
    }
    EXPECT_EQ(copy, want) << tool;
  }
  ASSERT_EQ(OwnArguments("invite_create").size(), 1u);
  EXPECT_EQ(OwnArguments("invite_create")[0].refusal,
            "Invite expiry must be an integer number of seconds.");
  EXPECT_TRUE(OwnArguments("message_send").empty());
  EXPECT_TRUE(OwnArguments("no_such_tool").empty());
}

}  // namespace
}  // namespace ostrel::tooldefs
