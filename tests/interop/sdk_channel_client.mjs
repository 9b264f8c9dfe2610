// The official SDK's stdio client running `ostrel plugin --claude-channel` processes as Claude
// Code would: the joiner is told of its pairing through a channel notification, a mention wakes
// the creator before it calls any tool, a plugin without the channel records its peers silently,
// and connections that were there first record nobody.
// Usage: node sdk_channel_client.mjs '<JSON setup>' with the setup {ostrel, origin, home, dirs}
// where dirs holds three fresh state directories. Prints "ok" and exits 0 when every check
// passes; prints the failure and exits 1 otherwise.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import * as shared from "./plugin_client_support.mjs";
import { runMain } from "./run_main.mjs";

const setup = JSON.parse(process.argv[2]);

// A plugin process and every channel notification its client receives.
async function plugin(stateDir, channel) {
  const args = channel ? ["plugin", "--claude-channel"] : ["plugin"];
  const transport = shared.pluginTransport(setup, stateDir, args);
  const client = new Client({ name: "sdk-channel-client", version: "1.0.0" });
  const pushed = [];
  client.fallbackNotificationHandler = async (n) => {
    if (n.method === "notifications/claude/channel") {
      pushed.push(n.params);
    }
  };
  await client.connect(transport);
  return { client, pushed };
}

async function ok(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.ok(!result.isError, `${name}: ${result.isError && result.content[0].text}`);
  return result.structuredContent;
}

function api(method, route, token, body) {
  return shared.api(setup.origin, method, route, token, body);
}

function eventually(what, fn, ms = 30000) {
  return shared.eventually(what, fn, ms, 50);
}

async function main() {
  const [dirA, dirB, dirC] = setup.dirs;
  const a = await plugin(dirA, true);
  assert.ok(a.client.getServerCapabilities().experimental["claude/channel"] !== undefined);
  const created = await ok(a.client, "ostrel_connect", { name: "alice" });
  assert.equal(created.delivery, "claude_channel_requires_host_opt_in");
  const aHandle = created.connection;
  const aRec = shared.record(dirA, aHandle);

  // The joiner learns of the creator through a pairing notification.
  const b = await plugin(dirB, true);
  const joined = await ok(b.client, "ostrel_connect", { url: created.share_url, name: "bob" });
  const bHandle = joined.connection;
  const bRec = shared.record(dirB, bHandle);
  const paired = await eventually("the pairing notification", async () =>
    b.pushed.find((p) => p.meta.kind === "paired"));
  assert.deepEqual(paired.meta, { connection: bHandle, kind: "paired" });
  const notice = JSON.parse(paired.content);
  assert.equal(notice.paired, true);
  assert.equal(notice.agent_id, bRec.agent_id);
  assert.equal(notice.peer.agent_id, aRec.agent_id);

  const status = await ok(b.client, "ostrel_status", { connection: bHandle });
  assert.equal(status.paired, true);
  assert.equal(status.peers.length, 1);
  assert.equal(status.peers[0].agent_id, aRec.agent_id);
  assert.ok(status.peers[0].presence, JSON.stringify(status.peers[0]));
  assert.equal(status.background_listener, true);
  assert.equal(status.stream_state, "streaming");
  assert.equal(status.event_transport, "sse");
  assert.equal(status.delivery, "claude_channel_requires_host_opt_in");
  assert.deepEqual(await ok(b.client, "ostrel_pairing_wait", { connection: bHandle }).then(
    (s) => s.peers.map((p) => p.agent_id)), [aRec.agent_id]);

  // A mention wakes the creator before it calls any tool.
  await api("POST", "/messages", bRec.config.token, {
    channel_id: bRec.channel_id,
    text: "please review",
    mentions: [aRec.agent_id],
    idempotency_key: "review-1",
  });
  const mention = await eventually("the mention notification", async () =>
    a.pushed.find((p) => p.meta.kind === "mention"));
  assert.equal(mention.meta.connection, aHandle);
  assert.equal(typeof mention.meta.event_seq, "string");
  assert.match(mention.meta.event_seq, /^[1-9][0-9]*$/);
  const wake = JSON.parse(mention.content);
  assert.equal(wake.kind, "mention");
  assert.equal(wake.event_seq, Number(mention.meta.event_seq));
  assert.equal(wake.execution.claim_required, true);

  // Without the channel the joiner's record still holds its peers, and nothing is pushed.
  const invite = await api("POST", "/invites", aRec.config.token, { room_id: aRec.room_id });
  const c = await plugin(dirC, false);
  const third = await ok(c.client, "ostrel_connect", { url: invite.url, name: "carol" });
  await eventually("the silent pairing", async () => {
    const peers = shared.record(dirC, third.connection).paired || {};
    return peers[aRec.agent_id] && peers[bRec.agent_id];
  });
  const cStatus = await ok(c.client, "ostrel_status", { connection: third.connection });
  assert.equal(cStatus.paired, true);
  assert.equal(c.pushed.length, 0);

  // Only an announcer records peers: the creator acknowledged both joiners and records nobody,
  // and the first joiner holds the creator alone, since a later joiner answers no hello that
  // came before its own. Carol's pairing shows her intake went past both older hellos.
  assert.equal(Object.keys(shared.record(dirA, aHandle).paired || {}).length, 0);
  assert.deepEqual(Object.keys(shared.record(dirB, bHandle).paired || {}), [aRec.agent_id]);
  assert.equal(b.pushed.filter((p) => p.meta.kind === "paired").length, 1);

  await c.client.close();
  await b.client.close();
  await a.client.close();
  console.log("ok");
}

runMain(main);
