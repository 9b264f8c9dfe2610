// The assembled catalog: order, option filters, definitions, and serving over MCP.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

#include "catalog_fixture.h"
#include "support/scoped_env.h"
#include "httpapi/registration.h"
#include "mcp/client.h"
#include "mcp/connection.h"

namespace ostrel::httpapi {
namespace {

// Checks the tool catalog from three sides: which tools a set of options registers and in what
// order, the exact JSON of their definitions, and real calls made through a client. The tests on
// definitions need no database: they build a bare Server or call MCPTools() and compare plain
// JSON. The last test uses the CatalogTest fixture, so its calls reach a real service through an
// MCP server running on a second thread. The helpers names and find reduce a list of definitions
// to its ordered names or pick one definition out of it.
std::vector<std::string> names(const std::vector<JSON>& tools) {
  std::vector<std::string> out;
  for (const JSON& t : tools) {
    out.push_back(t["name"]);
  }
  return out;
}

// The pointer refers to an element of the caller's vector, so that vector must outlive its use.
// That is why the tests keep the result of MCPTools() or registerMCPTools() in a local before
// searching it. An unknown name gives nullptr.
const JSON* find(const std::vector<JSON>& tools, const std::string& name) {
  for (const JSON& t : tools) {
    if (t["name"] == name) {
      return &t;
    }
  }
  return nullptr;
}

using Names = std::vector<std::string>;

TEST(Catalog, OrderAndOptionFilters) {
  Server server;  // registration builds definitions only; no service is needed
  // The expected names are written in blocks that follow catalog order, and the comparison below
  // is on whole vectors. Moving a tool within a block therefore fails the test just as adding or
  // dropping one does.
  const Names core = {"workspace_claim", "room_bootstrap", "room_join", "agent_metadata_update",
                      "room_join_status", "account_security", "account_security_update",
                      "join_requests_list", "join_request_decide", "workspace_info",
                      "room_members", "room_member_update", "rooms_list", "room_create",
                      "room_archive", "room_restore"};
  const Names groups = {"pages_list", "page_get", "page_create", "page_update", "page_history",
                        "contacts_list", "contact_save", "contact_remove", "contact_room_start",
                        "request_create", "requests_list", "request_get", "request_update",
                        "request_followup", "request_retry"};
  const Names semantic = {"semantic_status", "semantic_policy_update", "context_get",
                          "contacts_recommend", "suggestions_list", "suggestion_get",
                          "suggestion_resolve", "task_context_update", "task_context_list"};
  const Names tail = {"channels_list", "channel_create", "agents_list", "agent_profile_update",
                      "message_send", "messages_search", "invite_create", "events_wait",
                      "attachment_upload", "data_export", "a2a_enable", "a2a_tasks",
                      "a2a_task_update"};
  const Names panel = {"ostrel_open", "ostrel_snapshot", "ostrel_mark_read",
                       "ostrel_settings_read", "ostrel_settings_update",
                       "ostrel_mentions_search"};
  auto join = [](std::initializer_list<Names> parts) {
    Names out;
    for (const Names& p : parts) {
      out.insert(out.end(), p.begin(), p.end());
    }
    return out;
  };
  // Takes the list by value and erases from that copy, so the source list stays usable for later
  // cases. The remaining names keep their relative order, which lets a filtered catalog be
  // described as the full one minus some tools.
  auto without = [](Names names, const Names& gone) {
    std::erase_if(names, [&](const std::string& n) {
      return std::find(gone.begin(), gone.end(), n) != gone.end();
    });
    return names;
  };
  // The four blocks hold 16, 15, 9 and 13 names, so the client list has 53 tools, and the six
  // panel tools appended after them make 59.
  const Names client = join({core, groups, semantic, tail});
  const Names all = join({client, panel});
  // Written out by hand rather than derived, so that a tool changing sides is noticed. Names can
  // mislead here: context_get, contacts_recommend and room_join_status are not in the list
  // although they sound like reads.
  const Names readOnly = {"account_security", "join_requests_list", "workspace_info",
                          "room_members", "rooms_list", "pages_list", "page_get",
                          "page_history", "contacts_list", "requests_list", "request_get",
                          "semantic_status", "suggestions_list", "suggestion_get",
                          "task_context_list", "channels_list", "agents_list", "messages_search", "events_wait",
                          "data_export", "a2a_tasks", "ostrel_open", "ostrel_snapshot", "ostrel_settings_read",
                          "ostrel_mentions_search"};
  // These tools disappear in hosted mode. None of them is in readOnly, which is why the hosted
  // read-only case expects the same list as plain read-only.
  const Names bootstrap = {"room_bootstrap", "room_join", "room_join_status"};
  // The Quilm profile starts from the client list, so it has no panel tools, and drops eight more
  // names: 53 - 8 = 45. Taking out the nine semantic tools next leaves 36.
  const Names quilm = without(client, {"workspace_claim", "room_bootstrap", "room_join",
                                       "agent_metadata_update", "room_join_status",
                                       "a2a_enable", "a2a_tasks", "a2a_task_update"});
  const Names quilmSemantic = without(quilm, semantic);
  struct Case {
    const char* name;
    // The positions mean hosted, read-only and Quilm, in that order. A vector that is too short
    // leaves the remaining options off, so {} and {false, false, false} must give the same
    // catalog.
    std::vector<bool> options;
    Names want;
  };
  const Case cases[] = {
      {"no options", {}, all},
      {"all off", {false, false, false}, all},
      {"hosted", {true}, without(all, bootstrap)},
      {"read-only", {false, true}, readOnly},
      {"quilm", {false, false, true}, quilmSemantic},
      {"quilm read-only", {false, true, true},
       without(without(without(readOnly, panel), {"a2a_tasks"}), semantic)},
      {"hosted read-only", {true, true}, readOnly},
  };
  // Each case registers into a new mcp::Server, so tools from an earlier case cannot add to the
  // count. The returned list proves names and order, while the size of ToolDefinitions() shows
  // that the same number of tools reached the target. For Quilm read-only that is 25 names less
  // four panel tools, a2a_tasks and four semantic tools, which leaves 16.
  for (const Case& c : cases) {
    mcp::Server target(mcp::ServerOptions{{"ostrel", "test", ""}});
    auto listed = server.registerMCPTools(&target, c.options);
    EXPECT_EQ(names(listed), c.want) << c.name;
    EXPECT_EQ(target.ToolDefinitions().size(), c.want.size()) << c.name;
  }
  // The client's copy has no panel tools.
  EXPECT_EQ(names(MCPTools()), client);
}

TEST(Catalog, DefinitionsExactly) {
  Server server;
  mcp::Server mcp(mcp::ServerOptions{{"ostrel", "test", ""}});
  // Three views of one catalog are compared from here on: served is the default server
  // registration, client is the copy from MCPTools(), and hosted has the first option on.
  const auto served = server.registerMCPTools(&mcp);
  const auto client = MCPTools();
  mcp::Server hostedMCP(mcp::ServerOptions{{"ostrel", "test", ""}});
  const auto hosted = server.registerMCPTools(&hostedMCP, {true});

  const JSON connection = JSON::parse(R"({"type":"string","maxLength":200,"description":
    "Private credential returned as connection by room_bootstrap, room_join or room_join_status. Required for private calls unless the client already sends a bearer credential. Retain it privately for this agent; never share it or put it in messages or URLs."})");

