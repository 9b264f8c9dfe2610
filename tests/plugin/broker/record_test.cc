// Connection records on disk, share links, default names, bindings and runtime flags.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "inbox/wake.h"
#include "plugin/broker/broker.h"
#include "plugin/broker/command.h"
#include "plugin/broker/owner.h"
#include "plugin/broker/record.h"
#include "plugin/plugin_fixture.h"
#include "support/scoped_env.h"

namespace ostrel::plugin {
namespace {

using testing::ScopedEnv;
using testing::StateDir;

const std::string kHandle = "conn_0123456789abcdef0123456789abcdef";

PluginConnection activeRecord(const std::string& handle = kHandle) {
  PluginConnection rec;
  rec.Handle = handle;
  rec.Config.Server = "http://127.0.0.1:8080";
  rec.Config.Token = "tok_secret";
  rec.AgentID = "agt_1";
  rec.Name = "alice-abc123";
  rec.RoomID = "room_1";
  rec.ChannelID = "ch_1";
  rec.ShareURL = "http://127.0.0.1:8080/join#inv";
  rec.HelloID = "msg_1";
  return rec;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RecordStoreTest, HandleFormsAreCheckedBeforeAnyFileAccess) {
  StateDir dir;
  RecordStore store(dir.root());
  struct Case {
    std::string handle;
    bool valid;
  };
  const Case cases[] = {
      {kHandle, true},
      {"conn_0123456789ABCDEF0123456789ABCDEF", false},  // upper case
      {"conn_0123456789abcdef0123456789abcde", false},   // 31 digits
      {"conn_0123456789abcdef0123456789abcdef0", false}, // 33 digits
      {"conx_0123456789abcdef0123456789abcdef", false},
      {"conn_0123456789abcdef0123456789abcdeg", false},
      {"../conn_0123456789abcdef0123456789abc", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    EXPECT_EQ(ValidHandle(c.handle), c.valid);
    auto loaded = store.load(c.handle);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.valid ? kConnectionUnavailable : kBadHandle);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.root()));
}

TEST(RecordStoreTest, RecordBytesFollowTheFieldListAndRoundTrip) {
  StateDir dir;
  RecordStore store(dir.root());
  PluginConnection rec = activeRecord();
  ASSERT_TRUE(store.save(rec));
  const std::string path = dir.root() + "/" + kHandle + ".json";
  EXPECT_EQ(rec.Config.ConnectionPath, path);
  const std::string expected =
      R"({"handle":")" + kHandle +
      R"(","config":{"connection_path":")" + path +
      R"(","server":"http://127.0.0.1:8080","token":"tok_secret"},"agent_id":"agt_1",)"
      R"("name":"alice-abc123","room_id":"room_1","channel_id":"ch_1",)"
      R"("share_url":"http://127.0.0.1:8080/join#inv","share_expires_at":"0001-01-01T00:00:00Z",)"
      R"("claim_expires_at":"0001-01-01T00:00:00Z","hello_id":"msg_1"})";
  EXPECT_EQ(readFile(path), expected);

  // Every optional part written and read back unchanged.
  rec.Protocol = cli::Descriptor{"ostrel", std::vector<std::string>{"1"}, std::nullopt,
                                 std::vector<std::string>{"presence"}, std::nullopt};
  rec.Admin = true;
  rec.HookHost = "claude";
  rec.HookSessionID = "s-1";
  rec.Profile = "Helps with \"data\"";
  rec.ClaimURL = "http://127.0.0.1:8080/save#c";
  rec.ClaimExpiresAt = Time::FromUnix(1767225600);
  rec.Paired["agt_2"] = PairedPeer{"agt_2", "bob", "", "online", Time::FromUnix(1767225600), {}};
  ASSERT_TRUE(store.save(rec));
  auto back = store.load(kHandle);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(Encode(*back), Encode(rec));
  EXPECT_EQ(readFile(path), Encode(rec));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(dir.root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
}

