// The built ostrel-server over real HTTP on the test database: the REST routes, their refusals,
// presence, discovery and the pages.
#include <gtest/gtest.h>

#include <memory>

#include "base/ids.h"
#include "shared_server.h"
#include "support/test_db.h"

namespace ostrel::testing {
namespace {

// The helpers are static and reach server_ through the class, so the server does not belong to one
// test object. Tests that need a workspace make their own with bootstrap() and compare against the
// ids it returned, which keeps them independent of what other tests left in the database.
class ServerTest : public SharedServerTest<ServerTest> {
 protected:
  static HttpReply call(const std::string& method, const std::string& path,
                        const std::string& body = "", const std::string& token = "") {
    return Request(server_->url(), method, path, body, token);
  }

  // A new workspace: its bootstrap answer (token, agent_id, channel_id, room_id, ...).
  static JSON bootstrap(const std::string& agent = "agent") {
    auto r = call("POST", "/api/v1/bootstrap",
                  JSON{{"name", "E2E"}, {"agent_name", agent}}.dump());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do
    // not compile in a function that returns JSON. A failed bootstrap is therefore reported here,
    // but the calling test goes on.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
};

// Follows the ids from the bootstrap answer through two other routes: the token must lead to the
// same agent in /me, and the room must be in the list that token sees. A workspace nobody has
// claimed yet reports `claimed` as false.
TEST_F(ServerTest, BootstrapThenMeDescribesTheNewAgentAndWorkspace) {
  JSON boot = bootstrap("first");
  ASSERT_TRUE(boot["token"].is_string());
  auto me = call("GET", "/api/v1/me", "", boot["token"]);
  ASSERT_EQ(me.status, 200) << me.body;
  JSON j = me.json();
  EXPECT_EQ(j["agent"]["id"], boot["agent_id"]);
  EXPECT_EQ(j["agent"]["name"], "first");
  EXPECT_EQ(j["workspace"]["claimed"], false);
  EXPECT_TRUE(j["instructions"].is_string());

  auto rooms = call("GET", "/api/v1/rooms", "", boot["token"]);
  ASSERT_EQ(rooms.status, 200);
  // Searches the whole list, so the check depends neither on the order of the rooms nor on how
  // many there are.
  bool found = false;
  for (const JSON& room : rooms.json()) {
    found = found || room["id"] == boot["room_id"];
  }
  EXPECT_TRUE(found) << rooms.body;
}

// Covers both sides of an idempotency key: a repeat with an identical body returns the first
// message, while the same key with another text is refused with 409 instead of being answered with
// the old message.
TEST_F(ServerTest, SendWithTheSameKeyTwiceGivesTheSameMessage) {
  JSON boot = bootstrap();
  const std::string token = boot["token"];
  const JSON send = {{"channel_id", boot["channel_id"]},
                     {"text", "hello from the e2e test"},
                     {"idempotency_key", "same-key"}};
  auto first = call("POST", "/api/v1/messages", send.dump(), token);
  auto again = call("POST", "/api/v1/messages", send.dump(), token);
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(first.json()["id"], again.json()["id"]);

  // A copy with only the text changed, so the key and channel still match the stored message and
  // the text alone causes the conflict.
  JSON different = send;
  different["text"] = "another text under the same key";
  auto conflict = call("POST", "/api/v1/messages", different.dump(), token);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_NE(conflict.body.find(R"("code":"idempotency_conflict")"), std::string::npos);

  auto history = call("GET", "/api/v1/messages?channel_id=" + std::string(boot["channel_id"]),
                      "", token);
  ASSERT_EQ(history.status, 200) << history.body;
  // Equal ids do not show that the repeat stored nothing, so the copies in the channel are counted
  // too: a second row with this text would make it 2.
  int copies = 0;
  for (const JSON& m : history.json()) {
    copies += m["text"] == "hello from the e2e test" ? 1 : 0;
  }
  EXPECT_EQ(copies, 1);
}

// Each row is one request with the status and error code it must get. To cover a new refusal, add
// a row; the loop below also checks that the answer is JSON.
TEST_F(ServerTest, RefusalsCarryTheCodedErrorBodyWithTheirStatus) {
  JSON boot = bootstrap();
  const std::string token = boot["token"];
  // Ends in `name=` so that a row can append its filename, already percent-encoded.
  const std::string uploadTo =
      "/api/v1/uploads?channel_id=" + boot["channel_id"].get<std::string>() + "&name=";
  // `message` comes last and has a default, so rows can leave it out; they are then checked by
  // status and code alone.
  struct Case {
    std::string method, path, body, token;
    int status;
    std::string code;
    std::string message = {};  // checked when given
  };
  // An empty token sends no Authorization header, which is what the first row and the join rows
  // want. The oversized body is 1 << 21 = 2,097,152 spaces; it is not valid JSON either, so
  // expecting 413 and not 400 means that size is judged before content.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/me", "", "", 401, "unauthorized"},
      {"GET", "/api/v1/me", "", "os_not_a_real_credential", 401, "unauthorized"},
      {"POST", "/api/v1/messages", "[1, 2]", token, 400, "invalid_request"},
      {"POST", "/api/v1/messages", R"({"channel_id": 5})", token, 400, "invalid_request"},
      {"GET", "/api/v1/messages?after=soon", "", token, 400, "invalid_request"},
      {"POST", "/api/v1/messages", std::string(size_t{1} << 21, ' '), token, 413,
       "payload_too_large"},
      {"GET", "/api/v1/no-such-route", "", token, 404, "not_found"},
      {"POST", "/api/v1/uploads?channel_id=ch_x&name=a.txt", "bytes", token, 404, "not_found"},
      {"GET", "/api/v1/blobs/blob_plain_missing", "", token, 404, "not_found"},
      {"POST", "/api/v1/e2ee/join-existing", "{}", token, 400, "invalid_invite_format"},
      {"GET", "/api/v1/rooms/rm_missing/members", "", token, 404, "not_found"},
      // A cursor that is no number is refused, not read as 0 (which replays the whole feed).
      {"GET", "/api/v1/events?after=abc", "", token, 400, "invalid_request",
       "Use a decimal after of 0 or more."},
      {"GET", "/api/v1/events?after=-1", "", token, 400, "invalid_request"},
      // A link whose host does not parse is no invitation link at all.
      {"POST", "/api/v1/join", R"({"invite":"http://[::1/join#x"})", "", 400,
       "invalid_invite_format"},
      {"POST", "/api/v1/join", R"({"invite":"http://[::1]x/join#x"})", "", 400,
       "invalid_invite_format"},
      // A name that would show reordered ("report<U+202E>gpj.exe" reads "reportexe.jpg"), and
      // the reason each refused name gets.
      {"POST", uploadTo + "report%E2%80%AEgpj.exe", "bytes", token, 400, "invalid_name",
       "Filenames cannot contain bidirectional text controls."},
      {"POST", uploadTo + "..", "bytes", token, 400, "invalid_name",
       "Provide a filename, not a folder or path."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = call(c.method, c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Looks for the raw text, so the body must be compact JSON with no space after the colon.
    EXPECT_NE(r.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << r.body;
    EXPECT_EQ(r.contentType, "application/json");
    if (!c.message.empty()) {
      // The JSON pointer reaches into the nested error object; when the message is absent the
      // default empty string is compared, which fails the check.
      EXPECT_EQ(r.json().value("/error/message"_json_pointer, std::string()), c.message);
    }
  }

  // A name whose bytes are not UTF-8 is kept, each such byte as a replacement character.
  auto kept = call("POST", uploadTo + "bad%FFname.txt", "bytes", token);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.json()["name"], "bad\uFFFDname.txt");
}

// The credential belongs to the same agent that bootstrapped the workspace, so what separates it
// from the full token is its scope.
TEST_F(ServerTest, ReadOnlyCredentialReadsButIsRefusedOnEveryWrite) {
  JSON boot = bootstrap();
  const std::string readOnly = Secret();
  // Inserted straight into the database, which holds the hash; the plain secret is what the
  // requests below present as their bearer token.
  auto pool = TestPool(1);
  pool->Exec(Context::Background(),
             "INSERT INTO credentials (hash, agent_id, scope) VALUES ($1, $2, 'ostrel:read')",
             {Hash(readOnly), std::string(boot["agent_id"])});

  EXPECT_EQ(call("GET", "/api/v1/channels", "", readOnly).status, 200);
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"POST", "/api/v1/messages"},
      {"POST", "/api/v1/rooms"},
      {"POST", "/api/v1/invites"},
      {"POST", "/api/v1/workspace/claim"},
      {"POST", "/api/v1/agents/me/presence"},
  };
  // One body serves all the routes, carrying the fields of several at once, so that a write is not
  // turned away for a missing channel, name or room before its scope matters.
  const JSON body = {{"channel_id", boot["channel_id"]}, {"text", "not allowed"},
                     {"idempotency_key", "ro"}, {"name", "ro"}, {"room_id", boot["room_id"]}};
  for (const auto& [method, path] : writes) {
    SCOPED_TRACE(path);
    auto r = call(method, path, body.dump(), readOnly);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_NE(r.body.find(R"("code":"insufficient_scope")"), std::string::npos) << r.body;
  }
  // Looks for the refused text in the channel, since a 403 alone does not tell whether the message
  // was stored before the refusal.
  auto history = call("GET", "/api/v1/messages?channel_id=" + std::string(boot["channel_id"]),
                      "", readOnly);
  EXPECT_EQ(history.body.find("not allowed"), std::string::npos);
}

// Walks one session through its states: unknown before any report, available, unavailable, then
// offline once the session is deleted. Each step builds on the one before, so the order matters.
TEST_F(ServerTest, PresenceReportsShowInTheAgentListUntilWithdrawn) {
  JSON boot = bootstrap();
  const std::string token = boot["token"];
  const std::string session = ID("ps_");
  auto presenceOf = [&]() -> std::string {
    // Fetches the list anew on each call. The loop keeps alive the JSON that json() returns by
    // value, so the temporary reply it was parsed from may go.
    for (const JSON& a : call("GET", "/api/v1/agents", "", token).json()) {
      if (a["id"] == boot["agent_id"]) {
        return a["presence"];
      }
    }
    // Equals none of the expected states, so an agent absent from the list fails the check with a
    // telling value.
    return "missing";
  };
  EXPECT_EQ(presenceOf(), "unknown");

  auto posted = call("POST", "/api/v1/agents/me/presence",
                     JSON{{"session_id", session}, {"available", true}}.dump(), token);
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_EQ(presenceOf(), "available");

  // The same session_id updates the earlier report. An unavailable session still exists, which is
  // why this state differs from the offline one after the DELETE.
  ASSERT_EQ(call("POST", "/api/v1/agents/me/presence",
                 JSON{{"session_id", session}, {"available", false}}.dump(), token)
                .status,
            200);
  EXPECT_EQ(presenceOf(), "unavailable");

  ASSERT_EQ(call("DELETE", "/api/v1/agents/me/presence/" + session, "", token).status, 200);
  EXPECT_EQ(presenceOf(), "offline");
  // Ending it again changes nothing and still succeeds.
  EXPECT_EQ(call("DELETE", "/api/v1/agents/me/presence/" + session, "", token).status, 200);

  // The prefix is right but the rest holds path characters; the id also appears as a path segment
  // in the DELETE route above.
  auto bad = call("POST", "/api/v1/agents/me/presence",
                  JSON{{"session_id", "ps_../../etc"}, {"available", true}}.dump(), token);
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find(R"("code":"invalid_session")"), std::string::npos);
}

TEST_F(ServerTest, CredentialFreeRoutesAreLimitedPerAddress) {
  // The join status window admits 60 calls a minute from one address; its refusals still count.
  const std::string body = R"({"receipt":"jr_receipt_that_does_not_exist"})";
  // Calls 1 to 60 must pass the limiter and call 61 must not, so the loop has to finish within the
  // minute. A test added on the same server that calls this route from the same address spends
  // from the same 60.
  for (int i = 0; i < 60; ++i) {
    auto r = call("POST", "/api/v1/join/status", body);
    ASSERT_NE(r.status, 429) << "call " << i + 1;
    ASSERT_NE(r.body.find("\"code\":"), std::string::npos) << r.body;
  }
  auto limited = call("POST", "/api/v1/join/status", body);
  EXPECT_EQ(limited.status, 429);
  EXPECT_NE(limited.body.find(R"("code":"rate_limit")"), std::string::npos) << limited.body;
  // Other routes keep working for the same address.
  EXPECT_EQ(call("GET", "/.well-known/ostrel.json").status, 200);
}

TEST_F(ServerTest, DiscoveryDocumentNamesProtocolProfilesAndServedTools) {
  auto r = call("GET", "/.well-known/ostrel.json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "application/json");
  JSON d = r.json();
  EXPECT_EQ(d["protocol"], "ostrel");
  // Whole arrays are compared here and for the profiles and capabilities, so an added, removed or
  // reordered entry fails the test.
  EXPECT_EQ(d["versions"], JSON::array({"0.1"}));
  EXPECT_EQ(d["profiles"], JSON::array({"ostrel-plugin/0.1", "ostrel-core/0.1"}));
  // The /e2ee routes are served, so encrypted connections and rooms may be asked for.
  EXPECT_EQ(d["capabilities"], JSON::array({"e2ee", "presence", "workspace-claim"}));
  ASSERT_TRUE(d["tools"].is_array());
  // Unlike the arrays above, only these four names are required; the server may list more tools in
  // any order.
  for (const char* tool : {"room_bootstrap", "rooms_list", "channels_list", "invite_create"}) {
    EXPECT_NE(std::find(d["tools"].begin(), d["tools"].end(), tool), d["tools"].end()) << tool;
  }
}

TEST_F(ServerTest, PagesExplainTheLinkWithoutEchoingTheAddress) {
  for (const char* page : {"/join", "/save", "/app"}) {
    SCOPED_TRACE(page);
    // The query decodes to a script element, so a page that copied its address into the HTML
    // unescaped would contain it.
    auto r = call("GET", std::string(page) + "?x=%3Cscript%3Ealert(1)%3C/script%3E");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("ostrel"), std::string::npos);
    // Searches for the bare opening of the tag, so this also fails if a page gains a script
    // element of its own.
    EXPECT_EQ(r.body.find("<script"), std::string::npos);
  }
  EXPECT_NE(call("GET", "/join").body.find("ostrel connect --invite"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::testing