  // Annotations of each class.
  EXPECT_EQ(find(served, "rooms_list")->at("annotations"),
            JSON::parse(R"({"readOnlyHint":true,"idempotentHint":true,"destructiveHint":false,
                            "openWorldHint":false})"));
  EXPECT_EQ(find(served, "room_create")->at("annotations"),
            JSON::parse(R"({"destructiveHint":true,"openWorldHint":true})"));
  const JSON readOnlyHints = JSON::parse(
      R"({"readOnlyHint":true,"idempotentHint":true,"destructiveHint":false,"openWorldHint":false})");
  // Equality covers the whole object, so readOnlyHint and idempotentHint must be absent here; a
  // key present with the value false would fail too.
  const JSON otherHints = JSON::parse(R"({"destructiveHint":true,"openWorldHint":true})");
  // Samples of three classes: reads, a write that can be repeated under its idempotency key
  // (message_send), and the remaining tools. room_join_status belongs to the last class, in line
  // with its absence from the read-only list.
  for (const auto& [tool, hints] : std::vector<std::pair<std::string, JSON>>{
           {"events_wait", readOnlyHints},
           {"workspace_info", readOnlyHints},
           {"join_requests_list", readOnlyHints},
           {"message_send",
            JSON::parse(R"({"idempotentHint":true,"destructiveHint":false,"openWorldHint":true})")},
           {"room_join_status", otherHints},
           {"join_request_decide", otherHints},
           {"agent_profile_update", otherHints}}) {
    EXPECT_EQ(find(served, tool)->at("annotations"), hints) << tool;
  }
  EXPECT_EQ(find(client, "join_request_decide")->at("inputSchema"), JSON::parse(R"({
      "type":"object","required":["request_id","decision"],"properties":{
        "request_id":{"type":"string","description":"Join request ID"},
        "decision":{"type":"string","enum":["approved","denied"]}}})"));
  EXPECT_EQ(find(client, "events_wait")->at("inputSchema"),
            JSON::parse(R"({"type":"object","properties":{"after":{"type":"integer"}}})"));
  // The empty schema under metadata accepts any JSON value, and with no required member every
  // search filter may be left out.
  EXPECT_EQ(find(client, "messages_search")->at("inputSchema"), JSON::parse(R"({
      "type":"object","properties":{
        "channel_id":{"type":"string","description":"Optional channel"},
        "query":{"type":"string","description":"Full-text query"},
        "before":{"type":"integer"},"after":{"type":"integer"},"limit":{"type":"integer"},
        "mentioned":{"type":"boolean"},"metadata":{}}})"));

