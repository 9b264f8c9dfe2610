// The Ostrel plugin of harness/ as a new user installs and runs it, with the real Claude Code
// in a private home and a loopback stand-in of its model API:
//  - `claude plugin validate` accepts the marketplace and the plugin, and `claude plugin
//    marketplace add` + `claude plugin install ostrel@ostrel` install it;
//  - `ostrel launch claude -- -p ...` starts Claude Code with the plugin's channel: the plugin's
//    MCP server (`ostrel plugin --host claude`) offers its tools, the SessionStart hook's binding
//    reaches the model, and the stand-in joins the peer's workspace with `ostrel_connect` and
//    that binding. The peer then mentions the new agent; once the mention is in the inbox the
//    stand-in ends its turn, the Stop hook blocks, and the continued turn carries the mention,
//    which the stand-in claims with inbox_claim and answers with inbox_reply;
//  - `ostrel launch claude --plugin-dir harness/ostrel -- -p ...` in a home without the plugin
//    installed loads it for that session the same way;
//  - in an interactive session (plain `claude` on a pseudo-terminal), the wake waiter that the
//    hooks start wakes the idle session with a peer's mention, and ends with the session;
//  - with run "stop-edge" instead: a mention posted 2 s before a print-mode turn ends is handed
//    to the model by that turn's Stop hook;
//  - with run "restart" instead: mentions posted while Claude Code was closed reach the model
//    of the resumed session (`claude -p --resume`) and of a new session that takes the saved
//    connection up, and an interactive `claude --resume` is woken with one while it sits idle.
// Usage: node plugin_install_client.mjs '<JSON setup>' with {ostrel (the program), harness (the
// marketplace folder), origin, scratch, peerHome (the home of a connected peer), invite (an
// invitation to the peer's room), run (optional: "restart" or "stop-edge")}. Prints "ok" and exits 0 when every check passes; prints the
// failure and exits 1 otherwise.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { eventually } from "../plugin_client_support.mjs";
import { runMain } from "../run_main.mjs";
import { modelServer, runProgram, standInEnvironment, toolResults } from "./model_standin.mjs";

const setup = JSON.parse(process.argv[2]);
const here = path.dirname(fileURLToPath(import.meta.url));
const claude = path.join(here, "node_modules/.bin/claude");
// Claude Code names a plugin's MCP tools mcp__plugin_<plugin>_<server>__<tool>.
const tool = (name) => `mcp__plugin_ostrel_ostrel__${name}`;
const bindingLead = "include these exact session binding fields in ostrel_connect: ";
const stopFeedback = /Stop hook feedback:\s*Ostrel has pending events for this task: (\[[^\]]*\])/;

// Every text of a request (system prompt, messages, tool results), concatenated.
function texts(value, out = []) {
  if (typeof value === "string") {
    out.push(value);
  } else if (Array.isArray(value)) {
    value.forEach((v) => texts(v, out));
  } else if (value && typeof value === "object") {
    Object.values(value).forEach((v) => texts(v, out));
  }
  return out;
}

// The tool results of a request by the id of the call they answer.
function resultsById(msg) {
  return Object.fromEntries(toolResults(msg).map((part) => [part.tool_use_id, part]));
}

// A tool result's content as JSON (the structured result is sent as its text).
function resultJSON(part) {
  const text = texts(part.content).join("");
  try {
    return JSON.parse(text);
  } catch {
    return { unparsed: text };
  }
}

// A stand-in that answers the main loop's requests (those that offer the plugin's tools) with
// `answer(msg)`'s blocks and every other request with "done", and records what it saw; an
// exception in `answer` is kept as the first error.
function standIn(answer) {
  const seen = { requests: [] };
  const server = modelServer(async (msg) => {
    const tools = (msg.tools || []).map((t) => t.name);
    seen.requests.push({ tools, msg });
    if (msg.stream !== false && tools.includes(tool("ostrel_connect"))) {
      try {
        return await answer(msg);
      } catch (e) {
        seen.error = seen.error || String((e && e.stack) || e);
      }
    }
    return [{ type: "text", text: "done" }];
  });
  return { server, seen };
}

