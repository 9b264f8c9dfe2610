// The official SDK's stdio client running the Windows build's plugin, `wine64 ostrel.exe plugin`,
// as a coding harness on Windows would: it joins a workspace by invitation and sends a message
// through the connection it made.
// Usage: node sdk_windows_plugin_client.mjs '<JSON setup>' with the setup
//   {wine, exe, wineEnv, origin, stateDir, invite, channelId, text}
// where stateDir is a fresh folder as Windows names it. Prints "ok" and exits 0 when every check
// passes; prints the failure and exits 1 otherwise.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { runMain } from "./run_main.mjs";
import { wineTransport } from "./wine_client_support.mjs";

const setup = JSON.parse(process.argv[2]);

async function ok(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.ok(!result.isError, `${name}: ${JSON.stringify(result.content)}`);
  return result.structuredContent;
}

async function main() {
  const transport = wineTransport(setup, ["plugin"], {
    OSTREL_SERVER: setup.origin,
    OSTREL_STATE_DIR: setup.stateDir,
  });
  const client = new Client({ name: "sdk-windows-plugin-client", version: "1.0.0" });
  await client.connect(transport);
  const names = (await client.listTools()).tools.map((t) => t.name);
  assert.deepEqual(names.slice(0, 3), ["ostrel_connect", "ostrel_status", "ostrel_pairing_wait"]);

  const joined = await ok(client, "ostrel_connect", { url: setup.invite, name: "winplugin" });
  assert.ok(joined.connection, JSON.stringify(joined));
  const sent = await ok(client, "message_send", {
    connection: joined.connection,
    channel_id: setup.channelId,
    text: setup.text,
    idempotency_key: "win-plugin-1",
  });
  assert.ok(sent.id, JSON.stringify(sent));
  await client.close();
  console.log("ok");
}

runMain(main);
