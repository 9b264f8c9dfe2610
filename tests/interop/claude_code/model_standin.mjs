// A loopback stand-in of the model API Claude Code talks to: a server whose answers a test
// scripts, and the simple script that answers the first turn that offers the wanted tool with a
// call of that tool and every later turn with plain text, keeping what it saw. Token counting is
// answered with a fixed count.
import { spawn } from "node:child_process";
import http from "node:http";

// The one streamed message shape Claude Code reads: text blocks and tool calls.
export function sse(res, content, stopReason) {
  res.writeHead(200, { "Content-Type": "text/event-stream" });
  const send = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  send("message_start", {
    message: {
      id: "msg_standin", type: "message", role: "assistant", model: "claude-standin",
      content: [], stop_reason: null, stop_sequence: null,
      usage: { input_tokens: 1, output_tokens: 1 },
    },
  });
  content.forEach((block, index) => {
    if (block.type === "tool_use") {
      send("content_block_start", { index, content_block: { ...block, input: {} } });
      send("content_block_delta", {
        index, delta: { type: "input_json_delta", partial_json: JSON.stringify(block.input) },
      });
    } else {
      send("content_block_start", { index, content_block: { type: "text", text: "" } });
      send("content_block_delta", { index, delta: { type: "text_delta", text: block.text } });
    }
    send("content_block_stop", { index });
  });
  send("message_delta", { delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: 1 } });
  send("message_stop", {});
  res.end();
}

// A stand-in server whose streamed answers come from `answer(msg)` (the parsed request): the
// content blocks of the assistant message, which ends in a tool call when it holds one. Token
// counting gets a fixed count, and a request that is not streamed a plain "done".
export function modelServer(answer) {
  return http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", async () => {
      if (!req.url.startsWith("/v1/messages") || req.url.startsWith("/v1/messages/count_tokens")) {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ input_tokens: 1 }));
        return;
      }
      const msg = JSON.parse(body);
      const blocks = await answer(msg, req.url);
      if (msg.stream === false) {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({
          id: "msg_standin", type: "message", role: "assistant", model: "claude-standin",
          content: [{ type: "text", text: "done" }], stop_reason: "end_turn", stop_sequence: null,
          usage: { input_tokens: 1, output_tokens: 1 },
        }));
        return;
      }
      sse(res, blocks, blocks.some((b) => b.type === "tool_use") ? "tool_use" : "end_turn");
    });
  });
}

// The tool results a request carries, in order.
export function toolResults(msg) {
  const results = [];
  for (const m of msg.messages || []) {
    for (const part of Array.isArray(m.content) ? m.content : []) {
      if (part.type === "tool_result") {
        results.push(part);
      }
    }
  }
  return results;
}

// `wanted(name)` picks the tool to call among those a request offers. `seen` collects
// {offered, results, requests}: whether the tool was offered, the tool results sent back, and
// each request's URL and tool names.
export function modelStandIn(wanted, seen) {
  return modelServer((msg, url) => {
    const names = (msg.tools || []).map((t) => t.name);
    seen.requests.push({ url, tools: names, stream: msg.stream });
    const tool = names.find(wanted);
    const results = toolResults(msg);
    if (tool) {
      seen.offered = true;
    }
    if (tool && results.length === 0) {
      return [{ type: "tool_use", id: "toolu_standin_1", name: tool, input: {} }];
    }
    if (results.length > 0) {
      seen.results.push(...results);
    }
    return [{ type: "text", text: "done" }];
  });
}

// The environment that keeps Claude Code on the stand-in and off the network: no updater,
// telemetry or error reports, and every tool in the request itself rather than behind a search
// tool.
export function standInEnvironment(base) {
  return {
    ANTHROPIC_BASE_URL: base, ANTHROPIC_API_KEY: "sk-ant-standin",
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1", DISABLE_AUTOUPDATER: "1",
    DISABLE_TELEMETRY: "1", DISABLE_ERROR_REPORTING: "1",
    ENABLE_TOOL_SEARCH: "false",
  };
}

// Runs `cmd` to its end (killed after 120 s) with `options` as spawn's, standard input closed;
// its exit code and both output streams.
export function runProgram(cmd, args, options) {
  return new Promise((resolve) => {
    const child = spawn(cmd, args, { ...options, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (c) => (out += c));
    child.stderr.on("data", (c) => (err += c));
    const timer = setTimeout(() => child.kill("SIGKILL"), 120000);
    child.on("close", (code) => {
      clearTimeout(timer);
      resolve({ code, out, err });
    });
  });
}
