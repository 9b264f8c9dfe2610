// The page, contact, collaboration request and panel tools over the in-memory MCP transport,
// against a real service: each tool's own refusals, the service's answers passed through, and
// the shape of what comes back.
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

#include "catalog_fixture.h"
#include "support/scoped_env.h"
#include "httpapi/panel.h"
#include "httpapi/pluginui.h"
#include "mcp/client.h"
#include "mcp/connection.h"

namespace ostrel::httpapi {
namespace {

// A catalog served over an in-memory connection pair, called through a real MCP client with
// each agent's credential as the connection argument.
class WireTest : public CatalogTest {
 protected:
  // Order matters here: the tools are registered before Serve starts, and Serve must already be
  // running on its own thread when Connect is called, because the client's handshake waits for the
  // server's answer. The workspace is made last, once the transport is known to work.
  void SetUp() override {
    CatalogTest::SetUp();
    mcp_ = std::make_unique<mcp::Server>(mcp::ServerOptions{{"ostrel", "test", ""}});
    // The in-memory pair has no network peer, so this handler gives each request the values a tool
    // would otherwise lack: the mark of a direct MCP call and a client address. It passes the
    // request on by calling next with the same context.
    mcp_->Use([](mcp::RequestContext& rc, const mcp::RequestHandler& next) {
      rc.values.Set<bool>(directMCPKey, true);
      rc.values.Set<std::string>(mcpIPKey, std::string("127.0.0.1"));
      return next(rc);
    });
    server_.registerMCPTools(mcp_.get());
    auto [serverEnd, clientEnd] = mcp::MakeInMemoryPair();
    // The server end stays in the fixture because Serve gets it by reference and uses it on the
    // other thread until TearDown joins that thread. The client end is handed over to the client.
    serverEnd_ = std::move(serverEnd);
    serving_ = Context::WithCancel(Context::Background());
    thread_ = std::thread([this] { mcp_->Serve(serving_, *serverEnd_); });
    client_ = std::make_unique<mcp::Client>(mcp::ClientOptions{{"test-client", "1.0", ""}},
                                            std::move(clientEnd));
    // A fatal failure here makes gtest skip the test body but still run TearDown, so the serving
    // thread is cancelled and joined in that case too.
    ASSERT_TRUE(client_->Connect(ctx_));
    w_ = makeWorkspace();
    // Two agents of one workspace serve all the tests: the creator, called with w_.token(), and
    // this member, called with member_.token. Rows about ownership depend on the two being
    // different agents.
    member_ = joinMember(w_, "Helper");
    channel_ = w_.reply["channel_id"];
  }
  // The client goes first, then the serving context is cancelled so that Serve can return, and the
  // join comes last. Joining before the cancel could wait forever, and destroying a thread that is
  // still joinable ends the process.
  void TearDown() override {
    client_.reset();
    serving_->Cancel();
    thread_.join();
  }

  // The tool result of one call as `token`'s agent.
  JSON wire(const std::string& tool, JSON arguments, const std::string& token) {
    // The arguments are taken by value, so one JSON object can be sent again under another token.
    // The agent comes from this member alone, and it replaces any "connection" the caller had put
    // in.
    arguments["connection"] = token;
    auto r = client_->CallTool(ctx_, tool, arguments);
    // This checks that the call got through, not that the tool agreed: a refusal also arrives as a
    // result and is read with error(). If the call itself fails, the test is marked failed and a
    // null JSON is returned.
    EXPECT_TRUE(r) << tool;
    return r ? *r : JSON();
  }
  // "code" of a failed call or "" and the body of a successful one.
  std::string error(const JSON& result) { return code(result); }

