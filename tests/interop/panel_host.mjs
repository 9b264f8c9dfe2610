// The room panel's browser harness: a loopback site that serves the host pages and the panel
// document, headless Chromium through playwright-core, and two kinds of host around the panel's
// frame. `BridgeHost` is the official MCP Apps AppBridge; `RawHost` speaks raw postMessage for
// what the bridge never sends (foreign sources, other versions, malformed messages, withheld
// answers). Both forward tools/call to ostrel-server through the official MCP SDK client.
import http from "node:http";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";
import { chromium } from "playwright-core";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

// What an MCP Apps host applies to a UI resource that declares no domains. The resource's
// (empty) csp object lets a host build the policy from it; the panel's fonts are data: URLs,
// so font-src admits data: and nothing else is loosened.
export const HOST_FRAME_CSP =
  "default-src 'none'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; " +
  "img-src 'self' data:; media-src 'self' data:; connect-src 'none'; font-src data:";

export const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--no-first-run",
  "--disable-sync",
];

const WAIT_MS = 10_000;

// Resolves when `check` returns a truthy value; fails after `timeout` ms naming `what`.
export async function until(check, what, timeout = WAIT_MS) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error("timed out waiting for " + what);
    }
    await new Promise((r) => setTimeout(r, 25));
  }
}

export async function connectAgent(origin, credential, name) {
  const transport = new StreamableHTTPClientTransport(new URL("/mcp", origin), {
    requestInit: { headers: { Authorization: "Bearer " + credential } },
  });
  const client = new Client({ name, version: "1.0.0" });
  await client.connect(transport);
  return client;
}

// The data of a successful tool call.
export async function call(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  if (result.isError) {
    throw new Error(name + " failed: " + JSON.stringify(result.content));
  }
  return result.structuredContent ?? JSON.parse(result.content[0].text);
}

