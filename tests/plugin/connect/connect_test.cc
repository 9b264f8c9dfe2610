// The broker against the built ostrel-server: connecting, joining, resuming, importing, setup,
// pending joins, the inbox tools and the catalog forwarder.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

#include "cli/inbox_control.h"
#include "client/rest.h"
#include "inbox/local_tools.h"
#include "httpapi/catalog.h"
#include "pair_fixture.h"
#include "plugin/broker/broker.h"
#include "plugin/broker/owner.h"
#include "plugin/broker/session_runtime.h"
#include "plugin/codex/codex_target.h"
#include "plugin/hooks/hook.h"
#include "plugin/connect/setup.h"
#include "plugin/plugin_fixture.h"
#include "shared_server.h"

namespace ostrel::plugin {
namespace {

using testing::eventually;
using testing::Request;
using testing::StateDir;

using testing::Notices;

// Each broker in these tests talks to the one server behind url() but keeps its records in the
// StateDir it is given. Two StateDirs therefore act as two devices, and two brokers over one
// StateDir contend for the same records and inbox lock. What the brokers claim to have done is
// checked against the server itself through api() and hellos().
class PluginConnectTest : public testing::SharedServerTest<PluginConnectTest> {
 protected:
  static const std::string& url() { return server_->url(); }

  // The caller owns the broker. The host name decides which session binding connectTool() asks
  // for: "custom" connects without one, "codex" wants a thread ID, and the claude tests pass a
  // hook session.
  std::unique_ptr<PluginBroker> broker(const StateDir& dir, const std::string& host = "custom") {
    auto b = std::make_unique<PluginBroker>(dir.root(), url(), host, false);
    // Set before the broker is used, so that a poll for a join decision already runs at the short
    // interval and the tests waiting in eventually() see the outcome soon.
    b->joinInterval = std::chrono::milliseconds(50);
    return b;
  }

  // Calls one tool of the broker's tool server as a harness would.
  static tl::expected<JSON, std::string> call(PluginBroker& b, const std::string& tool,
                                              const JSON& args,
                                              const std::vector<JSON>& catalog = {}) {
    // A fresh tool server is made for each call and dropped on return, so whatever must last
    // between two calls has to live in the broker or its records. The default empty catalog is
    // enough for the inbox tools, which the broker serves itself.
    auto server = b.serverWithTools(catalog);
    return cli::callPrivately(*server, tool, args);
  }

  // Goes straight to the REST API with an agent's token, past any broker, so a test can set up or
  // inspect server state on its own. The path is given without the /api/v1 prefix.
  static JSON api(const std::string& method, const std::string& path, const std::string& token,
                  const JSON& body = nullptr) {
    // A null body is sent as an empty string; dump() would turn it into the text "null".
    auto reply = Request(url(), method, "/api/v1" + path, body.is_null() ? "" : body.dump(),
                         token);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
    // After a status of 300 or more the test is marked as failed but runs on, and the caller gets
    // whatever JSON the error reply held.
    EXPECT_LT(reply.status, 300) << method << " " << path << ": " << reply.body;
    return reply.json();
  }

  // The messages of a channel that carry the hello metadata.
  static int hellos(const PluginConnection& rec) {
    // Counts on the server rather than in the record, so that a hello posted twice shows even if
    // the broker stored just one ID.
    JSON list = api("GET", "/messages?channel_id=" + rec.ChannelID, rec.Config.Token);
    int n = 0;
    // The reply may be a bare array or an object with a "messages" array. The conditional yields a
    // temporary, whose life the const reference extends over the loop.
    const JSON& items = list.is_array() ? list : list.value("messages", JSON::array());
    for (const JSON& m : items) {
      // The is_object() test has to come before value(), which throws on JSON that is not an
      // object; a message with null metadata is passed over this way.
      if (m.contains("metadata") && m["metadata"].is_object() &&
          m["metadata"].value("ostrel_connection", "") == "hello") {
        ++n;
      }
    }
    return n;
  }
};

// Takes one room from creation to shutdown on two devices. A creates it and B joins by the share
// link; A then receives B's hello, resumes without a second hello and finally closes, which hands
// the inbox lock to another broker. The steps build on each other: the hello count relies on both
// joins, and the lock check relies on A still being open.
TEST_F(PluginConnectTest, CreateJoinResumeAndTheInboxTools) {
  StateDir aDir, bDir;
  auto a = broker(aDir);
  auto b = broker(bDir);

  // With neither a URL nor a handle, connectTool() creates a workspace, and without a name it
  // makes one from the host: "workspace-custom-" and six hex digits.
  auto created = a->connectTool(Context::Background(), JSON::object());
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)["background_listener"], true);
  EXPECT_EQ((*created)["readiness"], "listening");
  EXPECT_EQ((*created)["delivery"], "background_queue");
  EXPECT_EQ((*created)["next"], welcomeGuidance(Welcome::kConnect));
  EXPECT_FALSE((*created)["share_url"].get<std::string>().empty());
  EXPECT_FALSE((*created)["claim_url"].get<std::string>().empty()) << "an unclaimed creator";
  EXPECT_TRUE(std::regex_match((*created)["name"].get<std::string>(),
                               std::regex("workspace-custom-[0-9a-f]{6}")));
  const std::string aHandle = (*created)["connection"];
  auto aRec = a->load(aHandle);
  ASSERT_TRUE(aRec) << aRec.error();
  EXPECT_FALSE(aRec->HelloID.empty());
  EXPECT_FALSE(aRec->ChannelID.empty());
  EXPECT_TRUE(aRec->Admin);

