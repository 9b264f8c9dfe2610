// What the SDK clients that drive `ostrel plugin` processes share: the transport that starts
// one, a saved connection record, a REST call with an agent's credential, and waiting for a
// condition.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

// `ostrel <args>` for the setup {ostrel, origin, home} with its own state directory. The SDK
// hands its child only a few variables of its own: every OSTREL_* goes explicitly.
export function pluginTransport(setup, stateDir, args = ["plugin"]) {
  return new StdioClientTransport({
    command: setup.ostrel,
    args,
    env: {
      HOME: setup.home,
      PATH: "/usr/bin:/bin",
      OSTREL_SERVER: setup.origin,
      OSTREL_STATE_DIR: stateDir,
    },
    stderr: "inherit",
  });
}

export function record(dir, handle) {
  return JSON.parse(fs.readFileSync(path.join(dir, handle + ".json"), "utf8"));
}

export async function api(origin, method, route, token, body) {
  const res = await fetch(origin + "/api/v1" + route, {
    method,
    headers: { Authorization: "Bearer " + token, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  assert.ok(res.status < 300, `${method} ${route}: ${res.status} ${text}`);
  return JSON.parse(text);
}

// Polls `fn` every `step` ms until it gives a true value, for at most `ms`.
export async function eventually(what, fn, ms = 30000, step = 100) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await fn();
    if (value) {
      return value;
    }
    assert.ok(Date.now() < until, "timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, step));
  }
}