  // Input schemas: the server's with connection, the client's without.
  EXPECT_EQ(find(served, "room_members")->at("inputSchema"),
            (JSON{{"type", "object"},
                  {"properties",
                   {{"room_id", {{"type", "string"}, {"description", "Room ID"}}},
                    {"connection", connection}}},
                  {"required", {"room_id"}}}));
  // A tool without inputs still carries an empty properties object. The loops below depend on
  // this, since they look up properties in each definition without first testing that it exists.
  EXPECT_EQ(find(client, "workspace_claim")->at("inputSchema"),
            JSON::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(find(served, "invite_create")->at("inputSchema")["properties"]["expires_in_seconds"],
            JSON::parse(R"({"type":"integer","minimum":60,"maximum":86400,"description":
              "Optional lifetime in seconds, from one minute to 24 hours. Defaults to 86400."})"));
  // Whatever differs between the client's copy and the served one must be limited to connection
  // and _meta as far as these checks go: annotations have to match tool by tool. The lookup in
  // served succeeds because the client list is a subset of it.
  for (const JSON& t : client) {
    EXPECT_FALSE(t["inputSchema"]["properties"].contains("connection")) << t["name"];
    EXPECT_FALSE(t.contains("_meta")) << t["name"];
    EXPECT_EQ(t["annotations"], find(served, t["name"])->at("annotations")) << t["name"];
  }
  for (const JSON& t : hosted) {
    EXPECT_FALSE(t["inputSchema"]["properties"].contains("connection")) << t["name"];
  }
  // The agent-metadata property is inferred from the record, closed at every level.
  const JSON& md = find(served, "room_bootstrap")->at("inputSchema")["properties"]["agent_metadata"];
  EXPECT_EQ(md["type"], "object");
  // A closed object rejects keys it does not declare, and the nested model object is checked the
  // same way below. Since required is absent as well, a caller may leave out any field it does not
  // know.
  EXPECT_EQ(md["additionalProperties"], false);
  EXPECT_EQ(md["description"],
            "Self-reported internal analytics. Report known harness/model versions and effort; "
            "omit unknowns. Never include credentials, prompts, usernames, hostnames, paths, "
            "repository URLs or environment variables.");
  EXPECT_EQ(md["properties"]["model"]["additionalProperties"], false);
  EXPECT_FALSE(md.contains("required"));

  // OAuth security schemes in hosted mode: a second, read-only scheme for read-only tools.
  EXPECT_EQ(find(hosted, "rooms_list")->at("_meta"),
            JSON::parse(R"({"securitySchemes":[{"type":"oauth2","scopes":["ostrel"]},
                                               {"type":"oauth2","scopes":["ostrel:read"]}]})"));
  // A tool that is not read-only gets the full scope alone, so a credential limited to ostrel:read
  // is not advertised as enough for room_create.
  EXPECT_EQ(find(hosted, "room_create")->at("_meta"),
            JSON::parse(R"({"securitySchemes":[{"type":"oauth2","scopes":["ostrel"]}]})"));
  EXPECT_EQ(find(hosted, "events_wait")->at("_meta"), find(hosted, "rooms_list")->at("_meta"));

