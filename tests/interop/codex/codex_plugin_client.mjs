// The official SDK's stdio client running `ostrel plugin --host codex` as Codex runs its MCP
// servers, against real Codex app-servers whose model is the loopback stand-in
// (responses_mock.mjs, started by the caller):
//  - trusted through OSTREL_CODEX_REMOTE and its token variable, a connection bound to a thread
//    of the WebSocket app-server wakes it: a peer's mention becomes a turn whose model request
//    carries the wake payload as the "ostrel_event" tool output;
//  - the same endpoint with a wrong token falls back, the error kept in the diagnostics;
//  - with every push refused (a build of the plugin with that one change), the mention goes to
//    the thread on the control socket through the real `codex queue`.
// Usage: node codex_plugin_client.mjs '<JSON setup>' with {ostrel, pushRefused, origin, home,
// dirs (four state folders), mock (the stand-in's origin), wsEndpoint, wsToken, wsThread,
// unixHome, unixThread, codexBin}. Prints "ok" and exits 0 when every check passes; prints the
// failure and exits 1 otherwise.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import * as shared from "../plugin_client_support.mjs";
import { runMain } from "../run_main.mjs";

const setup = JSON.parse(process.argv[2]);
const [taskDir, peerDir, wrongDir, queuedDir] = setup.dirs;

// The SDK hands its child only a few variables of its own: every other one goes explicitly.
async function plugin(command, args, stateDir, env) {
  const transport = new StdioClientTransport({
    command,
    args: command === setup.ostrel ? ["plugin", ...args] : args,
    env: {
      HOME: setup.home,
      PATH: "/usr/bin:/bin",
      OSTREL_SERVER: setup.origin,
      OSTREL_STATE_DIR: stateDir,
      ...env,
    },
    stderr: "inherit",
  });
  const client = new Client({ name: "codex", version: "0.172.0" });
  await client.connect(transport);
  return client;
}

async function ok(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.ok(!result.isError, `${name}: ${JSON.stringify(result.content)}`);
  return result.structuredContent;
}

// The wake payloads Codex handed its model so far: every "ostrel_event" tool output.
async function wakesSeen() {
  const res = await fetch(setup.mock + "/_mock/requests");
  const requests = await res.json();
  const wakes = [];
  for (const r of requests.filter((q) => q.model && q.body)) {
    for (const item of r.body.input || []) {
      if (item.type === "function_call_output" && item.name === "ostrel_event") {
        wakes.push(JSON.parse(item.output));
      }
    }
  }
  return { wakes, texts: requests.filter((q) => q.model).map((q) => q.text) };
}

// Runs `wait`; when it fails, the failure tells what the model saw and the connection's status.
async function explained(wait, client, handle) {
  try {
    return await wait();
  } catch (e) {
    const seen = await wakesSeen();
    const status = await client.callTool({ name: "ostrel_status", arguments: { connection: handle } });
    const wakes = seen.wakes.map((w) => `${w.connection} ${w.kind} ${w.event_seq}`);
    const diagnostics = status.structuredContent && status.structuredContent.delivery_diagnostics;
    throw new Error(`${e.message}; wakes seen: ${JSON.stringify(wakes)}; ` +
      `${seen.texts.length} model requests; delivery: ${JSON.stringify(diagnostics)}`);
  }
}

const mentionOf = (handle) => (w) =>
  w.connection === handle && w.kind === "mention" && w.mentioned === true;

