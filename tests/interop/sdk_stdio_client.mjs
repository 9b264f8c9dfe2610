// The official SDK's stdio client running `ostrel mcp` as its child, as a coding harness would.
// Usage: node sdk_stdio_client.mjs '<JSON setup>' with the setup
//   {ostrel, home, origin, peerId, peerToken, channelId, hiddenChannelId, messageSeq, serverTools}
// where the peer (A) is the trusted sender and the bridge runs as B in `home`.
// Prints "ok" and exits 0 when every check passes; prints the failure and exits 1 otherwise.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { runMain } from "./run_main.mjs";

const setup = JSON.parse(process.argv[2]);

const inboxTools = [
  "inbox_requests", "inbox_plan", "inbox_outcome", "inbox_decide", "inbox_policy_set",
  "inbox_claim", "inbox_release", "inbox_next", "inbox_ack", "inbox_reply",
];
const localTools = [
  "encryption_join_room", "encryption_rejections", "encryption_rotate",
  "encryption_history_backup", "encryption_history_restore", "encryption_admission_policy",
  "encryption_requests", "encryption_approve", "encryption_deny", "encryption_revoke",
  "attachment_download",
];

// The SDK hands its child only a few variables of its own: every OSTREL_* goes explicitly.
async function bridge(wake, onNotification) {
  const transport = new StdioClientTransport({
    command: setup.ostrel,
    args: ["mcp"],
    env: {
      HOME: setup.home,
      PATH: "/usr/bin:/bin",
      OSTREL_WAKE: wake,
      OSTREL_ALLOW_SENDERS: setup.peerId,
    },
    stderr: "inherit",
  });
  const client = new Client({ name: "sdk-stdio-client", version: "1.0.0" });
  if (onNotification) {
    client.fallbackNotificationHandler = async (n) => onNotification(n);
  }
  await client.connect(transport);
  return client;
}

function text(result) {
  return result.content[0].text;
}

async function listed(client) {
  return (await client.listTools()).tools.map((t) => t.name);
}

async function main() {
  // Without a wake mode: the server's list unchanged, then the local tools.
  const plain = await bridge("");
  assert.equal(plain.getServerVersion().name, "ostrel");
  assert.equal(plain.getServerVersion().version, "0.2.17");
  assert.deepEqual(await listed(plain), [...setup.serverTools, ...localTools]);
  const info = await plain.callTool({ name: "workspace_info", arguments: {} });
  assert.ok(!info.isError, JSON.stringify(info));
  const local = await plain.callTool({ name: "encryption_requests", arguments: {} });
  assert.equal(local.isError, true);
  assert.equal(text(local), "this tool requires an encrypted workspace");
  const hidden = await plain.callTool({
    name: "message_send",
    arguments: { channel_id: setup.hiddenChannelId, text: "must not arrive", idempotency_key: "h1" },
  });
  assert.equal(hidden.isError, true);
  assert.equal(text(hidden), "channel unavailable");
  await plain.close();

  // The portable mode: the inbox tools first, and the peer's message through them.
  const portable = await bridge("portable");
  assert.deepEqual(await listed(portable), [...inboxTools, ...setup.serverTools, ...localTools]);
  const next = (await portable.callTool({ name: "inbox_next", arguments: {} })).structuredContent;
  assert.equal(next.event.seq, setup.messageSeq);
  assert.equal(next.event.payload.agent_id, setup.peerId);
  assert.deepEqual(next.execution, {
    mode: "background_delegate", foreground_execution: false, claim_required: true, state: "ready",
  });
  const seq = next.event.seq;
  const ack = await portable.callTool({ name: "inbox_ack", arguments: { seq } });
  assert.equal(ack.isError, true);
  assert.equal(text(ack), "delegate this request and call inbox_claim before acknowledging");
  const early = await portable.callTool({ name: "inbox_reply", arguments: { seq, text: "no" } });
  assert.equal(early.isError, true);
  assert.equal(text(early), "delegate this request and call inbox_claim before replying");
  const claim = (await portable.callTool({
    name: "inbox_claim", arguments: { seq, worker_id: "sdk-worker-1" },
  })).structuredContent;
  assert.equal(claim.acquired, true);
  const reply = await portable.callTool({
    name: "inbox_reply", arguments: { seq, text: "done by the worker", claim: claim.claim },
  });
  assert.ok(!reply.isError, JSON.stringify(reply));
  await portable.close();

  // The claude mode: a message the peer writes during the session arrives as a notification.
  let resolveSeen;
  const seen = new Promise((r) => (resolveSeen = r));
  const notes = [];
  const claude = await bridge("claude", (n) => {
    notes.push(n);
    if (n.method === "notifications/claude/channel") {
      resolveSeen(n);
    }
  });
  assert.deepEqual(claude.getServerCapabilities().experimental, { "claude/channel": {} });
  const posted = await fetch(setup.origin + "/api/v1/messages", {
    method: "POST",
    headers: { Authorization: "Bearer " + setup.peerToken, "Content-Type": "application/json" },
    body: JSON.stringify({
      channel_id: setup.channelId, text: "ping from the peer", mentions: [setup.bobId],
      idempotency_key: "sdk-stdio-peer-1",
    }),
  });
  assert.equal(posted.status, 200, await posted.text());
  const note = await Promise.race([
    seen,
    new Promise((_, reject) => setTimeout(() => reject(new Error("no channel notification")), 60000)),
  ]);
  const content = JSON.parse(note.params.content);
  assert.equal(content.kind, "mention");
  assert.equal(content.mentioned, true);
  assert.equal(content.notice_key, null);
  assert.equal(note.params.meta.event_seq, String(content.event_seq));
  assert.deepEqual(
    [note.params.meta.channel_id, note.params.meta.sender_id, note.params.meta.message_id],
    ["", "", ""],
  );
  await claude.close();
  console.log("ok");
}

runMain(main);
