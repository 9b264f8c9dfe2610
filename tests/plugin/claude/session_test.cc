// Claude session discovery and the mention roster: which records a session sees, what their
// inbox files say, whom the roster offers, and how display names are cleaned.
#include <filesystem>

#include <gtest/gtest.h>

#include "cli/fake_service.h"
#include "base/files.h"
#include "inbox/ledger.h"
#include "mcp/server.h"
#include "plugin/broker/broker.h"
#include "plugin/hooks/hook.h"
#include "plugin/claude/session_tools.h"
#include "plugin/plugin_fixture.h"

namespace ostrel::plugin {
namespace {

using cli::testing::FakeService;
using testing::StateDir;

constexpr char kA[] = "conn_00000000000000000000000000000001";
constexpr char kB[] = "conn_00000000000000000000000000000002";
constexpr char kCursor[] = "conn_00000000000000000000000000000003";
constexpr char kWorker[] = "conn_00000000000000000000000000000004";
constexpr char kDown[] = "conn_00000000000000000000000000000005";

// The sequence number also sets the ID and the text, so message(3, ...) can be recognised in a
// result as msg_3 with "hello 3".
inbox::InboxRequest message(int64_t seq, std::string_view status,
                            std::vector<std::string> mentions) {
  inbox::InboxRequest r;
  r.Event.Seq = seq;
  r.Event.Kind = "message";
  r.Event.Payload.ID = "msg_" + std::to_string(seq);
  // Differs from the "chn_event" that one test sets on the event itself, which shows which of the
  // two is reported: the event's channel if it has one, otherwise this.
  r.Event.Payload.ChannelID = "chn_payload";
  r.Event.Payload.AgentID = "agt_peer";
  r.Event.Payload.AgentName = "Peer";
  r.Event.Payload.Text = "hello " + std::to_string(seq);
  r.Event.Payload.Mentions = std::move(mentions);
  r.Status = std::string(status);
  return r;
}

// Tests put records and inbox files on disk first and then build a broker on the same root. No
// background is started, so what the broker reports about pending work comes from those files.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() { EXPECT_TRUE(MakePrivateDirs(root_)); }

  PluginConnection save(const char* handle, const std::string& agent, const std::string& host,
                        const std::string& session, const std::string& server = "") {
    PluginConnection rec;
    rec.Handle = handle;
    // An empty server stands for the fake service; only the connection that is meant to be
    // unreachable passes its own.
    rec.Config.Server = server.empty() ? svc_.Origin() : server;
    // The token carries the agent's ID, so a recorded request shows on whose behalf it was made.
    rec.Config.Token = "tok_" + agent;
    rec.AgentID = agent;
    rec.Name = agent;
    rec.RoomID = "room_1";
    rec.RoomName = "Room";
    rec.ChannelID = "chn_1";
    rec.HelloID = "msg_hello";
    rec.HookHost = host;
    rec.HookSessionID = session;
    EXPECT_TRUE(store_.save(rec));
    // The copy lets a test change the record and save it again, or find its inbox path.
    return rec;
  }

  void inboxOf(const PluginConnection& rec, const std::vector<inbox::InboxRequest>& requests) {
    inbox::InboxState st;
    st.Version = inbox::kStateVersion;
    for (const auto& r : requests) {
      // Takes the highest sequence, so the requests may be given in any order.
      st.After = std::max(st.After, r.Event.Seq);
      st.append(r);
    }
    ASSERT_TRUE(WritePrivateFile(inboxPath(root_, rec), st.encodeFile()));
  }

