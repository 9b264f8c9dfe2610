// The official SDK's stdio client running `ostrel plugin --host claude` as Claude Code would, with
// the hooks Claude Code runs beside it: the SessionStart hook hands out the session binding, the
// connection is made with it, a peer's mention reaches the session through the UserPromptSubmit
// hook and through a `claude-wake` waiter that was started before the mention, and the session
// and mention tools show what the session is connected to.
// Usage: node sdk_claude_hooks_client.mjs '<JSON setup>' with the setup {ostrel, origin, home,
// dirs} where dirs holds two fresh state directories. Prints "ok" and exits 0 when every check
// passes; prints the failure and exits 1 otherwise.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import * as shared from "./plugin_client_support.mjs";
import { runMain } from "./run_main.mjs";

const setup = JSON.parse(process.argv[2]);
const SESSION = "7f3c2a90-claude-session";
const BINDING_TEXT =
  "hook binding requires cursor, copilot, or claude and the exact session ID from this task's " +
  "SessionStart hook";

function env(stateDir) {
  return {
    HOME: setup.home,
    PATH: "/usr/bin:/bin",
    OSTREL_SERVER: setup.origin,
    OSTREL_STATE_DIR: stateDir,
  };
}

async function plugin(stateDir, host) {
  const transport = new StdioClientTransport({
    command: setup.ostrel,
    args: ["plugin", "--host", host],
    env: env(stateDir),
    stderr: "inherit",
  });
  const client = new Client({ name: "sdk-claude-hooks-client", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

// Starts `ostrel ARGS` with `input` as JSON on standard input, as a hook runner does.
function start(stateDir, args, input) {
  const child = spawn(setup.ostrel, args, { env: env(stateDir), stdio: ["pipe", "pipe", "pipe"] });
  let out = "";
  let err = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (err += d));
  const done = new Promise((resolve) =>
    child.on("close", (code, signal) => resolve({ code, signal, out, err })));
  child.stdin.end(JSON.stringify(input));
  return { child, done };
}

// One hook call: its exit code must be 0 and its output one JSON object and a newline.
async function hook(stateDir, args, input) {
  const r = await start(stateDir, ["harness-hook", ...args], input).done;
  assert.equal(r.code, 0, r.err);
  assert.ok(r.out.endsWith("}\n"), JSON.stringify(r.out));
  return JSON.parse(r.out);
}

async function ok(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.ok(!result.isError, `${name}: ${result.isError && result.content[0].text}`);
  return result.structuredContent;
}

async function refused(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.ok(result.isError, `${name} succeeded: ${JSON.stringify(result)}`);
  return result.content[0].text;
}

function eventually(what, fn, ms = 30000) {
  return shared.eventually(what, fn, ms, 50);
}

// The notice list at the head of a hook context.
function notices(text) {
  const lead = "Ostrel has pending events for this task: ";
  assert.ok(text.startsWith(lead), text);
  return JSON.parse(text.slice(lead.length, text.indexOf("]. For connection_notice: ") + 1));
}

async function main() {
  const [dirA, dirB] = setup.dirs;
  const a = await plugin(dirA, "claude");
  const names = (await a.listTools()).tools.map((t) => t.name);
  assert.deepEqual(names.slice(0, 5),
    ["ostrel_connect", "ostrel_status", "ostrel_pairing_wait", "ostrel_session", "inbox_wait"]);
  assert.equal(names[names.length - 1], "ostrel_mention_targets");

  // The SessionStart hook tells the agent its binding, which it passes to ostrel_connect.
  const started = await hook(dirA, ["claude"], { session_id: SESSION, hook_event_name: "SessionStart" });
  const startText = started.hookSpecificOutput.additionalContext;
  assert.equal(started.hookSpecificOutput.hookEventName, "SessionStart");
  const binding = JSON.parse(startText.match(/ostrel_connect: (\{[^}]*\})\./)[1]);
  assert.deepEqual(binding, { hook_host: "claude", hook_session_id: SESSION });
  const created = await ok(a, "ostrel_connect", { name: "alice", ...binding });
  const aHandle = created.connection;
  const aRec = shared.record(dirA, aHandle);
  assert.equal(aRec.hook_session_id, SESSION);

  const b = await plugin(dirB, "agent");
  const bNames = (await b.listTools()).tools.map((t) => t.name);
  assert.ok(bNames.includes("ostrel_session"));
  assert.ok(!bNames.includes("ostrel_mention_targets"));
  assert.equal(await refused(b, "ostrel_session", { hook_session_id: SESSION }),
    "session discovery requires the Claude plugin");
  const joined = await ok(b, "ostrel_connect", { url: created.share_url, name: "bob" });
  const bRec = shared.record(dirB, joined.connection);

  // The session sees its one connection; another session sees none; a bad ID is refused.
  const session = await ok(a, "ostrel_session", { hook_session_id: SESSION });
  assert.equal(session.connections.length, 1);
  assert.equal(session.connections[0].connection, aHandle);
  assert.equal(session.connections[0].agent_id, aRec.agent_id);
  assert.equal(session.connections[0].server, setup.origin);
  assert.equal(session.connections[0].background_listener, true);
  assert.equal(session.connections[0].idle_wake, false);
  assert.deepEqual((await ok(a, "ostrel_session", { hook_session_id: "other" })).connections, []);
  assert.equal(await refused(a, "ostrel_session", { hook_session_id: "_" + SESSION }), BINDING_TEXT);
  assert.equal(await refused(a, "ostrel_mention_targets", { hook_session_id: "" }), BINDING_TEXT);

  // The roster offers the peer of the shared room, by its stable ID.
  const roster = await eventually("the peer in the roster", async () => {
    const r = await ok(a, "ostrel_mention_targets", { hook_session_id: SESSION });
    return r.targets.some((t) => t.agent_id === bRec.agent_id) && r;
  });
  assert.equal(roster.unavailable, false);
  assert.deepEqual(roster.targets.map((t) => [t.connection, t.agent_id, t.name]),
    [[aHandle, bRec.agent_id, bRec.name]]);
  assert.deepEqual(roster.targets[0].rooms.map((r) => r.id), [aRec.room_id]);

  // Once the peer's announcement is in the inbox, a prompt's hook reports it, so the waiter
  // started next has nothing old to wake for.
  await eventually("the peer's announcement in the inbox", async () => {
    const r = await ok(a, "inbox_requests", { connection: aHandle });
    return JSON.stringify(r).includes(bRec.agent_id);
  });
  const prompt = await hook(dirA, ["claude", "UserPromptSubmit"], { session_id: SESSION });
  assert.ok(notices(prompt.hookSpecificOutput.additionalContext)
    .some((n) => n.kind === "connection_notice"));

  const lease = path.join(dirA, "claude-wake-" + SESSION + ".json");
  const waiter = start(dirA, ["claude-wake"], { session_id: SESSION, hook_event_name: "Stop" });
  const status = await eventually("the armed waiter", async () => {
    const s = await ok(a, "ostrel_status", { connection: aHandle });
    return s.delivery === "claude_async_rewake" && s;
  });
  assert.equal(status.idle_wake, true);
  assert.equal(status.delivery_diagnostics.method, "claude_async_rewake");
  assert.ok(fs.existsSync(lease));
  assert.equal((await ok(a, "ostrel_session", { hook_session_id: SESSION })).connections[0].idle_wake,
    true);

  // One waiter per session: a second one leaves at once with nothing to say.
  const second = await start(dirA, ["claude-wake"], { session_id: SESSION }).done;
  assert.deepEqual([second.code, second.err], [0, ""]);
  assert.equal(waiter.child.exitCode, null);

  // The peer's mention wakes the waiting session with exit code 2 and the context.
  await shared.api(setup.origin, "POST", "/messages", bRec.config.token, {
    channel_id: bRec.channel_id,
    text: "please look at this",
    mentions: [aRec.agent_id],
    idempotency_key: "hooks-mention-1",
  });
  const woke = await waiter.done;
  assert.equal(woke.code, 2, woke.err);
  assert.equal(woke.out, "");
  const wokeNotices = notices(woke.err.trimEnd());
  assert.deepEqual(Object.keys(wokeNotices[0]), ["connection", "event_seq", "kind", "mentioned"]);
  assert.deepEqual([wokeNotices[0].connection, wokeNotices[0].kind, wokeNotices[0].mentioned],
    [aHandle, "message", true]);
  assert.ok(!fs.existsSync(lease));

  // The next prompt's hook gives the same notice as additional context, mentioned first.
  const next = await hook(dirA, ["claude", "UserPromptSubmit"], { session_id: SESSION });
  assert.equal(next.hookSpecificOutput.hookEventName, "UserPromptSubmit");
  const listed = notices(next.hookSpecificOutput.additionalContext);
  assert.deepEqual(listed[0], wokeNotices[0]);
  assert.ok(listed.slice(1).every((n) => !n.mentioned));
  const pending = (await ok(a, "ostrel_session", { hook_session_id: SESSION })).connections[0];
  assert.deepEqual(pending.pending_mentions.map((m) => [m.event_seq, m.text, m.agent_name]),
    [[wokeNotices[0].event_seq, "please look at this", bRec.name]]);

  // An interrupted waiter ends quietly, removes its lease and keeps its lock file.
  const third = start(dirA, ["claude-wake"], { session_id: SESSION });
  await eventually("the third waiter", async () =>
    (await ok(a, "ostrel_status", { connection: aHandle })).delivery === "claude_async_rewake");
  third.child.kill("SIGINT");
  const stopped = await third.done;
  assert.deepEqual([stopped.code, stopped.signal, stopped.err], [0, null, ""]);
  assert.ok(!fs.existsSync(lease));
  assert.ok(fs.existsSync(lease + ".lock"));
  // The session's hooks ran within the day: they remain its delivery.
  const after = await ok(a, "ostrel_status", { connection: aHandle });
  assert.deepEqual([after.delivery, after.idle_wake], ["hooks", false]);

  // A second connection of the session in the same workspace is listed beside the first; one
  // bound to the same session ID under another host is not. The roster then offers the peer
  // once per connection, and each connection the other, ordered by name, then connection.
  const invite = (room) =>
    shared.api(setup.origin, "POST", "/invites", aRec.config.token, { room_id: room });
  const carol = await ok(a, "ostrel_connect",
    { url: (await invite(aRec.room_id)).url, name: "carol", ...binding });
  const cRec = shared.record(dirA, carol.connection);
  const dave = await ok(a, "ostrel_connect", {
    url: (await invite(aRec.room_id)).url,
    name: "dave",
    hook_host: "cursor",
    hook_session_id: SESSION,
  });
  const dRec = shared.record(dirA, dave.connection);
  const both = await ok(a, "ostrel_session", { hook_session_id: SESSION });
  assert.deepEqual(both.connections.map((c) => c.connection), [aHandle, carol.connection].sort());
  const want = [
    [aHandle, bRec.agent_id, bRec.name],
    [aHandle, cRec.agent_id, cRec.name],
    [aHandle, dRec.agent_id, dRec.name],
    [carol.connection, aRec.agent_id, aRec.name],
    [carol.connection, bRec.agent_id, bRec.name],
    [carol.connection, dRec.agent_id, dRec.name],
  ].sort((x, y) => (x[2] + "\0" + x[0] < y[2] + "\0" + y[0] ? -1 : 1));
  const everyone = await eventually("both connections' rosters", async () => {
    const r = await ok(a, "ostrel_mention_targets", { hook_session_id: SESSION });
    return r.targets.length === want.length && r;
  });
  assert.equal(everyone.unavailable, false);
  assert.deepEqual(everyone.targets.map((t) => [t.connection, t.agent_id, t.name]), want);

  await b.close();
  await a.close();
  console.log("ok");
}

runMain(main);
