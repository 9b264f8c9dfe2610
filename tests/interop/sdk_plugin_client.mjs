// The official SDK's stdio client running `ostrel plugin` processes as a coding harness would:
// two harness tasks with state directories of their own connect, pair, exchange work, resume,
// import, wait for approval and stop.
// Usage: node sdk_plugin_client.mjs '<JSON setup>' with the setup {ostrel, origin, home, dirs}
// where dirs holds four fresh state directories. Prints "ok" and exits 0 when every check
// passes; prints the failure and exits 1 otherwise.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import * as shared from "./plugin_client_support.mjs";
import { runMain } from "./run_main.mjs";

const setup = JSON.parse(process.argv[2]);

async function plugin(stateDir) {
  const transport = shared.pluginTransport(setup, stateDir);
  const client = new Client({ name: "sdk-plugin-client", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport };
}

async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) {
    return { error: result.content[0].text };
  }
  return result.structuredContent;
}

async function ok(client, name, args) {
  const result = await call(client, name, args);
  assert.equal(result.error, undefined, `${name}: ${result.error}`);
  return result;
}

function api(method, route, token, body) {
  return shared.api(setup.origin, method, route, token, body);
}

async function hellos(token, channel) {
  const list = await api("GET", "/messages?channel_id=" + channel, token);
  const items = Array.isArray(list) ? list : list.messages;
  return items.filter((m) => m.metadata && m.metadata.ostrel_connection === "hello").length;
}

function eventually(what, fn, ms = 30000) {
  return shared.eventually(what, fn, ms, 100);
}

// Acknowledges connection notices until one from `agent` has been seen.
async function ackNoticeFrom(client, handle, agent) {
  await eventually("a connection notice", async () => {
    const next = await ok(client, "inbox_next", { connection: handle });
    if (!next.event) {
      return false;
    }
    const acked = await ok(client, "inbox_ack", { connection: handle, seq: next.event.seq });
    assert.equal(acked.acknowledged, next.event.seq);
    return next.event.payload.agent_id === agent;
  });
}

