// A loopback stand-in of the OpenAI Responses API for the real Codex to use as its model
// provider, so a Codex turn runs here without any real model. It keeps every request it gets and
// answers `POST .../responses` from a script of steps; nothing else is needed (plain node).
//
// Pointing Codex at it: a private CODEX_HOME whose config.toml holds `codexConfig(baseUrl)`
// (below): a provider "mock" with `base_url` = the printed base URL (ending in /v1; Codex appends
// /responses), `wire_api = "responses"`, no key, and no retries, so a scripted 500 reaches the
// turn at once. Run Codex with HOME and CODEX_HOME both set to that private folder. Codex 0.172.0
// sends one streaming `POST /v1/responses` per model round (body: model, input, tools, ...; a
// user turn's text is in `input`); a function call is run by Codex and its output comes back as a
// `function_call_output` item of the next request.
//
// Use from node:
//   import { startResponsesMock, codexConfig } from "./responses_mock.mjs";
//   const mock = await startResponsesMock({ steps: [...], defaultText: "ok" });
//   mock.baseUrl;            // "http://127.0.0.1:PORT/v1"
//   mock.push(step, ...);    // appends steps to the script
//   mock.requests;           // every request seen, in order (see "Recorded requests")
//   await mock.waitFor((r) => ..., ms);  // the first model request that matches, or a throw
//   await mock.close();
//
// Use as a program (from any language):
//   node responses_mock.mjs [--script FILE] [--record FILE] [--default-text TEXT]
//                           [--codex-home DIR]...
//   With --codex-home (repeatable) it first writes DIR/config.toml = codexConfig(base URL). It
//   prints one line {"base_url": "http://127.0.0.1:PORT/v1", "port": PORT} on standard output
//   and serves until its standard input closes or it gets SIGTERM. --script FILE holds a JSON
//   array of steps; --record FILE gets each recorded request as one JSON line, written before the
//   answer is sent. Control routes on the same port:
//     POST /_mock/steps          body: one step or an array of steps, appended to the script
//     GET  /_mock/requests       the recorded requests as a JSON array
//     GET  /_mock/wait?count=N&timeout_ms=T
//                                waits (at most T ms, default 10000, capped at 120000) until N
//                                model requests were recorded; 200 with them, or 408
//
// Steps. Each model request takes the first step in the script whose `when` it satisfies; that
// step is used up unless it has `"repeat": true`. With no step left the answer is a message with
// the default text ("ok"). Fields:
//   when: "text"          only for a request whose raw body contains this text
//   text: "..."           an assistant message with this text, then the response completes
//   call: {name, arguments, namespace}
//                         a function call of tool `name` (the name as the request offers it;
//                         a tool offered inside a namespace, as Codex offers an MCP server's
//                         tools under "mcp__SERVER", also names that `namespace`);
//                         `arguments` is an object sent as its JSON text. A string value of the
//                         form "${NAME}" is replaced by the capture NAME (a number when the
//                         capture is all digits); "${NAME}" inside a longer string is replaced
//                         as text. Codex answers the call with a further request carrying the
//                         tool's output, which takes the next step.
//   capture: {NAME: "regexp"}
//                         captures for `call`: the first group of the last match of the regexp
//                         in the raw request body. `event_seq` is always captured by default
//                         (the number after the last `event_seq` in the body, quoted, escaped or plain).
//   status: 500, body: {...}
//                         an HTTP error with this JSON body instead of a stream
//   delay_ms: N           waits N ms (at most 60000) before answering
//
// Recorded requests: {method, path, headers, body, text}, where `body` is the parsed JSON (or
// null) and `text` the raw body; `model` is true for a model request (POST .../responses).
// Requests for other routes are recorded too and answered 404.
import http from "node:http";
import { readFileSync, appendFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const maxBody = 32 * 1024 * 1024;
const defaultCaptures = { event_seq: String.raw`event_seq\\*"?[\s:=]*\\*"?(\d+)` };

// The config.toml that makes Codex use the mock at `baseUrl`, with `model` as the model name.
export function codexConfig(baseUrl, model = "mock-model") {
  return [
    `model = "${model}"`,
    `model_provider = "mock"`,
    `[model_providers.mock]`,
    `name = "mock"`,
    `base_url = "${baseUrl}"`,
    `wire_api = "responses"`,
    `request_max_retries = 0`,
    `stream_max_retries = 0`,
    "",
  ].join("\n");
}

function captures(step, text) {
  const found = {};
  for (const [name, pattern] of Object.entries({ ...defaultCaptures, ...(step.capture || {}) })) {
    let last = null;
    for (const m of text.matchAll(new RegExp(pattern, "g"))) {
      last = m[1];
    }
    if (last !== null && last !== undefined) {
      found[name] = last;
    }
  }
  return found;
}

function fill(value, found) {
  if (typeof value === "string") {
    const whole = /^\$\{(\w+)\}$/.exec(value);
    if (whole && whole[1] in found) {
      return /^\d+$/.test(found[whole[1]]) ? Number(found[whole[1]]) : found[whole[1]];
    }
    return value.replace(/\$\{(\w+)\}/g, (all, name) => (name in found ? found[name] : all));
  }
  if (Array.isArray(value)) {
    return value.map((v) => fill(v, found));
  }
  if (value && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, fill(v, found)]));
  }
  return value;
}