  FakeService svc_;
  StateDir dir_;
  std::string root_ = dir_.root();
  RecordStore store_{root_};
};

TEST_F(SessionTest, ListsTheSessionsClaudeRecordsWithTheirPendingMentions) {
  PluginConnection a = save(kA, "agt_a", "claude", "s1");
  PluginConnection b = save(kB, "agt_b", "claude", "s1");
  // Has the same session ID as the others, so only its host can keep it off the list.
  save(kCursor, "agt_c", "cursor", "s1");
  PluginConnection worker = save(kWorker, "agt_w", "claude", "s1");
  // Saved a second time under the same handle, now as a worker. It matches in host and session,
  // which leaves this flag as the reason it is missing from the list.
  worker.Worker = true;
  ASSERT_TRUE(store_.save(worker));
  // Mentions nobody by ID; only the flag set below makes it count as a mention.
  auto direct = message(1, inbox::kReady, {});
  direct.Event.ChannelID = "chn_event";
  direct.Event.Mentioned = true;  // marked by the inbox owner
  // Of the four, 1, 3 and 4 are still open, so the pending count is 3. Number 4 mentions another
  // agent, so only 1 and 3 appear as mentions. The completed number 2 mentions agt_a but is left
  // out of both.
  inboxOf(a, {direct, message(2, inbox::kCompleted, {"agt_a"}),
              message(3, inbox::kFailed, {"agt_a"}), message(4, inbox::kReady, {"agt_other"})});

  PluginBroker broker(root_, svc_.Origin(), "claude", false);
  auto got = broker.claudeSessionConnections("s1");
  ASSERT_TRUE(got) << got.error();
  const JSON& list = (*got)["connections"];
  ASSERT_EQ(list.size(), 2u) << list.dump();
  const JSON& first = list[0];
  EXPECT_EQ(first["connection"], kA);
  EXPECT_EQ(first["agent_id"], "agt_a");
  EXPECT_EQ(first["server"], svc_.Origin());
  EXPECT_EQ(first["room_name"], "Room");
  // No background was started for these records, hence the false flags and the stopped stream here
  // and below.
  EXPECT_EQ(first["background_listener"], false);
  EXPECT_EQ(first["idle_wake"], false);
  EXPECT_EQ(first["stream_state"], "stopped");
  EXPECT_EQ(first["pending_join"], "");
  EXPECT_EQ(first["pending_count"], 3) << "the completed one is not counted";
  EXPECT_EQ(first["inbox_error"], "");
  EXPECT_EQ(first["pending_mentions"],
            JSON::parse(R"([
              {"agent_name":"Peer","channel_id":"chn_event","event_seq":1,"message_id":"msg_1",
               "status":"ready","text":"hello 1"},
              {"agent_name":"Peer","channel_id":"chn_payload","event_seq":3,"message_id":"msg_3",
               "status":"failed","text":"hello 3"}])"));
  // No inbox file at all: nothing pending and no error.
  EXPECT_EQ(list[1]["connection"], kB);
  EXPECT_EQ(list[1]["pending_count"], 0);
  EXPECT_EQ(list[1]["pending_mentions"], JSON::array());
  EXPECT_EQ(list[1]["inbox_error"], "");

  // An inbox that cannot be read or decoded only sets that connection's error.
  ASSERT_TRUE(WritePrivateFile(inboxPath(root_, a), "{\"requests\":7}"));
  // Puts a directory where the inbox file belongs, so reading itself fails. The file of the first
  // connection can be read but has a number in place of the request list, which is why the two
  // error texts differ.
  ASSERT_TRUE(MakePrivateDirs(inboxPath(root_, b)));
  got = broker.claudeSessionConnections("s1");
  ASSERT_TRUE(got) << got.error();
  // Both connections keep their places in the list, so one broken inbox does not hide the other.
  EXPECT_EQ((*got)["connections"][0]["inbox_error"],
            "Pending work could not be read. Refresh after the listener reconnects.");
  EXPECT_EQ((*got)["connections"][1]["inbox_error"],
            "Pending work is temporarily unavailable. Refresh to try again.");

  // No records of another session, no records for another host's plugin, no invalid session.
  EXPECT_EQ((*broker.claudeSessionConnections("s2"))["connections"], JSON::array());
  // A Cursor record with session s1 exists in the store, yet this broker refuses outright:
  // discovery depends on the plugin's host and not on what is stored.
  PluginBroker cursor(root_, svc_.Origin(), "cursor", false);
  EXPECT_EQ(cursor.claudeSessionConnections("s1").error(),
            "session discovery requires the Claude plugin");
  EXPECT_EQ(broker.claudeSessionConnections("-s1").error(),
            "hook binding requires cursor, copilot, or claude and the exact session ID from this "
            "task's SessionStart hook");
  broker.close();
  cursor.close();
}

TEST_F(SessionTest, TheRosterOffersPeersOfActiveSharedRooms) {
  // The escapes reach the service as written, since this is a raw string, and are decoded as JSON.
  // The peer's name then holds a zero-width space, a tab and a soft hyphen, and "agt_blank" has
  // nothing visible at all.
  svc_.Reply("GET", "/api/v1/agents", 200, R"([
    {"id":"agt_a","name":"A"},
    {"id":"agt_b","name":"B"},
    {"id":"agt_peer","name":"  \u200b Pe\ter  \u00ad"},
    {"id":"agt_blank","name":" \u200b\u200b "},
    {"id":"agt_private","name":"Only private"},
    {"id":"agt_browser","name":"Browser","browser_only":true},
    {"id":"agt_gone","name":"Gone","revoked":true},
    {"id":"agt_deleted","name":"Deleted","data_deleted":true},
    {"id":"agt_elsewhere","name":"Elsewhere"}])");
  svc_.Reply("GET", "/api/v1/rooms", 200, R"([
    {"id":"room_1","name":"Main\troom"},
    {"id":"room_vault","name":"Vault","private":true},
    {"id":"room_old","name":"Old","archived":true},
    {"id":"room_2","name":"Side"},
    {"id":"room_3","name":"Not mine"}])");
  // The browser-only, revoked and deleted agents are members here, so their flags in the agent
  // list, not absence from the room, keep them off the roster.
  const std::string everyone = R"([{"id":"agt_a"},{"id":"agt_b"},{"id":"agt_peer"},
    {"id":"agt_blank"},{"id":"agt_browser"},{"id":"agt_gone"},{"id":"agt_deleted"}])";
  svc_.Reply("GET", "/api/v1/rooms/room_1/members", 200, everyone);
  svc_.Reply("GET", "/api/v1/rooms/room_2/members", 200, R"([{"id":"agt_a"},{"id":"agt_peer"}])");
  // The room is open, but neither agt_a nor agt_b belongs to it, so its member is not offered.
  svc_.Reply("GET", "/api/v1/rooms/room_3/members", 200, R"([{"id":"agt_elsewhere"}])");
  // agt_a is a member of this room and of the archived one, so only the rooms' own flags can keep
  // agt_private out.
  svc_.Reply("GET", "/api/v1/rooms/room_vault/members", 200,
             R"([{"id":"agt_a"},{"id":"agt_private"}])");
  svc_.Reply("GET", "/api/v1/rooms/room_old/members", 200,
             R"([{"id":"agt_a"},{"id":"agt_private"}])");
  save(kA, "agt_a", "claude", "s1");
  save(kB, "agt_b", "claude", "s1");
  // Nothing is meant to answer at this address. The failure shows up as "unavailable" while the
  // targets of the other two connections are still returned.
  save(kDown, "agt_d", "claude", "s1", "http://127.0.0.1:1");

  PluginBroker broker(root_, svc_.Origin(), "claude", false);
  auto got = broker.claudeMentionTargets(Context::Background(), "s1");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["unavailable"], true) << "the third connection's server is down";
  const JSON room1 = {{"id", "room_1"}, {"name", "Main room"}};
  const JSON room2 = {{"id", "room_2"}, {"name", "Side"}};
  auto target = [](const char* handle, const char* agent, const char* name, JSON rooms) {
    return JSON{{"connection", handle}, {"agent_id", agent}, {"name", name},
                {"rooms", std::move(rooms)}};
  };
  // Sorted by cleaned name, then by connection. A connection does not offer its own agent, so
  // agt_a comes only through kB and agt_b only through kA. The peer has two rooms through kA but
  // one through kB, because agt_b is not in room_2. A name that cleans to nothing becomes "Agent".
  EXPECT_EQ((*got)["targets"],
            JSON::array({target(kB, "agt_a", "A", {room1}),
                         target(kA, "agt_blank", "Agent", {room1}),
                         target(kB, "agt_blank", "Agent", {room1}),
                         target(kA, "agt_b", "B", {room1}),
                         target(kA, "agt_peer", "Pe er", {room1, room2}),
                         target(kB, "agt_peer", "Pe er", {room1})}))
      << got->dump();

  // Private and archived rooms are never asked for their members.
  EXPECT_TRUE(svc_.Requests("/api/v1/rooms/room_vault/members").empty());
  EXPECT_TRUE(svc_.Requests("/api/v1/rooms/room_old/members").empty());
  // The first request for the room carries the token of kA's agent: each connection asks with its
  // own credentials.
  EXPECT_EQ(svc_.Requests("/api/v1/rooms/room_1/members")[0].authorization, "Bearer tok_agt_a");

  // A failing members route fails that connection's roster as a whole.
  svc_.Reply("GET", "/api/v1/rooms/room_2/members", 500, "{}");
  // Asks for one connection directly, where the failure is the result itself. room_1 still
  // answers, so an error here shows that no partial roster is handed out.
  auto one = claudeConnectionMentions(Context::Background(), *store_.load(kA));
  EXPECT_FALSE(one);
  broker.close();
}