async function main() {
  const [dirA, dirB, dirC, dirD] = setup.dirs;
  let a = await plugin(dirA);

  const tools = (await a.client.listTools()).tools;
  const names = tools.map((t) => t.name);
  for (const gone of ["room_bootstrap", "room_join", "room_join_status"]) {
    assert.ok(!names.includes(gone), gone);
  }
  assert.deepEqual(names.slice(0, 3), ["ostrel_connect", "ostrel_status", "ostrel_pairing_wait"]);
  // The service's catalog is served, each tool bound to a connection handle.
  for (const served of ["message_send", "events_wait", "room_create", "data_export"]) {
    assert.ok(names.includes(served), served);
  }
  for (const t of tools) {
    if (!t.name.startsWith("ostrel_") && !t.name.startsWith("inbox_")) {
      assert.ok(t.inputSchema.required.includes("connection"), t.name);
      assert.ok(t.description.endsWith(" Use this task's connection handle for the target workspace."));
    }
  }
  for (const t of ["inbox_next", "inbox_reply", "inbox_ack"]) {
    assert.ok(tools.find((x) => x.name === t).inputSchema.required.includes("connection"), t);
  }

  // Create: a private record in a private folder and a listening connection.
  const created = await ok(a.client, "ostrel_connect", { name: "alice" });
  assert.ok(created.share_url.includes("/join#"));
  assert.equal(created.background_listener, true);
  assert.equal(created.readiness, "listening");
  const aHandle = created.connection;
  assert.equal(fs.statSync(path.join(dirA, aHandle + ".json")).mode & 0o777, 0o600);
  assert.equal(fs.statSync(dirA).mode & 0o777, 0o700);
  const aRec = shared.record(dirA, aHandle);
  const aToken = aRec.config.token;

  // Join by the share link.
  const b = await plugin(dirB);
  const joined = await ok(b.client, "ostrel_connect", { url: created.share_url, name: "bob" });
  const bHandle = joined.connection;
  const bRec = shared.record(dirB, bHandle);
  assert.equal(bRec.room_id, aRec.room_id);

  // The first acknowledges the second's hello without a claim.
  await ackNoticeFrom(a.client, aHandle, bRec.agent_id);

  // The second's message, forwarded by its plugin to the service, mentions the first and reaches
  // the first's inbox as work, which needs a claim before a reply.
  const sent = await ok(b.client, "message_send", {
    connection: bHandle,
    channel_id: bRec.channel_id,
    text: "please review",
    mentions: [aRec.agent_id],
    idempotency_key: "review-1",
  });
  assert.ok(sent.id, JSON.stringify(sent));
  const work = await eventually("the mention", async () => {
    const next = await ok(a.client, "inbox_next", { connection: aHandle });
    return next.event && next.event.payload.text === "please review" ? next : false;
  });
  assert.equal(work.execution.claim_required, true);
  const seq = work.event.seq;
  const unclaimed = await call(a.client, "inbox_reply", { connection: aHandle, seq, text: "x" });
  assert.equal(unclaimed.error, "delegate this request and call inbox_claim before replying");
  const claim = await ok(a.client, "inbox_claim", { connection: aHandle, seq, worker_id: "w1" });
  assert.equal(claim.acquired, true);
  await ok(a.client, "inbox_reply", { connection: aHandle, seq, text: "reviewed", claim: claim.claim });

  // A resume after a restart posts no second hello.
  const before = await hellos(aToken, aRec.channel_id);
  await a.client.close();
  a = await plugin(dirA);
  const resumed = await ok(a.client, "ostrel_connect", { connection: aHandle });
  assert.equal(resumed.readiness, "listening");
  assert.equal(shared.record(dirA, aHandle).hello_id, aRec.hello_id);
  assert.equal(await hellos(aToken, aRec.channel_id), before);

  // An import posts none either.
  const c = await plugin(dirC);
  const imported = await ok(c.client, "ostrel_connect", {
    import_connection: bRec.config.token,
    import_server: setup.origin,
    import_room_id: bRec.room_id,
  });
  assert.equal(shared.record(dirC, imported.connection).hello_id, "imported");
  assert.equal(await hellos(aToken, aRec.channel_id), before);
  await c.client.close();

  // With approval on, a join waits; the creator's decision completes the record.
  await api("POST", "/account/security", aToken, { require_join_approval: true });
  const invite = await api("POST", "/invites", aToken, { room_id: aRec.room_id });
  const d = await plugin(dirD);
  const pending = await ok(d.client, "ostrel_connect", { url: invite.url, name: "dana" });
  assert.equal(pending.status, "pending");
  assert.equal(pending.receipt, undefined);
  const requests = await api("GET", "/join-requests", aToken);
  const request = requests.find((r) => r.status === "pending" && r.name.startsWith("dana"));
  await api("POST", "/join-requests/" + request.id, aToken, { decision: "approved" });
  await eventually("the approved record", async () => {
    const rec = shared.record(dirD, pending.connection);
    return rec.pending_join === undefined && rec.config.token && rec.hello_id;
  });
  const approved = await ok(d.client, "ostrel_connect", { connection: pending.connection });
  assert.equal(approved.readiness, "listening");
  await d.client.close();

  // SIGTERM ends the first plugin and frees its inbox lock for the next process.
  const pid = a.transport.pid;
  process.kill(pid, "SIGTERM");
  await eventually("the plugin to exit", async () => {
    try {
      process.kill(pid, 0);
      return false;
    } catch {
      return true;
    }
  });
  await a.client.close().catch(() => {});
  a = await plugin(dirA);
  const next = await ok(a.client, "inbox_next", { connection: aHandle });
  assert.ok("event" in next);
  await a.client.close();
  await b.client.close();
  console.log("ok");
}

runMain(main);