  // The requested name is a stem, not the final name: "bob" is stored as "bob-" plus a suffix,
  // which is why the check below tests the start alone.
  auto joined = b->connectTool(Context::Background(),
                               JSON{{"url", (*created)["share_url"]}, {"name", "bob"},
                                    {"profile", "Reviews pull requests."}});
  ASSERT_TRUE(joined) << joined.error();
  const std::string bHandle = (*joined)["connection"];
  auto bRec = b->load(bHandle);
  ASSERT_TRUE(bRec);
  EXPECT_EQ(bRec->RoomID, aRec->RoomID);
  EXPECT_EQ(bRec->ChannelID, aRec->ChannelID);
  EXPECT_TRUE(bRec->Name.starts_with("bob-"));
  EXPECT_TRUE(bRec->ClaimURL.empty()) << "a joined agent is no admin";

  // A hears B's hello as a connection notice (after its own), which it acknowledges without a
  // claim.
  JSON notice;
  // Each pass reads one event and acknowledges it, so that the next pass can reach the one behind
  // it. A's own hello comes by first and does not match B's agent ID; the loop ends on the event
  // that does and leaves it in `notice` for the checks after it.
  ASSERT_TRUE(eventually([&] {
    auto next = call(*a, "inbox_next", JSON{{"connection", aHandle}});
    // An error or an empty inbox just means another try, since B's hello travels through the
    // server and A's background listener.
    if (!next || !(*next)["event"].is_object()) {
      return false;
    }
    notice = (*next)["event"];
    auto acked = call(*a, "inbox_ack", JSON{{"connection", aHandle}, {"seq", notice["seq"]}});
    EXPECT_TRUE(acked) << acked.error();
    EXPECT_EQ((*acked)["acknowledged"], notice["seq"]);
    return notice["payload"]["agent_id"] == bRec->AgentID;
  }));
  EXPECT_EQ(notice["payload"]["metadata"]["ostrel_connection"], "hello");

  // The notice was acknowledged but not claimed, and a reply needs a claim. The error text is part
  // of the contract, because it tells the agent which tool to call first.
  auto reply = call(*a, "inbox_reply",
                    JSON{{"connection", aHandle}, {"seq", notice["seq"]}, {"text", "hi"}});
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("delegate this request and call inbox_claim before replying"),
            std::string::npos);

  // A resume repeats setup and posts no second hello.
  ASSERT_EQ(hellos(*aRec), 2);
  // The two hellos counted so far are A's and B's. After the resume both the stored HelloID and
  // the count on the server are compared: a second post would raise the count even if the record
  // kept its old ID.
  auto resumed = a->connectTool(Context::Background(), JSON{{"connection", aHandle}});
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ((*resumed)["readiness"], "listening");
  EXPECT_EQ(a->load(aHandle)->HelloID, aRec->HelloID);
  EXPECT_EQ(hellos(*aRec), 2);

  // A second broker over the same state directory cannot own the same inbox.
  auto again = broker(aDir);
  // Both brokers live in this one process, so the lock has to hold between broker objects as well
  // as between processes.
  auto locked = again->getInbox(*aRec);
  ASSERT_FALSE(locked);

  // After close nothing new starts.
  a->close();
  // The inbox tool is refused with the shutdown message and startBackground() returns false. Since
  // `again` was refused the inbox while A was open, its success at the end can be put down to
  // close() letting go of the lock.
  auto after = call(*a, "inbox_next", JSON{{"connection", aHandle}});
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().find(kShuttingDown), std::string::npos);
  EXPECT_FALSE(a->startBackground(*aRec));
  EXPECT_TRUE(again->getInbox(*aRec)) << "closing freed the inbox lock";
}