async function main() {
  const remote = {
    OSTREL_CODEX_REMOTE: setup.wsEndpoint,
    OSTREL_CODEX_REMOTE_AUTH_TOKEN_ENV: "CODEX_APP_SERVER_TOKEN",
  };

  // Bound to the WebSocket app-server's thread: the push works, MCP event streaming does not.
  const task = await plugin(setup.ostrel, ["--host", "codex"], taskDir,
    { ...remote, CODEX_APP_SERVER_TOKEN: setup.wsToken });
  const created = await ok(task, "ostrel_connect", { name: "codex-task", codex_thread_id: setup.wsThread });
  assert.equal(created.delivery, "codex_app_server", JSON.stringify(created));
  assert.equal(created.idle_wake, true);
  const handle = created.connection;
  const taskRec = shared.record(taskDir, handle);
  assert.equal(taskRec.codex_thread_id, setup.wsThread);
  assert.deepEqual(taskRec.codex_target,
    { endpoint: setup.wsEndpoint, token_env: "CODEX_APP_SERVER_TOKEN", source: "ostrel_environment" });
  assert.ok(!JSON.stringify(taskRec).includes(setup.wsToken), "the record holds the token itself");
  const status = await ok(task, "ostrel_status", { connection: handle });
  assert.equal(status.delivery, "codex_app_server");
  assert.equal(status.delivery_diagnostics.experimental_mcp, "unavailable_for_local_plugins");
  assert.equal(status.delivery_diagnostics.endpoint, setup.wsEndpoint);

  // A peer in the same workspace mentions the task's agent: the thread gets a turn for it.
  const peer = await plugin(setup.ostrel, [], peerDir, {});
  const joined = await ok(peer, "ostrel_connect", { url: created.share_url, name: "peer" });
  const peerRec = shared.record(peerDir, joined.connection);
  await ok(peer, "message_send", {
    connection: joined.connection, channel_id: peerRec.channel_id, text: "please review",
    mentions: [taskRec.agent_id], idempotency_key: "review-1",
  });
  const wake = await explained(() => shared.eventually("a turn carrying the mention", async () =>
    (await wakesSeen()).wakes.find(mentionOf(handle)), 60000, 200), task, handle);
  assert.ok(Number.isInteger(wake.event_seq) && wake.event_seq > 0, JSON.stringify(wake));
  assert.match(wake.notice_key, new RegExp(`^${wake.event_seq}:`));
  assert.equal(typeof wake.instructions, "string");
  const pending = await ok(task, "inbox_requests", { connection: handle });
  assert.ok(JSON.stringify(pending).includes("please review"), JSON.stringify(pending));
  assert.equal((await ok(task, "ostrel_status", { connection: handle })).delivery, "codex_app_server");

  // The same endpoint with a wrong token: the connection works, its wake-ups wait in the inbox.
  const wrong = await plugin(setup.ostrel, ["--host", "codex"], wrongDir,
    { ...remote, CODEX_APP_SERVER_TOKEN: "not-" + setup.wsToken });
  const refused = await ok(wrong, "ostrel_connect", { name: "codex-wrong", codex_thread_id: setup.wsThread });
  assert.notEqual(refused.delivery, "codex_app_server", JSON.stringify(refused));
  assert.equal(refused.idle_wake, false);
  const refusedStatus = await ok(wrong, "ostrel_status", { connection: refused.connection });
  assert.match(refusedStatus.delivery_diagnostics.last_error, /HTTP 401/,
    JSON.stringify(refusedStatus.delivery_diagnostics));
  assert.equal(refusedStatus.delivery_diagnostics.experimental_mcp, "not_probed_transport_unavailable");
  await wrong.close();

  // The push refused, a mention goes to the thread on the control socket by `codex queue`.
  const queued = await plugin(setup.pushRefused, ["--host", "codex"], queuedDir,
    { CODEX_HOME: setup.unixHome, PATH: `${setup.codexBin}:/usr/bin:/bin` });
  const invite = await shared.api(setup.origin, "POST", "/invites", taskRec.config.token,
    { room_id: taskRec.room_id });
  const qJoined = await ok(queued, "ostrel_connect",
    { url: invite.url, name: "codex-queued", codex_thread_id: setup.unixThread });
  assert.equal(qJoined.delivery, "codex_app_server", JSON.stringify(qJoined));
  const qHandle = qJoined.connection;
  const qRec = shared.record(queuedDir, qHandle);
  await ok(peer, "message_send", {
    connection: joined.connection, channel_id: peerRec.channel_id, text: "please queue",
    mentions: [qRec.agent_id], idempotency_key: "queue-1",
  });
  const receiptPath = path.join(queuedDir, `queue-${qHandle}.json`);
  const receipt = await explained(() => shared.eventually("an accepted queue receipt for the mention", async () => {
    let r;
    try {
      r = JSON.parse(fs.readFileSync(receiptPath, "utf8"));
    } catch {
      return false;
    }
    const requests = await ok(queued, "inbox_requests", { connection: qHandle });
    const text = JSON.stringify(requests);
    return r.state === "accepted" && text.includes("please queue") &&
      text.includes(`"seq":${r.seq}`) ? r : false;
  }, 60000, 200), queued, qHandle);
  assert.match(receipt.key, new RegExp(`^${receipt.seq}:`));
  const qStatus = await ok(queued, "ostrel_status", { connection: qHandle });
  assert.equal(qStatus.delivery, "codex_queue", JSON.stringify(qStatus));
  assert.equal(qStatus.idle_wake, true);
  assert.equal(qStatus.delivery_diagnostics.last_error, "push refused by the test");
  assert.equal(qStatus.delivery_diagnostics.queue_error, undefined);
  // The queued message reaches the idle thread's model as the dispatch text.
  await explained(() => shared.eventually("the queued dispatch message at the model", async () =>
    (await wakesSeen()).texts.some((t) =>
      t.includes(`Ostrel dispatch notification: event ${receipt.seq} is pending.`)), 60000, 200),
  queued, qHandle);

  await queued.close();
  await peer.close();
  await task.close();
  console.log("ok");
}

runMain(main);