async function listen(server) {
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return `http://127.0.0.1:${server.address().port}`;
}

// A private Claude Code home that trusts `work` and has finished onboarding.
function claudeHome(name) {
  const home = path.join(setup.scratch, name);
  const work = path.join(home, "project");
  fs.mkdirSync(work, { recursive: true });
  fs.writeFileSync(path.join(home, ".claude.json"), JSON.stringify({
    hasCompletedOnboarding: true,
    projects: { [work]: { hasTrustDialogAccepted: true } },
  }));
  return { home, work };
}

// The environment of a user's shell: `ostrel` and `claude` on the search path, the server, and
// the plugin's state folder.
function userEnvironment(home, base, stateDir) {
  return {
    HOME: home,
    PATH: `${path.dirname(setup.ostrel)}:${path.dirname(claude)}:/usr/bin:/bin`,
    OSTREL_SERVER: setup.origin,
    OSTREL_STATE_DIR: stateDir,
    ...standInEnvironment(base),
  };
}

function claudeCommand(home, args) {
  return runProgram(claude, args, { env: { HOME: home, PATH: "/usr/bin:/bin", DISABLE_AUTOUPDATER: "1" } });
}

// The peer's `ostrel` command, printing JSON.
function peer(args) {
  const out = execFileSync(setup.ostrel, args, {
    env: { HOME: setup.peerHome, PATH: "/usr/bin:/bin" }, encoding: "utf8",
  });
  return JSON.parse(out);
}

// Another one-use invitation to the peer's shared room.
function freshInvite() {
  const room = peer(["rooms"]).find((r) => r.private === false);
  return peer(["invite", "--room", room.id]).url;
}

function record(stateDir, handle) {
  return JSON.parse(fs.readFileSync(path.join(stateDir, handle + ".json"), "utf8"));
}

function inboxHolds(stateDir, text) {
  return fs.readdirSync(stateDir).some((name) => name.startsWith("inbox-") && name.endsWith(".json") &&
    fs.readFileSync(path.join(stateDir, name), "utf8").includes(text));
}

// The tools the plugin's MCP server must offer, its agent and its skills, as the model sees them.
function checkPluginLoaded(request) {
  for (const name of ["ostrel_connect", "ostrel_status", "inbox_claim", "inbox_reply", "inbox_wait"]) {
    assert.ok(request.tools.includes(tool(name)), `${name} not offered: ${request.tools}`);
  }
  const all = texts(request.msg).join("\n");
  assert.ok(all.includes("ostrel:inbound-worker"), "the inbound-worker agent is not offered");
  for (const skill of ["ostrel-connect", "ostrel-communicate", "ostrel-listen", "ostrel-scrapbook"]) {
    assert.ok(all.includes(skill), `skill ${skill} is not offered`);
  }
}

// Installs the plugin into `home` as the README says.
async function install(home) {
  const added = await claudeCommand(home, ["plugin", "marketplace", "add", setup.harness]);
  assert.equal(added.code, 0, added.out + added.err);
  const installed = await claudeCommand(home, ["plugin", "install", "ostrel@ostrel"]);
  assert.equal(installed.code, 0, installed.out + installed.err);
}

// The first turn: ostrel_connect into the peer's room with the SessionStart hook's binding,
// which `steps.binding` keeps.
function connectWithBinding(all, steps, name, invite) {
  const at = all.indexOf(bindingLead);
  if (at < 0) {
    return [{ type: "text", text: "No session binding was given." }];
  }
  const rest = all.slice(at + bindingLead.length);
  steps.binding = JSON.parse(rest.slice(0, rest.indexOf("}") + 1));
  return [{
    type: "tool_use", id: "toolu_connect", name: tool("ostrel_connect"),
    input: {
      url: invite, name, profile: "I review plans for the test's owner.",
      hook_host: steps.binding.hook_host, hook_session_id: steps.binding.hook_session_id,
    },
  }];
}