const HOST_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>Test host</title>
<style>body{margin:0;background:#888}</style></head>
<body><script type="module" src="/bridge.js"></script></body></html>`;

const RAW_PAGE = `<!doctype html><html><head><meta charset="utf-8"><title>Raw host</title></head>
<body>
<iframe id="panel" sandbox="allow-scripts" style="display:block;width:800px;height:600px;border:0"></iframe>
<iframe id="sibling" src="/blank.html" style="width:10px;height:10px;border:0"></iframe>
<script>
const panel = document.getElementById("panel");
window.fromPanel = [];
window.addEventListener("message", (event) => {
  if (event.source !== panel.contentWindow) return;
  window.fromPanel.push(event.data);
  window.hostBinding("raw", event.data);
});
window.toPanel = (message) => panel.contentWindow.postMessage(message, "*");
// Posted from the sibling frame's own realm, so the panel sees the sibling as the source.
window.fromSibling = (message) => {
  const sibling = document.getElementById("sibling").contentWindow;
  sibling.Function("target", "message", "target.postMessage(message, '*')")(panel.contentWindow, message);
};
panel.src = "/frame.html";
</script>
</body></html>`;

// The loopback site of the host pages: the bridge bundle and the panel document as a host
// would frame it.
export class TestSite {
  static async start(panelDocument) {
    const entry = fileURLToPath(new URL("./panel_bridge.mjs", import.meta.url));
    const bundle = await build({
      entryPoints: [entry],
      bundle: true,
      format: "esm",
      platform: "browser",
      write: false,
      logLevel: "silent",
    });
    const site = new TestSite();
    site.bridgeJs = bundle.outputFiles[0].text;
    site.panelDocument = panelDocument;
    site.server = http.createServer((req, res) => site.serve(req, res));
    await new Promise((resolve) => site.server.listen(0, "127.0.0.1", resolve));
    site.origin = "http://127.0.0.1:" + site.server.address().port;
    return site;
  }

  serve(req, res) {
    const path = new URL(req.url, this.origin).pathname;
    const send = (type, body, headers = {}) => {
      res.writeHead(200, { "Content-Type": type, "Cache-Control": "no-store", ...headers });
      res.end(body);
    };
    if (path === "/host.html") {
      send("text/html; charset=utf-8", HOST_PAGE);
    } else if (path === "/raw.html") {
      send("text/html; charset=utf-8", RAW_PAGE);
    } else if (path === "/blank.html") {
      send("text/html; charset=utf-8", "<!doctype html><title>sibling</title>");
    } else if (path === "/bridge.js") {
      send("text/javascript; charset=utf-8", this.bridgeJs);
    } else if (path === "/frame.html") {
      send("text/html; charset=utf-8", this.panelDocument, { "Content-Security-Policy": HOST_FRAME_CSP });
    } else {
      res.writeHead(404);
      res.end();
    }
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

export async function launchBrowser(executablePath, extraFlags = []) {
  return chromium.launch({ executablePath, headless: true, args: [...CHROMIUM_FLAGS, ...extraFlags], timeout: 60_000 });
}

// Watches a page for what the panel must never do: page errors, CSP violations, storage use,
// requests beyond its own document.
const WATCH_SCRIPT = `(() => {
  document.addEventListener("securitypolicyviolation", (e) => {
    console.error("csp-violation " + e.violatedDirective + " " + e.blockedURI);
  }, true);
  const report = (name) => console.error("storage-use " + name);
  for (const name of ["localStorage", "sessionStorage", "indexedDB", "caches"]) {
    try {
      Object.defineProperty(window, name, { configurable: true, get() { report(name); return undefined; } });
    } catch (e) {}
  }
  try {
    Object.defineProperty(Document.prototype, "cookie", { configurable: true,
      get() { report("cookie"); return ""; }, set() { report("cookie"); } });
  } catch (e) {}
})();`;

class BaseHost {
  constructor(browser, site, sdk) {
    this.browser = browser;
    this.site = site;
    this.sdk = sdk;
    this.calls = [];
    this.hooks = {};
    this.errors = [];
    this.console = [];
    this.requests = [];
  }

  async newPage({ width = 900, height = 760, clock = false, colorScheme = "light", reducedMotion = "reduce", initScript } = {}) {
    this.context = await this.browser.newContext({ viewport: { width, height }, colorScheme, reducedMotion });
    if (clock) {
      await this.context.clock.install();
    }
    await this.context.addInitScript(WATCH_SCRIPT);
    if (initScript) {
      await this.context.addInitScript(initScript);
    }
    this.page = await this.context.newPage();
    this.page.on("pageerror", (e) => this.errors.push(String(e)));
    this.page.on("console", (m) => this.console.push({ type: m.type(), text: m.text(), url: m.location().url }));
    this.page.on("request", (r) => this.requests.push({ url: r.url(), frame: r.frame().url() }));
    await this.page.exposeFunction("hostBinding", (kind, params) => this.handle(kind, params));
  }

  // The panel's frame as a locator root.
  get panel() {
    return this.page.frameLocator("#panel");
  }

  // The panel's frame object.
  frame() {
    return this.page.frames().find((f) => f.url().endsWith("/frame.html"));
  }

  toolCalls(name) {
    return this.calls.filter((c) => c.kind === "tools/call" && (!name || c.params.name === name));
  }

  of(kind) {
    return this.calls.filter((c) => c.kind === kind);
  }

  // Tools reach ostrel-server through the SDK client unless a test's hook answers instead.
  async handle(kind, params) {
    this.calls.push({ kind, params });
    const next = () => this.answer(kind, params);
    const hook = this.hooks[kind];
    return hook ? hook(params, next) : next();
  }

  answer(kind, params) {
    if (kind === "tools/call") {
      return this.sdk.callTool({ name: params.name, arguments: params.arguments ?? {} });
    }
    return {};
  }

  async close() {
    if (this.context) {
      await this.context.close();
    }
  }
}

export class BridgeHost extends BaseHost {
  // Opens the host page and the panel in it. `capabilities` are the host's; the default offers
  // every chat-context part, messages and links.
  async open({
    width = 900,
    height = 760,
    frameWidth,
    frameHeight,
    theme = "light",
    deepLink,
    clock = false,
    capabilities,
    followHeight = false,
    waitReady = true,
    initScript,
    reducedMotion = "reduce",
  } = {}) {
    await this.newPage({ width, height, clock, initScript, reducedMotion });
    await this.page.goto(this.site.origin + "/host.html");
    const hostContext = { theme, displayMode: "inline", availableDisplayModes: ["inline", "fullscreen"] };
    if (deepLink !== undefined) {
      hostContext["openai/deepLink"] = { url: deepLink };
    }
    await this.page.evaluate((options) => window.startHost(options), {
      src: this.site.origin + "/frame.html",
      width: frameWidth ?? width,
      height: frameHeight ?? height,
      hostContext,
      followHeight,
      capabilities: capabilities ?? {
        openLinks: {},
        serverTools: {},
        logging: {},
        updateModelContext: { text: {}, resourceLink: {}, structuredContent: {} },
        message: { text: {}, resourceLink: {} },
      },
    });
    if (waitReady) {
      await this.panel.locator("header.bar").waitFor({ timeout: WAIT_MS });
    }
  }

  // Runs `fn(bridge, arg)` in the host page.
  bridge(fn, arg) {
    return this.page.evaluate(([source, a]) => new Function("bridge", "arg", "return (" + source + ")(bridge, arg)")(window.bridge, a), [fn.toString(), arg]);
  }

  sendToolResult(data) {
    return this.bridge((b, d) => b.sendToolResult({ content: [{ type: "text", text: JSON.stringify(d) }], structuredContent: d }), data);
  }

  sendToolInput(args) {
    return this.bridge((b, a) => b.sendToolInput({ arguments: a }), args);
  }

  setHostContext(context) {
    return this.bridge((b, c) => b.setHostContext(c), context);
  }

  // The panel handles host messages in order: once a theme change shows, every message sent
  // before it has been handled.
  async barrier() {
    const theme = this.nextTheme === "dark" ? "light" : "dark";
    this.nextTheme = theme;
    await this.bridge((b, t) => b.sendHostContextChange({ theme: t }), theme);
    await until(async () => (await this.frame().evaluate(() => document.documentElement.dataset.theme)) === theme, "theme " + theme);
  }
}

export class RawHost extends BaseHost {
  constructor(browser, site, sdk) {
    super(browser, site, sdk);
    this.capabilities = {};
    this.withhold = new Set(); // methods whose requests get no answer
    this.refuse = new Map(); // method -> error object to answer with
  }

  async open({ clock = false, initScript } = {}) {
    await this.newPage({ width: 820, height: 640, clock, initScript });
    await this.page.goto(this.site.origin + "/raw.html");
  }

  answer(kind, message) {
    if (kind !== "raw" || typeof message.method !== "string" || message.id === undefined) {
      return null;
    }
    const reply = (body) => this.page.evaluate((m) => window.toPanel(m), { jsonrpc: "2.0", id: message.id, ...body }).catch(() => {});
    if (this.withhold.has(message.method)) {
      return null;
    }
    if (this.refuse.has(message.method)) {
      reply({ error: this.refuse.get(message.method) });
      return null;
    }
    if (message.method === "ui/initialize") {
      reply({
        result: {
          protocolVersion: "2026-01-26",
          hostInfo: { name: "raw-host", version: "1.0.0" },
          hostCapabilities: this.capabilities,
          hostContext: { theme: "light" },
        },
      });
    } else if (message.method === "tools/call") {
      this.sdk.callTool({ name: message.params.name, arguments: message.params.arguments ?? {} }).then(
        (result) => reply({ result }),
        (e) => reply({ error: { code: -32603, message: String(e.message) } }),
      );
    } else {
      reply({ result: {} });
    }
    return null;
  }

  post(message) {
    return this.page.evaluate((m) => window.toPanel(m), message);
  }

  postFromSibling(message) {
    return this.page.evaluate((m) => window.fromSibling(m), message);
  }

  // Messages the panel sent, by method.
  sent(method) {
    return this.calls.filter((c) => c.kind === "raw" && c.params.method === method).map((c) => c.params);
  }

  replies() {
    return this.calls.filter((c) => c.kind === "raw" && c.params.method === undefined).map((c) => c.params);
  }
}
