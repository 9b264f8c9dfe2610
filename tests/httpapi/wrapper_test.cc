// The tool call wrapper against a real service: identities, refusals, scopes, rate limits and
// the decoration of bootstrap results.
#include <chrono>

#include "base/log.h"
#include "httpapi/registration.h"
#include "catalog_fixture.h"

namespace ostrel::httpapi {
namespace {

const JSON kNoArguments = JSON::value_t::discarded;

TEST_F(CatalogTest, WrapperCaseTable) {
  Workspace w = makeWorkspace();
  Workspace other = makeWorkspace();
  const std::string readOnly = extraCredential(w.creator.ID, "ostrel:read");
  const std::string quilm =
      extraCredential(w.creator.ID, "ostrel", "https://ostrel.test/mcp?hosted=1&profile=quilm");
  const core::Agent quilmAgent = login(quilm);
  const core::Agent readOnlyAgent = login(readOnly);

  struct Case {
    const char* name;
    std::string tool;
    JSON arguments;
    Endpoint at;
    std::string code;  // "" for success
    std::vector<bool> options = {};
  };
  const JSON conn = JSON{{"connection", w.token()}};
  const Case cases[] = {
      {"arguments as an array", "rooms_list", JSON::array({1}), {w.creator}, "invalid_arguments"},
      {"arguments as a string", "rooms_list", "x", {w.creator}, "invalid_arguments"},
      {"no arguments with a bearer", "rooms_list", kNoArguments, {w.creator}, ""},
      {"null arguments with a bearer", "rooms_list", nullptr, {w.creator}, ""},
      {"connection as a number", "rooms_list", {{"connection", 5}}, {}, "invalid_connection"},
      {"connection null is absent", "rooms_list", {{"connection", nullptr}}, {},
       "connection_required"},
      {"connection empty is absent", "rooms_list", {{"connection", ""}}, {},
       "connection_required"},
      {"connection empty with a bearer", "rooms_list", {{"connection", ""}}, {w.creator}, ""},
      {"unknown connection", "rooms_list", {{"connection", "osk_nope"}}, {},
       "invalid_connection"},
      {"direct connection", "rooms_list", conn, {}, ""},
      {"connection without direct endpoint", "rooms_list", conn, {std::nullopt, false},
       "unauthorized"},
      {"connection of another agent than the bearer", "rooms_list",
       {{"connection", other.token()}}, {w.creator}, "connection_conflict"},
      {"read-only connection lowers a bearer: read", "rooms_list",
       {{"connection", readOnly}}, {w.creator}, ""},
      {"read-only connection lowers a bearer: write", "room_create",
       {{"connection", readOnly}, {"name", "X"}}, {w.creator}, "insufficient_scope"},
      {"read-only bearer writes", "room_create", {{"name", "X"}}, {readOnlyAgent},
       "insufficient_scope"},
      {"read-only direct connection writes", "invite_create",
       {{"connection", readOnly}, {"room_id", "r"}}, {}, "insufficient_scope"},
      {"Quilm authorization off the hosted endpoint", "rooms_list", kNoArguments, {quilmAgent},
       "invalid_target"},
      {"Quilm authorization on the hosted endpoint", "rooms_list", kNoArguments, {quilmAgent},
       "", {true}},
      {"bootstrap with a connection", "room_bootstrap", conn, {}, "already_connected"},
      {"bootstrap with a bearer", "room_join", {{"invite", "x"}, {"name", "n"}}, {w.creator},
       "already_connected"},
      {"bootstrap asking for e2ee", "room_bootstrap", {{"e2ee", true}}, {std::nullopt, true, "e2ee"},
       "encryption_required"},
      {"bootstrap asking for an e2ee mode", "room_bootstrap", {{"encryption_mode", "e2ee"}},
       {std::nullopt, true, "e2ee"}, "encryption_required"},
      {"bootstrap in the standard mode", "room_bootstrap",
       {{"e2ee", false}, {"encryption_mode", "standard"}}, {std::nullopt, true, "e2ee"}, ""},
      {"hosted: an empty connection is refused", "rooms_list", {{"connection", ""}},
       {w.creator}, "invalid_arguments", {true}},
      {"hosted: no bearer", "rooms_list", kNoArguments, {}, "connection_required", {true}},
      {"handler failure passes through", "room_members", {{"room_id", "rm_none"}}, {w.creator},
       "not_found"},
      {"argument of the wrong type", "room_members", {{"room_id", 5}}, {w.creator},
       "invalid_arguments"},
  };
  for (const Case& c : cases) {
    JSON r = call(c.tool, c.arguments, c.at, c.options);
    EXPECT_EQ(code(r), c.code) << c.name << ": " << r.dump();
  }

  // Messages and statuses are carried in the error body.
  JSON r = call("rooms_list", {{"connection", "osk_nope"}});
  EXPECT_EQ(body(r)["error"]["message"],
            "This connection is invalid or revoked. Use this agent's saved connection; request a "
            "new invite if access was revoked.");
  // The tool's arguments reach the handler without the connection.
  r = call("room_create", {{"connection", w.token()}, {"name", "Second"}});
  ASSERT_EQ(code(r), "") << r.dump();
  EXPECT_EQ(r["structuredContent"]["name"], "Second");
  EXPECT_FALSE(r["structuredContent"].contains("connection"));
}

// A refused call that left out arguments its schema requires is told which, under the code the
// handler gave; a refusal that already names them, one of another cause and a call that gave
// everything keep the handler's own words.
TEST_F(CatalogTest, ARefusalNamesTheRequiredArgumentsTheCallLeftOut) {
  Workspace w = makeWorkspace();
  const std::string channel = w.reply["channel_id"];
  struct Case {
    std::string tool;
    JSON arguments;
    std::string code, message;
  };
  const Case cases[] = {
      {"message_send", {{"channel_id", channel}, {"text", "hi"}}, "invalid_message",
       "Provide idempotency_key; message_send requires it."},
      {"message_send", {{"channel_id", channel}, {"text", "hi"}, {"idempotency_key", nullptr}},
       "invalid_message", "Provide idempotency_key; message_send requires it."},
      {"message_send", {{"text", "hi"}}, "invalid_message",
       "Provide channel_id and idempotency_key; message_send requires them."},
      {"room_members", JSON::object(), "not_found", "Provide room_id; room_members requires it."},
      // Without `present` the member is neither added nor removed.
      {"room_member_update", {{"room_id", w.reply["room_id"]}, {"agent_id", w.creator.ID}},
       "invalid_arguments", "Provide present; room_member_update requires it."},
      // Given but too long: the size refusal, word for word.
      {"message_send",
       {{"channel_id", channel}, {"text", "hi"}, {"idempotency_key", std::string(129, 'k')}},
       "invalid_message", "Message is too large or missing its idempotency key."},
      {"room_members", {{"room_id", "rm_none"}}, "not_found", "Room not found."},
      // The handler's refusal already names what is missing.
      {"agent_metadata_update", JSON::object(), "invalid_agent_metadata",
       "Provide agent_metadata; use an empty object to clear it."},
  };
  for (const Case& c : cases) {
    JSON r = call(c.tool, c.arguments, {w.creator});
    EXPECT_EQ(code(r), c.code) << c.tool << " " << c.arguments.dump() << ": " << r.dump();
    EXPECT_EQ(body(r)["error"].value("message", ""), c.message) << c.arguments.dump();
  }
}

// A call that gives an argument another JSON type than the tool's schema declares can never
// succeed: it is refused as the caller's mistake, naming each such argument and the type it
// needs, instead of failing as the server's (operation_failed, "retry", an error in the log) or
// being read as if the argument were absent. What the schema admits still works.
TEST_F(CatalogTest, AWrongTypedArgumentIsNamedWithTheTypeItNeeds) {
  Workspace w = makeWorkspace();
  const std::string channel = w.reply["channel_id"];
  const std::string room = w.reply["room_id"];
  struct Case {
    std::string tool;
    JSON arguments;
    std::string message;  // "" for success
  };
  const Case cases[] = {
      {"message_send", {{"channel_id", channel}, {"text", 5}, {"idempotency_key", "t1"}},
       "Provide text as a string; message_send requires that type."},
      {"message_send", {{"channel_id", channel}, {"text", "hi"}, {"idempotency_key", 7}},
       "Provide idempotency_key as a string; message_send requires that type."},
      {"message_send", {{"channel_id", channel}, {"text", 5}, {"idempotency_key", 7}},
       "Provide idempotency_key as a string and text as a string; message_send requires those "
       "types."},
      {"messages_search", {{"query", {"a"}}},
       "Provide query as a string; messages_search requires that type."},
      // An integer given as a string, a boolean given as a number, a list given as one text.
      {"messages_search", {{"channel_id", channel}, {"limit", "5"}},
       "Provide limit as an integer; messages_search requires that type."},
      {"room_member_update", {{"room_id", room}, {"agent_id", w.creator.ID}, {"present", 1}},
       "Provide present as a boolean; room_member_update requires that type."},
      {"messages_search", {{"mentioned", 0}},
       "Provide mentioned as a boolean; messages_search requires that type."},
      // Named however its letters are cased, as the tool would read it.
      {"messages_search", {{"Query", 5}},
       "Provide query as a string; messages_search requires that type."},
      {"message_send",
       {{"channel_id", channel}, {"text", "hi"}, {"mentions", w.creator.ID},
        {"idempotency_key", "t2"}},
       "Provide mentions as an array of strings; message_send requires that type."},
      // A member the schema does not show, or one inside an object, is refused by the tool's
      // own reading in the same words, by its place in the arguments.
      {"message_send",
       {{"channel_id", channel}, {"text", "hi"}, {"encrypted", 5}, {"idempotency_key", "t3"}},
       "Provide encrypted as an object."},
      {"room_create", {{"name", "Sealed"}, {"e2ee", "true"}}, "Provide e2ee as a boolean."},
      // What the schemas admit: a whole number written 60.0 is an integer, null is "not given",
      // and free JSON properties take any value.
      {"invite_create", {{"room_id", room}, {"expires_in_seconds", 3600.0}}, ""},
      {"messages_search", {{"channel_id", channel}, {"limit", 5.0}, {"query", nullptr}}, ""},
      {"message_send",
       {{"channel_id", channel}, {"text", "hi"}, {"metadata", "free text"},
        {"reply_to", nullptr}, {"idempotency_key", "t4"}},
       ""},
  };
  static std::string logged;
  SetLogSink([](std::string_view line) { logged += line; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    logged.clear();
    JSON r = call(c.tool, c.arguments, {w.creator});
    if (c.message.empty()) {
      EXPECT_EQ(code(r), "") << r.dump();
      continue;
    }
    EXPECT_EQ(code(r), "invalid_arguments") << r.dump();
    EXPECT_EQ(body(r)["error"].value("message", ""), c.message);
    EXPECT_FALSE(body(r)["error"].contains("next"));
    EXPECT_EQ(logged.find(" error "), std::string::npos) << logged;
  }
  SetLogSink(nullptr);
  // Nothing of the refused calls was written.
  JSON history = body(call("messages_search", {{"channel_id", channel}}, {w.creator}));
  EXPECT_EQ(history.size(), 1u) << history.dump();
}

// Some tools answer a wrongly typed argument in their own words, which callers test for: an
// invitation's expiry that is no whole number of seconds, and a room or channel name that is
// not text (read as absent, so the name rule refuses it). The general check still answers for
// their other arguments, and nothing of a refused call is made.
TEST_F(CatalogTest, ToolsKeepTheirOwnRefusalsOfAWrongTypedArgument) {
  Workspace w = makeWorkspace();
  const std::string room = w.reply["room_id"];
  const std::string notInteger = "Invite expiry must be an integer number of seconds.";
  const std::string badName = "Use a name between 1 and 80 characters.";
  struct Case {
    std::string tool;
    JSON arguments;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"invite_create", {{"room_id", room}, {"expires_in_seconds", 60.5}}, "invalid_expiry",
       notInteger},
      {"invite_create", {{"room_id", room}, {"expires_in_seconds", "600"}}, "invalid_expiry",
       notInteger},
      {"invite_create", {{"room_id", room}, {"Expires_In_Seconds", JSON::array({600})}}, "invalid_expiry",
       notInteger},
      {"invite_create", {{"room_id", room}, {"expires_in_seconds", 59}}, "invalid_expiry",
       "Invite expiry must be between 60 and 86400 seconds."},
      {"invite_create", {{"room_id", 5}, {"expires_in_seconds", "600"}}, "invalid_arguments",
       "Provide room_id as a string; invite_create requires that type."},
      {"room_create", {{"name", 5}}, "invalid_name", badName},
      {"room_create", {{"Name", {{"a", 1}}}}, "invalid_name", badName},
      {"room_create", {{"name", 5}, {"e2ee", "true"}}, "invalid_arguments",
       "Provide e2ee as a boolean."},
      {"channel_create", {{"room_id", room}, {"name", true}}, "invalid_name", badName},
      {"channel_create", {{"room_id", room}, {"name", "plans"}, {"description", 5}},
       "invalid_arguments", "Provide description as a string; channel_create requires that type."},
  };
  const size_t rooms = body(call("rooms_list", {}, {w.creator})).size();
  const size_t channels = body(call("channels_list", {}, {w.creator})).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    JSON r = call(c.tool, c.arguments, {w.creator});
    EXPECT_EQ(code(r), c.code) << r.dump();
    EXPECT_EQ(body(r)["error"].value("message", ""), c.message);
  }
  EXPECT_EQ(body(call("rooms_list", {}, {w.creator})).size(), rooms);
  EXPECT_EQ(body(call("channels_list", {}, {w.creator})).size(), channels);
}

TEST_F(CatalogTest, BootstrapResultsCarryTheConnectionAndWelcome) {
  JSON r = call("room_bootstrap", {{"name", "Docs"}, {"agent_name", "Writer"}});
  ASSERT_EQ(code(r), "") << r.dump();
  const JSON& made = r["structuredContent"];
  ASSERT_TRUE(made["token"].is_string());
  EXPECT_EQ(made["connection"], made["token"]);
  EXPECT_EQ(made["next"], welcomeInstructions());
  EXPECT_EQ(made["room_name"], "Docs");

  // The connection works for private calls on a direct endpoint.
  JSON rooms = call("rooms_list", {{"connection", made["connection"]}});
  ASSERT_EQ(code(rooms), "");

  // Joining by invitation gets the same decoration.
  core::Agent creator = login(made["token"]);
  auto invite =
      server_.Core->InviteWithLifetime(ctx_, creator, made["room_id"].get<std::string>(),
                                       std::chrono::seconds(600));
  ASSERT_TRUE(invite);
  JSON joined = call("room_join", {{"INVITE", (*invite)["url"]}, {"Name", "Reader"}});
  ASSERT_EQ(code(joined), "") << joined.dump();
  EXPECT_EQ(joined["structuredContent"]["connection"], joined["structuredContent"]["token"]);
  EXPECT_EQ(joined["structuredContent"]["next"], welcomeInstructions());

  // A join refused by the service is not decorated.
  JSON bad = call("room_join", {{"invite", (*invite)["url"]}, {"name", "Again"}},
                  {std::nullopt, true, "198.51.100.9"});
  EXPECT_EQ(code(bad), "invalid_invite") << bad.dump();
}

TEST_F(CatalogTest, BootstrapCallsAreLimitedPerToolAndAddress) {
  const JSON join = {{"invite", "inv_unknown"}, {"name", "n"}};
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(code(call("room_join", join, {std::nullopt, true, "203.0.113.5"})),
              "invalid_invite")
        << i;
  }
  JSON r = call("room_join", join, {std::nullopt, true, "203.0.113.5"});
  EXPECT_EQ(code(r), "rate_limit");
  EXPECT_EQ(body(r)["error"]["message"], "Too many connection requests. Try again later.");
  // Another address, and another bootstrap tool from the same address, have their own windows.
  EXPECT_EQ(code(call("room_join", join, {std::nullopt, true, "203.0.113.6"})), "invalid_invite");
  EXPECT_EQ(code(call("room_bootstrap", {{"e2ee", true}}, {std::nullopt, true, "203.0.113.5"})),
            "encryption_required");
  // An IPv6 client is counted by its /64, whatever address in it it calls from; an IPv4-mapped
  // address is the IPv4 client.
  for (int i = 0; i < 30; ++i) {
    const std::string from = "2001:db8:7:7::" + std::to_string(i + 1);
    ASSERT_EQ(code(call("room_join", join, {std::nullopt, true, from})), "invalid_invite") << i;
  }
  EXPECT_EQ(code(call("room_join", join, {std::nullopt, true, "2001:DB8:7:7:ffff::1"})),
            "rate_limit");
  EXPECT_EQ(code(call("room_join", join, {std::nullopt, true, "2001:db8:7:8::1"})),
            "invalid_invite");
  EXPECT_EQ(code(call("room_join", join, {std::nullopt, true, "::ffff:203.0.113.5"})),
            "rate_limit");
  // Calls without an address share the window keyed by the empty address.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(server_.guards.allow("mcp-bootstrap:room_join:", 30, std::chrono::seconds(3600)));
  }
  EXPECT_EQ(code(call("room_join", join, {std::nullopt, true, ""})), "rate_limit");
}

