// `ostrel claude` as a new user runs it: the real Claude Code, found on the search path, in
// print mode (`ostrel claude -- -p ...`) with a private home that trusts the working folder.
// It must start `ostrel mcp` from the MCP configuration the launcher wrote and call
// workspace_info through it; a loopback stand-in of the model API asks for that call and
// receives the tool's result, which must be the server's answer.
// Usage: node claude_launcher_client.mjs '<JSON setup>' with {ostrel, config, peerId, scratch,
// expect}: the identity's configuration file, the trusted sender, a scratch folder and a text
// the server's answer holds. Prints "ok" and exits 0 when every check passes; prints the
// failure and exits 1 otherwise.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { runMain } from "../run_main.mjs";
import { modelStandIn, runProgram, standInEnvironment } from "./model_standin.mjs";

const setup = JSON.parse(process.argv[2]);
const here = path.dirname(fileURLToPath(import.meta.url));
// Claude Code names a server's tools mcp__<server>__<tool>.
const isWorkspaceInfo = (name) => name.startsWith("mcp__ostrel-live__") && name.endsWith("__workspace_info");

async function main() {
  const seen = { offered: false, results: [], requests: [] };
  const server = modelStandIn(isWorkspaceInfo, seen);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;

  const home = path.join(setup.scratch, "claude-home");
  const work = path.join(setup.scratch, "project");
  mkdirSync(home, { recursive: true });
  mkdirSync(work, { recursive: true });
  writeFileSync(path.join(home, ".claude.json"), JSON.stringify({
    hasCompletedOnboarding: true,
    projects: { [work]: { hasTrustDialogAccepted: true } },
  }));

  const result = await runProgram(setup.ostrel, [
    "claude", "--", "-p", "Call the workspace_info tool once, then say done.",
    "--allowedTools", "mcp__ostrel-live__workspace_info", "--output-format", "json",
  ], {
    cwd: work,
    env: {
      HOME: home, PATH: `${path.join(here, "node_modules/.bin")}:/usr/bin:/bin`,
      OSTREL_CONFIG: setup.config, OSTREL_ALLOW_SENDERS: setup.peerId,
      ...standInEnvironment(base),
    },
  });
  server.close();
  const said = `ostrel claude said: ${result.out}${result.err}`;
  assert.equal(result.code, 0, said);
  assert.ok(result.err.includes("Ostrel: starting Claude with native channel delivery."), said);
  assert.ok(seen.offered, "the bridge's tools never reached the model API: " +
    JSON.stringify(seen.requests.map((r) => r.tools)) + " " + said);
  // The bridge runs in the claude wake mode the configuration names: it owns the inbox and
  // lists the inbox tools.
  const offered = seen.requests.find((r) => r.tools.some(isWorkspaceInfo)).tools;
  assert.ok(offered.includes("mcp__ostrel-live__inbox_claim"), JSON.stringify(offered));
  assert.equal(seen.results.length, 1, JSON.stringify(seen.results) + " " + said);
  const toolText = JSON.stringify(seen.results[0].content);
  assert.ok(!seen.results[0].is_error, toolText);
  assert.ok(toolText.includes(setup.expect), `${toolText} lacks ${setup.expect}`);
  console.log("ok");
}

runMain(main);
