// An encrypted workspace end to end: the built `ostrel` creates it with `connect --e2ee`, the
// built server keeps its signed rosters and journal, and a server whose database was edited
// behind the client's back is caught by the client's checks.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/record.h"
#include "clientcrypto/membership.h"
#include "clientcrypto/state.h"
#include "e2ee/mls_bridge.h"
#include "e2ee_fixture.h"
#include "program_run.h"
#include "server_process.h"
#include "stdio_peer.h"
#include "support/test_db.h"
#include "test_paths.h"

namespace ostrel::testing {
namespace {

using clientcrypto::CryptoState;

// Runs the built client and server as separate processes on one test database and checks the
// results from three sides: exit codes and error text, the state file on disk, and rows read by
// SQL. Some tests go through the command line, others fill in a client configuration and call the
// clientcrypto functions in this process, and one sends plain HTTP requests. Writes through the
// database pool bypass the server, so a test can change what the server will answer next. Edits
// and saved state carry over from step to step within a test, so the order of its steps matters.
class EncryptedWorkspace : public ::testing::Test {
 protected:
  EncryptedWorkspace() : server_({"--database-url", TestConninfo()}) {}

  // Configuration and HOME both point into the temporary directory, so an identity's files land
  // under dir_/agents. The exit code is returned rather than asserted, because many callers expect
  // a refusal.
  ProgramResult ostrel(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(kBinaryDir) + "/ostrel");
    return RunProgram(args, {"OSTREL_CONFIG=" + dir_.path() + "/config.json",
                             "OSTREL_MLS_MODULE=" + std::string(kBinaryDir) + "/ostrel-mls.wasm",
                             "HOME=" + dir_.path()});
  }

  // Returns the first column of the row, or an empty string when there is no row or the value is
  // NULL. Counts and epochs are cast to text in the statements, so a real zero arrives as "0" and
  // stays distinct from a missing row.
  std::string sql(const std::string& statement, const core::SqlArgs& args = {}) {
    auto row = db_->QueryRow(ctx_, statement, args);
    return row && !(*row)[0].is_null() ? (*row)[0].as<std::string>() : std::string();
  }

  // Uses lstat, so a symbolic link would report its own mode and not its target's. The mask keeps
  // the set-id and sticky bits beside the permissions, so a comparison with 0600 also fails on a
  // stray special bit.
  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  // Rereads the file on each call, so it shows what the last command saved. Copies made earlier,
  // such as `owner` in the first test, do not follow later changes.
  static CryptoState readState(const std::string& path) {
    CryptoState s;
    auto text = ReadFileBounded(path, size_t{64} << 20);
    EXPECT_TRUE(text);
    EXPECT_TRUE(Decode(*text, s));
    return s;
  }