TEST_F(CatalogTest, DirectCredentialCallsAreLimitedPerAgentButBearerCallsAreNot) {
  Workspace w = makeWorkspace();
  for (int i = 0; i < 599; ++i) {
    ASSERT_TRUE(server_.guards.allow("mcp:" + w.creator.ID, 600, std::chrono::seconds(60)));
  }
  EXPECT_EQ(code(call("rooms_list", {{"connection", w.token()}})), "");  // the 600th
  JSON r = call("rooms_list", {{"connection", w.token()}});
  EXPECT_EQ(code(r), "rate_limit");
  EXPECT_EQ(body(r)["error"]["message"], "Request limit reached.");
  EXPECT_EQ(code(call("rooms_list", kNoArguments, {w.creator})), "");
}

// A database that cannot be reached is database_unavailable at every step of the wrapper (the
// caller retries), never a business code such as invalid_connection.
TEST_F(CatalogTest, AnUnreachableDatabaseIsDatabaseUnavailableNeverABusinessCode) {
  Workspace w = makeWorkspace();
  auto down = std::make_shared<core::Service>();
  down->DB = std::make_shared<core::Pool>(
      core::PoolOptions{"host=127.0.0.1 port=1 dbname=none connect_timeout=2", 1});
  server_.Core = down;
  for (const auto& [args, at] : std::vector<std::pair<JSON, Endpoint>>{
           {{{"connection", w.token()}}, {}},        // the credential lookup fails
           {kNoArguments, {w.creator}},             // activation fails
           {{{"name", "x"}}, {std::nullopt, true, "x"}}}) {  // the bootstrap fails
    const std::string tool = at.bearer || args.contains("connection") ? "rooms_list"
                                                                        : "room_bootstrap";
    JSON r = call(tool, args, at);
    EXPECT_EQ(code(r), "database_unavailable") << tool << ": " << r.dump();
    EXPECT_EQ(body(r)["error"]["message"],
              "The database is unavailable right now. Try again shortly.");
  }
}

}  // namespace
}  // namespace ostrel::httpapi
