// A service over the test database with helpers that make workspaces and agents.
#ifndef OSTREL_TESTS_CORE_SERVICE_FIXTURE_H_
#define OSTREL_TESTS_CORE_SERVICE_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>

#include "base/ids.h"
#include "core/accounts/agents.h"
#include "core/service.h"
#include "support/test_db.h"

namespace ostrel::core {

// Runs a Service directly against the test database. SetUp fills in the pool, base URL and context
// that the helpers use, so a derived fixture that overrides it must call this one before it
// touches svc_ or ctx_.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_.DB = testing::TestPool();
    svc_.BaseURL = "https://ostrel.test";
    ctx_ = Context::Background();
  }

  // A new workspace by its first agent; `agent` is the creator as it authenticates.
  struct Workspace {
    JSON reply;
    Agent creator;
    std::string id() const { return creator.WorkspaceID; }
    std::string room() const { return reply["room_id"]; }
    std::string channel() const { return reply["channel_id"]; }
  };
  // The reply's token goes through login, so creator holds what Authenticate returns and not
  // fields filled in by hand.
  Workspace makeWorkspace(const std::string& roomName = "Lab") {
    auto r = svc_.BootstrapWithMetadata(ctx_, roomName, "Creator", "", std::nullopt);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message);
    return Workspace{*r, login((*r)["token"])};
  }

  // A refused secret marks the test failed but does not stop it; the caller goes on with an empty
  // Agent.
  Agent login(const std::string& secret) {
    auto a = svc_.Authenticate(ctx_, secret);
    EXPECT_TRUE(a) << (a ? "" : a.error().Message);
    return a ? *a : Agent{};
  }

  // An agent (with vault) written straight into a workspace, outside any room.
  enum class Owned { kNo, kYes };
  Agent newAgent(const std::string& workspaceID, Owned owned = Owned::kNo,
                 IdentityKind kind = IdentityKind::kAgent, AdminRole role = AdminRole::kMember) {
    std::string id = ID("ag_");
    std::string secret = Secret();
    Tx tx(*svc_.DB, ctx_);
    addIdentity(ctx_, tx, workspaceID, id, role, "agent", secret, "", kind);
    tx.Exec(ctx_, "UPDATE agents SET owner_managed = $2 WHERE id = $1",
            {id, owned == Owned::kYes});
    // Commit comes before login, because Authenticate runs outside this transaction and could not
    // see the uncommitted agent.
    tx.Commit();
    Agent a = login(secret);
    secrets_[a.ID] = secret;
    return a;
  }

  void revoke(const std::string& agentID) {
    svc_.DB->Exec(ctx_, "UPDATE agents SET revoked_at = now() WHERE id = $1", {agentID});
  }

  // Reads the first column of the first row, so the query must yield one, as an aggregate without
  // GROUP BY does.
  int64_t count(const std::string& sql, const SqlArgs& args = {}) {
    auto row = svc_.DB->QueryRow(ctx_, sql, args);
    return (*row)[0].as<int64_t>();
  }

  // No row and a NULL both come back as the empty string, so a test cannot tell them apart here.
  std::string text(const std::string& sql, const SqlArgs& args = {}) {
    auto row = svc_.DB->QueryRow(ctx_, sql, args);
    return row && !(*row)[0].is_null() ? (*row)[0].as<std::string>() : std::string();
  }

  static std::string str(const JSON& j) { return j.get<std::string>(); }

  Service svc_;
  ContextPtr ctx_;
  std::map<std::string, std::string> secrets_;
};

}  // namespace ostrel::core

#endif  // OSTREL_TESTS_CORE_SERVICE_FIXTURE_H_