TEST(RecordStoreTest, LoadRefusesRecordsItCannotTrust) {
  StateDir dir;
  RecordStore store(dir.root());
  const std::string other = "conn_ffffffffffffffffffffffffffffffff";
  PluginConnection rec = activeRecord();
  ASSERT_TRUE(store.save(rec));
  PluginConnection pending = activeRecord(other);
  pending.Config.Token.clear();
  pending.PendingJoin = core::JoinReceipt{};
  pending.PendingJoin->Status = "pending";
  ASSERT_TRUE(store.save(pending));
  EXPECT_TRUE(store.load(other)) << "a pending record without a credential loads";

  struct Case {
    std::string name;
    std::string content;
  };
  const std::string mine = readFile(dir.root() + "/" + kHandle + ".json");
  PluginConnection bare = activeRecord(other);
  bare.Config.Token.clear();
  const Case cases[] = {
      {"copied under another handle", mine},
      {"neither credential nor pending join", Encode(bare)},
      {"not JSON", "{\"handle\":"},
      {"wrong type", R"({"handle":")" + other + R"(","config":{"token":"t"},"admin":"yes"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WritePrivateFile(dir.root() + "/" + other + ".json", c.content));
    auto loaded = store.load(other);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), kInvalidConnection);
    EXPECT_EQ(readFile(dir.root() + "/" + other + ".json"), c.content) << "left unchanged";
  }
}

TEST(RecordStoreTest, FailedSaveLeavesTheOldRecordAndNoTemporaryFile) {
  StateDir dir;
  RecordStore store(dir.root());
  PluginConnection rec = activeRecord();
  ASSERT_TRUE(store.save(rec));
  const std::string before = readFile(dir.root() + "/" + kHandle + ".json");
  store.replace = [](const std::string&, const std::string&) -> tl::expected<void, std::string> {
    return tl::unexpected(std::string("rename refused"));
  };
  rec.Name = "changed";
  auto saved = store.save(rec);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "rename refused");
  EXPECT_EQ(readFile(dir.root() + "/" + kHandle + ".json"), before);
  EXPECT_EQ(entries(dir.root()), std::vector<std::string>{kHandle + ".json"});
}

