#include "cli/discovery.h"

#include <gtest/gtest.h>

#include "cli/fake_service.h"

namespace ostrel::cli {
namespace {

using testing::FakeService;

const char* kWellKnown = "/.well-known/ostrel.json";

std::string document(const std::string& profiles, const std::string& capabilities,
                     const std::string& tools) {
  return R"({"protocol":"ostrel","versions":["0.1"],"profiles":)" + profiles +
         R"(,"capabilities":)" + capabilities + R"(,"tools":)" + tools + "}";
}

const std::string kProfiles = R"(["ostrel-plugin/0.1","ostrel-core/0.1"])";
const std::string kAllTools =
    R"(["workspace_info","rooms_list","channels_list","agents_list","room_members","room_create","channel_create","room_member_update","message_send","messages_search","invite_create","events_wait"])";

TEST(Discovery, AnswersTable) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string wantError;  // empty: success
    bool wantDescriptor;
  };
  std::string valid = document(kProfiles, "[]", kAllTools);
  std::string exact = valid + std::string(kMaxDiscoveryBytes - valid.size(), ' ');
  const Case cases[] = {
      {"not published", 404, "", "", false},
      {"valid, empty capabilities", 200, valid, "", true},
      {"exactly the bound", 200, exact, "", true},
      {"one byte over", 200, exact + " ", "invalid or oversized Ostrel discovery document", false},
      {"moved", 302, "", "Ostrel discovery returned HTTP 302", false},
      {"permanent move", 301, "", "Ostrel discovery returned HTTP 301", false},
      {"server error", 500, "", "Ostrel discovery returned HTTP 500", false},
      {"not JSON", 200, "{", "invalid Ostrel discovery document", false},
      {"core profile missing", 200, document(R"(["ostrel-plugin/0.1"])", "[]", kAllTools),
       "server does not support Ostrel 0.1 with profile ostrel-plugin/0.1", false},
      {"wrong protocol", 200,
       R"({"protocol":"other","versions":["0.1"],"profiles":["ostrel-plugin/0.1","ostrel-core/0.1"],"capabilities":[],"tools":[]})",
       "server does not support Ostrel 0.1 with profile ostrel-plugin/0.1", false},
      {"null capabilities", 200, document(kProfiles, "null", kAllTools),
       "Ostrel discovery requires capabilities and tools arrays", false},
      {"missing tools", 200,
       R"({"protocol":"ostrel","versions":["0.1"],"profiles":["ostrel-plugin/0.1","ostrel-core/0.1"],"capabilities":[]})",
       "Ostrel discovery requires capabilities and tools arrays", false},
      {"two tools missing", 200,
       document(kProfiles, "[]",
                R"(["workspace_info","rooms_list","channels_list","agents_list","room_create","channel_create","room_member_update","message_send","messages_search","invite_create"])"),
       "Ostrel plugin profile requires server tool room_members", false},
  };
  for (const auto& c : cases) {
    FakeService svc;
    svc.Route("GET", kWellKnown, [&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (c.status == 301 || c.status == 302) {
        res.set_header("Location", "/elsewhere.json");
      }
      res.set_content(c.body, "application/json");
    });
    svc.Reply("GET", "/elsewhere.json", 200, valid);
    auto got = discoverProtocol(Context::Background(), svc.Origin() + "/");
    EXPECT_EQ(got.has_value(), c.wantError.empty()) << c.name;
    if (!got) {
      EXPECT_EQ(got.error(), c.wantError) << c.name;
    } else {
      EXPECT_EQ(got->has_value(), c.wantDescriptor) << c.name;
    }
    auto seen = svc.Requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;  // redirects are not followed
    EXPECT_EQ(seen[0].path, kWellKnown);
    EXPECT_FALSE(seen[0].hasAuthorization);
  }
}

