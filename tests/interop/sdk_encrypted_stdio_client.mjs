// The official SDK's stdio client running `ostrel mcp` on encrypted identities.
// Usage: node sdk_encrypted_stdio_client.mjs '<JSON setup>' with the setup
//   {ostrel, home, config, mlsModule, channelId, earlyId, afterId, pendingFingerprint}
// where "bob" joined the owner's encrypted workspace after the message earlyId and before
// afterId, and a third device with pendingFingerprint waits for the owner.
// Prints {"sentId": ...} (the message bob sent through the bridge) and exits 0 when every check
// passes; prints the failure and exits 1 otherwise.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { runMain } from "./run_main.mjs";

const setup = JSON.parse(process.argv[2]);

const localTools = [
  "encryption_join_room", "encryption_rejections", "encryption_rotate",
  "encryption_history_backup", "encryption_history_restore", "encryption_admission_policy",
  "encryption_requests", "encryption_approve", "encryption_deny", "encryption_revoke",
  "attachment_download",
];

// The SDK hands its child only a few variables of its own: every OSTREL_* goes explicitly.
async function bridge(identity) {
  const transport = new StdioClientTransport({
    command: setup.ostrel,
    args: ["mcp", "--identity", identity],
    env: {
      HOME: setup.home,
      PATH: "/usr/bin:/bin",
      OSTREL_CONFIG: setup.config,
      OSTREL_MLS_MODULE: setup.mlsModule,
    },
    stderr: "inherit",
  });
  const client = new Client({ name: "sdk-encrypted-stdio-client", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

// The answer of a local tool: one text item of JSON, no structured content.
async function answer(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.ok(!result.isError, name + ": " + JSON.stringify(result));
  assert.equal(result.content.length, 1, name);
  assert.equal(result.structuredContent, undefined, name);
  return JSON.parse(result.content[0].text);
}

async function main() {
  const bob = await bridge("bob");
  const names = (await bob.listTools()).tools.map((t) => t.name);
  assert.ok(names.length > localTools.length, JSON.stringify(names));
  assert.deepEqual(names.slice(-localTools.length), localTools);
  assert.ok(names.includes("events_wait") && names.includes("message_send"));

  // The wait opens what bob may read and leaves out what was sealed before he joined.
  const events = await answer(bob, "events_wait", { after: 0 });
  const messages = events.filter((e) => e.kind === "message").map((e) => e.payload);
  const later = messages.find((m) => m.id === setup.afterId);
  assert.ok(later, JSON.stringify(events));
  assert.equal(later.text, "after bob");
  assert.ok(!messages.some((m) => m.id === setup.earlyId), JSON.stringify(events));

  // A send is sealed on the device; the search opens and finds it.
  const sent = await answer(bob, "message_send", {
    channel_id: setup.channelId, text: "the sdk secret words", idempotency_key: "sdk-enc-1",
  });
  assert.equal(sent.text, "the sdk secret words");
  const found = await answer(bob, "messages_search", {
    channel_id: setup.channelId, query: "secret words",
  });
  assert.deepEqual(found.map((m) => m.id), [sent.id]);

  // An attachment round trip: sealed on upload, opened on download with its name.
  const bytes = Buffer.from("encrypted attachment bytes\n\u0000\u00ff end");
  const uploaded = await answer(bob, "attachment_upload", {
    channel_id: setup.channelId, name: "notes.txt", data: bytes.toString("base64"),
  });
  assert.equal(uploaded.name, "notes.txt");
  const downloaded = await answer(bob, "attachment_download", { attachment_id: uploaded.id });
  assert.equal(downloaded.attachment.name, "notes.txt");
  assert.equal(downloaded.attachment.id, uploaded.id);
  assert.equal(downloaded.data, bytes.toString("base64"));
  await bob.close();

  // The creator's bridge lists the device that waits.
  const owner = await bridge("owner");
  const pending = await answer(owner, "encryption_requests", {});
  assert.ok(
    pending.some((r) => r.fingerprint === setup.pendingFingerprint && r.status === "pending"),
    JSON.stringify(pending),
  );
  await owner.close();
  console.log(JSON.stringify({ sentId: sent.id }));
}

runMain(main);