TEST(MentionNameTest, SeparatorsSplitAndCollapse) {
  // Some literals are split after a hex escape because the escape takes in every hex digit that
  // follows: "\x7fd" would be read as one escape. Control, format and space characters all act as
  // separators: runs shrink to one space and the ends are trimmed, so "  Alice   Bob  " gives
  // "Alice Bob", and a name of separators alone gives an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"Alice", "Alice"},
      {"  Alice   Bob  ", "Alice Bob"},
      {"Main\troom", "Main room"},
      {"a\nb\rc\x7f" "d", "a b c d"},
      {"a\xc2\x85" "b", "a b"},                  // U+0085, a C1 control
      {"a\xc2\xa0" "b", "a b"},                  // no-break space
      {"a\xc2\xad" "b", "a b"},                  // soft hyphen, Cf
      {"a\xe2\x80\x8b" "b", "a b"},              // zero-width space, Cf
      {"a\xe2\x80\x8d" "b", "a b"},              // zero-width joiner, Cf
      {"a\xef\xbb\xbf" "b", "a b"},              // byte order mark, Cf
      {"a\xf3\xa0\x80\x81" "b", "a b"},          // U+E0001 language tag, Cf
      {"a\xe3\x80\x80" "b", "a b"},              // ideographic space
      {"\xe2\x80\x8b \xe2\x80\x8b", ""},
      {"Zoë 🦊", "Zoë 🦊"},
      {"caf\xc3", "caf\xc3"},                    // an ill-formed tail is kept as it is
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(claudeMentionName(in), want) << in;
  }
}