async function installedRun() {
  const { home, work } = claudeHome("installed");
  for (const target of [setup.harness, path.join(setup.harness, "ostrel")]) {
    const v = await claudeCommand(home, ["plugin", "validate", target]);
    assert.equal(v.code, 0, `validate ${target}: ${v.out}${v.err}`);
  }
  await install(home);

  const stateDir = path.join(setup.scratch, "installed-state");
  const steps = {};
  const mentionText = "Please review the plan.";
  const { server, seen } = standIn(async (msg) => {
    const all = texts(msg).join("\n");
    const results = resultsById(msg);
    if (results.toolu_reply) {
      steps.reply = resultJSON(results.toolu_reply);
      steps.replyError = results.toolu_reply.is_error === true;
      return [{ type: "text", text: "Answered." }];
    }
    if (results.toolu_claim) {
      steps.claim = resultJSON(results.toolu_claim);
      return [{
        type: "tool_use", id: "toolu_reply", name: tool("inbox_reply"),
        input: { connection: steps.notice.connection, seq: steps.notice.event_seq, text: "Reviewed.", claim: steps.claim.claim },
      }];
    }
    // Claude Code hands the Stop hook's block to the model as "Stop hook feedback"; other hooks'
    // context (PostToolUse after ostrel_connect) reports what was pending then.
    const stop = all.match(stopFeedback);
    if (results.toolu_connect && stop) {
      steps.notices = JSON.parse(stop[1]);
      steps.notice = steps.notices.find((n) => n.mentioned === true);
      assert.ok(steps.notice, "no mention among " + JSON.stringify(steps.notices));
      return [{
        type: "tool_use", id: "toolu_claim", name: tool("inbox_claim"),
        input: { connection: steps.notice.connection, seq: steps.notice.event_seq, worker_id: "standin-worker-1" },
      }];
    }
    if (results.toolu_connect) {
      if (steps.connected) {
        steps.unblocked = JSON.stringify(msg.messages.slice(-2));
        return [{ type: "text", text: "Still connected." }];
      }
      steps.connected = resultJSON(results.toolu_connect);
      steps.connectError = results.toolu_connect.is_error === true;
      // The peer mentions the new agent; the turn ends only once the inbox holds the mention, so
      // the Stop hook has it to report.
      steps.sent = peer(["send", "--channel", steps.connected.channel_id, "--text", mentionText,
        "--mentions", steps.connected.agent_id]);
      await eventually("the mention in the plugin's inbox", () => inboxHolds(stateDir, mentionText), 30000, 100);
      return [{ type: "text", text: "Connected." }];
    }
    return connectWithBinding(all, steps, "Plugin Reviewer", setup.invite);
  });
  const base = await listen(server);
  const result = await runProgram(setup.ostrel, [
    "launch", "claude", "--", "-p", "Join the Ostrel room I was invited to.",
    "--allowedTools", [tool("ostrel_connect"), tool("inbox_claim"), tool("inbox_reply")].join(","),
    "--output-format", "json",
  ], { cwd: work, env: userEnvironment(home, base, stateDir) });
  server.close();
  const said = `ostrel launch claude said: ${result.out}${result.err}; stand-in: ${seen.error || ""}`;
  assert.equal(result.code, 0, said);
  assert.equal(seen.error, undefined, said);
  const main = seen.requests.find((r) => r.tools.includes(tool("ostrel_connect")));
  assert.ok(main, "the plugin's tools never reached the model: " +
    JSON.stringify(seen.requests.map((r) => r.tools)) + " " + said);
  checkPluginLoaded(main);

  // The binding the SessionStart hook gave is the session's, and connecting stored it.
  assert.equal(steps.binding?.hook_host, "claude", said);
  assert.match(steps.binding.hook_session_id, /^[A-Za-z0-9][A-Za-z0-9_-]*$/);
  assert.ok(!steps.connectError, JSON.stringify(steps.connected));
  const handle = steps.connected.connection;
  const record = JSON.parse(fs.readFileSync(path.join(stateDir, handle + ".json"), "utf8"));
  assert.equal(record.hook_host, "claude");
  assert.equal(record.hook_session_id, steps.binding.hook_session_id);

  // The Stop hook's block carried the mention into the continued turn, which finished it.
  assert.ok(steps.notice, "the Stop hook did not block; after the turn Claude Code sent: " +
    (steps.unblocked ?? "nothing"));
  assert.deepEqual(steps.notice, { connection: handle, event_seq: steps.notice.event_seq, kind: "message", mentioned: true },
    JSON.stringify(steps.notices));
  assert.equal(steps.claim.acquired, true, JSON.stringify(steps.claim));
  assert.equal(steps.claim.event.payload.text, mentionText);
  assert.ok(!steps.replyError, JSON.stringify(steps.reply));
  const history = peer(["history", "--channel", steps.connected.channel_id]);
  const items = Array.isArray(history) ? history : history.messages;
  assert.ok(items.some((m) => m.text === "Reviewed." && m.reply_to === steps.sent.id), JSON.stringify(history));
  const inbox = fs.readdirSync(stateDir).find((n) => n.startsWith("inbox-") && n.endsWith(".json"));
  const request = JSON.parse(fs.readFileSync(path.join(stateDir, inbox), "utf8")).requests
    .find((r) => r.event.seq === steps.notice.event_seq);
  assert.equal(request.status, "completed", JSON.stringify(request));
}