// The streamed response: created, each output item added and done (text as one delta), completed.
function stream(res, n, items) {
  res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
  const send = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  const response = { id: `resp_mock_${n}`, object: "response", status: "in_progress", output: [] };
  send("response.created", { response });
  items.forEach((item, index) => {
    const start = item.type === "message" ? { ...item, content: [], status: "in_progress" } : item;
    send("response.output_item.added", { output_index: index, item: start });
    if (item.type === "message") {
      send("response.output_text.delta", {
        item_id: item.id, output_index: index, content_index: 0, delta: item.content[0].text,
      });
    }
    send("response.output_item.done", { output_index: index, item });
  });
  send("response.completed", {
    response: {
      ...response, status: "completed", output: items,
      usage: {
        input_tokens: 1, input_tokens_details: { cached_tokens: 0 },
        output_tokens: 1, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 2,
      },
    },
  });
  res.end();
}

function answer(res, step, text, n) {
  if (step.status) {
    res.writeHead(step.status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(step.body ?? { error: { message: "mock failure", type: "server_error" } }));
    return;
  }
  if (step.call) {
    const args = fill(step.call.arguments ?? {}, captures(step, text));
    stream(res, n, [{
      type: "function_call", id: `fc_mock_${n}`, call_id: `call_mock_${n}`, status: "completed",
      name: step.call.name, arguments: JSON.stringify(args),
      ...(step.call.namespace ? { namespace: step.call.namespace } : {}),
    }]);
    return;
  }
  stream(res, n, [{
    type: "message", id: `msg_mock_${n}`, role: "assistant", status: "completed",
    content: [{ type: "output_text", text: step.text ?? "ok", annotations: [] }],
  }]);
}