TEST(Discovery, RefusesBeforeAnyRequest) {
  FakeService svc;
  auto withPath = discoverProtocol(Context::Background(), svc.Origin() + "/api");
  ASSERT_FALSE(withPath);
  EXPECT_EQ(withPath.error(), "Ostrel protocol servers must be origins without a path");
  auto plain = discoverProtocol(Context::Background(), "http://10.0.0.1");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(),
            "server must use HTTPS except on localhost, without embedded credentials, query, or "
            "fragment");
  EXPECT_TRUE(svc.Requests().empty());
}

TEST(Discovery, UnreachableServer) {
  std::string origin;
  {
    FakeService gone;
    origin = gone.Origin();
  }
  auto got = discoverProtocol(Context::Background(), origin);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "could not discover Ostrel server capabilities; check the server address and "
            "connectivity");
}

TEST(Discovery, RefreshNeverDowngradesAndNeedsEncryptionForEncryptedConnections) {
  FakeService svc;
  int status = 200;
  std::string body = document(kProfiles, "[]", kAllTools);
  svc.Route("GET", kWellKnown, [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  });
  std::optional<Descriptor> stored;
  ASSERT_TRUE(refreshProtocol(Context::Background(), svc.Origin(), false, stored));
  ASSERT_TRUE(stored);

  auto encrypted = refreshProtocol(Context::Background(), svc.Origin(), true, stored);
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error(), "this server does not support encrypted rooms");

  status = 404;
  auto downgrade = refreshProtocol(Context::Background(), svc.Origin(), false, stored);
  ASSERT_FALSE(downgrade);
  EXPECT_EQ(downgrade.error(),
            "server no longer advertises the negotiated Ostrel protocol; refusing a legacy "
            "downgrade");
  EXPECT_TRUE(stored);  // kept

  std::optional<Descriptor> legacy;
  EXPECT_TRUE(refreshProtocol(Context::Background(), svc.Origin(), true, legacy));
  EXPECT_FALSE(legacy);
}

TEST(ToolGating, Table) {
  Descriptor noE2ee;
  noE2ee.Protocol = "ostrel";
  noE2ee.Capabilities = std::vector<std::string>{};
  noE2ee.Tools = std::vector<std::string>{"room_create", "message_send"};
  Descriptor withE2ee = noE2ee;
  withE2ee.Capabilities = std::vector<std::string>{"e2ee"};
  withE2ee.Tools = std::vector<std::string>{"message_send"};

  struct Case {
    const char* name;
    std::optional<Descriptor> protocol;
    std::string tool;
    JSON args;
    std::string wantError;
  };
  const std::string noEncryption = "this server does not support encrypted rooms";
  const Case cases[] = {
      {"legacy server allows all", std::nullopt, "anything", JSON::object(), ""},
      {"legacy server allows encryption", std::nullopt, "encryption_approve", JSON::object(), ""},
      {"listed tool", noE2ee, "message_send", JSON::object(), ""},
      {"unlisted tool", noE2ee, "pages_list", JSON::object(),
       "this server does not support pages_list; inspect ostrel_status for available server "
       "tools"},
      {"encrypted room without e2ee", noE2ee, "room_create", JSON{{"e2ee", true}}, noEncryption},
      {"e2ee as text is not encrypted", noE2ee, "room_create", JSON{{"e2ee", "true"}}, ""},
      {"encrypted room, tool unlisted", withE2ee, "room_create", JSON{{"e2ee", true}},
       "this server does not support room_create; inspect ostrel_status for available server "
       "tools"},
      {"local tool without e2ee", noE2ee, "encryption_rotate", JSON::object(), noEncryption},
      {"local tool runs in the client", withE2ee, "attachment_download", JSON::object(), ""},
  };
  for (const auto& c : cases) {
    auto r = checkServerTool(c.protocol, c.tool, c.args);
    EXPECT_EQ(r.has_value(), c.wantError.empty()) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), c.wantError) << c.name;
    }
  }
  EXPECT_TRUE(Supports(std::nullopt, "presence"));
  EXPECT_FALSE(Supports(noE2ee, "presence"));
}

}  // namespace
}  // namespace ostrel::cli