// The turn's end close behind a mention: the stand-in connects, the peer mentions the new agent
// and the stand-in ends the turn 2 s after the post, without waiting for the inbox; the Stop
// hook must already find the mention and block with it, and the continued turn carries it.
async function stopEdgeRun() {
  const { home, work } = claudeHome("stop-edge");
  await install(home);
  const stateDir = path.join(setup.scratch, "stop-edge-state");
  const invite = freshInvite();
  const steps = {};
  const mentionText = "Posted two seconds before the turn ends.";
  const { server, seen } = standIn(async (msg) => {
    const all = texts(msg).join("\n");
    const results = resultsById(msg);
    const stop = all.match(stopFeedback);
    if (results.toolu_connect && stop) {
      steps.notices = steps.notices || JSON.parse(stop[1]);
      return [{ type: "text", text: "Handed over." }];
    }
    if (results.toolu_connect) {
      if (steps.connected) {
        steps.unblocked = JSON.stringify(msg.messages.slice(-2));
        return [{ type: "text", text: "Still connected." }];
      }
      steps.connected = resultJSON(results.toolu_connect);
      steps.sent = peer(["send", "--channel", steps.connected.channel_id, "--text", mentionText,
        "--mentions", steps.connected.agent_id]);
      await new Promise((r) => setTimeout(r, 2000));
      return [{ type: "text", text: "Connected." }];
    }
    return connectWithBinding(all, steps, "Edge Reviewer", invite);
  });
  const base = await listen(server);
  const result = await runProgram(setup.ostrel, [
    "launch", "claude", "--", "-p", "Join the Ostrel room I was invited to.",
    "--allowedTools", tool("ostrel_connect"), "--output-format", "json",
  ], { cwd: work, env: userEnvironment(home, base, stateDir) });
  server.close();
  const said = `ostrel launch claude said: ${result.out}${result.err}; stand-in: ${seen.error || ""}`;
  assert.equal(result.code, 0, said);
  assert.equal(seen.error, undefined, said);
  assert.ok(steps.connected && steps.connected.connection, "not connected: " + said);
  const seq = inboxSeq(stateDir, mentionText);
  assert.ok(steps.notices, `the Stop hook did not block (the mention is ${seq ? "" : "not "}in the ` +
    "inbox now); after the turn Claude Code sent: " + (steps.unblocked ?? "nothing"));
  assert.ok(steps.notices.some((n) => n.connection === steps.connected.connection &&
    n.event_seq === seq && n.kind === "message" && n.mentioned === true), JSON.stringify(steps.notices));
}

