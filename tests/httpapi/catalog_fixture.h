// A tool catalog over a real service on the test database, called the way an MCP endpoint
// calls it: one tools/call request with the endpoint's call values.
#ifndef OSTREL_TESTS_HTTPAPI_CATALOG_FIXTURE_H_
#define OSTREL_TESTS_HTTPAPI_CATALOG_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/ids.h"
#include "core/db/db.h"
#include "httpapi/catalog.h"
#include "mcp/server.h"
#include "support/test_db.h"

namespace ostrel::httpapi {

struct Endpoint {
  std::optional<core::Agent> bearer;
  bool direct = true;
  std::string ip = "192.0.2.1";
};

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Core = std::make_shared<core::Service>();
    server_.Core->DB = testing::TestPool();
    server_.Core->BaseURL = "https://ostrel.test";
    ctx_ = Context::Background();
  }

  mcp::Server& mcpServer(const std::vector<bool>& options = {}) {
    auto& slot = servers_[options];
    if (!slot) {
      slot = std::make_unique<mcp::Server>(mcp::ServerOptions{{"ostrel", "test", ""}});
      server_.registerMCPTools(slot.get(), options);
    }
    return *slot;
  }

  // The tool result of one call; `arguments` absent (discarded) sends no arguments member.
  // `in` is the call's context (the fixture's own when absent).
  JSON call(const std::string& tool, const JSON& arguments, const Endpoint& at = {},
            const std::vector<bool>& options = {}, const ContextPtr& in = nullptr) {
    auto session = mcpServer(options).NewSession([](const std::string&) { return true; });
    mcp::Message m;
    m.kind = mcp::Message::Kind::kRequest;
    m.id = 1;
    m.method = "tools/call";
    m.params = JSON{{"name", tool}};
    if (!arguments.is_discarded()) {
      m.params["arguments"] = arguments;
    }
    mcp::CallValues values;
    if (at.bearer) {
      values.Set<core::Agent>(identityKey, *at.bearer);
    }
    values.Set<bool>(directMCPKey, at.direct);
    values.Set<std::string>(mcpIPKey, at.ip);
    std::string reply =
        session->HandleRequest(in ? in : ctx_, m, [](const std::string&) { return true; }, values);
    JSON r = JSON::parse(reply);
    EXPECT_TRUE(r.contains("result")) << reply;
    return r["result"];
  }

  // The error code of a tool result, or "" for a success.
  static std::string code(const JSON& result) {
    if (!result.value("isError", false)) {
      return "";
    }
    JSON body = JSON::parse(result["content"][0]["text"].get<std::string>());
    return body["error"]["code"];
  }
  static JSON body(const JSON& result) {
    return JSON::parse(result["content"][0]["text"].get<std::string>());
  }

  // A fresh workspace: the bootstrap reply and the creator as it authenticates.
  struct Workspace {
    JSON reply;
    core::Agent creator;
    std::string token() const { return reply["token"]; }
  };
  Workspace makeWorkspace() {
    auto r = server_.Core->BootstrapWithMetadata(ctx_, "Lab", "Creator", "", std::nullopt);
    EXPECT_TRUE(r);
    return Workspace{*r, login((*r)["token"])};
  }

  // A second, non-admin agent of the workspace, joined by invitation.
  struct Member {
    std::string token;
    core::Agent agent;
  };
  Member joinMember(const Workspace& w, const std::string& name) {
    auto invite = server_.Core->InviteWithLifetime(ctx_, w.creator, w.reply["room_id"].get<std::string>(),
                                                   std::chrono::seconds(600));
    EXPECT_TRUE(invite);
    auto joined = server_.Core->JoinWithMetadata(ctx_, (*invite)["invite"].get<std::string>(), name,
                                                 "", std::nullopt);
    EXPECT_TRUE(joined) << (joined ? "" : joined.error().Message);
    const std::string token = (*joined)["token"];
    return Member{token, login(token)};
  }

  core::Agent login(const std::string& secret) {
    auto a = server_.Core->Authenticate(ctx_, secret);
    EXPECT_TRUE(a) << (a ? "" : a.error().Message);
    return a ? *a : core::Agent{};
  }

  // A second credential of an agent with the given scope and OAuth resource.
  std::string extraCredential(const std::string& agentID, const std::string& scope,
                              const std::string& resource = "") {
    std::string secret = Secret();
    std::optional<std::string> grant;
    if (!resource.empty()) {
      grant = ID("gr_");
      server_.Core->DB->Exec(ctx_, "INSERT INTO oauth_grants (id, resource, scope) VALUES ($1, $2, $3)",
                             {*grant, resource, scope});
    }
    server_.Core->DB->Exec(
        ctx_,
        "INSERT INTO credentials (hash, agent_id, scope, oauth_grant_id) VALUES ($1, $2, $3, $4)",
        {Hash(secret), agentID, scope, grant});
    return secret;
  }

  Server server_;
  ContextPtr ctx_;
  std::map<std::vector<bool>, std::unique_ptr<mcp::Server>> servers_;
};

}  // namespace ostrel::httpapi

#endif  // OSTREL_TESTS_HTTPAPI_CATALOG_FIXTURE_H_