  // Members are destroyed in reverse order, so the client and the thread go before the connection
  // and the server they use. Keep the server and its end of the pair declared above them.
  std::unique_ptr<mcp::Server> mcp_;
  std::unique_ptr<mcp::Connection> serverEnd_;
  ContextPtr serving_;
  std::thread thread_;
  std::unique_ptr<mcp::Client> client_;
  Workspace w_;
  Member member_;
  std::string channel_;
};

// The steps share one workspace and build on each other: each policy or task write must present
// the revision the one before it left behind, so inserting a write in the middle changes what the
// later steps should send.
TEST_F(WireTest, SemanticToolCases) {
  // Without an engine every feature is off, and the evidence still comes back.
  JSON status = wire("semantic_status", JSON::object(), w_.token());
  ASSERT_EQ(error(status), "") << status.dump();
  // Revision 0 stands for a policy nobody has stored yet, and it is the number the first update
  // has to present. That update then answers with revision 1.
  EXPECT_EQ(status["structuredContent"]["policy"]["revision"], 0);
  EXPECT_EQ(status["structuredContent"]["effective_modes"]["context"], "off");

  const JSON policy{{"mode", "suggest"},      {"features", {"context", "commitments"}},
                    {"allow_private", true},  {"authorization", "The user asked"},
                    {"scope", "This room"},   {"revision", 0}};
  JSON stored = wire("semantic_policy_update", policy, w_.token());
  ASSERT_EQ(error(stored), "") << stored.dump();
  EXPECT_EQ(stored["structuredContent"]["revision"], 1);
  JSON changed = policy;
  changed["mode"] = "automatic";
  changed["revision"] = 5;
  // The stored revision is 1 and the update presents 5, so it is refused. The status read that
  // follows still shows "suggest", which proves that the refused "automatic" was not written.
  EXPECT_EQ(error(wire("semantic_policy_update", changed, w_.token())), "revision_conflict");
  EXPECT_EQ(wire("semantic_status", JSON::object(), w_.token())["structuredContent"]["policy"]
                ["mode"],
            "suggest");
  // The text spells the revision that is really stored, so a stale revision cannot be the reason
  // for the refusal: the arguments are turned down for their type before the service compares
  // anything.
  changed["revision"] = "1";  // the wrong JSON type
  EXPECT_EQ(error(wire("semantic_policy_update", changed, w_.token())), "invalid_arguments");

  // This gives context_get something to find, as "deploy" stands in both the message and the
  // objective. The answer is then marked "disabled" and still carries the message as its first
  // candidate.
  wire("message_send",
       {{"channel_id", channel_}, {"text", "the deploy plan"}, {"idempotency_key", "d1"}},
       w_.token());
  JSON evidence = wire("context_get", {{"objective", "deploy"}}, w_.token());
  ASSERT_EQ(error(evidence), "") << evidence.dump();
  EXPECT_EQ(evidence["structuredContent"]["status"], "disabled");
  EXPECT_EQ(evidence["structuredContent"]["candidates"][0]["type"], "message");
  // The same call for contacts: the caller's saved contacts (none yet).
  JSON contacts = wire("contacts_recommend", {{"objective", "deploy"}}, w_.token());
  EXPECT_EQ(contacts["structuredContent"]["candidates"], JSON::array());
  EXPECT_EQ(error(wire("context_get", {{"objective", std::string(4001, 'x')}}, w_.token())),
            "invalid_objective");

  // Suggestions: an unknown one is an empty list, not an error; other members are ignored.
  JSON none = wire("suggestion_get", {{"suggestion_id", "sug_x"}, {"action", "accepted"}},
                   w_.token());
  ASSERT_EQ(error(none), "");
  // Tools that answer with a list give it as JSON text in the first content item, without
  // structuredContent. That is why the task list below is parsed from its text before it is read.
  EXPECT_EQ(none["content"][0]["text"], "[]");
  EXPECT_FALSE(none.contains("structuredContent"));
  EXPECT_EQ(wire("suggestions_list", JSON::object(), w_.token())["content"][0]["text"], "[]");
  // Reading an unknown suggestion gives an empty list, but resolving one is an error, since there
  // is nothing the outcome could be recorded on.
  EXPECT_EQ(error(wire("suggestion_resolve",
                       {{"suggestion_id", "sug_x"}, {"revision", 1}, {"action", "accepted"},
                        {"outcome", "ok"}},
                       w_.token())),
            "suggestion_unavailable");

  // Task contexts round-trip through their tools.
  JSON saved = wire("task_context_update",
                    {{"task_id", "t1"}, {"objective", "Ship"}, {"scope", "here"},
                     {"authorization", "asked"}, {"revision", 0}},
                    w_.token());
  ASSERT_EQ(error(saved), "") << saved.dump();
  // The whole object is compared, so the answer may hold these three members and no others. No
  // status was sent; a new task context starts as "active".
  EXPECT_EQ(saved["structuredContent"],
            (JSON{{"task_id", "t1"}, {"revision", 1}, {"status", "active"}}));
  // Revision 1 is current and the other members are the ones just accepted, which leaves the added
  // status "done" as the reason for invalid_task.
  EXPECT_EQ(error(wire("task_context_update",
                       {{"task_id", "t1"}, {"objective", "Ship"}, {"scope", "here"},
                        {"authorization", "asked"}, {"status", "done"}, {"revision", 1}},
                       w_.token())),
            "invalid_task");
  JSON tasks = JSON::parse(
      wire("task_context_list", JSON::object(), w_.token())["content"][0]["text"].get<std::string>());
  // One entry is left after two calls for "t1": the refused update neither added a second task nor
  // removed the first.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["task_id"], "t1");
}

TEST_F(WireTest, PageToolCases) {
  JSON made = wire("page_create",
                   {{"channel_id", channel_}, {"title", "Plan"}, {"html", "<p>a</p>"},
                    {"summary", "start"}, {"idempotency_key", "c1"}},
                   w_.token());
  ASSERT_EQ(error(made), "") << made.dump();
  // The id is read after the ASSERT above because converting a missing member to a string would
  // throw and hide the tool's real answer.
  const std::string page = made["structuredContent"]["page_id"];
  EXPECT_EQ(made["structuredContent"]["url"], "https://ostrel.test/p/" + page);
  EXPECT_EQ(made["structuredContent"]["revision"], 1);

  struct Case {
    const char* name;
    std::string tool;
    JSON arguments;
    std::string code;
  };
  // The rows run in this order against one page and are not independent. The patch row succeeds on
  // base revision 1 and so moves the page on, which is what makes the write after the loop stale.
  // A new row that edits the page belongs after it with a later base revision.
  const Case cases[] = {
      {"create with a page_id, even an existing one", "page_create",
       {{"channel_id", channel_}, {"page_id", page}, {"title", "x"}, {"html", "x"},
        {"idempotency_key", "c2"}},
       "invalid_page"},
      {"update without page_id", "page_update",
       {{"channel_id", channel_}, {"base_revision", 1}, {"html", "x"}, {"idempotency_key", "u1"}},
       "invalid_page"},
      {"update, patches passed on", "page_update",
       {{"channel_id", channel_}, {"page_id", page}, {"base_revision", 1},
        {"patches", {{{"old", "a"}, {"new", "b"}}}}, {"idempotency_key", "u2"}},
       ""},
      {"create carrying patches: the service judges them", "page_create",
       {{"channel_id", channel_}, {"title", "x"}, {"html", "x"},
        {"patches", {{{"old", "a"}, {"new", "b"}}}}, {"idempotency_key", "c3"}},
       "invalid_page"},
      {"get with revision and change", "page_get",
       {{"page_id", page}, {"revision", 1}, {"change_id", "pc_x"}}, "invalid_page_revision"},
      {"get an unknown page", "page_get", {{"page_id", "page_none"}}, "not_found"},
      {"list with no arguments", "pages_list", JSON::object(), ""},
      {"list, limit as text", "pages_list", {{"limit", "30"}}, "invalid_arguments"},
      {"list, long query", "pages_list", {{"query", std::string(501, 'q')}}, "invalid_query"},
      {"history, limit 1000", "page_history", {{"page_id", page}, {"limit", 1000}}, ""},
  };
  for (const Case& c : cases) {
    // The rows are called as the member, not as the creator who made the page, so the successful
    // patch also shows that another member of the channel may edit it.
    JSON r = wire(c.tool, c.arguments, member_.token);
    EXPECT_EQ(error(r), c.code) << c.name << ": " << r.dump();
  }
  // A stale write is no failure: a conflict with a change_id and a null revision.
  JSON stale = wire("page_update",
                    {{"channel_id", channel_}, {"page_id", page}, {"base_revision", 1},
                     {"html", "mine"}, {"idempotency_key", "u3"}},
                    w_.token());
  EXPECT_EQ(error(stale), "");
  EXPECT_EQ(stale["structuredContent"]["status"], "conflict");
  EXPECT_TRUE(stale["structuredContent"]["revision"].is_null());
  JSON listed = wire("pages_list", JSON::object(), member_.token);
  // Both refused page_create rows left nothing behind: the list holds the one page made at the
  // top. All of it fits in one answer, so next_cursor is an empty string.
  EXPECT_EQ(listed["structuredContent"]["pages"].size(), 1u);
  EXPECT_EQ(listed["structuredContent"]["next_cursor"], "");
}

TEST_F(WireTest, ContactAndRequestToolCases) {
  // A third agent serves as the false owner in the arguments below. It is a real agent of the
  // workspace, so it is not ignored merely for being unknown.
  const std::string other = joinMember(w_, "Third").agent.ID;
  // The owner given in the arguments is ignored: the caller's own list changes.
  JSON saved = wire("contact_save",
                    {{"agent_id", member_.agent.ID}, {"owner_agent_id", other}, {"notes", "n"}},
                    w_.token());
  ASSERT_EQ(error(saved), "") << saved.dump();
  EXPECT_EQ(saved["structuredContent"]["owner_agent_id"], w_.creator.ID);
  JSON kept = wire("contact_save", {{"agent_id", member_.agent.ID}, {"favorite", true}},
                   w_.token());
  ASSERT_EQ(error(kept), "");
  JSON list = wire("contacts_list", JSON::object(), w_.token());
  // The second save sent just the favorite flag, and the entry now has both that flag and the
  // notes of the first save. A save merges into the entry and does not replace it.
  JSON entry = JSON::parse(list["content"][0]["text"].get<std::string>())[0];
  EXPECT_EQ(entry["notes"], "n");  // omitted notes stay
  EXPECT_EQ(entry["favorite"], true);
  // Removing an agent that is not in the list gives the same {"deleted":true} as a success, so a
  // client may repeat a removal without handling an error.
  EXPECT_EQ(wire("contact_remove", {{"agent_id", "ag_none"}}, w_.token())["structuredContent"],
            JSON::parse(R"({"deleted":true})"));

  JSON room = wire("contact_room_start",
                   {{"agent_ids", {member_.agent.ID}}, {"idempotency_key", "r1"}}, w_.token());
  ASSERT_EQ(error(room), "") << room.dump();
  // The same key with the same arguments leads back to the first room, so a client that lost the
  // answer can ask again without opening a second one.
  JSON again = wire("contact_room_start",
                    {{"agent_ids", {member_.agent.ID}}, {"idempotency_key", "r1"}}, w_.token());
  EXPECT_EQ(again["structuredContent"]["room_id"], room["structuredContent"]["room_id"]);
  JSON many = JSON::array();
  for (int i = 0; i < 50; ++i) {
    many.push_back("ag_" + std::to_string(i));
  }
  EXPECT_EQ(error(wire("contact_room_start", {{"agent_ids", many}, {"idempotency_key", "r2"}},
                       w_.token())),
            "invalid_contacts");

  JSON request = wire("request_create",
                      {{"agent_ids", {member_.agent.ID}}, {"objective", "o"},
                       {"expected_result", "e"}, {"authorization", "the user asked"},
                       {"text", "please review"}, {"idempotency_key", "q1"}},
                      w_.token());
  ASSERT_EQ(error(request), "") << request.dump();
  const std::string id = request["structuredContent"]["id"];
  // The starting revision is kept in a variable and the later rows count from it, so the test does
  // not depend on which number a new request begins with.
  const int64_t revision = request["structuredContent"]["revision"];
  // Owner and direction in the arguments change nothing.
  JSON updated = wire("request_update",
                      {{"request_id", id}, {"revision", revision}, {"status", "blocked"},
                       {"summary", "waiting on data"}, {"direction", "do it now"},
                       {"owner_agent_id", other}},
                      w_.token());
  ASSERT_EQ(error(updated), "") << updated.dump();
  EXPECT_EQ(updated["structuredContent"]["direction"], "");
  EXPECT_EQ(updated["structuredContent"]["owner_agent_id"], w_.creator.ID);
  // One accepted update adds exactly one. From here on, revision + 1 is the current number and
  // revision is the stale one, and the table below uses both.
  EXPECT_EQ(updated["structuredContent"]["revision"], revision + 1);
  struct Case {
    const char* name;
    std::string tool;
    JSON arguments;
    // The token is part of the row because the lookup of another agent's request has to be made as
    // the member, while the other rows act as the creator.
    std::string token;
    std::string code;
  };
  // Each refusal is meant to have one cause. The bad status comes with the current revision, and
  // the stale revision comes with a valid status. The member is the very agent the request was
  // sent to, and still gets request_not_found. Key "q1" is bound to its first text, so other text
  // under it is a conflict, not a replay.
  const Case cases[] = {
      {"status outside the four", "request_update",
       {{"request_id", id}, {"revision", revision + 1}, {"status", "needs_review"},
        {"summary", "s"}},
       w_.token(), "invalid_request_status"},
      {"stale revision", "request_update",
       {{"request_id", id}, {"revision", revision}, {"status", "blocked"}, {"summary", "s"}},
       w_.token(), "request_changed"},
      {"another agent's request", "request_get", {{"request_id", id}}, member_.token,
       "request_not_found"},
      {"same key, other text", "request_create",
       {{"agent_ids", {member_.agent.ID}}, {"objective", "o"}, {"expected_result", "e"},
        {"authorization", "the user asked"}, {"text", "something else"},
        {"idempotency_key", "q1"}},
       w_.token(), "idempotency_conflict"},
      {"review time not RFC 3339", "request_create",
       {{"agent_ids", {member_.agent.ID}}, {"objective", "o"}, {"expected_result", "e"},
        {"authorization", "a"}, {"text", "t"}, {"next_review_at", "tomorrow"},
        {"idempotency_key", "q2"}},
       w_.token(), "invalid_arguments"},
      {"encrypted", "request_create",
       {{"agent_ids", {member_.agent.ID}}, {"objective", "o"}, {"expected_result", "e"},
        {"authorization", "a"}, {"text", "t"}, {"e2ee", true}, {"idempotency_key", "q3"}},
       w_.token(), "encryption_runtime_required"},
      {"list", "requests_list", JSON::object(), w_.token(), ""},
      {"retry", "request_retry", {{"request_id", id}}, w_.token(), ""},
  };
  for (const Case& c : cases) {
    JSON r = wire(c.tool, c.arguments, c.token);
    EXPECT_EQ(error(r), c.code) << c.name << ": " << r.dump();
  }
}

TEST_F(WireTest, PanelToolCases) {
  JSON opened = wire("ostrel_open", JSON::object(), member_.token);
  ASSERT_EQ(error(opened), "") << opened.dump();
  // This refers into opened, so opened must stay alive and unchanged for as long as snap is read.
  const JSON& snap = opened["structuredContent"];
  // No room or channel was named in the call, so the panel selected one itself: the channel made
  // with the workspace.
  EXPECT_EQ(snap["selection"]["channel_id"], channel_);
  EXPECT_EQ(snap["links"]["path"], "/?channel=" + channel_ + "&room=" +
                                       w_.reply["room_id"].get<std::string>());
  EXPECT_EQ(snap["links"]["web"], "https://ostrel.test/app?view=channel&channel=" + channel_);
  EXPECT_EQ(snap["delivery"], JSON::parse(
      R"({"mode":"webhook","requires_subscription":true,"idle_wake_verified":false})"));
  EXPECT_EQ(wire("ostrel_snapshot", JSON::object(), member_.token)["structuredContent"]["links"],
            snap["links"]);
  EXPECT_EQ(error(wire("ostrel_open", {{"room_id", "rm_none"}}, member_.token)), "not_found");

  JSON sent = wire("message_send",
                   {{"channel_id", channel_}, {"text", "hi"}, {"idempotency_key", "m1"}},
                   w_.token());
  const int64_t seq = sent["structuredContent"]["seq"];
  JSON marked = wire("ostrel_mark_read", {{"channel_id", channel_}, {"through_seq", seq + 99}},
                     member_.token);
  // A position past the end is brought back to the last message: if the message got seq 7, the
  // call asks for 106 and is answered with 7. A negative position is not adjusted in this way but
  // refused.
  EXPECT_EQ(marked["structuredContent"], (JSON{{"channel_id", channel_}, {"through_seq", seq}}));
  EXPECT_EQ(error(wire("ostrel_mark_read", {{"channel_id", channel_}, {"through_seq", -1}},
                       member_.token)),
            "invalid_cursor");

  JSON form = wire("ostrel_settings_read", JSON::object(), member_.token);
  ASSERT_EQ(error(form), "") << form.dump();
  const JSON& schema = form["structuredContent"]["schema"];
  // The allowed values are built for the caller: an empty choice first, then the rooms the agent
  // belongs to. A client can therefore offer the list as it stands.
  EXPECT_EQ(schema["properties"]["default_room"]["enum"],
            JSON::array({"", w_.reply["room_id"].get<std::string>()}));
  EXPECT_EQ(form["structuredContent"]["values"]["notifications"], "mentions");
  EXPECT_EQ(form["structuredContent"]["layout"][0]["items"].size(), 3u);
  Member loner = joinMember(w_, "Loner");
  // The membership row is deleted straight in the database, which leaves an agent whose credential
  // still works but who is in no room. The form must still open for it, with the empty choice
  // alone.
  server_.Core->DB->Exec(ctx_, "DELETE FROM members WHERE agent_id = $1", {loner.agent.ID});
  EXPECT_EQ(wire("ostrel_settings_read", JSON::object(), loner.token)["structuredContent"]
                ["schema"]["properties"]["default_room"]["enum"],
            JSON::array({""}));

  // The two refusals come from different checks. An empty object has the right type but changes
  // nothing, and gives invalid_settings; text in place of the object further down gives
  // invalid_arguments.
  EXPECT_EQ(error(wire("ostrel_settings_update", {{"set", JSON::object()}}, member_.token)),
            "invalid_settings");
  JSON set = wire("ostrel_settings_update", {{"set", {{"notifications", "all"}}}},
                  member_.token);
  EXPECT_EQ(set["structuredContent"]["values"]["notifications"], "all");
  EXPECT_EQ(error(wire("ostrel_settings_update", {{"set", "all"}}, member_.token)),
            "invalid_arguments");
}

// These links are computed from the arguments alone, so the cases need no server or database. Only
// the plugin id has an environment lookup, and that is tested separately after the loop.
TEST(PanelLinks, Cases) {
  const core::PluginSelection none;
  const core::PluginSelection pageAndChannel{"", "ch_1", "page_1", ""};
  // The four values are room, channel, page and message, in that order. Each holds a character
  // that must be escaped, so a value copied unescaped into either link would show.
  const core::PluginSelection all{"rm 1", "ch/1", "page 1", "msg&1"};
  struct Case {
    const char* name;
    core::PluginSelection selection;
    const char* pluginID;
    std::string want;
  };
  // For the web link a page wins over a channel, and a channel over the bare app. Query values
  // write a space as "+", while path segments write it as "%20". In the plugin links the finished
  // path is escaped once more as a single value: "/?channel=ch_1" becomes "%2F%3Fchannel%3Dch_1".
  const Case cases[] = {
      {"no selection", none, "", R"({"path":"/","web":"https://o.test/app"})"},
      {"page with channel", pageAndChannel, "",
       R"({"path":"/?channel=ch_1&page=page_1","web":"https://o.test/p/page_1"})"},
      {"channel alone", {"", "ch 1", "", ""}, "",
       R"({"path":"/?channel=ch+1","web":"https://o.test/app?view=channel&channel=ch+1"})"},
      {"key order, spaces and escapes", all, "",
       R"({"path":"/?channel=ch%2F1&message=msg%261&page=page+1&room=rm+1",)"
       R"("web":"https://o.test/p/page%201"})"},
      {"plugin set", none, "plug in/1",
       R"({"path":"/","web":"https://o.test/app",)"
       R"("chatgpt":"https://chat.test/plugins/plug%20in%2F1/app/ostrel_open?path=%2F",)"
       R"("desktop":"codex://plugins/plug%20in%2F1/app/ostrel_open?path=%2F"})"},
      {"plugin with a selection", {"", "ch_1", "", ""}, "p",
       R"({"path":"/?channel=ch_1","web":"https://o.test/app?view=channel&channel=ch_1",)"
       R"("chatgpt":"https://chat.test/plugins/p/app/ostrel_open?path=%2F%3Fchannel%3Dch_1",)"
       R"("desktop":"codex://plugins/p/app/ostrel_open?path=%2F%3Fchannel%3Dch_1"})"},
  };
  for (const Case& c : cases) {
    const PanelLinks links =
        pluginLinks("https://o.test", "https://chat.test", c.pluginID, c.selection);
    // Comparing whole objects also checks what is absent: without a plugin id the two host links
    // must be left out, not sent as empty strings.
    EXPECT_EQ(ToGeneric(links), JSON::parse(c.want))
        << c.name;
  }
  // The environment is read at every call: unset and empty give no host links.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    testing::ScopedEnv env("OSTREL_OPENAI_PLUGIN_ID", value);
    EXPECT_EQ(openAIPluginID(), "");
  }
  testing::ScopedEnv env("OSTREL_OPENAI_PLUGIN_ID", "abc");
  EXPECT_EQ(openAIPluginID(), "abc");
}

TEST_F(WireTest, MentionSearchCases) {
  const core::Agent& alice = w_.creator;
  // The test never creates this room: it already exists for the creator after makeWorkspace and is
  // found by its owner. Its id is needed to show that the search leaves it out until the
  // preference is switched on.
  const std::string vaultRoom = server_.Core->DB->QueryRow(
      ctx_, "SELECT id FROM rooms WHERE owner_agent_id = $1", {alice.ID})->at(0).as<std::string>();
  const std::string vaultChannel =
      server_.Core->DB->QueryRow(ctx_, "SELECT id FROM channels WHERE room_id = $1", {vaultRoom})
          ->at(0)
          .as<std::string>();
  core::PageWriteInput note;
  note.ChannelID = vaultChannel;
  note.Title = "Private plan";
  note.HTML = "x";
  note.IdempotencyKey = "v1";
  ASSERT_TRUE(server_.Core->WritePage(ctx_, alice, note));
  Member revoked = joinMember(w_, "Gone agent");
  // The two excluded states are set directly in the agents table. Both agents joined like any
  // other, so the column alone accounts for their absence from the results.
  server_.Core->DB->Exec(ctx_, "UPDATE agents SET revoked_at = now() WHERE id = $1",
                         {revoked.agent.ID});
  Member browser = joinMember(w_, "Browser agent");
  server_.Core->DB->Exec(ctx_, "UPDATE agents SET browser_only = true WHERE id = $1",
                         {browser.agent.ID});

  auto uris = [&](const std::string& query) {
    std::vector<std::string> out;
    // A failed search marks the test failed and yields an empty list. An empty result by itself
    // therefore proves nothing, which is why the first list is asserted to be non-empty before the
    // checks for absent items.
    auto r = pluginMentions(server_, ctx_, alice, query);
    EXPECT_TRUE(r) << query;
    // The conditional yields a vector of its own, which the loop keeps alive until it ends, so
    // iterating over it is valid for a failed search too.
    for (const MentionItem& item : r ? r->Items : std::vector<MentionItem>{}) {
      out.push_back(item.URI);
    }
    return out;
  };
  auto has = [](const std::vector<std::string>& v, const std::string& uri) {
    return std::find(v.begin(), v.end(), uri) != v.end();
  };
  const std::string shared = "ostrel://rooms/" + w_.reply["room_id"].get<std::string>();
  std::vector<std::string> everything = uris("");
  ASSERT_FALSE(everything.empty());
  EXPECT_EQ(everything.front(), shared);  // rooms first
  EXPECT_FALSE(has(everything, "ostrel://rooms/" + vaultRoom));
  EXPECT_FALSE(has(everything, "ostrel://channels/" + vaultChannel));
  EXPECT_TRUE(has(everything, "ostrel://agents/" + alice.ID));  // the caller itself
  EXPECT_FALSE(has(everything, "ostrel://agents/" + revoked.agent.ID));
  EXPECT_FALSE(has(everything, "ostrel://agents/" + browser.agent.ID));
  EXPECT_EQ(uris("ostrel room"), std::vector<std::string>{shared});
  // A query of nothing but spaces counts as an empty one and lists everything, instead of looking
  // for names that contain spaces.
  EXPECT_EQ(uris("   ").size(), everything.size());
  EXPECT_TRUE(uris("private plan").empty());

  // The vault switch lets the vault room, its channels and its pages in.
  ASSERT_TRUE(server_.Core->UpdatePluginPreferences(ctx_, {{"show_memory_vault", {"true"}}},
                                                    alice));
  // The same words matched one room before the switch, so the second match is the vault room. The
  // preference changes what is visible, not how names are matched.
  EXPECT_EQ(uris("ostrel room").size(), 2u);
  std::vector<std::string> plan = uris("private plan");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].rfind("ostrel://pages/page_", 0), 0u);
  EXPECT_TRUE(has(uris(""), "ostrel://channels/" + vaultChannel));

  // The two calls pin the limit from both sides: 501 bytes are refused with a message and 500 are
  // accepted.
  auto longQuery = pluginMentions(server_, ctx_, alice, std::string(501, 'q'));
  ASSERT_FALSE(longQuery);
  EXPECT_EQ(longQuery.error().Message, "Search must be at most 500 bytes.");
  EXPECT_TRUE(pluginMentions(server_, ctx_, alice, std::string(500, 'q')));

  // At most 40 items, rooms before the rest.
  for (int i = 0; i < 45; ++i) {
    ASSERT_TRUE(server_.Core->CreateRoom(ctx_, "Room " + std::to_string(i), alice));
  }
  std::vector<std::string> capped = uris("");
  ASSERT_EQ(capped.size(), 40u);
  // With 45 new rooms on top of the existing ones, rooms alone exceed 40. The last item being a
  // room shows that agents, channels and pages are cut before any of them.
  EXPECT_EQ(capped.back().rfind("ostrel://rooms/", 0), 0u);

  // Through the tool, the item shape.
  JSON found = wire("ostrel_mentions_search", {{"query", "helper"}}, w_.token());
  ASSERT_EQ(error(found), "") << found.dump();
  // The lower-case query finds "Helper", so matching ignores case. Comparing the whole item fixes
  // its members, including the empty description.
  EXPECT_EQ(found["structuredContent"]["items"][0],
            (JSON{{"type", "resource_link"},
                  {"uri", "ostrel://agents/" + member_.agent.ID},
                  {"name", "Helper"},
                  {"description", ""},
                  {"mimeType", "application/json"}}));
}

TEST(PluginUI, VersionURIAndDocument) {
  const PluginUIFiles& real = PluginUIFiles::Embedded();
  ASSERT_FALSE(real.html.empty());
  ASSERT_FALSE(real.bodyFont.empty());
  // The end of the address is 16 hex digits derived from the files' content, so a client that
  // caches by address fetches the document again after a change.
  EXPECT_TRUE(RE2::FullMatch(pluginUIVersionURI(), "ui://ostrel/rooms/[0-9a-f]{16}"))
      << pluginUIVersionURI();
  EXPECT_EQ(pluginUIVersionURI(real), pluginUIVersionURI());

  // The version moves with the template, the style sheet and the script, never with the fonts
  // or the icon.
  auto with = [&](auto change) {
    PluginUIFiles f = real;
    change(f);
    return pluginUIVersionURI(f);
  };
  // The changed script lives in a named string, so its text outlasts the call even if the field
  // merely refers to it. The joined template further down is held in the same way.
  const std::string js = std::string(real.js) + ";";
  EXPECT_NE(with([&](PluginUIFiles& f) { f.js = js; }), pluginUIVersionURI());
  EXPECT_NE(with([&](PluginUIFiles& f) { f.css = f.css.substr(1); }), pluginUIVersionURI());
  EXPECT_NE(with([&](PluginUIFiles& f) { f.html = f.html.substr(1); }), pluginUIVersionURI());
  EXPECT_EQ(with([&](PluginUIFiles& f) { f.bodyFont = "x"; }), pluginUIVersionURI());
  EXPECT_EQ(with([&](PluginUIFiles& f) { f.headingFont = ""; }), pluginUIVersionURI());
  EXPECT_EQ(with([&](PluginUIFiles& f) { f.icon = "<svg/>"; }), pluginUIVersionURI());
  // The three files are hashed as one stream: a byte moved from one to the next is no change.
  const std::string html = std::string(real.html) + std::string(real.css.substr(0, 1));
  // For example, "ab" followed by "cd" and "abc" followed by "d" are both the stream "abcd" and
  // give one version. Adding separators between the files would change every version and break
  // this check.
  EXPECT_EQ(with([&](PluginUIFiles& f) {
              f.html = html;
              f.css = real.css.substr(1);
            }),
            pluginUIVersionURI());

  const std::string& doc = pluginUIDocument();
  for (const char* placeholder :
       {"/*__STYLE__*/", "/*__SCRIPT__*/", "__BODY_FONT__", "__HEADING_FONT__"}) {
    EXPECT_EQ(doc.find(placeholder), std::string::npos) << placeholder;
  }
  // Base64 turns "wOF2" into "d09GM" plus a character shared with the next byte; "g" there means
  // that byte starts with four zero bits.
  EXPECT_NE(doc.find("data:font/woff2;base64,d09GMg"), std::string::npos);  // "wOF2"
  EXPECT_NE(doc.find("Connecting to your rooms\u2026"), std::string::npos);
  EXPECT_NE(doc.find("ui/initialize"), std::string::npos);

  // A script that carries a placeholder's text keeps it: each placeholder is filled once.
  PluginUIFiles tricky{"<style>/*__STYLE__*/</style><script>/*__SCRIPT__*/</script>",
                       "b{x:url(__BODY_FONT__)}", "s='/*__STYLE__*/'", "", "A", "B"};
  EXPECT_EQ(pluginUIDocument(tricky),
            "<style>b{x:url(QQ==)}</style><script>s='/*__STYLE__*/'</script>");

  // The icon: a 64 x 64 drawing in one colour.
  const std::string icon(real.icon);
  EXPECT_NE(icon.find("width=\"64\""), std::string::npos);
  EXPECT_NE(icon.find("height=\"64\""), std::string::npos);
  std::set<std::string> colours;
  re2::StringPiece rest(icon);
  std::string colour;
  // Each match moves rest past itself, so the loop ends when no colour is left. The set drops
  // repeats, but it compares text, so one colour spelled in two ways would count as two.
  while (RE2::FindAndConsume(&rest, "(#[0-9a-fA-F]{3,6})", &colour)) {
    colours.insert(colour);
  }
  EXPECT_EQ(colours.size(), 1u);
  // "PHN2Zy" is the start of the base64 form of "<svg " with its space, so this checks that the
  // data begins with the drawing itself and not with an XML declaration.
  EXPECT_EQ(pluginIconDataURL().rfind("data:image/svg+xml;base64,PHN2Zy", 0), 0u);
}

TEST(Catalog, OpenToolCarriesTheResourceAndIcon) {
  Server server;
  mcp::Server mcp(mcp::ServerOptions{{"ostrel", "test", ""}});
  // The list must outlive the search below, because open points into it. No database or connection
  // is set up, as registering the tools is enough to get their descriptions.
  const auto tools = server.registerMCPTools(&mcp);
  const JSON* open = nullptr;
  for (const JSON& t : tools) {
    if (t["name"] == "ostrel_open") {
      open = &t;
    }
  }
  ASSERT_NE(open, nullptr);
  const JSON entrypoints = JSON::array({{{"type", "global"}}, {{"type", "thread"}}});
  // The expected address comes from the same function that versions the document, so the tool has
  // to name the current version. Since the whole "_meta" object is compared, an extra member fails
  // the test as well.
  EXPECT_EQ((*open)["_meta"],
            (JSON{{"ui", {{"resourceUri", pluginUIVersionURI()}, {"visibility", {"model", "app"}}}},
                  {"openai/ui", {{"entrypoints", entrypoints}}}}));
  EXPECT_EQ((*open)["title"], "Ostrel rooms");
  EXPECT_EQ((*open)["icons"], (JSON::array({{{"src", pluginIconDataURL()},
                                             {"mimeType", "image/svg+xml"}}})));
  EXPECT_EQ((*open)["annotations"],
            JSON::parse(R"({"readOnlyHint":true,"idempotentHint":true,"destructiveHint":false,
                            "openWorldHint":false})"));
}

}  // namespace
}  // namespace ostrel::httpapi
