// The official SDK's client reads the room panel's UI resource from the built ostrel-server's
// /mcp and drives the panel and page tools with a bearer credential.
// Usage: node sdk_panel_client.mjs <server origin> <credential> <channel id>
// Prints "ok" and exits 0 when every check passes; prints the failure and exits 1 otherwise.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { runMain } from "./run_main.mjs";

const [origin, credential, channelId] = process.argv.slice(2);

function body(result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  return result.structuredContent;
}

async function main() {
  const transport = new StreamableHTTPClientTransport(new URL("/mcp", origin), {
    requestInit: { headers: { Authorization: "Bearer " + credential } },
  });
  const client = new Client({ name: "sdk-panel-client", version: "1.0.0" });
  await client.connect(transport);

  // ostrel_open names the resource the host renders.
  const { tools } = await client.listTools();
  const open = tools.find((t) => t.name === "ostrel_open");
  assert.ok(open, "ostrel_open is listed");
  const uri = open._meta.ui.resourceUri;
  assert.match(uri, /^ui:\/\/ostrel\/rooms\/[0-9a-f]{16}$/);
  assert.equal(open.title, "Ostrel rooms");
  assert.match(open.icons[0].src, /^data:image\/svg\+xml;base64,/);

  const { resources } = await client.listResources();
  assert.deepEqual(resources.map((r) => r.uri), [uri]);
  const read = await client.readResource({ uri });
  const [content] = read.contents;
  assert.equal(content.uri, uri);
  assert.equal(content.mimeType, "text/html;profile=mcp-app");
  for (const placeholder of ["/*__STYLE__*/", "/*__SCRIPT__*/", "__BODY_FONT__", "__HEADING_FONT__"]) {
    assert.ok(!content.text.includes(placeholder), placeholder + " left in the document");
  }
  assert.equal((content.text.match(/url\(data:font\/woff2;base64,d09GMg/g) || []).length, 2);
  assert.deepEqual(content._meta.ui, { csp: {}, prefersBorder: true });
  await assert.rejects(client.readResource({ uri: "ui://ostrel/rooms/0000000000000000" }));

  const opened = body(await client.callTool({ name: "ostrel_open", arguments: {} }));
  assert.equal(opened.selection.channel_id, channelId);
  assert.equal(opened.delivery.mode, "webhook");
  assert.ok(opened.links.web.startsWith(origin + "/app"), opened.links.web);

  const made = body(await client.callTool({
    name: "page_create",
    arguments: { channel_id: channelId, title: "Plan", html: "<p>one</p>", idempotency_key: "sdk-page" },
  }));
  assert.equal(made.status, "accepted");
  assert.equal(made.url, origin + "/p/" + made.page_id);
  const update = (html, key) => client.callTool({
    name: "page_update",
    arguments: { channel_id: channelId, page_id: made.page_id, base_revision: 1, html, idempotency_key: key },
  });
  assert.equal(body(await update("<p>two</p>", "sdk-u1")).revision, 2);
  const conflict = body(await update("<p>mine</p>", "sdk-u2"));
  assert.equal(conflict.status, "conflict");
  assert.equal(conflict.revision, null);
  assert.equal(conflict.current_revision, 2);

  const snapshot = body(await client.callTool({ name: "ostrel_snapshot", arguments: { page_id: made.page_id } }));
  assert.equal(snapshot.page.page.revision, 2);
  assert.equal(snapshot.page.content.html, "<p>two</p>");
  assert.equal(snapshot.selection.channel_id, channelId);
  assert.equal(snapshot.links.web, origin + "/p/" + made.page_id);

  await transport.terminateSession();
  await client.close();
  console.log("ok");
}

runMain(main);
