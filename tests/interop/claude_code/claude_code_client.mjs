// Claude Code itself as the MCP client of `ostrel mcp`: it starts the bridge from an MCP
// configuration, completes its handshake over stdio and calls workspace_info through it,
// steered by a loopback stand-in of its model API that answers the first turn with that tool
// call and the next with plain text. The bridge runs behind `tee`s so the exact frames of the
// handshake can be read back.
// Usage: node claude_code_client.mjs '<JSON setup>' with {ostrel, home, peerId, scratch}.
// Prints "ok" and exits 0 when every check passes; prints the failure and exits 1 otherwise.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { runMain } from "../run_main.mjs";
import { modelStandIn, runProgram, standInEnvironment } from "./model_standin.mjs";

const setup = JSON.parse(process.argv[2]);
const here = path.dirname(fileURLToPath(import.meta.url));
const tool = "mcp__ostrel__workspace_info";

async function main() {
  const seen = { offered: false, results: [], requests: [] };
  const server = modelStandIn((name) => name === tool, seen);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;

  const claudeHome = path.join(setup.scratch, "claude-home");
  mkdirSync(claudeHome, { recursive: true });
  const inLog = path.join(setup.scratch, "bridge-in.jsonl");
  const outLog = path.join(setup.scratch, "bridge-out.jsonl");
  const config = path.join(setup.scratch, "mcp.json");
  writeFileSync(config, JSON.stringify({
    mcpServers: {
      ostrel: {
        command: "/bin/sh",
        args: ["-c", `tee "${inLog}" | "${setup.ostrel}" mcp | tee "${outLog}"`],
        env: {
          HOME: setup.home, PATH: "/usr/bin:/bin",
          OSTREL_WAKE: "claude", OSTREL_ALLOW_SENDERS: setup.peerId,
        },
      },
    },
  }));

  const result = await runProgram(path.join(here, "node_modules/.bin/claude"), [
    "-p", "Call the workspace_info tool once, then say done.",
    "--mcp-config", config, "--strict-mcp-config",
    "--allowedTools", tool, "--output-format", "json",
  ], {
    env: { HOME: claudeHome, PATH: process.env.PATH, ...standInEnvironment(base) },
  });
  server.close();
  assert.equal(result.code, 0, result.out + result.err);
  let methods = "";
  try {
    methods = readFileSync(inLog, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l).method).join(",");
  } catch (e) {
    methods = String(e);
  }
  assert.ok(seen.offered, "the bridge's tools never reached the model API: " +
    JSON.stringify(seen.requests) + " bridge saw " + methods + " claude said " + result.out + result.err);
  assert.equal(seen.results.length, 1, JSON.stringify(seen.results));
  const toolText = JSON.stringify(seen.results[0].content);
  assert.ok(!seen.results[0].is_error, toolText);
  assert.match(toolText, /workspace/);

  // The handshake as written on the bridge's pipes.
  const sent = readFileSync(inLog, "utf8").trim().split("\n").map((l) => JSON.parse(l));
  const answered = readFileSync(outLog, "utf8").trim().split("\n").map((l) => JSON.parse(l));
  const byId = (id) => answered.find((m) => m.id === id && !("method" in m));
  let i = 0;
  if (sent[0].method === "server/discover") {
    assert.equal(typeof sent[0].id, "string");
    assert.equal(byId(sent[0].id).error.code, -32601);
    i = 1;
  }
  assert.equal(sent[i].method, "initialize", JSON.stringify(sent.slice(0, 3)));
  assert.equal(byId(sent[i].id).result.serverInfo.name, "ostrel");
  assert.deepEqual(byId(sent[i].id).result.capabilities.experimental, { "claude/channel": {} });
  assert.ok(sent.some((m) => m.method === "tools/call" && m.params.name === "workspace_info"));
  console.log(sent[0].method === "server/discover" ? "ok" : "ok (no discovery probe)");
}

runMain(main);