export async function startResponsesMock({ steps = [], defaultText = "ok", record = null } = {}) {
  const script = [...steps];
  const requests = [];
  const waiters = new Set();
  let served = 0;

  const take = (text) => {
    const i = script.findIndex((s) => !s.when || text.includes(s.when));
    if (i < 0) {
      return { text: defaultText };
    }
    const step = script[i];
    if (!step.repeat) {
      script.splice(i, 1);
    }
    return step;
  };

  const modelRequests = () => requests.filter((r) => r.model);
  const waitCount = (count, ms) =>
    new Promise((resolve) => {
      const check = () => modelRequests().length >= count;
      if (check()) {
        resolve(true);
        return;
      }
      const w = { check, resolve };
      w.timer = setTimeout(() => {
        waiters.delete(w);
        resolve(false);
      }, ms);
      waiters.add(w);
    });
  const wake = () => {
    for (const w of [...waiters]) {
      if (w.check()) {
        clearTimeout(w.timer);
        waiters.delete(w);
        w.resolve(true);
      }
    }
  };

  const control = (req, res, url, text) => {
    const reply = (status, value) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    if (req.method === "POST" && url.pathname === "/_mock/steps") {
      let added;
      try {
        added = JSON.parse(text);
      } catch {
        reply(400, { error: "the body is not JSON" });
        return;
      }
      script.push(...(Array.isArray(added) ? added : [added]));
      reply(200, { steps: script.length });
    } else if (req.method === "GET" && url.pathname === "/_mock/requests") {
      reply(200, requests);
    } else if (req.method === "GET" && url.pathname === "/_mock/wait") {
      const count = Number(url.searchParams.get("count") ?? "1");
      const ms = Math.min(Number(url.searchParams.get("timeout_ms") ?? "10000"), 120000);
      waitCount(count, ms).then((ok) => reply(ok ? 200 : 408, modelRequests()));
    } else {
      reply(404, { error: "no such control route" });
    }
  };

  const server = http.createServer((req, res) => {
    const chunks = [];
    let size = 0;
    req.on("data", (c) => {
      size += c.length;
      if (size > maxBody) {
        res.writeHead(413).end();
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on("end", () => {
      const text = Buffer.concat(chunks).toString("utf8");
      const url = new URL(req.url, "http://127.0.0.1");
      if (url.pathname.startsWith("/_mock/")) {
        control(req, res, url, text);
        return;
      }
      let body = null;
      try {
        body = JSON.parse(text);
      } catch {
        body = null;
      }
      const model = req.method === "POST" && url.pathname.endsWith("/responses");
      const seen = { method: req.method, path: url.pathname, headers: req.headers, body, text, model };
      requests.push(seen);
      if (record) {
        appendFileSync(record, JSON.stringify(seen) + "\n");
      }
      wake();
      if (!model) {
        res.writeHead(404, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ error: { message: "not served by the mock" } }));
        return;
      }
      const step = take(text);
      served += 1;
      const n = served;
      const go = () => answer(res, step, text, n);
      if (step.delay_ms) {
        setTimeout(go, Math.min(step.delay_ms, 60000));
      } else {
        go();
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  return {
    port,
    baseUrl: `http://127.0.0.1:${port}/v1`,
    requests,
    push: (...more) => script.push(...more),
    // The first model request for which `match` holds, waiting at most `ms`.
    async waitFor(match, ms = 30000) {
      const deadline = Date.now() + ms;
      for (;;) {
        const hit = modelRequests().find(match);
        if (hit) {
          return hit;
        }
        const left = deadline - Date.now();
        if (left <= 0) {
          throw new Error("the mock saw no matching model request in " + ms + " ms; it saw " +
            JSON.stringify(requests.map((r) => `${r.method} ${r.path}`)));
        }
        await waitCount(modelRequests().length + 1, left);
      }
    },
    close() {
      for (const w of waiters) {
        clearTimeout(w.timer);
        w.resolve(false);
      }
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const option = (name) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : null;
  };
  const scriptFile = option("--script");
  const mock = await startResponsesMock({
    steps: scriptFile ? JSON.parse(readFileSync(scriptFile, "utf8")) : [],
    defaultText: option("--default-text") ?? "ok",
    record: option("--record"),
  });
  args.forEach((a, i) => {
    if (a === "--codex-home" && i + 1 < args.length) {
      writeFileSync(args[i + 1] + "/config.toml", codexConfig(mock.baseUrl));
    }
  });
  process.stdout.write(JSON.stringify({ base_url: mock.baseUrl, port: mock.port }) + "\n");
  const stop = () => mock.close().then(() => process.exit(0));
  process.stdin.on("end", stop);
  process.stdin.on("error", stop);
  process.stdin.resume();
  process.on("SIGTERM", stop);
}