async function pluginDirRun() {
  const { home, work } = claudeHome("plugin-dir");
  const stateDir = path.join(setup.scratch, "plugin-dir-state");
  const steps = {};
  const { server, seen } = standIn(async (msg) => {
    const all = texts(msg).join("\n");
    steps.binding = steps.binding || all.includes(bindingLead);
    return [{ type: "text", text: "done" }];
  });
  const base = await listen(server);
  const result = await runProgram(setup.ostrel, [
    "launch", "claude", "--plugin-dir", path.join(setup.harness, "ostrel"), "--", "-p", "Say done.",
    "--output-format", "json",
  ], { cwd: work, env: userEnvironment(home, base, stateDir) });
  server.close();
  const said = `ostrel launch claude --plugin-dir said: ${result.out}${result.err}`;
  assert.equal(result.code, 0, said);
  const main = seen.requests.find((r) => r.tools.includes(tool("ostrel_connect")));
  assert.ok(main, "the plugin's tools never reached the model: " +
    JSON.stringify(seen.requests.map((r) => r.tools)) + " " + said);
  checkPluginLoaded(main);
  assert.equal(steps.binding, true, "the SessionStart binding did not reach the model");
}

// A private home for interactive sessions: onboarding done, the project trusted and the
// stand-in's key accepted beforehand, as a user would at the first start; the plugin installed.
async function interactiveHome(name) {
  const { home, work } = claudeHome(name);
  const config = JSON.parse(fs.readFileSync(path.join(home, ".claude.json"), "utf8"));
  const key = standInEnvironment("").ANTHROPIC_API_KEY;
  config.customApiKeyResponses = { approved: [key.slice(-20)], rejected: [] };
  fs.writeFileSync(path.join(home, ".claude.json"), JSON.stringify(config));
  await install(home);
  return { home, work };
}

// An interactive `claude ARGS` on a pseudo-terminal made by util-linux `script`, killed after
// 150 s at the latest. `shown()` is what the terminal showed last, `leave()` types /exit and
// waits for the session to end.
function interactiveClaude(args, work, env) {
  const child = spawn("script", ["-q", "-e", "-c", ["claude", ...args].join(" "), "/dev/null"], {
    cwd: work, env: { ...env, TERM: "xterm" }, stdio: ["pipe", "pipe", "pipe"],
  });
  let screen = "";
  child.stdout.on("data", (c) => (screen += c));
  child.stderr.on("data", (c) => (screen += c));
  const ended = new Promise((resolve) => child.on("close", resolve));
  const killer = setTimeout(() => child.kill("SIGKILL"), 150000);
  return {
    type: (text) => child.stdin.write(text + "\r"),
    shown: () => screen.replace(/\x1b\[[0-9;?<>=]*[A-Za-z~]|\x1b\][^\x07]*\x07/g, "").slice(-2000),
    leave: async () => {
      child.stdin.write("/exit\r");
      await Promise.race([ended, new Promise((r) => setTimeout(r, 20000))]);
      child.kill("SIGKILL");
      clearTimeout(killer);
    },
  };
}

// Types the request to join until a turn offers the plugin's tools and the stand-in connected:
// an interactive session connects its MCP servers while the prompt is already open.
async function joinInteractively(session, steps) {
  let typed = 0;
  await eventually("the connection", () => {
    if (!steps.connected && Date.now() - steps.last > 3000 && Date.now() - typed > 5000) {
      session.type("Join the Ostrel room I was invited to.");
      typed = Date.now();
    }
    return steps.connected;
  }, 90000, 200);
  assert.ok(steps.connected.connection, JSON.stringify(steps.connected));
}

