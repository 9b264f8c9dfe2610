// The official SDK's client against the built ostrel-server's /mcp with a bearer credential.
// Usage: node sdk_catalog_client.mjs <server origin> <credential> <channel id>
// Prints "ok" and exits 0 when every check passes; prints the failure and exits 1 otherwise.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { runMain } from "./run_main.mjs";

const [origin, credential, channelId] = process.argv.slice(2);

function connect(path, token) {
  const transport = new StreamableHTTPClientTransport(new URL(path, origin), {
    requestInit: { headers: { Authorization: "Bearer " + token } },
  });
  const client = new Client({ name: "sdk-catalog-client", version: "1.0.0" });
  return { client, transport, ready: client.connect(transport) };
}

function body(result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  return JSON.parse(result.content[0].text);
}

async function main() {
  const { client, transport, ready } = connect("/mcp", credential);
  await ready;
  assert.equal(client.getServerVersion().name, "ostrel");

  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  for (const name of ["room_bootstrap", "rooms_list", "channels_list", "message_send", "messages_search"]) {
    assert.ok(names.includes(name), name + " missing from " + names.join(","));
  }

  const channels = body(await client.callTool({ name: "channels_list", arguments: {} }));
  assert.ok(channels.some((c) => c.id === channelId), JSON.stringify(channels));

  const args = { channel_id: channelId, text: "sent through the SDK", idempotency_key: "sdk-1" };
  const sent = body(await client.callTool({ name: "message_send", arguments: args }));
  const again = body(await client.callTool({ name: "message_send", arguments: args }));
  assert.equal(sent.id, again.id);

  // An argument of the wrong JSON type is refused as the caller's mistake, named with the type
  // it needs, or in the tool's own words where it has them; nothing is written.
  const wrongTypes = [
    ["message_send", { channel_id: channelId, text: 5, idempotency_key: "sdk-2" },
     "invalid_arguments", "Provide text as a string; message_send requires that type."],
    ["message_send", { channel_id: channelId, text: "x", idempotency_key: 7 },
     "invalid_arguments", "Provide idempotency_key as a string; message_send requires that type."],
    ["messages_search", { query: ["a"] },
     "invalid_arguments", "Provide query as a string; messages_search requires that type."],
    ["room_create", { name: { a: 1 } }, "invalid_name", "Use a name between 1 and 80 characters."],
  ];
  for (const [name, toolArgs, code, message] of wrongTypes) {
    const result = await client.callTool({ name, arguments: toolArgs });
    assert.equal(result.isError, true, JSON.stringify(result));
    assert.deepEqual(JSON.parse(result.content[0].text), { error: { code, message } });
  }

  // A bootstrap tool with a bearer is refused by the catalog itself.
  const refused = await client.callTool({ name: "room_bootstrap", arguments: { name: "x", agent_name: "y" } });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /"code":"already_connected"/);

  await transport.terminateSession();
  await client.close();

  // The variants: which of these tools each endpoint lists.
  const variants = [
    ["/mcp?hosted=1", { rooms_list: true, message_send: true, room_bootstrap: false, workspace_claim: true }],
    ["/mcp?hosted=1&read_only=1", { rooms_list: true, message_send: false, room_bootstrap: false }],
    ["/mcp?hosted=1&profile=quilm", { rooms_list: true, message_send: true, workspace_claim: false }],
  ];
  for (const [path, expected] of variants) {
    const v = connect(path, credential);
    await v.ready;
    const listed = new Set((await v.client.listTools()).tools.map((t) => t.name));
    for (const [tool, present] of Object.entries(expected)) {
      assert.equal(listed.has(tool), present, path + " " + tool);
    }
    await v.transport.terminateSession();
    await v.client.close();
  }

  // A wrong bearer never reaches the tools.
  const wrong = connect("/mcp", "os_wrong");
  await assert.rejects(wrong.ready);
  console.log("ok");
}

runMain(main);
