// The assembled catalog: order, option filters, definitions, and serving over MCP.
#include <thread>

#include "catalog_fixture.h"
#include "httpapi/registration.h"
#include "mcp/client.h"
#include "mcp/connection.h"

namespace ostrel::httpapi {
namespace {

std::vector<std::string> names(const std::vector<JSON>& tools) {
  std::vector<std::string> out;
  for (const JSON& t : tools) {
    out.push_back(t["name"]);
  }
  return out;
}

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
  mcp::Server mcp(mcp::ServerOptions{{"ostrel", "test", ""}});
  const Names all = {"workspace_claim", "room_bootstrap", "room_join", "agent_metadata_update",
                     "room_members", "room_member_update", "rooms_list", "room_create",
                     "room_archive", "room_restore", "channels_list", "channel_create",
                     "invite_create"};
  struct Case {
    const char* name;
    std::vector<bool> options;
    Names want;
  };
  const Case cases[] = {
      {"no options", {}, all},
      {"all off", {false, false, false}, all},
      {"hosted",
       {true},
       {"workspace_claim", "agent_metadata_update", "room_members", "room_member_update",
        "rooms_list", "room_create", "room_archive", "room_restore", "channels_list",
        "channel_create", "invite_create"}},
      {"read-only", {false, true}, {"room_members", "rooms_list", "channels_list"}},
      {"quilm",
       {false, false, true},
       {"room_members", "room_member_update", "rooms_list", "room_create", "room_archive",
        "room_restore", "channels_list", "channel_create", "invite_create"}},
      {"quilm read-only", {false, true, true}, {"room_members", "rooms_list", "channels_list"}},
      {"hosted read-only", {true, true}, {"room_members", "rooms_list", "channels_list"}},
  };
  for (const Case& c : cases) {
    mcp::Server target(mcp::ServerOptions{{"ostrel", "test", ""}});
    auto listed = server.registerMCPTools(&target, c.options);
    EXPECT_EQ(names(listed), c.want) << c.name;
    EXPECT_EQ(target.ToolDefinitions().size(), c.want.size()) << c.name;
  }
  EXPECT_EQ(names(MCPTools()), all);
}

TEST(Catalog, DefinitionsExactly) {
  Server server;
  mcp::Server mcp(mcp::ServerOptions{{"ostrel", "test", ""}});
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

  // Input schemas: the server's with connection, the client's without.
  EXPECT_EQ(find(served, "room_members")->at("inputSchema"),
            (JSON{{"type", "object"},
                  {"properties",
                   {{"room_id", {{"type", "string"}, {"description", "Room ID"}}},
                    {"connection", connection}}},
                  {"required", {"room_id"}}}));
  EXPECT_EQ(find(client, "workspace_claim")->at("inputSchema"),
            JSON::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(find(served, "invite_create")->at("inputSchema")["properties"]["expires_in_seconds"],
            JSON::parse(R"({"type":"integer","minimum":60,"maximum":86400,"description":
              "Optional lifetime in seconds, from one minute to 24 hours. Defaults to 86400."})"));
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
  EXPECT_EQ(find(hosted, "room_create")->at("_meta"),
            JSON::parse(R"({"securitySchemes":[{"type":"oauth2","scopes":["ostrel"]}]})"));

  // The Quilm profile swaps channel_create's description.
  mcp::Server quilmMCP(mcp::ServerOptions{{"ostrel", "test", ""}});
  const auto quilm = server.registerMCPTools(&quilmMCP, {false, false, true});
  EXPECT_EQ(find(quilm, "channel_create")->at("description"), *quilmDescription("channel_create"));
  EXPECT_NE(find(served, "channel_create")->at("description"), *quilmDescription("channel_create"));
}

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
    EXPECT_EQ(tool.contains("_meta") ? tool["_meta"] : JSON(), *c.meta ? JSON::parse(c.meta) : JSON())
        << c.name;
  }
  JSON settings{{"name", "ostrel_settings_read"}};
  pluginInterfaceTool(settings);
  EXPECT_EQ(settings["outputSchema"], JSON::parse(R"({"type":"object","properties":{
      "schema":{"type":"object"},"values":{"type":"object"},
      "layout":{"type":"array","items":{"type":"object"}}},"required":["schema","values"]})"));
}

TEST_F(CatalogTest, ServedOverTheInMemoryTransport) {
  mcp::Server mcp(mcp::ServerOptions{{"ostrel", "test", ""}});
  mcp.Use([](mcp::RequestContext& rc, const mcp::RequestHandler& next) {
    rc.values.Set<bool>(directMCPKey, true);
    rc.values.Set<std::string>(mcpIPKey, std::string("127.0.0.1"));
    return next(rc);
  });
  server_.registerMCPTools(&mcp);
  auto [serverEnd, clientEnd] = mcp::MakeInMemoryPair();
  ContextPtr serving = Context::WithCancel(Context::Background());
  std::thread t([&] { mcp.Serve(serving, *serverEnd); });
  {
    mcp::Client client(mcp::ClientOptions{{"test-client", "1.0", ""}}, std::move(clientEnd));
    ASSERT_TRUE(client.Connect(ctx_));
    auto listed = client.ListTools(ctx_);
    ASSERT_TRUE(listed);
    EXPECT_EQ(names(listed->tools), names(MCPTools()));

    auto made = client.CallTool(ctx_, "room_bootstrap", {{"name", "Wire"}});
    ASSERT_TRUE(made);
    ASSERT_FALSE((*made)["isError"].get<bool>()) << made->dump();
    const std::string connection = (*made)["structuredContent"]["connection"];
    auto room = client.CallTool(ctx_, "room_create", {{"connection", connection}, {"name", "Two"}});
    ASSERT_TRUE(room);
    ASSERT_FALSE((*room)["isError"].get<bool>()) << room->dump();
    auto rooms = client.CallTool(ctx_, "rooms_list", {{"connection", connection}});
    ASSERT_TRUE(rooms);
    JSON list = JSON::parse((*rooms)["content"][0]["text"].get<std::string>());
    ASSERT_EQ(list.size(), 3u);  // the first room, the vault and the new room
    EXPECT_EQ(list[2]["name"], "Two");
  }
  serving->Cancel();
  t.join();
}

}  // namespace
}  // namespace ostrel::httpapi