TEST(ConnectAddressTest, ShareLinksGiveOriginAndCode) {
  struct Case {
    std::string address;
    std::string origin;  // empty: refused
    std::string code;
    std::string error;
  };
  const std::string fallback = "https://ostrel.example";
  const std::string shareRule =
      "paste the complete Ostrel share URL, including its #invite fragment";
  const Case cases[] = {
      {"", fallback, "", ""},
      {"https://a.example:8443/join#inv_tok", "https://a.example:8443", "inv_tok", ""},
      {"http://127.0.0.1:9/join#x%20y", "http://127.0.0.1:9", "x y", ""},
      {"https://a.example/join/#tok", "", "", shareRule},
      {"https://a.example/join", "", "", shareRule},
      {"https://u:p@a.example/join#tok", "", "", shareRule},
      {"https://a.example/join?x=1#tok", "", "", std::string(kShareQueryMessage)},
      {"https://a.example/join?#tok", "", "", std::string(kShareQueryMessage)},
      {"http://a.example/join#tok", "", "", std::string(client::kServerRuleMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = connectAddress(c.address, fallback);
    if (c.origin.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->first, c.origin);
      EXPECT_EQ(got->second, c.code);
    }
  }
  auto plainFallback = connectAddress("", "http://public.example");
  ASSERT_FALSE(plainFallback);
  EXPECT_EQ(plainFallback.error(), client::kServerRuleMessage);
}

TEST(RecognizableNameTest, DefaultNamesComeFromTheProjectAndHost) {
  struct Case {
    std::string name, path, host, want;
  };
  const std::string seventy(70, 'n');
  const Case cases[] = {
      {"", "/home/u/data-tools", "claude", "data-tools-claude"},
      {"", "", "agent", "workspace-agent"},
      {"", "", "", "workspace"},
      {"", "C:\\work\\proj\\", "custom", "proj-custom"},
      {"", "/", "x", "workspace-x"},
      {"", ".", "", "workspace"},
      {"  Reviewer  ", "/p/q", "claude", "Reviewer"},
      {seventy, "", "agent", std::string(64, 'n')},
      // A two-byte character that would end at byte 65 goes whole.
      {std::string(63, 'n') + "\u00e9", "", "", std::string(63, 'n')},
      {"", "/p/" + std::string(60, 'p'), "claude", std::string(60, 'p') + "-cla"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.path + "|" + c.host);
    EXPECT_EQ(recognizableName(c.name, c.path, c.host), c.want);
  }
}

TEST(HookBindingTest, BindingsNeedAKnownHostAndASessionID) {
  struct Case {
    std::string host, session;
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {"claude", "abc-1_2", true},
      {"cursor", std::string(128, 'a'), true},
      {"copilot", "A", true},
      {"claude", "", false},
      {"", "abc", false},
      {"codex", "abc", false},
      {"claude", std::string(129, 'a'), false},
      {"claude", "_abc", false},
      {"claude", "-abc", false},
      {"claude", "ab c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + "|" + c.session);
    auto got = validateHookBinding(c.host, c.session);
    EXPECT_EQ(static_cast<bool>(got), c.ok);
    if (!got) {
      EXPECT_EQ(got.error(),
                "hook binding requires cursor, copilot, or claude and the exact session ID from "
                "this task's SessionStart hook");
    }
  }
}

TEST(HookBindingTest, RebindingKeepsOneSession) {
  StateDir dir;
  PluginBroker broker(dir.root(), "http://127.0.0.1:1", "claude", false);
  PluginConnection rec = activeRecord();
  ASSERT_TRUE(broker.save(rec));
  ASSERT_TRUE(broker.bindHook(rec, "claude", "s1"));
  EXPECT_EQ(broker.load(kHandle)->HookSessionID, "s1");
  EXPECT_TRUE(broker.bindHook(rec, "claude", "s1")) << "the same binding again";
  {
    // While a live process listens on the connection (holds its owner lock), its session keeps
    // it.
    LockFile live;
    ASSERT_EQ(live.TryLock(ownerReferencePath(*broker.store().path(kHandle))),
              LockFile::Result::kAcquired);
    auto other = broker.bindHook(rec, "claude", "s2");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(),
              "connection belongs to another harness session that is still listening on it; "
              "continue there, or connect a fresh agent here");
    EXPECT_EQ(broker.load(kHandle)->HookSessionID, "s1");
  }
  // Another harness never takes it; a later session of the same one does once nobody listens.
  auto cursor = broker.bindHook(rec, "cursor", "s1");
  ASSERT_FALSE(cursor);
  EXPECT_EQ(cursor.error(), "connection belongs to another harness session");
  EXPECT_EQ(broker.load(kHandle)->HookHost, "claude");
  ASSERT_TRUE(broker.bindHook(rec, "claude", "s2"));
  EXPECT_EQ(broker.load(kHandle)->HookSessionID, "s2");
  EXPECT_EQ(rec.HookSessionID, "s2");
}

TEST(RuntimeFlagsTest, FlagErrorsEndTheCommandBeforeAnythingStarts) {
  StateDir dir;
  ScopedEnv server("OSTREL_SERVER", "http://127.0.0.1:7/");
  ScopedEnv state("OSTREL_STATE_DIR", nullptr);
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"plugin", {}, ""},
      {"plugin", {"extra"}, "unexpected positional arguments"},
      {"plugin", {"--server", "http://public.example"}, std::string(client::kServerRuleMessage)},
      {"plugin", {"--bogus"}, "flag provided but not defined: -bogus"},
      {"sidecar", {"--claude-channel"}, "flag provided but not defined: -claude-channel"},
      {"plugin", {"--claude-channel", "--host", "claude"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + (c.args.empty() ? "" : c.args[0]));
    std::ostringstream err;
    auto got = runtimeBroker(c.command, c.args, err);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      ASSERT_TRUE(*got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
  std::ostringstream err;
  auto plain = runtimeBroker("plugin", {}, err);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->server(), "http://127.0.0.1:7") << "trailing slashes removed";
  EXPECT_EQ((*plain)->host(), "agent");
  EXPECT_FALSE((*plain)->native());
  EXPECT_EQ((*plain)->root(), dir.path() + "/ostrel/connections");
  auto sidecar = runtimeBroker("sidecar", {}, err);
  ASSERT_TRUE(sidecar && *sidecar);
  EXPECT_EQ((*sidecar)->host(), "custom");

  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto relative = runtimeBroker("plugin", {"--state-dir", "rel/dir"}, err);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative && *relative);
  EXPECT_EQ((*relative)->root(), dir.path() + "/rel/dir");

  std::ostringstream usage;
  EXPECT_FALSE(runtimeBroker("plugin", {"--nope"}, usage));
  EXPECT_NE(usage.str().find("Usage of plugin"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::plugin

namespace ostrel::plugin {
namespace {

TEST(HostPresenceTest, AHostReportCountsForNinetySeconds) {
  testing::StateDir dir;
  FakeClock clock;
  PluginBroker broker(dir.root(), "http://127.0.0.1:1", "custom", false);
  broker.clock = &clock;
  PluginConnection rec = activeRecord();
  ASSERT_TRUE(broker.save(rec));
  EXPECT_FALSE(broker.runtimeAvailable(Context::Background(), rec)) << "no report yet";
  ASSERT_TRUE(broker.hostStatus(kHandle, true));
  clock.Advance(std::chrono::seconds(89));
  EXPECT_TRUE(broker.runtimeAvailable(Context::Background(), rec));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(broker.runtimeAvailable(Context::Background(), rec));
  ASSERT_TRUE(broker.hostStatus(kHandle, false));
  EXPECT_FALSE(broker.runtimeAvailable(Context::Background(), rec));

  auto unknown = broker.hostStatus("conn_ffffffffffffffffffffffffffffffff", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), kConnectionUnavailable);

  ASSERT_TRUE(broker.hostStatus(kHandle, true));
  broker.close();
  EXPECT_FALSE(broker.runtimeAvailable(Context::Background(), rec));
  auto late = broker.hostStatus(kHandle, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kShuttingDown);
  EXPECT_FALSE(broker.startPendingJoin(rec));
}

TEST(DeliverTest, NoticesGoToTheCallbackAsWakePayloads) {
  testing::StateDir dir;
  PluginBroker quiet(dir.root(), "http://127.0.0.1:1", "agent", false);
  const JSON notice{{"kind", "message"},      {"connection", kHandle}, {"event_seq", 7},
                    {"notice_key", "7:ready"}, {"mentioned", false}};
  EXPECT_TRUE(quiet.deliver(Context::Background(), activeRecord(), notice))
      << "without a callback the notice waits in the inbox";

  PluginBroker sidecar(dir.root(), "http://127.0.0.1:1", "custom", false);
  std::vector<JSON> seen;
  sidecar.notify = [&](const ContextPtr&, const JSON& payload) -> tl::expected<void, std::string> {
    seen.push_back(payload);
    return {};
  };
  ASSERT_TRUE(sidecar.deliver(Context::Background(), activeRecord(), notice));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], inbox::inboundNotification(notice));
  EXPECT_EQ(seen[0]["execution"]["mode"], "background_delegate");

  PluginBroker codex(dir.root(), "http://127.0.0.1:1", "codex", false);
  EXPECT_FALSE(codex.deliver(Context::Background(), activeRecord(), notice));
}

}  // namespace
}  // namespace ostrel::plugin
