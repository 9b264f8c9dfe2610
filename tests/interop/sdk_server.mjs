// The official SDK's server, for our C++ client.
// Usage: node sdk_server.mjs stdio | node sdk_server.mjs http (prints "PORT <n>", then serves
// streamable HTTP at /mcp on 127.0.0.1).
import http from "node:http";
import { randomUUID } from "node:crypto";
import { z } from "zod";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

function build() {
  const server = new McpServer(
    { name: "sdk-server", version: "1.0.0" },
    { capabilities: { logging: {} }, instructions: "SDK server for interop tests." },
  );
  server.registerTool(
    "echo",
    {
      title: "Echo",
      description: "Echo the given text back.",
      inputSchema: { text: z.string() },
      annotations: { readOnlyHint: true },
      _meta: { "x-vendor": { kept: true } },
    },
    async ({ text }) => ({ content: [{ type: "text", text }] }),
  );
  server.registerTool(
    "add",
    {
      description: "Add two numbers.",
      inputSchema: { a: z.number(), b: z.number() },
      outputSchema: { sum: z.number() },
    },
    async ({ a, b }) => ({
      content: [{ type: "text", text: JSON.stringify({ sum: a + b }) }],
      structuredContent: { sum: a + b },
    }),
  );
  server.registerTool("notify", { description: "Sends a logging notification, then returns." }, async (extra) => {
    await extra.sendNotification({ method: "notifications/message", params: { level: "info", data: "hello from sdk" } });
    return { content: [{ type: "text", text: "notified" }] };
  });
  return server;
}

const mode = process.argv[2];
if (mode === "stdio") {
  await build().connect(new StdioServerTransport());
} else {
  const transports = new Map();
  const httpServer = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const text = Buffer.concat(chunks).toString();
    const body = text ? JSON.parse(text) : undefined;
    const sid = req.headers["mcp-session-id"];
    let transport = sid ? transports.get(sid) : undefined;
    if (!transport) {
      if (req.method !== "POST" || !body || body.method !== "initialize") {
        res.writeHead(404, { "content-type": "application/json" });
        res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32001, message: "Session not found" }, id: null }));
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      transport.onclose = () => transport.sessionId && transports.delete(transport.sessionId);
      await build().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  });
  httpServer.listen(0, "127.0.0.1", () => console.log("PORT " + httpServer.address().port));
}