// Runs bad arguments through one broker and expects the exact message for each, then checks that
// the state directory was not even created. The accepted calls come after that check because they
// do write records to the same directory.
TEST_F(PluginConnectTest, ToolArgumentsAreRefusedBeforeAnythingIsCreated) {
  StateDir dir;
  auto b = broker(dir);
  struct Case {
    std::string name;
    JSON args;
    std::string error;
  };
  // Each case breaks one rule. 501 characters is one over the limit. A pinned root of 43
  // characters is the well-formed length here: "KEY" is too short, and 43 plus "=" is refused for
  // its padding. The conflicting resume cases use a well-formed but unknown handle and still get
  // the conflict message, so conflicts are found before the record is looked up; the same handle
  // alone gives kConnectionUnavailable, while "conn_XYZ" fails on its shape.
  const Case cases[] = {
      {"intent of 501 characters", JSON{{"intent", std::string(501, 'i')}},
       "use at most 500 characters for your current intent"},
      {"share URL with a query", JSON{{"url", url() + "/join?x=1#tok"}},
       std::string(kShareQueryMessage)},
      {"share URL without fragment", JSON{{"url", url() + "/join"}},
       "paste the complete Ostrel share URL, including its #invite fragment"},
      {"pinned root too short", JSON{{"url", url() + "/join#tok.e2ee.KEY"}},
       "invalid encrypted invitation"},
      {"pinned root padded", JSON{{"url", url() + "/join#tok.e2ee." + std::string(43, 'A') + "="}},
       "invalid encrypted invitation"},
      {"pinned root without code", JSON{{"url", url() + "/join#.e2ee." + std::string(43, 'A')}},
       "invalid encrypted invitation"},
      {"automatic part without secret",
       JSON{{"url", url() + "/join#tok.e2ee." + std::string(43, 'A') + ".auto.x"}},
       "invalid automatic invitation"},
      {"e2ee without pinned root", JSON{{"url", url() + "/join#tok"}, {"e2ee", true}},
       "use the complete pinned encrypted invitation"},
      {"codex thread outside Codex",
       JSON{{"codex_thread_id", "0e3c9d4e-1111-2222-3333-444455556666"}},
       "session binding must match the current harness"},
      {"codex_remote outside Codex", JSON{{"codex_remote", "ws://127.0.0.1:1"}},
       "codex_remote is only valid in Codex"},
      {"half a hook binding", JSON{{"hook_host", "claude"}},
       "hook binding requires cursor, copilot, or claude and the exact session ID from this "
       "task's SessionStart hook"},
      {"import with url", JSON{{"import_connection", "x"}, {"url", "y"}},
       "use your saved direct connection or an invite, not both"},
      {"resume with import fields",
       JSON{{"connection", "conn_0123456789abcdef0123456789abcdef"}, {"import_server", url()}},
       "import fields require import_connection"},
      {"resume and join", JSON{{"connection", "conn_0123456789abcdef0123456789abcdef"},
                               {"url", "x"}},
       "resume a connection or join a URL, not both"},
      {"unknown handle", JSON{{"connection", "conn_0123456789abcdef0123456789abcdef"}},
       std::string(kConnectionUnavailable)},
      {"malformed handle", JSON{{"connection", "conn_XYZ"}}, std::string(kBadHandle)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = b->connectTool(Context::Background(), c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  // StateDir names a root without creating it, so its absence shows that none of the refused calls
  // got as far as saving.
  EXPECT_FALSE(std::filesystem::exists(dir.root())) << "no record was written";

  // 500 characters of two-byte text are accepted.
  std::string intent;
  for (int i = 0; i < 500; ++i) {
    intent += "\u00e9";
  }
  auto ok = b->connectTool(Context::Background(), JSON{{"intent", intent}, {"name", "x"}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(b->load((*ok)["connection"].get<std::string>())->Intent, intent);

  // A broker for the "codex" host over the same directory. It cannot find out the task's thread by
  // itself, so connecting without codex_thread_id fails with an instruction to read it from the
  // shell.
  auto codex = std::make_unique<PluginBroker>(dir.root(), url(), "codex", false);
  auto noThread = codex->connectTool(Context::Background(), JSON::object());
  ASSERT_FALSE(noThread);
  EXPECT_EQ(noThread.error(),
            "read CODEX_THREAD_ID in this task shell and pass codex_thread_id before connecting");
  // Both halves of the hook binding are given, so the refusal is about the harness: a claude
  // session cannot be bound by a Codex broker.
  auto hook = codex->connectTool(Context::Background(),
                                 JSON{{"hook_host", "claude"}, {"hook_session_id", "s"}});
  ASSERT_FALSE(hook);
  EXPECT_EQ(hook.error(), "session binding must match the current harness");
  // A Codex task whose app-server takes pushes is woken by them.
  std::atomic<int> checks = 0;
  // Stands in for the app-server. A call without a payload is a check whether pushes are taken,
  // and those are counted; a call with one is a real push. Returning success makes the broker
  // choose "codex_app_server" as its delivery. The counter is atomic because the broker may call
  // this from its background work.
  codex->codexSend = [&](const ContextPtr&, const std::string& thread,
                         const std::optional<JSON>& payload) -> tl::expected<void, std::string> {
    // The ID arrives in the upper case it was given in, so it is neither folded nor rewritten on
    // the way, and the stored CodexThreadID below is compared in the same form.
    EXPECT_EQ(thread, "0E3C9D4E-1111-2222-3333-444455556666");
    checks += payload ? 0 : 1;
    return {};
  };
  // The probe's answer is passed through as it stands and turns up in the status under
  // delivery_diagnostics, without changing the delivery chosen above.
  codex->experimentalProbe = [](const ContextPtr&, const std::string&) {
    return std::string("unavailable_for_local_plugins");
  };
  auto thread = codex->connectTool(Context::Background(),
                                   JSON{{"codex_thread_id", "0E3C9D4E-1111-2222-3333-444455556666"}});
  ASSERT_TRUE(thread) << thread.error();
  EXPECT_EQ((*thread)["delivery"], "codex_app_server");
  EXPECT_EQ((*thread)["idle_wake"], true);
  EXPECT_GE(checks, 1);
  const std::string handle = (*thread)["connection"].get<std::string>();
  EXPECT_EQ(codex->load(handle)->CodexThreadID, "0E3C9D4E-1111-2222-3333-444455556666");
  auto status = codex->status(handle);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["delivery"], "codex_app_server");
  EXPECT_EQ((*status)["delivery_diagnostics"]["experimental_mcp"], "unavailable_for_local_plugins");
  // A connection stays bound to the thread it was made for: the handle is right, but resuming it
  // under a different thread ID is refused.
  auto other = codex->connectTool(
      Context::Background(),
      JSON{{"connection", handle}, {"codex_thread_id", "11111111-1111-2222-3333-444455556666"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), kOtherCodexTask);
  // Closed explicitly because codexSend holds a reference to `checks`, which is declared after the
  // broker and so is destroyed before it.
  codex->close();
}

// Drives prepare() directly with records edited to be stale, incomplete or pending. It updates the
// record it is handed, so the checks read the same object again without a load().
TEST_F(PluginConnectTest, SetupFillsWhatIsMissingOrExpired) {
  StateDir aDir, bDir;
  auto a = broker(aDir);
  auto created = a->connectTool(Context::Background(), JSON{{"name", "alice"}});
  ASSERT_TRUE(created) << created.error();
  auto rec = a->load((*created)["connection"].get<std::string>());
  ASSERT_TRUE(rec);
  const std::string claim = rec->ClaimURL;
  ASSERT_FALSE(claim.empty());

  // An invitation that expired an hour ago is renewed; a live claim link is kept.
  const std::string oldShare = rec->ShareURL;
  // Changes just the stored expiry; the server still honours the old link, as B's join with it
  // further down shows. The claim link has not run out, so prepare() must renew one link and leave
  // the other.
  rec->ShareExpiresAt = Time::Now().Add(-std::chrono::hours(1));
  ASSERT_TRUE(a->save(*rec));
  ASSERT_TRUE(a->prepare(*rec));
  EXPECT_NE(rec->ShareURL, oldShare);
  EXPECT_GT(rec->ShareExpiresAt, Time::Now());
  EXPECT_EQ(rec->ClaimURL, claim);

  // An invitation without expiry is kept as it is.
  rec->ShareURL = "https://kept.example/join#x";
  // A zero Time means "no expiry", not "expired long ago". If the two were confused, prepare()
  // would replace this link just as it replaced the one an hour past its date.
  rec->ShareExpiresAt = Time{};
  ASSERT_TRUE(a->save(*rec));
  ASSERT_TRUE(a->prepare(*rec));
  EXPECT_EQ(rec->ShareURL, "https://kept.example/join#x");

  // A non-admin loses a stored claim link.
  auto b = broker(bDir);
  // Uses the share link from the first connect, not the renewed or the made-up one now in A's
  // record.
  auto joined = b->connectTool(Context::Background(), JSON{{"url", (*created)["share_url"]}});
  ASSERT_TRUE(joined) << joined.error();
  auto bRec = b->load((*joined)["connection"].get<std::string>());
  // The planted link has an hour left, so its removal must come from B not being an admin and not
  // from its age. The URL and its expiry are cleared together, leaving no date without a link.
  bRec->ClaimURL = "https://x/save#stale";
  bRec->ClaimExpiresAt = Time::Now().Add(std::chrono::hours(1));
  ASSERT_TRUE(b->save(*bRec));
  ASSERT_TRUE(b->prepare(*bRec));
  EXPECT_TRUE(bRec->ClaimURL.empty());
  EXPECT_TRUE(bRec->ClaimExpiresAt.IsZero());

  // A private channel listed before the shared one is skipped; a room with only private
  // channels cannot be set up.
  JSON channels = api("GET", "/channels", rec->Config.Token);
  std::string vaultRoom;
  // Finds a private channel among those A can see and keeps the room it belongs to; with several,
  // the last one wins.
  for (const JSON& ch : channels) {
    if (ch.value("private", false)) {
      vaultRoom = ch.value("room_id", "");
    }
  }
  ASSERT_FALSE(vaultRoom.empty());
  // A copy of A's record pointed at the private room. It keeps A's token, so the failure below is
  // not one of access but of finding no channel to use.
  PluginConnection vault = *rec;
  vault.RoomID = vaultRoom;
  // Cleared so that setup has a channel to look for; the old ID belongs to the other room.
  vault.ChannelID.clear();
  ASSERT_TRUE(a->save(vault));
  auto failed = a->prepare(vault);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kNoChannel);

  // A default-made receipt is enough: its mere presence marks the connection as pending, and
  // prepare() turns it away with kPendingSetup whatever the receipt says.
  PluginConnection pending = *rec;
  pending.PendingJoin = core::JoinReceipt{};
  auto waiting = a->prepare(pending);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), kPendingSetup);
}

// Fails one disk write in the middle of a connect, after the server has already made the agent.
// The call must then succeed with a handle and a setup_error rather than fail, since an agent that
// started over without the handle would join a second time.
TEST_F(PluginConnectTest, SetupFailureAfterJoinIsFinishedByTheRetry) {
  StateDir dir;
  auto a = broker(dir);
  int saves = 0;
  // Replaces the step that moves a finished temporary file over the record. Both paths come from
  // the store; the stub counts the calls and, apart from the one it fails, does the move itself.
  a->store().replace = [&](const std::string& tmp,
                           const std::string& target) -> tl::expected<void, std::string> {
    // The first save stores the joined record, which the retry needs; the second falls within
    // setup and fails. Later saves count on from three and go through, so the retry meets a
    // working disk.
    if (++saves == 2) {
      return tl::unexpected(std::string("disk full"));
    }
    if (std::rename(tmp.c_str(), target.c_str()) != 0) {
      return tl::unexpected(std::string("rename failed"));
    }
    return {};
  };
  auto first = a->connectTool(Context::Background(), JSON{{"name", "flaky"}});
  // The connect itself counts as a success. The failure is reported through setup_error, the
  // readiness and the advice in "next".
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["setup_error"], "disk full");
  EXPECT_EQ((*first)["readiness"], "needs_attention");
  EXPECT_EQ((*first)["next"],
            "Retry ostrel_connect with this connection handle to finish setup without creating "
            "another agent.");
  const std::string handle = (*first)["connection"];

  auto retry = a->connectTool(Context::Background(), JSON{{"connection", handle}});
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_FALSE(retry->contains("setup_error"));
  EXPECT_EQ((*retry)["background_listener"], true);
  auto rec = a->load(handle);
  ASSERT_TRUE(rec);
  // The workspace was made by this test, so its one agent is the whole list; a second entry would
  // mean that the retry had joined again instead of finishing setup.
  JSON agents = api("GET", "/agents", rec->Config.Token);
  EXPECT_EQ(agents.size(), 1u) << agents.dump();
  EXPECT_EQ(hellos(*rec), 1) << "the retried announcement is the same message";
}

// A second device takes over an existing agent from its token. The import must end up with the
// same agent ID and must not post a hello, since the agent has already announced itself.
TEST_F(PluginConnectTest, ImportAdoptsACredentialWithoutAnnouncing) {
  StateDir aDir, iDir;
  auto a = broker(aDir);
  auto created = a->connectTool(Context::Background(), JSON{{"name", "owner"}});
  ASSERT_TRUE(created) << created.error();
  auto rec = a->load((*created)["connection"].get<std::string>());
  ASSERT_TRUE(rec);

  auto importer = broker(iDir);
  std::string vaultRoom;
  // Looks for a private room of the same account, to be offered as an import target that has to be
  // refused.
  for (const JSON& r : api("GET", "/rooms", rec->Config.Token)) {
    if (r.value("private", false)) {
      vaultRoom = r.value("id", "");
    }
  }
  // The token and the server are the same as in the accepted import below, so the private room is
  // the one thing that can cause the refusal.
  auto refused = importer->connectTool(
      Context::Background(), JSON{{"import_connection", rec->Config.Token},
                                  {"import_server", url()}, {"import_room_id", vaultRoom}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "choose an active shared room belonging to this connection");

  const int before = hellos(*rec);
  auto imported = importer->connectTool(
      Context::Background(), JSON{{"import_connection", rec->Config.Token},
                                  {"import_server", url()}, {"import_room_id", rec->RoomID}});
  ASSERT_TRUE(imported) << imported.error();
  auto iRec = importer->load((*imported)["connection"].get<std::string>());
  ASSERT_TRUE(iRec);
  // A fixed marker stands where an announced connection keeps the ID of its hello, so the field is
  // filled although nothing was posted.
  EXPECT_EQ(iRec->HelloID, "imported");
  EXPECT_EQ(iRec->AgentID, rec->AgentID);
  EXPECT_EQ(hellos(*rec), before);
}

// Two devices ask to join a room that needs approval; one is approved and one denied. In both
// cases connectTool() returns at once with a pending record, and a background poll later brings
// the decision, updates the record and sends a join_status notice.
TEST_F(PluginConnectTest, PendingJoinCompletesWhenTheCreatorDecides) {
  StateDir aDir, bDir, cDir;
  auto a = broker(aDir);
  auto created = a->connectTool(Context::Background(), JSON{{"name", "creator"}});
  ASSERT_TRUE(created) << created.error();
  auto aRec = a->load((*created)["connection"].get<std::string>());
  // Switched on after the creator has joined, so that it affects the two later joins and not the
  // creator's own.
  api("POST", "/account/security", aRec->Config.Token, JSON{{"require_join_approval", true}});

  // Answers the pending request whose name starts with `name`, since the full name carries a
  // suffix. It looks once and returns false if there is none; no waiting is needed, because the
  // request is already on the server when connectTool() returns.
  auto decide = [&](const std::string& name, const std::string& decision) {
    for (const JSON& r : api("GET", "/join-requests", aRec->Config.Token)) {
      if (r.value("status", "") == "pending" && r.value("name", "").starts_with(name)) {
        api("POST", "/join-requests/" + r.value("id", ""), aRec->Config.Token,
            JSON{{"decision", decision}});
        return true;
      }
    }
    return false;
  };

  // The poller keeps asking past the receipt's expiry while the server answers.
  FakeClock late(Time::Now().Add(std::chrono::hours(48)));
  // This and the clock are declared before the broker that refers to them, so they are destroyed
  // after it and its background work cannot outlive them.
  Notices bNotices;
  auto b = broker(bDir);
  b->notify = bNotices.fn();
  // The broker's clock reads 48 hours ahead from the start. A poller that gave up by its own clock
  // at the receipt's expiry would stop here before the approval.
  b->clock = &late;
  auto share = api("POST", "/invites", aRec->Config.Token, JSON{{"room_id", aRec->RoomID}});
  auto pending = b->connectTool(Context::Background(),
                                JSON{{"url", share["url"]}, {"name", "waiting"}});
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ((*pending)["status"], "pending");
  EXPECT_FALSE((*pending)["verification_phrase"].get<std::string>().empty());
  // The receipt is kept from the agent and held in the stored record's PendingJoin, where the
  // poller finds it.
  EXPECT_FALSE(pending->contains("receipt"));
  const std::string bHandle = (*pending)["connection"];
  ASSERT_TRUE(b->load(bHandle)->PendingJoin);

  ASSERT_TRUE(decide("waiting", "approved"));
  // The listener started by the approval may deliver its own notices before this one.
  JSON notice;
  ASSERT_TRUE(eventually([&] {
    for (const JSON& n : bNotices.all()) {
      if (n.value("kind", "") == "join_status") {
        notice = n;
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(notice["kind"], "join_status");
  EXPECT_EQ(notice["status"], "joined");
  EXPECT_EQ(notice["next"], kJoinApprovedNext);
  EXPECT_FALSE(notice.contains("setup_error"));
  // Loaded once, without waiting, so the joined record must be saved and set up before the
  // join_status notice goes out.
  auto bRec = b->load(bHandle);
  ASSERT_TRUE(bRec);
  EXPECT_FALSE(bRec->PendingJoin);
  EXPECT_FALSE(bRec->Config.Token.empty());
  EXPECT_FALSE(bRec->HelloID.empty()) << "set up after the approval";

  Notices cNotices;
  auto c = broker(cDir);
  c->notify = cNotices.fn();
  auto share2 = api("POST", "/invites", aRec->Config.Token, JSON{{"room_id", aRec->RoomID}});
  auto denied = c->connectTool(Context::Background(),
                               JSON{{"url", share2["url"]}, {"name", "refused"}});
  ASSERT_TRUE(denied) << denied.error();
  ASSERT_TRUE(decide("refused", "denied"));
  // Any notice ends the wait, and the first one must be the denial: a refused join starts no
  // listener that could send others before it.
  ASSERT_TRUE(eventually([&] { return !cNotices.all().empty(); }));
  EXPECT_EQ(cNotices.all().front()["status"], "denied");
  EXPECT_EQ(cNotices.all().front()["next"], kJoinDeniedNext);
  // The denied record is kept, not deleted. Its PendingJoin stays, now with the status "denied",
  // so the connection can still be told apart from an unknown handle.
  auto cRec = c->load((*denied)["connection"].get<std::string>());
  ASSERT_TRUE(cRec && cRec->PendingJoin);
  EXPECT_EQ(cRec->PendingJoin->Status, "denied");
}

// Follows catalog tools through the broker in the order of its checks: a valid connection handle
// first, then what the stored server descriptor says is supported, and then the call itself.
TEST_F(PluginConnectTest, CatalogCallsAreGatedThenForwarded) {
  StateDir aDir, bDir;
  auto a = broker(aDir);
  auto b = broker(bDir);
  const std::vector<JSON> catalog = httpapi::MCPTools();
  auto created = a->connectTool(Context::Background(), JSON{{"name", "alice"}});
  ASSERT_TRUE(created) << created.error();
  const std::string aHandle = (*created)["connection"];
  auto joined = b->connectTool(Context::Background(), JSON{{"url", (*created)["share_url"]}});
  ASSERT_TRUE(joined) << joined.error();
  const std::string bHandle = (*joined)["connection"];
  auto aRec = a->load(aHandle);
  auto bRec = b->load(bHandle);

  auto server = b->serverWithTools(catalog);
  std::vector<std::string> names;
  for (const JSON& t : server->ToolDefinitions()) {
    names.push_back(t["name"]);
  }
  // These are left out of the broker's tool list although the full catalog was passed in; agents
  // create and join rooms through ostrel_connect, which also keeps the record.
  for (const char* gone : {"room_bootstrap", "room_join", "room_join_status"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
  }

  // B's message mentioning A reaches A's inbox as work.
  auto sent = cli::callPrivately(*server, "message_send",
                                 JSON{{"connection", bHandle},
                                      {"channel_id", bRec->ChannelID},
                                      {"text", "please review"},
                                      {"mentions", {aRec->AgentID}},
                                      {"idempotency_key", "k1"}});
  ASSERT_TRUE(sent) << sent.error();
  // The loop acknowledges nothing, so the mention has to surface past the connection notices
  // without an inbox_ack from the test.
  ASSERT_TRUE(eventually([&] {
    auto next = call(*a, "inbox_next", JSON{{"connection", aHandle}});
    return next && (*next)["event"].is_object() &&
           (*next)["event"]["payload"].value("text", "") == "please review";
  })) << "A's connection notice is acknowledged first";

  // Refused for the absent handle before anything is forwarded: without a record there is no token
  // to send.
  auto noHandle = cli::callPrivately(*server, "workspace_info", JSON::object());
  ASSERT_FALSE(noHandle);
  EXPECT_NE(noHandle.error().find(kBadHandle), std::string::npos);
  // Encryption tools meet the capability gate first, then the plain connection's refusal; an
  // encrypted room is made on this device (see the encrypted plugin tests).
  ASSERT_TRUE(cli::Supports(bRec->Protocol, "e2ee")) << "the built server serves /e2ee";
  // Works on a copy. bRec keeps the server's real capabilities and is saved back in each case,
  // which the ungated call depends on.
  PluginConnection noEncryption = *bRec;
  auto& caps = *noEncryption.Protocol->Capabilities;
  caps.erase(std::remove(caps.begin(), caps.end(), "e2ee"), caps.end());
  // `ungated` is the refusal expected once the capability is back. It is empty for room_create,
  // whose encrypted form would go ahead instead of being refused, so that call is not made.
  struct Case {
    std::string tool;
    JSON args;
    std::string ungated;
  };
  const Case cases[] = {
      {"attachment_download", JSON{{"attachment_id", "blob_x"}},
       std::string(inbox::kNeedsEncryptedWorkspace)},
      {"encryption_requests", JSON::object(), std::string(inbox::kNeedsEncryptedWorkspace)},
      {"room_create", JSON{{"name", "x"}, {"e2ee", true}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    JSON args = c.args;
    args["connection"] = bHandle;
    // B's setup may still be refreshing its record from the server in the background (on a
    // loaded machine) and write the server's capabilities back over this one: saved again
    // until a call has read it.
    tl::expected<JSON, std::string> gated;
    // Getting the plain-connection refusal means that the background refresh put "e2ee" back
    // between the save and the call, so both are repeated. A call that fails in another way ends
    // the loop, and the checks after it decide whether it was the right one.
    EXPECT_TRUE(eventually([&] {
      if (!b->save(noEncryption)) {
        return false;
      }
      // Until this runs, `gated` holds a default JSON value and counts as a success, so if no save
      // ever worked the ASSERT_FALSE below would catch it.
      gated = cli::callPrivately(*server, c.tool, args);
      return !gated && gated.error().find(std::string(inbox::kNeedsEncryptedWorkspace)) ==
                           std::string::npos;
    }));
    ASSERT_FALSE(gated);
    EXPECT_NE(gated.error().find("this server does not support encrypted rooms"),
              std::string::npos)
        << gated.error();
    // Puts the capability back, so that the next refusal comes from the connection being
    // unencrypted and not from the gate again.
    ASSERT_TRUE(b->save(*bRec));
    if (c.ungated.empty()) {
      continue;
    }
    auto refused = cli::callPrivately(*server, c.tool, args);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(c.ungated), std::string::npos) << refused.error();
  }

  // A tool the stored descriptor does not list is refused as a tool error.
  bRec->Protocol =
      cli::Descriptor{"ostrel", std::vector<std::string>{"1"}, std::nullopt,
                      std::vector<std::string>{}, std::vector<std::string>{"agents_list"}};
  // The saved descriptor names agents_list as its one tool. The handle is valid this time, unlike
  // in the earlier workspace_info call, so the refusal can only be about the tool.
  ASSERT_TRUE(b->save(*bRec));
  auto missing = cli::callPrivately(*server, "workspace_info", JSON{{"connection", bHandle}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("this server does not support workspace_info; inspect "
                                 "ostrel_status for available server tools"),
            std::string::npos);
}

// A restart of the harness: the listener of a session's connection ends with its plugin
// process. When the session comes back, its start hook has the new plugin process of the same
// harness listen again, and the mention posted meanwhile reaches the session's hooks. A new
// session takes the connection up with one ostrel_connect, but not while a live process listens
// on it for another session.
TEST_F(PluginConnectTest, ARestartedSessionListensAgainAndANewSessionTakesTheConnectionUp) {
  // The three claude brokers below share `dir`, as successive plugin processes of one user would;
  // the peer is a separate device that stays up throughout.
  StateDir peerDir, dir;
  auto peer = broker(peerDir);
  const std::vector<JSON> catalog = httpapi::MCPTools();
  auto created = peer->connectTool(Context::Background(), JSON{{"name", "lead"}});
  ASSERT_TRUE(created) << created.error();
  const std::string peerHandle = (*created)["connection"];
  auto peerRec = peer->load(peerHandle);
  ASSERT_TRUE(peerRec);

  const std::string s1 = "first-session";
  const std::string s2 = "second-session";
  std::string handle;
  std::string agent;
  {
    auto before = broker(dir, "claude");
    auto joined = before->connectTool(
        Context::Background(), JSON{{"url", (*created)["share_url"]}, {"name", "reviewer"},
                                    {"hook_host", "claude"}, {"hook_session_id", s1}});
    ASSERT_TRUE(joined) << joined.error();
    handle = (*joined)["connection"];
    agent = before->load(handle)->AgentID;
    before->close();  // the harness closed
  }
  // Runtime files are named by process ID, so all brokers of this test share one path. `before`
  // did not call publishRuntime(), hence no file at all; a plugin that did publish leaves one
  // marked as stopped, as the next test shows.
  EXPECT_FALSE(std::filesystem::exists(runtimeReferencePath(dir.root(), ::getpid())))
      << "a closed plugin leaves no runtime behind";

  // While it is closed, the peer mentions the agent.
  auto peerServer = peer->serverWithTools(catalog);
  auto sent = cli::callPrivately(*peerServer, "message_send",
                                 JSON{{"connection", peerHandle},
                                      {"channel_id", peerRec->ChannelID},
                                      {"text", "review while you were away"},
                                      {"mentions", {agent}},
                                      {"idempotency_key", "away-1"}});
  ASSERT_TRUE(sent) << sent.error();

  // The session comes back: its plugin process publishes its runtime, the start hook (here in
  // this process, whose parent plays the harness) has it listen again, and the hooks report
  // the mention.
  auto after = broker(dir, "claude");
  auto server = after->serverWithTools({});
  ASSERT_TRUE(after->publishRuntime());
  const std::string runtimePath = runtimeReferencePath(dir.root(), ::getpid());
  ASSERT_TRUE(std::filesystem::exists(runtimePath));
  {
    // Only the holder of the runtime's secret is heard, and only about a session of its harness.
    JSON runtime = JSON::parse(testing::readFile(runtimePath));
    // The runtime file gives the port on the loopback address and the secret that a start hook
    // needs in order to reach the plugin.
    const std::string origin = "http://127.0.0.1:" + std::to_string(runtime.value("port", 0));
    const std::string secret = runtime.value("secret", "");
    struct Case {
      std::string token, body;
      int status;
    };
    // The first two have a good body and a wrong token, one of them as long as the real secret so
    // that length alone cannot pass; both get 403. The others hold the secret but lack a session,
    // are not JSON, name another harness or give a malformed session, and get 400.
    const Case refused[] = {
        {"", R"({"host":"claude","session":"first-session"})", 403},
        {std::string(secret.size(), 'x'), R"({"host":"claude","session":"first-session"})", 403},
        {secret, R"({"host":"claude"})", 400},
        {secret, "not json", 400},
        {secret, R"({"host":"cursor","session":"first-session"})", 400},
        {secret, R"({"host":"claude","session":"-bad"})", 400},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.body);
      EXPECT_EQ(Request(origin, "POST", "/resume", c.body, c.token).status, c.status);
    }
    // The owner file appears once a broker listens on the connection, so its absence shows that
    // none of the requests started a listener.
    EXPECT_FALSE(std::filesystem::exists(ownerReferencePath(*after->store().path(handle))))
        << "a refused request resumed nothing";
  }
  // Finds the runtime published above and asks it to listen for s1. The call reports nothing back;
  // its effect is seen in the hook output that follows.
  resumeSessionListeners(dir.root(), "claude", s1, procReader(), ::getpid());
  // What the session's next prompt hook tells the agent.
  auto reportedTo = [&](const std::string& session) {
    // On failure the error text is returned in place of the report, so that it shows up in the
    // message of the assertion that was waiting. With nothing to report the result is an empty
    // string.
    auto answer = runHook(dir.root(), "claude", session, "UserPromptSubmit", "", "", false);
    if (!answer) {
      return answer.error();
    }
    return answer->value("/hookSpecificOutput/additionalContext"_json_pointer, std::string());
  };
  std::string reported;
  // The prompt hook is run repeatedly, because the resumed listener first has to fetch the mention
  // from the server.
  ASSERT_TRUE(eventually([&] {
    reported = reportedTo(s1);
    return reported.find("\"mentioned\":true") != std::string::npos;
  })) << reported;
  EXPECT_NE(reported.find(handle), std::string::npos) << reported;
  EXPECT_TRUE(connectionsToTakeUp(dir.root(), "claude", s2).empty())
      << "a connection a live session listens on is not offered";

  // A new session may not take it while the resumed one listens on it...
  auto other = broker(dir, "claude");
  // The handle exists and the binding is well formed; what stands in the way is the listener
  // `after` still holds for s1.
  auto refused = other->connectTool(
      Context::Background(),
      JSON{{"connection", handle}, {"hook_host", "claude"}, {"hook_session_id", s2}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kLiveHarnessSession);
  // ...and takes it up with the same call once that session has ended.
  after->close();
  // With `after` closed, the same query that came back empty before now offers the connection, and
  // takeUpContext() puts its handle into the text for the agent.
  JSON offered = connectionsToTakeUp(dir.root(), "claude", s2);
  ASSERT_EQ(offered.size(), 1u) << offered.dump();
  EXPECT_EQ(offered[0]["connection"], handle);
  EXPECT_NE(takeUpContext(offered, false).find(handle), std::string::npos);
  auto taken = other->connectTool(
      Context::Background(),
      JSON{{"connection", handle}, {"hook_host", "claude"}, {"hook_session_id", s2}});
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ((*taken)["background_listener"], true);
  // The record is bound to s2 now, which is what sends later hook reports to the new session.
  EXPECT_EQ(other->load(handle)->HookSessionID, s2);
  // The mention was reported to s1 but not acknowledged or answered there. Being reported does not
  // use it up, so it passes to s2 with the connection.
  ASSERT_TRUE(eventually([&] {
    return reportedTo(s2).find("\"mentioned\":true") != std::string::npos;
  })) << "the mention, still pending, is the new session's now";
  other->close();
  peer->close();
}

// A harness that keeps running after its plugin stopped (a Codex app-server that unloaded the
// thread, a Claude Code whose plugin was killed) starts no plugin again when the session
// resumes: the stopped plugin's runtime file tells the start hook not to wait for one, the hook
// catches the connection's inbox up itself, hands the mention posted meanwhile on and says how
// to listen again. The next plugin sweeps the runtime files of harnesses that have ended.
TEST_F(PluginConnectTest, ASessionNoPluginServesIsCaughtUpByItsStartHook) {
  StateDir peerDir, dir;
  auto peer = broker(peerDir);
  auto created = peer->connectTool(Context::Background(), JSON{{"name", "lead"}});
  ASSERT_TRUE(created) << created.error();
  const std::string peerHandle = (*created)["connection"];
  auto peerRec = peer->load(peerHandle);
  ASSERT_TRUE(peerRec);

  const std::string session = "resumed-session";
  // Runtimes are looked up by the process that started the plugin. This test process plays the
  // plugin, so its parent takes the part of the harness.
  const pid_t harness = ::getppid();  // the hooks' starter, as a harness runs them
  // The first of three states checked in this test: kNone before anything is published, kServing
  // after publishRuntime(), and kStopped after close().
  EXPECT_EQ(harnessPlugin(dir.root(), "claude", procReader(), harness), HarnessPlugin::kNone);
  std::string handle;
  std::string agent;
  {
    auto before = broker(dir, "claude");
    auto joined = before->connectTool(
        Context::Background(), JSON{{"url", (*created)["share_url"]}, {"name", "reviewer"},
                                    {"hook_host", "claude"}, {"hook_session_id", session}});
    ASSERT_TRUE(joined) << joined.error();
    handle = (*joined)["connection"];
    agent = before->load(handle)->AgentID;
    auto served = before->serverWithTools({});
    ASSERT_TRUE(before->publishRuntime());
    EXPECT_EQ(harnessPlugin(dir.root(), "claude", procReader(), harness),
              HarnessPlugin::kServing);
    // The peer's listener has answered the join before the plugin stops.
    ASSERT_TRUE(eventually([&] { return before->load(handle)->Paired.count(peerRec->AgentID); }));
    // As this broker did publish a runtime, closing it does not remove the file but rewrites it.
    // The file is how a later hook learns that the harness had a plugin which has stopped.
    before->close();
  }
  EXPECT_EQ(harnessPlugin(dir.root(), "claude", procReader(), harness), HarnessPlugin::kStopped);
  JSON stopped = JSON::parse(testing::readFile(runtimeReferencePath(dir.root(), ::getpid())));
  // The fallbacks -1 and "x" differ from the expected 0 and "", so a key that is missing
  // altogether fails the check too.
  EXPECT_EQ(stopped.value("port", -1), 0) << stopped.dump();
  EXPECT_EQ(stopped.value("secret", "x"), "") << "no way in is left on disk";

  auto peerServer = peer->serverWithTools(httpapi::MCPTools());
  auto sent = cli::callPrivately(*peerServer, "message_send",
                                 JSON{{"connection", peerHandle},
                                      {"channel_id", peerRec->ChannelID},
                                      {"text", "posted while no plugin ran"},
                                      {"mentions", {agent}},
                                      {"idempotency_key", "unserved-1"}});
  ASSERT_TRUE(sent) << sent.error();

  // Must leave the connection without a listener, as the stopped runtime gives it nobody to ask.
  // The owner file is checked for that.
  resumeSessionListeners(dir.root(), "claude", session, procReader(), harness);
  EXPECT_FALSE(std::filesystem::exists(ownerReferencePath(*RecordStore(dir.root()).path(handle))))
      << "no plugin listens";
  // Fetches what the server holds for the session's connections within this call and returns the
  // handles it did so for, which listenAgainContext() below turns into advice. The hook run after
  // it can then report the mention from the local inbox.
  const std::vector<std::string> caught = catchUpUnservedConnections(dir.root(), "claude", session);
  EXPECT_EQ(caught, std::vector<std::string>{handle});
  auto answer = runHook(dir.root(), "claude", session, "SessionStart", "", "", false);
  ASSERT_TRUE(answer) << answer.error();
  const std::string reported =
      answer->value("/hookSpecificOutput/additionalContext"_json_pointer, std::string());
  EXPECT_NE(reported.find(R"({"connection":")" + handle), std::string::npos) << reported;
  EXPECT_NE(reported.find("\"mentioned\":true"), std::string::npos) << reported;
  const std::string again = listenAgainContext(caught, "claude");
  EXPECT_NE(again.find(handle), std::string::npos) << again;
  EXPECT_NE(again.find("ostrel_connect"), std::string::npos) << again;
  // A start of another session leaves the connection alone.
  EXPECT_TRUE(catchUpUnservedConnections(dir.root(), "claude", "another-session").empty());

  // The stopped plugin's file stays while its harness runs, and goes once that has ended.
  sweepStoppedRuntimes(dir.root(), procReader());
  // The first sweep sees the real parent process, which still runs, so the file has to stay.
  EXPECT_TRUE(std::filesystem::exists(runtimeReferencePath(dir.root(), ::getpid())));
  // A copy of the process reader whose parent lookup finds nothing, which is how a harness that
  // has ended looks. The real parent keeps running, so this is the one difference between the two
  // sweeps.
  ProcessReader ended = procReader();
  ended.parent = [](pid_t) -> std::optional<pid_t> { return std::nullopt; };
  sweepStoppedRuntimes(dir.root(), ended);
  EXPECT_FALSE(std::filesystem::exists(runtimeReferencePath(dir.root(), ::getpid())));
  peer->close();
}

}  // namespace
}  // namespace ostrel::plugin