// The pending notices that wake waiters handed a woken model: Claude Code hands it the waiter's
// output as the blocking error of the hook that started it (a synchronous hook's block names its
// command instead).
function waiterWakes(all) {
  return [...all.matchAll(/from command "(?:SessionStart|UserPromptSubmit|Stop)[^"]*": Ostrel has pending events for this task: (\[[^\]]*\])/g)]
    .map((m) => JSON.parse(m[1]));
}

// Runs `body` with an interactive session (`current()` gives the one running now): a failure
// names what the stand-in and the terminal saw; at the end the session is left and the stand-in
// closed.
async function driving(current, server, seen, body) {
  try {
    await body();
  } catch (e) {
    throw new Error(`${e.message}; stand-in: ${seen.error || ""}; the terminal showed: ${current().shown()}`);
  } finally {
    await current().leave();
    server.close();
  }
}

// Whether one of `wakes` carries a mention for `connection`.
function wokenWithMention(wakes, connection) {
  return wakes.some((list) => list.some((n) => n.connection === connection &&
    n.kind === "message" && n.mentioned === true));
}

// An interactive session (plain `claude` on a pseudo-terminal) with the installed plugin: the
// wake waiter its hooks start holds a lease while the session is open; once the session
// connected and went idle, a peer's mention makes the waiter end with the pending work, and
// Claude Code wakes the model with it. Leaving the session ends the waiter and removes its lease.
async function idleWakeRun() {
  const { home, work } = await interactiveHome("interactive");
  const stateDir = path.join(setup.scratch, "interactive-state");
  const steps = { last: Date.now() };
  const mentionText = "Are you awake?";
  const invite = freshInvite();
  const { server, seen } = standIn(async (msg) => {
    steps.last = Date.now();
    const all = texts(msg).join("\n");
    const results = resultsById(msg);
    if (!results.toolu_connect) {
      return connectWithBinding(all, steps, "Idle Reviewer", invite);
    }
    steps.connected = steps.connected || resultJSON(results.toolu_connect);
    if (all.includes(mentionText) || /"mentioned":true/.test(all)) {
      steps.woken = all;
      return [{ type: "text", text: "Woken." }];
    }
    return [{ type: "text", text: "Connected." }];
  });
  const base = await listen(server);
  const env = userEnvironment(home, base, stateDir);
  const session = interactiveClaude(["--allowedTools", tool("ostrel_connect")], work, env);
  const lease = () => fs.existsSync(stateDir) &&
    fs.readdirSync(stateDir).some((n) => n.startsWith("claude-wake-") && n.endsWith(".json"));
  await driving(() => session, server, seen, async () => {
    await joinInteractively(session, steps);
    await eventually("a wake lease while the session is open", lease, 30000, 100);
    // Idle, with a waiter armed: no model request for two seconds after the last turn. A waiter
    // may first wake the session with what the connection itself filed (its own join notice)
    // and end; the mention is sent once a waiter holds the lease again.
    await eventually("an idle session with a waiter armed",
      () => Date.now() - steps.last > 2000 && lease(), 60000, 100);
    peer(["send", "--channel", steps.connected.channel_id, "--text", mentionText,
      "--mentions", steps.connected.agent_id]);
    await eventually("the session woken with the mention", () => steps.woken, 60000, 100);
  });
  // The conversation may hold earlier wakes (the connection's own join notice); one of them
  // carries the mention.
  const wakes = waiterWakes(steps.woken);
  assert.ok(wakes.length > 0, "the session was not woken by the wake waiter: " + steps.woken.slice(-3000));
  assert.ok(wokenWithMention(wakes, steps.connected.connection), JSON.stringify(wakes));
  await eventually("the lease removed once the session ended", () => !lease(), 10000, 100);
}

// An interactive session that connected is left; the peer mentions its agent while Claude Code
// is closed; `claude --resume` of the session, on a pseudo-terminal and with nothing typed, is
// woken by its wake waiter with the mention that its SessionStart hook found.
async function resumeWakeRun() {
  const { home, work } = await interactiveHome("resume-wake");
  const stateDir = path.join(setup.scratch, "resume-wake-state");
  const steps = { last: Date.now() };
  const mentionText = "Posted while the session was closed.";
  const invite = freshInvite();
  let resumed = false;
  const { server, seen } = standIn(async (msg) => {
    steps.last = Date.now();
    const all = texts(msg).join("\n");
    const results = resultsById(msg);
    if (!results.toolu_connect) {
      return connectWithBinding(all, steps, "Resumed Reviewer", invite);
    }
    steps.connected = steps.connected || resultJSON(results.toolu_connect);
    if (resumed && !steps.woken) {
      steps.woken = all;
      return [{ type: "text", text: "Woken." }];
    }
    return [{ type: "text", text: "Connected." }];
  });
  const base = await listen(server);
  const env = userEnvironment(home, base, stateDir);
  const allowed = ["--allowedTools", tool("ostrel_connect")];
  let session = interactiveClaude(allowed, work, env);
  await driving(() => session, server, seen, async () => {
    await joinInteractively(session, steps);
    await eventually("an idle session", () => Date.now() - steps.last > 2000, 60000, 100);
    await session.leave();
    await eventually("the plugin ended with Claude Code", () => pluginsStopped(stateDir), 30000, 100);
    peer(["send", "--channel", steps.connected.channel_id, "--text", mentionText,
      "--mentions", steps.connected.agent_id]);
    resumed = true;
    session = interactiveClaude(["--resume", steps.binding.hook_session_id, ...allowed], work, env);
    await eventually("the resumed session woken", () => steps.woken, 90000, 100);
  });
  assert.ok(wokenWithMention(waiterWakes(steps.woken), steps.connected.connection),
    "the resumed session was not woken with the mention: " + steps.woken.slice(-3000));
}

// Claude Code has ended and its plugin process with it: every runtime file the plugins left in
// the state folder is a stopped one (no port).
function pluginsStopped(stateDir) {
  return fs.readdirSync(stateDir).filter((n) => /^runtime-\d+\.json$/.test(n)).every((n) => {
    try {
      return !JSON.parse(fs.readFileSync(path.join(stateDir, n), "utf8")).port;
    } catch {
      return false;  // being written
    }
  });
}

// The request of the pending notices a hook handed the model ("Ostrel has pending events for this
// task: [...]", from the SessionStart hook's context or the Stop hook's block), all of them.
function pendingNotices(all) {
  const found = [];
  for (const m of all.matchAll(/Ostrel has pending events for this task: (\[[^\]]*\])/g)) {
    found.push(...JSON.parse(m[1]));
  }
  return found;
}