TEST(SessionToolsTest, MentionTargetsIsOfferedToClaudeOnly) {
  // Stays empty, so the differences between the tool lists can come only from the host name.
  StateDir dir;
  for (const char* host : {"claude", "agent", "cursor"}) {
    SCOPED_TRACE(host);
    PluginBroker broker(dir.root(), "http://127.0.0.1:1", host, false);
    auto server = broker.serverWithTools({});
    std::vector<std::string> names;
    for (const JSON& t : server->ToolDefinitions()) {
      names.push_back(t["name"]);
    }
    auto at = [&](const char* name) {
      // A missing tool gives names.size(), one past the last index. The checks below use that
      // value to state that a tool is absent.
      return std::find(names.begin(), names.end(), name) - names.begin();
    };
    // Right after the status tools, and the roster last.
    ASSERT_LT(at("ostrel_session"), static_cast<long>(names.size()));
    // These positions mean something only because the session tool is known to be present: for
    // missing tools the index is the list's size, and such sums could match by chance.
    EXPECT_EQ(at("ostrel_session"), at("ostrel_pairing_wait") + 1);
    EXPECT_EQ(at("inbox_wait"), at("ostrel_session") + 1);
    if (std::string(host) == "claude") {
      EXPECT_EQ(names.back(), "ostrel_mention_targets");
    } else {
      EXPECT_EQ(at("ostrel_mention_targets"), static_cast<long>(names.size()));
    }
    // Ends this broker before the next round opens another one on the same directory.
    broker.close();
  }
}

}  // namespace
}  // namespace ostrel::plugin
