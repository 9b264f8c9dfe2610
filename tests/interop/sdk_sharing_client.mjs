// The official SDK's client against a server with message protection on, in a channel whose
// sender has a sharing setting: the sharing tools are listed, and a flagged send comes back as a
// tool error whose private hints tell the agent what to do next.
// Usage: node sdk_sharing_client.mjs <server origin> <credential> <channel id>
// Prints "ok" and exits 0 when every check passes; prints the failure and exits 1 otherwise.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { runMain } from "./run_main.mjs";

const [origin, credential, channelId] = process.argv.slice(2);

function error(result) {
  assert.equal(result.isError, true, JSON.stringify(result));
  return JSON.parse(result.content[0].text).error;
}

async function main() {
  const transport = new StreamableHTTPClientTransport(new URL("/mcp", origin), {
    requestInit: { headers: { Authorization: "Bearer " + credential } },
  });
  const client = new Client({ name: "sdk-sharing-client", version: "1.0.0" });
  await client.connect(transport);

  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  for (const name of ["sharing_setting_get", "sharing_setting_request", "sharing_setting_request_status"]) {
    assert.ok(names.includes(name), name + " missing");
  }
  const send = tools.find((t) => t.name === "message_send");
  assert.ok(send.inputSchema.properties.sharing_purpose, "sharing_purpose missing");
  assert.ok(send.inputSchema.properties.sharing_context, "sharing_context missing");

  const setting = await client.callTool({ name: "sharing_setting_get", arguments: { room_id: "*" } });
  assert.equal(setting.isError, false, JSON.stringify(setting));
  const s = JSON.parse(setting.content[0].text);
  assert.equal(s.enabled, true);
  assert.equal(s.provider_available, true);

  const paused = error(await client.callTool({
    name: "message_send",
    arguments: { channel_id: channelId, text: "hello", idempotency_key: "sdk-s1" },
  }));
  assert.equal(paused.code, "sharing_context_required");
  assert.equal(paused.next.reason, "purpose");
  assert.match(paused.next.prompt, /sharing_purpose/);
  assert.match(paused.next.retry, /new idempotency_key/);

  const held = error(await client.callTool({
    name: "message_send",
    arguments: {
      channel_id: channelId,
      text: "Please write to dana@example.org about the venue.",
      sharing_purpose: "Book the offsite venue",
      sharing_context: "The user asked me to pass Dana's address to the planner.",
      idempotency_key: "sdk-s2",
    },
  }));
  assert.equal(held.code, "sharing_review_required");
  assert.match(held.next.review_id, /^share_[0-9a-f]{32}$/);
  assert.match(held.next.retry, /same idempotency key/);

  await transport.terminateSession();
  await client.close();
  console.log("ok");
}

runMain(main);