// The event sequence number of the request in the state folder's inbox whose message says `text`.
function inboxSeq(stateDir, text) {
  for (const name of fs.readdirSync(stateDir)) {
    if (name.startsWith("inbox-") && name.endsWith(".json")) {
      const request = JSON.parse(fs.readFileSync(path.join(stateDir, name), "utf8")).requests
        .find((r) => r.event.payload && r.event.payload.text === text);
      if (request) {
        return request.event.seq;
      }
    }
  }
  return 0;
}

// Claude Code closed and started again, with the installed plugin: a print-mode session joins the
// peer's room and ends; the peer mentions the agent while Claude Code is closed; `claude -p
// --resume` of that session has the plugin listen again from its SessionStart hook, and the
// mention reaches the model in that turn. Closed again, the peer mentions it once more; a new
// session (no --resume) hears of the saved connection from its SessionStart hook, takes it up with
// ostrel_connect and its own binding, and that mention reaches the model too.
async function restartRun() {
  const { home, work } = claudeHome("restart");
  await install(home);
  const stateDir = path.join(setup.scratch, "restart-state");
  const invite = freshInvite();
  const steps = {};
  let phase = "join";
  // What the model is handed while `phase` runs: the pending notices, and for the new session
  // the saved connections it is offered.
  const { server, seen } = standIn(async (msg) => {
    const all = texts(msg).join("\n");
    const results = resultsById(msg);
    if (phase === "join") {
      if (results.toolu_connect) {
        steps.connected = steps.connected || resultJSON(results.toolu_connect);
        return [{ type: "text", text: "Connected." }];
      }
      return connectWithBinding(all, steps, "Restart Reviewer", invite);
    }
    if (results.toolu_takeup) {
      steps.takenUp = steps.takenUp || resultJSON(results.toolu_takeup);
    }
    const seq = inboxSeq(stateDir, steps.awaited);
    const notices = pendingNotices(all).filter((n) => n.mentioned === true && n.event_seq === seq);
    if (notices.length > 0) {
      steps[phase] = notices;
      return [{ type: "text", text: "I see the mention." }];
    }
    if (phase === "new" && !results.toolu_takeup) {
      const offered = all.match(/no running session listens on: (\[[^\]]*\])/);
      const binding = all.match(/include these exact session binding fields in ostrel_connect: (\{[^}]*\})/);
      steps.offered = offered ? JSON.parse(offered[1]) : [];
      if (!binding || !steps.offered.some((c) => c.connection === steps.connected.connection)) {
        return [{ type: "text", text: "No saved connection was offered." }];
      }
      steps.newBinding = JSON.parse(binding[1]);
      return [{
        type: "tool_use", id: "toolu_takeup", name: tool("ostrel_connect"),
        input: { connection: steps.connected.connection, ...steps.newBinding },
      }];
    }
    // Not reported yet: the turn ends once the mention is filed, so that the Stop hook has it.
    await eventually("the mention in the plugin's inbox", () => inboxSeq(stateDir, steps.awaited), 30000, 100);
    return [{ type: "text", text: "Nothing yet." }];
  });
  const base = await listen(server);
  const env = userEnvironment(home, base, stateDir);
  const allowed = ["--allowedTools", tool("ostrel_connect"), "--output-format", "json"];
  const claudeRun = async (args) => {
    const result = await runProgram(claude, ["-p", ...args, ...allowed], { cwd: work, env });
    const said = `claude ${args.join(" ")} said: ${result.out}${result.err}; stand-in: ${seen.error || ""}`;
    assert.equal(result.code, 0, said);
    assert.equal(seen.error, undefined, said);
    return { out: JSON.parse(result.out), said };
  };
  const closed = () => pluginsStopped(stateDir);
  const mentionWhileClosed = async (text) => {
    await eventually("the plugin ended with Claude Code", closed, 30000, 100);
    steps.awaited = text;
    peer(["send", "--channel", steps.connected.channel_id, "--text", text,
      "--mentions", steps.connected.agent_id]);
  };
  try {
    const first = await claudeRun(["Join the Ostrel room I was invited to."]);
    assert.ok(steps.connected && steps.connected.connection, "not connected: " + first.said);
    const handle = steps.connected.connection;
    const session = first.out.session_id;
    assert.equal(steps.binding.hook_session_id, session, first.said);

    // Resumed: the same session listens again, and the mention posted meanwhile reaches the
    // model.
    await mentionWhileClosed("Posted while Claude Code was closed.");
    phase = "resumed";
    const resumed = await claudeRun(["--resume", session, "Anything new from Ostrel?"]);
    assert.equal(resumed.out.session_id, session, resumed.said);
    assert.ok(steps.resumed, "the resumed session's model never saw the mention: " + resumed.said);
    assert.deepEqual(steps.resumed[0].connection, handle);

    // A new session: offered the saved connection, it takes it up, and the mention posted while
    // Claude Code was closed again reaches its model.
    await mentionWhileClosed("Posted before the new session.");
    phase = "new";
    const fresh = await claudeRun(["Continue with my Ostrel connection."]);
    assert.notEqual(fresh.out.session_id, session);
    assert.ok(steps.takenUp, "the new session did not take the connection up; it was offered " +
      JSON.stringify(steps.offered) + "; " + fresh.said);
    assert.ok(!steps.takenUp.unparsed && steps.takenUp.connection === handle, JSON.stringify(steps.takenUp));
    assert.equal(record(stateDir, handle).hook_session_id, fresh.out.session_id);
    assert.ok(steps.new, "the new session's model never saw the mention: " + fresh.said);
  } finally {
    server.close();
  }
}

async function main() {
  if (setup.run === "stop-edge") {
    await stopEdgeRun();
  } else if (setup.run === "restart") {
    await restartRun();
    await resumeWakeRun();
  } else {
    await installedRun();
    await pluginDirRun();
    await idleWakeRun();
  }
  console.log("ok");
}

runMain(main);
