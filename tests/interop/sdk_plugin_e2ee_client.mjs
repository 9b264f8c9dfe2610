// The official SDK's stdio client running `ostrel plugin` processes on encrypted connections: the
// creator's pinned share link, a device admitted automatically by the creator's background
// listener, one that waits for the owner's fingerprint approval, an independent encrypted room,
// and a local encryption tool on a plain connection.
// Usage: node sdk_plugin_e2ee_client.mjs '<JSON setup>' with the setup {ostrel, origin, home, dirs}
// where dirs holds four fresh state directories. Prints "ok" and exits 0 when every check
// passes; prints the failure and exits 1 otherwise.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import * as shared from "./plugin_client_support.mjs";
import { runMain } from "./run_main.mjs";

const setup = JSON.parse(process.argv[2]);
const plugins = [];

async function plugin(stateDir) {
  const transport = shared.pluginTransport(setup, stateDir);
  const client = new Client({ name: "sdk-plugin-e2ee-client", version: "1.0.0" });
  await client.connect(transport);
  plugins.push(client);
  return client;
}

// A tool result: the structured content of a plugin tool, the JSON text of a locally answered
// one, or {error} with the error text.
async function call(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) {
    return { error: result.content[0].text };
  }
  if (result.structuredContent !== undefined) {
    return result.structuredContent;
  }
  return JSON.parse(result.content[0].text);
}

async function ok(client, name, args) {
  const result = await call(client, name, args);
  assert.equal(result.error, undefined, `${name}: ${result.error}`);
  return result;
}

function record(dir, handle) {
  return shared.record(dir, handle);
}

function cryptoState(dir, handle) {
  return JSON.parse(fs.readFileSync(path.join(dir, handle + ".e2ee.json"), "utf8"));
}

// Whether the saved join of `handle` has its credential.
function admitted(dir, handle) {
  const rec = record(dir, handle);
  return rec.pending_join === undefined && Boolean(rec.config.token);
}

// The fragment pieces of a pinned link: code, root and the automatic part, if any.
function pinned(link) {
  const fragment = new URL(link).hash.slice(1);
  const [code, rest] = fragment.split(".e2ee.");
  const [root, auto] = rest.split(".auto.");
  return { code, root, auto };
}

async function main() {
  const [dirA, dirB, dirC, dirD] = setup.dirs;

  // The creator's share link pins this device's key as the workspace root and carries an
  // admission secret for the workspace.
  const a = await plugin(dirA);
  const created = await ok(a, "ostrel_connect", { e2ee: true, name: "alice" });
  assert.equal(created.encryption_mode, "e2ee");
  assert.equal(created.background_listener, true);
  const aHandle = created.connection;
  const aState = cryptoState(dirA, aHandle);
  const link = pinned(created.share_url);
  assert.equal(Buffer.from(link.root, "base64url").toString("base64"), aState.root);
  assert.ok(link.auto, created.share_url);
  const [, workspace] = link.auto.split(".");
  assert.equal(Buffer.from(workspace, "base64url").toString(), aState.workspace_id);
  assert.equal(record(dirA, aHandle).share_url, created.share_url);

  // The second device joins by the link alone; the creator's background listener admits it.
  const b = await plugin(dirB);
  const joining = await ok(b, "ostrel_connect", { url: created.share_url, name: "bob" });
  const bHandle = joining.connection;
  // The creator's listener may admit the device before the join's answer is made (the join
  // asks for its status once more): then the answer is the admitted connection already.
  if (joining.status !== undefined || joining.agent_id === undefined) {
    assert.equal(joining.status, "pending");
    assert.equal(joining.automatic_admission, true);
  }
  await shared.eventually("the automatic admission", () => admitted(dirB, bHandle), 60000, 200);
  const bView = await ok(b, "ostrel_connect", { connection: bHandle });
  assert.equal(bView.encryption_mode, "e2ee");
  assert.equal(record(dirB, bHandle).room_id, record(dirA, aHandle).room_id);

  // With the policy off, a third device waits, showing its fingerprint, until the owner
  // approves exactly that fingerprint.
  const policy = await ok(a, "encryption_admission_policy", {
    connection: aHandle,
    automatic_invites: false,
  });
  assert.equal(policy.automatic_invites, false);
  const invite = await ok(a, "invite_create", {
    connection: aHandle,
    room_id: record(dirA, aHandle).room_id,
  });
  const manual = pinned(invite.url);
  assert.equal(manual.root, link.root);
  assert.equal(manual.auto, undefined);
  const c = await plugin(dirC);
  const waiting = await ok(c, "ostrel_connect", { url: invite.url, name: "cy" });
  const cHandle = waiting.connection;
  assert.equal(waiting.status, "pending");
  assert.equal(waiting.automatic_admission, false);
  assert.match(waiting.fingerprint, /^[0-9a-f]{64}$/);
  assert.equal(waiting.verification_phrase, waiting.fingerprint);
  const requests = await shared.eventually("the pending device", async () => {
    const listed = await ok(a, "encryption_requests", { connection: aHandle });
    const list = Array.isArray(listed) ? listed : listed.requests;
    return list.find((r) => r.id === waiting.request_id);
  });
  assert.equal(requests.fingerprint, waiting.fingerprint);
  assert.ok(!admitted(dirC, cHandle), "nobody approved it yet");
  await ok(a, "encryption_approve", {
    connection: aHandle,
    request_id: waiting.request_id,
    fingerprint: waiting.fingerprint,
  });
  await shared.eventually("the approved device", () => admitted(dirC, cHandle), 60000, 200);

  // An independent encrypted room beside the workspace, with keys of its own.
  const room = await ok(a, "room_create", { connection: aHandle, name: "side", e2ee: true });
  assert.match(room.id, /^rm_mls_[0-9a-f]{32}$/);
  const rooms = record(dirA, aHandle).config.crypto_rooms;
  assert.ok(rooms[room.id].startsWith(path.join(dirA, aHandle + ".e2ee.json.rooms/")));

  // A local encryption tool on a plain connection.
  const d = await plugin(dirD);
  const plain = await ok(d, "ostrel_connect", { name: "dana" });
  assert.equal(plain.encryption_mode, "standard");
  const refused = await call(d, "encryption_requests", { connection: plain.connection });
  assert.equal(refused.error, "this tool requires an encrypted workspace");

  for (const p of plugins) {
    await p.close();
  }
  console.log("ok");
}

runMain(main);