  // Members are built in this order and destroyed in reverse, so the server object exists before
  // the pool handle and outlives both it and the directory.
  ServerProcess server_;
  TempDir dir_;
  std::shared_ptr<core::Pool> db_ = TestPool(2);
  ContextPtr ctx_ = Context::Background();
};

// One rotation brings the workspace to epoch 2, which is the baseline for the edits below. Each
// edit is applied alone and undone, and a last rotation shows that the refusals left the client
// able to continue.
TEST_F(EncryptedWorkspace, ConnectRotateAndRefuseWhatAnEditedServerAnswers) {
  auto connected = ostrel({"connect", "--identity", "owner", "--e2ee", "--server", server_.url()});
  ASSERT_EQ(connected.code, 0) << connected.err;
  EXPECT_NE(connected.err.find("Connected. Credential saved privately to"), std::string::npos);
  const std::string config = dir_.path() + "/agents/owner.json";
  const std::string state = config + ".e2ee.json";
  // The credential, the encryption state and the history key must each be readable and writable by
  // their owner only.
  for (const std::string& p : {config, state, state + ".history.key"}) {
    EXPECT_EQ(modeOf(p), 0600u) << p;
  }
  auto me = ostrel({"me", "--identity", "owner"});
  ASSERT_EQ(me.code, 0) << me.err;
  const std::string ws = JSON::parse(me.out)["agent"]["workspace_id"];
  auto rooms = ostrel({"rooms", "--identity", "owner"});
  ASSERT_EQ(rooms.code, 0) << rooms.err;
  EXPECT_EQ(JSON::parse(rooms.out)[0]["encryption_mode"], "e2ee");

  auto rotated = ostrel({"encryption-rotate", "--identity", "owner"});
  ASSERT_EQ(rotated.code, 0) << rotated.err;
  EXPECT_EQ(JSON::parse(rotated.out), JSON({{"ok", true}}));
  // Rotation adds roster 2 and keeps roster 1. The ordering inside string_agg makes the text
  // independent of the order in which rows are stored.
  EXPECT_EQ(sql("SELECT string_agg(epoch::text, ',' ORDER BY epoch) FROM encryption_rosters"
                " WHERE workspace_id = $1",
                {ws}),
            "1,2");
  // The MLS group and the signed roster keep separate epoch counters, and one rotation has to
  // leave both at 2.
  EXPECT_EQ(readState(state).MLSEpoch, 2);
  EXPECT_EQ(readState(state).Epoch, 2);

  // Sealing stays on the device: a send names a channel, and a room is none.
  auto send = ostrel({"send", "--identity", "owner", "--channel",
                      JSON::parse(rooms.out)[0]["id"].get<std::string>(), "--text", "hi"});
  EXPECT_EQ(send.code, 1);
  EXPECT_NE(send.err.find("channel is unavailable"), std::string::npos) << send.err;
  // The count has no workspace filter, so it relies on the test database holding no messages from
  // elsewhere.
  EXPECT_EQ(sql("SELECT count(*)::text FROM messages"), "0");

  // A roster the creator's key signed but never published at epoch 2 (say a discarded commit),
  // and a journal roster whose chain is forged: the server could only replay such things.
  CryptoState owner = readState(state);
  // Keeps epoch 2 and gets a valid creator signature after the change, so neither the epoch nor
  // the signature gives it away. Only comparison with the roster the device already accepted can.
  e2ee::Roster swapped = owner.ActiveRoster;
  swapped.PlainChannels = {"ch_plain_forged"};
  ASSERT_TRUE(swapped.Sign(owner.Identity));
  // Epoch 3 is the right successor of 2, but `Previous` should be the hash of roster 2 and is 64
  // times 'a' instead. The signature is valid, so the broken chain is what must be noticed.
  e2ee::Roster forked = owner.ActiveRoster;
  forked.Epoch = 3;
  forked.Previous = std::string(64, 'a');
  ASSERT_TRUE(forked.Sign(owner.Identity));
  const std::string root = sql("SELECT encode(encryption_root, 'hex') FROM workspaces WHERE id = $1", {ws});
  // Saved before any edit, so that undoing the swapped roster puts back the text the server had
  // stored.
  const std::string stored = sql(
      "SELECT roster::text FROM encryption_rosters WHERE workspace_id = $1 AND epoch = 2", {ws});

  // Edit and undo have separate arguments because their placeholders can differ: the forked case
  // binds a roster as $2 when inserting, but only the workspace when deleting.
  struct Case {
    std::string name;
    std::string edit;
    std::string undo;
    core::SqlArgs editArgs;
    core::SqlArgs undoArgs;
    std::string want;
  };
  // Each case changes one thing the server reports. For example, 64 digits '7' make a 32-byte root
  // that differs from the pinned one, and setting the epoch to 1 puts the server behind the 2 in
  // the device's state.
  const std::vector<Case> cases = {
      {"new root", "UPDATE workspaces SET encryption_root = '\\x" + std::string(64, '7') +
                       "' WHERE id = $1",
       "UPDATE workspaces SET encryption_root = decode('" + root + "', 'hex') WHERE id = $1",
       {ws}, {ws}, "workspace encryption identity changed"},
      {"protocol 0", "UPDATE workspaces SET encryption_protocol = 0 WHERE id = $1",
       "UPDATE workspaces SET encryption_protocol = 2 WHERE id = $1", {ws}, {ws},
       "workspace encryption protocol changed; no downgrade is allowed"},
      {"epoch rolled back", "UPDATE workspaces SET encryption_epoch = 1 WHERE id = $1",
       "UPDATE workspaces SET encryption_epoch = 2 WHERE id = $1", {ws}, {ws},
       "encryption membership rollback detected"},
      {"roster swapped at its epoch",
       "UPDATE encryption_rosters SET roster = $2::json WHERE workspace_id = $1 AND epoch = 2",
       "UPDATE encryption_rosters SET roster = $2::json WHERE workspace_id = $1 AND epoch = 2",
       {ws, Encode(swapped)}, {ws, stored}, "encryption membership rollback detected"},
      {"forked previous",
       "INSERT INTO encryption_log (workspace_id, epoch, kind, identity, payload)"
       " VALUES ($1, 3, 'roster', 'forged', $2::json)",
       "DELETE FROM encryption_log WHERE workspace_id = $1 AND identity = 'forged'",
       {ws, Encode(forked)}, {ws}, "encryption membership journal fork or gap"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case and compared byte for byte afterwards, so a refused check that
    // still saved something would show.
    const std::string before = *ReadFileBounded(state, size_t{64} << 20);
    db_->Exec(ctx_, c.edit, c.editArgs);
    auto r = ostrel({"encryption-rotate", "--identity", "owner"});
    // Undone before the expectations run, so a failing case does not leave its edit in place for
    // the next one.
    db_->Exec(ctx_, c.undo, c.undoArgs);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(*ReadFileBounded(state, size_t{64} << 20), before) << c.name;
  }
  // The refused rotations published nothing, so epoch 2 is still the newest roster.
  EXPECT_EQ(sql("SELECT max(epoch)::text FROM encryption_rosters WHERE workspace_id = $1", {ws}),
            "2");

  // The honest server again: rotation goes on from where it was.
  auto again = ostrel({"encryption-rotate", "--identity", "owner"});
  ASSERT_EQ(again.code, 0) << again.err;
  // The result is 3, one step from 2, so the refused attempts did not advance the device's group
  // either.
  EXPECT_EQ(readState(state).MLSEpoch, 3);

  // An encrypted join needs the invitation's pinned creator key.
  auto twice = ostrel({"connect", "--identity", "other", "--e2ee", "--invite", "tok",
                       "--server", server_.url()});
  EXPECT_EQ(twice.code, 1);
  EXPECT_NE(twice.err.find("encrypted joining requires the complete pinned E2EE invitation"),
            std::string::npos)
      << twice.err;
  // Stopping explicitly lets the test check the server's exit code.
  EXPECT_EQ(server_.Stop(), 0);
}

// States of the older signed-roster protocol, written by the test as such devices left them.
// `mcp --e2ee` with no credential creates the encrypted workspace before its bridge starts, as
// `connect --e2ee` does.
TEST_F(EncryptedWorkspace, McpCreatesAnEncryptedWorkspaceAsConnectDoes) {
  const std::string config = dir_.path() + "/agents/bridge.json";
  {
    // `env -i` clears the inherited environment, so the child sees only the variables listed here
    // and cannot pick up a configuration from the machine running the test.
    Child child({"/usr/bin/env", "-i", "OSTREL_CONFIG=" + dir_.path() + "/config.json",
                 "OSTREL_MLS_MODULE=" + std::string(kBinaryDir) + "/ostrel-mls.wasm",
                 "HOME=" + dir_.path(), "PATH=/usr/bin:/bin",
                 std::string(kBinaryDir) + "/ostrel", "mcp", "--identity", "bridge", "--e2ee",
                 "--server", server_.url()});
    StdioPeer peer(child);
    // The workspace is created before the bridge starts, so once initialize is answered the files
    // checked below have been written.
    ASSERT_TRUE(peer.initialize().is_object());
    child.Signal(SIGTERM);
    // The bridge must treat SIGTERM as a normal end and exit with 0. The block then closes the
    // peer and child before the files are read.
    EXPECT_EQ(child.Wait(), 0);
  }
  const JSON saved =
      JSON::parse(ReadFileBounded(config, size_t{1} << 20).value_or(""), nullptr, false);
  EXPECT_FALSE(saved.value("token", "").empty()) << saved.dump();
  // The state path is the identity's configuration path plus ".e2ee.json", the same naming that
  // `connect --e2ee` uses.
  EXPECT_EQ(saved.value("crypto_path", ""), config + ".e2ee.json");
  EXPECT_EQ(modeOf(config + ".e2ee.json"), 0600u);
  auto me = ostrel({"me", "--identity", "bridge"});
  ASSERT_EQ(me.code, 0) << me.err;
  EXPECT_EQ(JSON::parse(me.out)["workspace"]["encryption_mode"], "e2ee");
  auto rooms = ostrel({"rooms", "--identity", "bridge"});
  ASSERT_EQ(rooms.code, 0) << rooms.err;
  EXPECT_EQ(JSON::parse(rooms.out)[0]["encryption_mode"], "e2ee");
}

// Bootstraps a workspace over HTTP with a device made here, then writes state files that share its
// token but differ in identity, root or server. Going through the library lets the test start from
// states the command line would not create.
TEST_F(EncryptedWorkspace, SignedRosterStatesFromWrittenFiles) {
  auto creator = e2ee::NewIdentity();
  ASSERT_TRUE(creator);
  auto device = creator->Device("");
  ASSERT_TRUE(device);
  auto made = Request(server_.url(), "POST", "/api/v1/e2ee/bootstrap",
                      Encode(JSON{{"name", "Old"}, {"device", ToGeneric(*device)}}));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string token = made.json()["token"];
  const std::string ws = made.json()["workspace_id"];

  // `server` is passed separately from the live address, so a case can record a different server
  // in the state while requests still reach the running one.
  auto write = [&](const std::string& name, const e2ee::Identity& id, const Bytes& root,
                   const std::string& server) {
    return WriteSignedRosterState(dir_.path() + "/" + name + ".e2ee.json", id, root, server,
                                  server_.url(), token);
  };
  // Turns a check into one comparable string: "ok", or the error text. The epoch returned from
  // inside withCrypto only satisfies its return type and is dropped here.
  auto check = [&](const client::Config& cfg) {
    auto r = clientcrypto::withCrypto(ctx_, cfg, [&](CryptoState& s)
                                          -> tl::expected<JSON, std::string> {
      if (auto ok = clientcrypto::ensureCrypto(ctx_, s, cfg); !ok) {
        return tl::unexpected(ok.error());
      }
      return JSON(s.Epoch);
    });
    return r ? std::string("ok") : r.error();
  };
  // The creator device's signing key is the workspace's root, and states that should recognise
  // this workspace are pinned to it.
  const Bytes root(device->SigningKey);
  auto fresh = e2ee::NewIdentity();

  // Before the creator's first check, another device of the same agent cannot start it.
  EXPECT_EQ(check(write("early", *fresh, root, server_.url())),
            "creator has not initialized encrypted membership");
  // The refused device published no roster, so the creator can still write the first one.
  EXPECT_EQ(sql("SELECT count(*)::text FROM encryption_rosters WHERE workspace_id = $1", {ws}),
            "0");
  const auto creatorCfg = write("creator", *creator, root, server_.url());
  EXPECT_EQ(check(creatorCfg), "ok");
  // The creator's first check publishes roster 1. The second check below must find it and leave
  // the epoch at 1.
  EXPECT_EQ(sql("SELECT count(*)::text FROM encryption_rosters WHERE workspace_id = $1", {ws}),
            "1");
  EXPECT_EQ(check(creatorCfg), "ok");
  EXPECT_EQ(readState(creatorCfg.CryptoPath).Epoch, 1);
  EXPECT_EQ(readState(creatorCfg.CryptoPath).WorkspaceID, ws);

  struct Case {
    std::string name;
    client::Config cfg;
    std::string want;
  };
  // Each case differs from the creator's working state in one input. They run after roster 1
  // exists, so the fresh device is now refused for not being a member. The extra "/" shows that
  // server addresses are compared exactly.
  const std::vector<Case> cases = {
      {"fresh device of the same agent", write("fresh", *fresh, root, server_.url()),
       "this device is not in the trusted encryption membership"},
      {"another anchor", write("anchor", *creator, Bytes(32, 9), server_.url()),
       "workspace encryption identity changed"},
      {"another server", write("server", *creator, root, server_.url() + "/"),
       std::string(clientcrypto::kOtherServer)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.cfg), c.want) << c.name;
  }
  // The same device upgraded by the server is refused as well.
  db_->Exec(ctx_, "UPDATE workspaces SET encryption_protocol = 2 WHERE id = $1", {ws});
  // The state was written for the older protocol, so a move up to 2 is refused with the same
  // message as a move down. This edit is never undone, so it has to stay the last check.
  EXPECT_EQ(check(creatorCfg), "workspace encryption protocol changed; no downgrade is allowed");
  EXPECT_EQ(server_.Stop(), 0);
}


// A device of an MLS workspace that is not the creator's cannot start its group.
TEST_F(EncryptedWorkspace, OnlyTheCreatorStartsTheGroup) {
  auto creator = e2ee::NewIdentity();
  ASSERT_TRUE(creator);
  auto device = creator->Device("");
  ASSERT_TRUE(device);
  // Bootstrap needs an MLS device here, and it accepts 64 filler bytes as the key package. No
  // group is ever built from them.
  device->Protocol = e2ee::kProtocolMLS;
  device->KeyPackage = Bytes(64, 1);
  auto made = Request(server_.url(), "POST", "/api/v1/e2ee/bootstrap",
                      Encode(JSON{{"name", "New"}, {"device", ToGeneric(*device)}}));
  ASSERT_EQ(made.status, 200) << made.body;
  // Uses the creator's token with a new state path, so the server sees the creator's agent while
  // the device behind it is another one.
  client::Config cfg;
  cfg.Server = server_.url();
  cfg.Token = made.json()["token"];
  cfg.CryptoPath = dir_.path() + "/other.e2ee.json";
  // This process asks the module for the new device's key package.
  ::setenv("OSTREL_MLS_MODULE", (std::string(kBinaryDir) + "/ostrel-mls.wasm").c_str(), 1);
  e2ee::mls_testing::ResetForTest();
  // Pins the real creator's signing key, so the root check agrees and the refusal can only come
  // from this device not being the creator's.
  auto created = clientcrypto::newCrypto(ctx_, cfg.CryptoPath, cfg.Server, device->SigningKey);
  ASSERT_TRUE(created) << created.error();
  auto r = clientcrypto::withCrypto(ctx_, cfg, [&](CryptoState& s)
                                        -> tl::expected<JSON, std::string> {
    if (auto ok = clientcrypto::ensureCrypto(ctx_, s, cfg); !ok) {
      return tl::unexpected(ok.error());
    }
    return JSON();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "creator has not initialized MLS");
  // A roster left pending could be published by a later check, so the refusal must leave none in
  // the state, and the server's journal must stay empty too.
  EXPECT_EQ(readState(cfg.CryptoPath).PendingRoster.has_value(), false);
  EXPECT_EQ(sql("SELECT count(*)::text FROM encryption_log WHERE workspace_id = $1",
                {made.json()["workspace_id"].get<std::string>()}),
            "0");
  EXPECT_EQ(server_.Stop(), 0);
}

// The routes as any HTTP client sees them: a standard workspace's summary, bad cursors, a
// creation without a device, and the room scope of a room that is not there.
TEST_F(EncryptedWorkspace, RoutesAnswerAsDocumented) {
  auto plain = Request(server_.url(), "POST", "/api/v1/bootstrap", "{}");
  ASSERT_EQ(plain.status, 200) << plain.body;
  const std::string token = plain.json()["token"];
  // `contains` is matched as a substring of the raw body, so the expected JSON depends on key
  // order and on the absence of spaces.
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string contains;
  };
  // Leaving out the epoch asks for the summary, which a plain workspace answers with epoch 0.
  // Asking for epoch 0 itself is a 404, since no such roster is stored, and -1 is rejected as
  // malformed with 400. An unknown room gives 404 whether or not its id is well formed.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/e2ee/roster", "", 200, R"({"epoch":0,"root":null,"protocol":0})"},
      {"GET", "/api/v1/e2ee/roster?epoch=0", "", 404, R"("code":"roster_not_found")"},
      {"GET", "/api/v1/e2ee/roster?epoch=-1", "", 400, R"("code":"invalid_request")"},
      {"GET", "/api/v1/e2ee/sync?after=x", "", 400, R"("code":"invalid_request")"},
      {"GET", "/api/v1/e2ee/sync?after=0", "", 200, "[]"},
      {"GET", "/api/v1/e2ee/room-policy", "", 200, R"({"members":{},"channels":{}})"},
      {"POST", "/api/v1/e2ee/roster", R"({"roster":{}})", 400, R"("code":"invalid_roster")"},
      {"POST", "/api/v1/e2ee/bootstrap", "{}", 400, R"("code":"invalid_encryption")"},
      {"GET", "/api/v1/e2ee/requests", "", 200, "[]"},
      {"GET", "/api/v1/e2ee/requests?room_id=rm_mls_x", "", 404, R"("code":"not_found")"},
      {"GET", "/api/v1/e2ee/roster?room_id=rm_mls_0123456789abcdef0123456789abcdef", "", 404,
       R"("code":"not_found")"},
      {"POST", "/api/v1/e2ee/rooms", R"({"name":"R","room_id":"rm_mls_x"})", 400,
       R"("code":"invalid_encryption")"},
      {"POST", "/api/v1/e2ee/requests/jr_missing/deny", "{}", 404, R"("code":"not_found")"},
      {"POST", "/api/v1/e2ee/join/status", R"({"receipt":"nope"})", 404,
       R"("code":"invalid_receipt")"},
      {"POST", "/api/v1/e2ee/join-existing", "{}", 400, R"("code":"invalid_invite_format")"},
  };
  for (const auto& c : cases) {
    // The plain workspace's token goes with each request, so the statuses reflect the route's own
    // checks and not a missing credential.
    auto r = Request(server_.url(), c.method, c.path, c.body, token);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.path << ": " << r.body;
  }
  EXPECT_EQ(server_.Stop(), 0);
}

}  // namespace
}  // namespace ostrel::testing
