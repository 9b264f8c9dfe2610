// The official SDK's stdio client running the Windows build, `wine64 ostrel.exe mcp`, as a
// coding harness on Windows would run `ostrel mcp`.
// Usage: node sdk_windows_client.mjs '<JSON setup>' with the setup
//   {wine, exe, wineEnv, config, stateDir, peerId, channelId, messageSeq}
// where the peer (A) sent the message of messageSeq and the bridge runs as B.
// Prints "ok" and exits 0 when every check passes; prints the failure and exits 1 otherwise.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { runMain } from "./run_main.mjs";
import { wineTransport } from "./wine_client_support.mjs";

const setup = JSON.parse(process.argv[2]);

async function bridge(wake) {
  const transport = wineTransport(setup, ["mcp"], {
    OSTREL_CONFIG: setup.config,
    OSTREL_STATE_DIR: setup.stateDir,
    OSTREL_WAKE: wake,
    OSTREL_ALLOW_SENDERS: setup.peerId,
  });
  const client = new Client({ name: "sdk-windows-client", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

async function main() {
  // The catalog's tools through the bridge, and a call that reaches the server.
  const plain = await bridge("");
  assert.equal(plain.getServerVersion().name, "ostrel");
  const names = (await plain.listTools()).tools.map((t) => t.name);
  for (const name of ["workspace_info", "message_send", "encryption_requests"]) {
    assert.ok(names.includes(name), name + " missing from " + names.join(","));
  }
  const sent = await plain.callTool({
    name: "message_send",
    arguments: { channel_id: setup.channelId, text: "sent through the bridge on windows",
                 idempotency_key: "win-sdk-1" },
  });
  assert.ok(!sent.isError, JSON.stringify(sent));
  await plain.close();

  // The portable wake mode: the inbox tools first, and the peer's message through them.
  const portable = await bridge("portable");
  const listed = (await portable.listTools()).tools.map((t) => t.name);
  assert.equal(listed[0], "inbox_requests");
  const next = (await portable.callTool({ name: "inbox_next", arguments: {} })).structuredContent;
  assert.equal(next.event.seq, setup.messageSeq);
  assert.equal(next.event.payload.agent_id, setup.peerId);
  const claim = (await portable.callTool({
    name: "inbox_claim", arguments: { seq: next.event.seq, worker_id: "win-worker" },
  })).structuredContent;
  assert.equal(claim.acquired, true);
  const reply = await portable.callTool({
    name: "inbox_reply",
    arguments: { seq: next.event.seq, text: "done on windows", claim: claim.claim },
  });
  assert.ok(!reply.isError, JSON.stringify(reply));
  await portable.close();
  console.log("ok");
}

runMain(main);