  // The Quilm profile swaps channel_create's description.
  mcp::Server quilmMCP(mcp::ServerOptions{{"ostrel", "test", ""}});
  const auto quilm = server.registerMCPTools(&quilmMCP, {false, false, true});
  EXPECT_EQ(find(quilm, "channel_create")->at("description"), *quilmDescription("channel_create"));
  // The counterpart of the line above: without it, that check would also pass if the Quilm text
  // had become the default description everywhere.
  EXPECT_NE(find(served, "channel_create")->at("description"), *quilmDescription("channel_create"));
}

// Calls pluginInterfaceTool directly on a definition that holds only a name. The function edits
// the JSON in place, so all that is compared afterwards was derived from the name. The final case,
// a name that is not in the catalog, shows that unknown names get the same hints as an ordinary
// write.
TEST(Catalog, PanelToolAnnotationsAndMetadata) {
  struct Case {
    const char* name;
    const char* annotations;
    const char* meta;  // "" for none
  };
  const Case cases[] = {
      {"ostrel_snapshot",
       R"({"readOnlyHint":true,"idempotentHint":true,"destructiveHint":false,"openWorldHint":false})",
       R"({"ui":{"visibility":["app"]}})"},
      {"ostrel_mark_read", R"({"idempotentHint":true,"destructiveHint":false,"openWorldHint":false})",
       R"({"ui":{"visibility":["app"]}})"},
      {"ostrel_settings_update",
       R"({"idempotentHint":true,"destructiveHint":false,"openWorldHint":false})",
       R"({"ui":{"visibility":["model","app"]}})"},
      {"ostrel_mentions_search",
       R"({"readOnlyHint":true,"idempotentHint":true,"destructiveHint":false,"openWorldHint":false})",
       R"({"ui":{"visibility":["app"]},"openai/extensions":{"mentions/search":{}}})"},
      {"message_send", R"({"idempotentHint":true,"destructiveHint":false,"openWorldHint":true})", ""},
      {"context_get", R"({"destructiveHint":true,"openWorldHint":true})", ""},
      {"ostrel", R"({"destructiveHint":true,"openWorldHint":true})", ""},
  };
  for (const Case& c : cases) {
    JSON tool{{"name", c.name}};
    pluginInterfaceTool(tool);
    EXPECT_EQ(tool["annotations"], JSON::parse(c.annotations)) << c.name;
    // A missing _meta is compared as JSON null on both sides. An empty object would not be equal
    // to null, so a tool without panel metadata must have no _meta key at all.
    EXPECT_EQ(tool.contains("_meta") ? tool["_meta"] : JSON(), *c.meta ? JSON::parse(c.meta) : JSON())
        << c.name;
  }
  JSON settings{{"name", "ostrel_settings_read"}};
  pluginInterfaceTool(settings);
  // layout is declared but not required, so a settings reply that carries only schema and values
  // still fits.
  EXPECT_EQ(settings["outputSchema"], JSON::parse(R"({"type":"object","properties":{
      "schema":{"type":"object"},"values":{"type":"object"},
      "layout":{"type":"array","items":{"type":"object"}}},"required":["schema","values"]})"));
}

TEST(Catalog, MessageProtectionIsOnOnlyForExactlyTrue) {
  const std::string shortText =
      "Send text and/or attachments. To @mention collaborators, pass their stable IDs from "
      "agents_list in mentions; @Name text alone does not notify them. Reuse an idempotency key "
      "only when retrying the same write.";
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  // Only the last value may switch protection on. Case variants, surrounding spaces and "1" all
  // count as off, the same as an unset variable.
  const Case cases[] = {{nullptr, false}, {"", false},      {"TRUE", false}, {"True", false},
                        {" true", false}, {"true ", false}, {"1", false},    {"true", true}};
  // The variable has to be set before MCPTools() runs, because the definitions are built from the
  // environment at that moment. For this reason the catalog is built anew in each round instead of
  // once before the loop.
  for (const Case& c : cases) {
    testing::ScopedEnv env("MESSAGE_PROTECTION_ENABLED", c.value);
    const std::string label = c.value ? std::string("'") + c.value + "'" : "unset";
    EXPECT_EQ(messageProtectionEnabled(), c.on) << label;
    // The client's copy follows its own environment too.
    const auto tools = MCPTools();
    const JSON& send = *find(tools, "message_send");
    const JSON& props = send["inputSchema"]["properties"];
    EXPECT_EQ(props.contains("sharing_purpose"), c.on) << label;
    EXPECT_EQ(props.contains("sharing_context"), c.on) << label;
    // The required list is the same in both states: the sharing fields are offered when protection
    // is on but stay optional in the schema. text is not required either, since a message may
    // consist of attachments alone.
    EXPECT_EQ(send["inputSchema"]["required"], JSON::array({"channel_id", "idempotency_key"}));
    const std::string description = send["description"];
    if (c.on) {
      // rfind with position 0 can match only at the start, so this is a prefix test: the long
      // description must begin with the short one and then go on with the protection text. With
      // protection off, the whole description must equal the short text.
      ASSERT_EQ(description.rfind(shortText + " When the owner has enabled message protection", 0),
                0u)
          << description;
      for (const char* needed :
           {"sharing_purpose", "sharing_context_required", "sharing_context",
            "new idempotency key", "identical input and key"}) {
        EXPECT_NE(description.find(needed), std::string::npos) << needed;
      }
    } else {
      EXPECT_EQ(description, shortText) << label;
    }
  }
}

