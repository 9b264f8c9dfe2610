// The official SDK's client against our C++ test server (tests/interop/interop_server.cc).
// Usage: node sdk_client.mjs stdio <program> [args...] | node sdk_client.mjs http <url>
// Prints "ok" and exits 0 when every check passes; prints the failure and exits 1 otherwise.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { EmptyResultSchema, LoggingMessageNotificationSchema, McpError } from "@modelcontextprotocol/sdk/types.js";
import { runMain } from "./run_main.mjs";

const [mode, target, ...rest] = process.argv.slice(2);

async function main() {
  const transport =
    mode === "stdio"
      ? new StdioClientTransport({ command: target, args: rest, stderr: "inherit" })
      : new StreamableHTTPClientTransport(new URL(target), {
          requestInit: { headers: { Authorization: "Bearer interop-token" } },
        });
  const client = new Client({ name: "sdk-interop-client", version: "1.0.0" });
  const notes = [];
  client.setNotificationHandler(LoggingMessageNotificationSchema, async (n) => notes.push(n));
  client.fallbackNotificationHandler = async (n) => notes.push(n);

  await client.connect(transport);
  assert.equal(client.getServerVersion().name, "sample");
  assert.equal(client.getInstructions(), "Sample server for tests.");
  assert.deepEqual(client.getServerCapabilities().experimental, { "claude/channel": {} });

  // A probe for a method the server does not have: -32601, and the session goes on.
  await assert.rejects(client.request({ method: "server/discover", params: {} }, EmptyResultSchema), (e) => {
    assert.ok(e instanceof McpError);
    assert.equal(e.code, -32601);
    return true;
  });

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((t) => t.name),
    ["echo", "add", "fail", "notify", "wait", "big", "panel"],
  );
  const panel = tools.find((t) => t.name === "panel");
  assert.equal(panel.title, "Sample panel");
  assert.deepEqual(panel.icons, [{ src: "data:image/svg+xml;base64,PHN2Zy8+", mimeType: "image/svg+xml" }]);
  assert.deepEqual(panel._meta, {
    ui: { resourceUri: "ui://sample/panel.html", visibility: ["model", "app"] },
    "openai/extensions": { "mentions/search": {} },
    "x-unknown": { kept: [1, 2, 3] },
  });
  assert.deepEqual(panel.outputSchema, {
    type: "object",
    properties: { items: { type: "array", items: { type: "object" } } },
    required: ["items"],
  });
  assert.deepEqual(panel.annotations, { readOnlyHint: true, destructiveHint: false, openWorldHint: false });

  const echo = await client.callTool({ name: "echo", arguments: { text: "café ☕ <&>" } });
  assert.deepEqual(echo.content, [{ type: "text", text: "café ☕ <&>" }]);
  const add = await client.callTool({ name: "add", arguments: { a: 2, b: 3 } });
  assert.deepEqual(add.structuredContent, { sum: 5 });
  const opened = await client.callTool({ name: "panel", arguments: {} });
  assert.deepEqual(opened.structuredContent, { items: [{ id: "r1" }] });
  const fail = await client.callTool({ name: "fail", arguments: {} });
  assert.equal(fail.isError, true);

  const notified = await client.callTool({ name: "notify", arguments: {} });
  assert.deepEqual(notified.content, [{ type: "text", text: "notified" }]);
  // With JSON replies the notifications travel on the session's event stream and may land just
  // after the call's answer.
  for (let i = 0; i < 100 && notes.length < 2; i++) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(
    notes.map((n) => n.method),
    ["notifications/message", "notifications/claude/channel"],
  );
  assert.equal(notes[0].params.data, "hello from notify");
  assert.deepEqual(notes[1].params.meta, { event_seq: "7", channel_id: "ch_1", sender_id: "ag_1", message_id: "msg_1" });

  const { resources } = await client.listResources();
  assert.equal(resources[0].uri, "ui://sample/panel.html");
  assert.deepEqual(resources[0]._meta, { ui: { prefersBorder: true } });
  const read = await client.readResource({ uri: "ui://sample/panel.html" });
  assert.equal(read.contents[0].text, "<!doctype html><p>panel</p>");
  await client.ping();

  if (mode !== "stdio") {
    await transport.terminateSession();
  }
  await client.close();
  console.log("ok");
}

runMain(main);
