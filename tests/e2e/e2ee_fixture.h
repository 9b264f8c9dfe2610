// What the end-to-end tests of encrypted workspaces share: a built server over the test
// database, the built `ostrel` run with a private home and the bundled MLS module, readers of an
// identity's config and device state, the owner's encrypted workspace and a member joined through
// the owner's link, and devices of the older signed-roster protocol written as they left them.
#ifndef OSTREL_TESTS_E2E_E2EE_FIXTURE_H_
#define OSTREL_TESTS_E2E_E2EE_FIXTURE_H_

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/record.h"
#include "client/config.h"
#include "clientcrypto/routes.h"
#include "clientcrypto/state.h"
#include "e2ee/identity.h"
#include "e2ee/mls_bridge.h"
#include "program_run.h"
#include "server_process.h"
#include "support/test_db.h"
#include "test_paths.h"

namespace ostrel::testing {

// The bundled MLS module the built programs and this process load.
inline std::string MLSModulePath() { return std::string(kBinaryDir) + "/ostrel-mls.wasm"; }

// A device state of the older signed-roster protocol at `path`, and a config that reaches
// `server` with `token` through it. `stateServer` is the server the state itself names.
inline client::Config WriteSignedRosterState(const std::string& path, const e2ee::Identity& id,
                                             const Bytes& root, const std::string& stateServer,
                                             const std::string& server, const std::string& token) {
  clientcrypto::CryptoState s;
  s.Identity = id;
  s.Root = root;
  s.Server = stateServer;
  EXPECT_TRUE(WritePrivateFile(path, Encode(s)));
  client::Config cfg;
  cfg.Server = server;
  cfg.Token = token;
  cfg.CryptoPath = path;
  return cfg;
}

// A creator whose device follows the older signed-roster protocol, bootstrapped on the server.
struct SignedRosterCreator {
  e2ee::Identity identity;
  e2ee::Device device;
  Bytes root;
  std::string token, room, agent, workspace;
};

class EncryptedFixture : public ::testing::Test {
 protected:
  enum class Routing { kInstall, kLeave };

  // `routing` installs the encrypted routes in this process, for tests that call the client's
  // encryption layer directly.
  explicit EncryptedFixture(Routing routing = Routing::kInstall)
      : server_({"--database-url", TestConninfo()}) {
    ::setenv("OSTREL_MLS_MODULE", MLSModulePath().c_str(), 1);
    e2ee::mls_testing::ResetForTest();
    if (routing == Routing::kInstall) {
      clientcrypto::InstallEncryptedRouting();
    }
  }

  virtual std::vector<std::string> env() {
    return {"OSTREL_CONFIG=" + dir_.path() + "/config.json",
            "OSTREL_MLS_MODULE=" + MLSModulePath(), "HOME=" + dir_.path()};
  }
  ProgramResult ostrel(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(kBinaryDir) + "/ostrel");
    return RunProgram(args, env());
  }
  // A command of `identity` that must succeed; its JSON output (a `call` that printed a tool
  // error exits 1).
  JSON ok(const std::string& identity, std::vector<std::string> args) {
    args.insert(args.begin() + 1, {"--identity", identity});
    auto r = ostrel(args);
    auto parsed = ParseGenericJSON(r.out);
    JSON printed = parsed ? *parsed : JSON();
    EXPECT_EQ(r.code, ExpectedExit(args, printed)) << args[0] << ": " << r.err;
    return printed;
  }
  std::string configPath(const std::string& identity) {
    return dir_.path() + "/agents/" + identity + ".json";
  }
  client::Config config(const std::string& identity) {
    return client::loadFrom(configPath(identity));
  }
  clientcrypto::CryptoState state(const std::string& identity) {
    clientcrypto::CryptoState s;
    auto text = ReadFileBounded(configPath(identity) + ".e2ee.json", size_t{64} << 20);
    EXPECT_TRUE(text) << identity;
    EXPECT_TRUE(text && Decode(*text, s)) << identity;
    s.History.open(configPath(identity) + ".e2ee.json", s.HistoryLog);
    return s;
  }
  std::string sql(const std::string& statement, const core::SqlArgs& args = {}) {
    auto row = db_->QueryRow(ctx_, statement, args);
    return row && !(*row)[0].is_null() ? (*row)[0].as<std::string>() : std::string();
  }

  // The owner's encrypted workspace and its first encrypted channel, reached through `via`
  // (default: the server itself).
  void makeOwner(const std::string& via = "") {
    auto made = ostrel({"connect", "--identity", "owner", "--e2ee", "--server",
                        via.empty() ? server_.url() : via});
    ASSERT_EQ(made.code, 0) << made.err;
    for (const auto& c : ok("owner", {"channels"})) {
      if (c.value("encryption_mode", "") == "e2ee" && !c.value("private", false)) {
        channel_ = c["id"];
        room_ = c["room_id"];
        break;
      }
    }
    ASSERT_FALSE(channel_.empty());
  }
  // `name` joins with the owner's link and the owner's fingerprint check, reaching the server
  // through `via` when given.
  void join(const std::string& name, const std::string& via = "") {
    std::string link = ok("owner", {"invite", "--room", room_})["url"];
    if (!via.empty() && link.starts_with(server_.url())) {
      link = via + link.substr(server_.url().size());
    }
    ASSERT_EQ(ostrel({"connect", "--identity", name, "--invite", link}).code, 1);
    const std::string fp = config(name).PendingJoin->Fingerprint;
    std::string request;
    for (const auto& r : ok("owner", {"encryption-requests"})) {
      if (r.value("fingerprint", "") == fp) {
        request = r["id"];
      }
    }
    ok("owner", {"encryption-approve", "--request-id", request, "--fingerprint", fp});
    auto joined = ostrel({"connect", "--identity", name});
    ASSERT_EQ(joined.code, 0) << joined.err;
  }

  // Bootstraps a workspace whose creator's device follows the older signed-roster protocol.
  // Call under ASSERT_NO_FATAL_FAILURE.
  void bootstrapSignedRosterCreator(SignedRosterCreator& out) {
    auto creator = e2ee::NewIdentity();
    ASSERT_TRUE(creator);
    auto device = creator->Device("");
    ASSERT_TRUE(device);
    auto made = Request(server_.url(), "POST", "/api/v1/e2ee/bootstrap",
                        Encode(JSON{{"name", "Old"}, {"device", ToGeneric(*device)}}));
    ASSERT_EQ(made.status, 200) << made.body;
    out.identity = *creator;
    out.device = *device;
    out.root = device->SigningKey;
    out.token = made.json()["token"];
    out.room = made.json()["room_id"];
    out.agent = made.json().value("agent_id", "");
    out.workspace = made.json().value("workspace_id", "");
  }
  // The state of `name`'s signed-roster device in the test's directory, on this server.
  client::Config writeSignedRoster(const std::string& name, const e2ee::Identity& id,
                                   const Bytes& root, const std::string& token) {
    return WriteSignedRosterState(dir_.path() + "/" + name + ".e2ee.json", id, root,
                                  server_.url(), server_.url(), token);
  }

  ServerProcess server_;
  TempDir dir_;
  std::shared_ptr<core::Pool> db_ = TestPool(2);
  ContextPtr ctx_ = Context::Background();
  std::string channel_, room_;
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_E2E_E2EE_FIXTURE_H_
