// The official SDK's client opts an agent into the semantic features of the built ostrel-server
// (local classifier, short sweep interval) and drives them.
// Usage: node sdk_semantic_client.mjs <server origin> <credential> <channel id> <suggest|shadow>
// suggest: context_get ranks the deciding message first; a commitment the agent writes comes
// back from the sweep as a suggestion, and accepting it makes a task.
// shadow: the agent opts in under shadow and writes the same commitment; it sends nothing more.
// Prints "ok" (and, for suggest, the suggestion's ID on a second line) and exits 0 when every
// check passes.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { runMain } from "./run_main.mjs";

const [origin, credential, channelId, mode] = process.argv.slice(2);

function body(result) {
  assert.equal(result.isError, false, JSON.stringify(result));
  return JSON.parse(result.content[0].text);
}

async function main() {
  const transport = new StreamableHTTPClientTransport(new URL("/mcp", origin), {
    requestInit: { headers: { Authorization: "Bearer " + credential } },
  });
  const client = new Client({ name: "sdk-semantic-client", version: "1.0.0" });
  await client.connect(transport);
  const call = async (name, args) => body(await client.callTool({ name, arguments: args }));
  let key = 0;
  const say = (text) => call("message_send", { channel_id: channelId, text, idempotency_key: "s" + key++ });

  const policy = await call("semantic_policy_update", {
    mode,
    features: ["context", "attention", "commitments", "contacts", "memory", "pages"],
    allow_private: true,
    authorization: "The user asked me to keep track of my commitments",
    scope: "This workspace",
    revision: 0,
  });
  assert.equal(policy.revision, 1);
  const status = await call("semantic_status", {});
  assert.equal(status.effective_modes.commitments, mode);

  if (mode === "suggest") {
    await say("Lunch is at noon in the cafeteria");
    const decided = await say("We decided the billing service ledger will use PostgreSQL");
    await say("The office plants need water on Tuesdays");
    const context = await call("context_get", {
      objective: "Choose the database for the billing service ledger",
    });
    assert.equal(context.status, "suggest", JSON.stringify(context));
    assert.equal(context.candidates[0].id, decided.id, JSON.stringify(context.candidates));
    assert.equal(context.candidates[0].classification, "decision");
    assert.ok(context.candidates[0].confidence >= 0.8);
  }

  const commitment = await say("I'll send the figures by Friday");
  if (mode === "shadow") {
    console.log("ok");
    return;
  }

  // The sweep runs every second: wait for it, within a bound.
  let listed = [];
  for (let i = 0; i < 60 && listed.length === 0; i++) {
    listed = await call("suggestions_list", {});
    if (listed.length === 0) {
      await new Promise((r) => setTimeout(r, 500));
    }
  }
  assert.equal(listed.length, 1, JSON.stringify(listed));
  const [s] = listed;
  assert.equal(s.kind, "commitments");
  assert.equal(s.feature, "commitments");
  assert.equal(s.source.id, commitment.id);
  assert.equal(s.mode, "suggest");

  const resolved = await call("suggestion_resolve", {
    suggestion_id: s.id,
    revision: s.revision,
    action: "accepted",
    outcome: "I did commit to this",
    objective: "Send the figures by Friday",
  });
  assert.equal(resolved.status, "accepted");
  const tasks = await call("task_context_list", {});
  assert.equal(tasks.length, 1, JSON.stringify(tasks));
  assert.equal(tasks[0].task_id, s.id);
  assert.equal(tasks[0].objective, "Send the figures by Friday");

  await transport.terminateSession();
  await client.close();
  console.log("ok");
  console.log(s.id);
}

runMain(main);
