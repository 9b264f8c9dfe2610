// The official SDK's stdio client running the Windows build's plugin as Claude Code on Windows
// would, `wine64 ostrel.exe plugin --host claude` with its default state folder: it joins a
// workspace by invitation with the session binding of a Claude session, sends a message through
// the connection it made, and stops cleanly when its input ends.
// Usage: node sdk_windows_plugin_client.mjs '<JSON setup>' with the setup
//   {wine, exe, wineEnv, origin, hostStateDir, session, invite, channelId, text}
// where hostStateDir is the default state folder, not made yet, as this machine names it.
// Prints "ok" and exits 0 when every check passes; prints the failure and exits 1 otherwise.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { runMain } from "./run_main.mjs";
import { endInputAndWait, wineTransport } from "./wine_client_support.mjs";

const setup = JSON.parse(process.argv[2]);

async function ok(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.ok(!result.isError, `${name}: ${JSON.stringify(result.content)}`);
  return result.structuredContent;
}

const files = () => fs.readdirSync(setup.hostStateDir).sort();
const readJSON = (name) => JSON.parse(fs.readFileSync(path.join(setup.hostStateDir, name), "utf8"));

async function main() {
  const transport = wineTransport(setup, ["plugin", "--host", "claude"],
    { OSTREL_SERVER: setup.origin });
  const client = new Client({ name: "sdk-windows-plugin-client", version: "1.0.0" });
  await client.connect(transport);
  const names = (await client.listTools()).tools.map((t) => t.name);
  assert.deepEqual(names.slice(0, 3), ["ostrel_connect", "ostrel_status", "ostrel_pairing_wait"]);

  const joined = await ok(client, "ostrel_connect", {
    url: setup.invite,
    name: "winplugin",
    hook_host: "claude",
    hook_session_id: setup.session,
  });
  const handle = joined.connection;
  assert.ok(handle, JSON.stringify(joined));
  // The record, the inbox owner's reference and the runtime file through which the session's
  // hooks find this plugin, all in the folder as it is named.
  const record = `${handle}.json`;
  assert.ok(files().includes(record), files().join(","));
  assert.ok(files().includes(`${record}.owner`), files().join(","));
  const runtimes = files().filter((f) => /^runtime-\d+\.json$/.test(f));
  assert.equal(runtimes.length, 1, files().join(","));
  const live = readJSON(runtimes[0]);
  assert.equal(live.host, "claude");
  assert.ok(live.port > 0 && live.secret.length === 32, JSON.stringify(live.port));

  const sent = await ok(client, "message_send", {
    connection: handle,
    channel_id: setup.channelId,
    text: setup.text,
    idempotency_key: "win-plugin-1",
  });
  assert.ok(sent.id, JSON.stringify(sent));

  // A clean stop: the runtime file stays, without the way in, and the owner file goes.
  const code = await endInputAndWait(transport);
  assert.equal(code, 0);
  await client.close();
  const stopped = readJSON(runtimes[0]);
  assert.equal(stopped.port, 0, JSON.stringify(stopped.port));
  assert.ok(!stopped.secret, "the secret stayed in the runtime file");
  assert.ok(!files().includes(`${record}.owner`), files().join(","));
  console.log("ok");
}

runMain(main);