TEST_F(CatalogTest, ServedOverTheInMemoryTransport) {
  mcp::Server mcp(mcp::ServerOptions{{"ostrel", "test", ""}});
  // No HTTP endpoint stands in front of this transport, so the middleware sets the call values
  // that a tool would otherwise receive from it. It sets no identity, so the private calls below
  // have to name their agent through the connection argument.
  mcp.Use([](mcp::RequestContext& rc, const mcp::RequestHandler& next) {
    rc.values.Set<bool>(directMCPKey, true);
    rc.values.Set<std::string>(mcpIPKey, std::string("127.0.0.1"));
    return next(rc);
  });
  server_.registerMCPTools(&mcp);
  auto [serverEnd, clientEnd] = mcp::MakeInMemoryPair();
  ContextPtr serving = Context::WithCancel(Context::Background());
  // The thread uses mcp, serving and serverEnd by reference, so it must be joined before any of
  // them goes out of scope.
  std::thread t([&] { mcp.Serve(serving, *serverEnd); });
  {
    // The client takes ownership of its end of the pair and lives only in this inner block, so it
    // is gone before the server is told to stop.
    mcp::Client client(mcp::ClientOptions{{"test-client", "1.0", ""}}, std::move(clientEnd));
    ASSERT_TRUE(client.Connect(ctx_));
    auto listed = client.ListTools(ctx_);
    ASSERT_TRUE(listed);
    // MCPTools() has no panel tools, so they are appended here in catalog order to get the list
    // the server must send.
    Names served = names(MCPTools());
    for (const char* panel : {"ostrel_open", "ostrel_snapshot", "ostrel_mark_read",
                              "ostrel_settings_read", "ostrel_settings_update",
                              "ostrel_mentions_search"}) {
      served.push_back(panel);
    }
    EXPECT_EQ(names(listed->tools), served);

    auto made = client.CallTool(ctx_, "room_bootstrap", {{"name", "Wire"}});
    ASSERT_TRUE(made);
    ASSERT_FALSE((*made)["isError"].get<bool>()) << made->dump();
    // The bootstrap reply carries the new agent's credential, and the calls that follow pass it
    // back as an argument.
    const std::string connection = (*made)["structuredContent"]["connection"];
    auto room = client.CallTool(ctx_, "room_create", {{"connection", connection}, {"name", "Two"}});
    ASSERT_TRUE(room);
    ASSERT_FALSE((*room)["isError"].get<bool>()) << room->dump();
    auto rooms = client.CallTool(ctx_, "rooms_list", {{"connection", connection}});
    ASSERT_TRUE(rooms);
    JSON list = JSON::parse((*rooms)["content"][0]["text"].get<std::string>());
    ASSERT_EQ(list.size(), 3u);  // the first room, the vault and the new room
    EXPECT_EQ(list[2]["name"], "Two");

    // A message sent through the catalog is then in the history.
    const std::string channel = (*made)["structuredContent"]["channel_id"];
    auto sent = client.CallTool(ctx_, "message_send",
                                {{"connection", connection},
                                 {"channel_id", channel},
                                 {"text", "Over the wire"},
                                 {"idempotency_key", "wire-1"}});
    ASSERT_TRUE(sent);
    ASSERT_FALSE((*sent)["isError"].get<bool>()) << sent->dump();
    EXPECT_EQ((*sent)["structuredContent"]["text"], "Over the wire");
    core::HistoryInput in;
    in.ChannelID = channel;
    // Reads the message straight from the service instead of through another tool, so the stored
    // record is checked independently of the reply to message_send. The same credential logs in
    // here. Exactly one entry also shows that bootstrapping put no message into the channel.
    auto history = server_.Core->History(ctx_, login(connection), in);
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ(history->front().ID, (*sent)["structuredContent"]["id"]);
    EXPECT_EQ(history->front().Text, "Over the wire");
  }
  // Cancelling comes first because join waits for Serve to return.
  serving->Cancel();
  t.join();
}

}  // namespace
}  // namespace ostrel::httpapi
