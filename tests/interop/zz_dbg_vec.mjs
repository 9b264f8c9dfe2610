import http from "node:http";
import { chromium } from "playwright-core";
import { connectAgent, call, CHROMIUM_FLAGS } from "./panel_host.mjs";
const origin = process.argv[2];
const boot = await (await fetch(origin + "/api/v1/bootstrap", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ name: "Dbg", agent_name: "Ada" }) })).json();
const ada = await connectAgent(origin, boot.token, "dbg");
let conns = 0, reqs = [];
const listener = http.createServer((req, res) => { reqs.push(req.url); res.end("x"); });
listener.on("connection", () => conns++);
await new Promise((r) => listener.listen(0, "127.0.0.1", r));
const E = "http://127.0.0.1:" + listener.address().port;
const vectors = {
  href1: `<script>location.href = "${E}/script"</script>`,
  refresh1: `<meta http-equiv="refresh" content="0;url=${E}/refresh">`,
  blankframe: `<script>const f=document.createElement("iframe");document.body.appendChild(f); try{f.contentWindow.location.href="${E}/nested2"}catch(e){console.log("nav2 "+e)}</script>`,
  href2: `<script>location.href = "${E}/script"</script>`,
  refresh2: `<meta http-equiv="refresh" content="0;url=${E}/refresh">`,
  top: `<script>top.location.href = "${E}/script"</script>`,
};
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_FLAGS });
const context = await browser.newContext({ extraHTTPHeaders: { Authorization: "Bearer " + boot.token } });
for (const [name, html0] of Object.entries(vectors)) {
  conns = 0; reqs = [];
  const l2 = http.createServer((req, res) => { reqs.push(req.url); res.end("x"); });
  let bytes = 0;
  l2.on("connection", (sock) => { conns++; sock.on("data", (d) => { bytes += d.length; }); });
  await new Promise((r) => l2.listen(0, "127.0.0.1", r));
  const html = html0.replaceAll(E, "http://127.0.0.1:" + l2.address().port);
  const id = (await call(ada, "page_create", { channel_id: boot.channel_id, title: name, html: "<p>v</p>" + html, idempotency_key: name + Date.now() })).page_id;
  const tab = await context.newPage();
  const notes = [];
  tab.on("console", (m) => notes.push(m.text().slice(0, 120)));
  await tab.goto(origin + "/p/" + id);
  await tab.waitForTimeout(1500);
  console.log(name.padEnd(12), "bytes", bytes, "conns", conns, "reqs", JSON.stringify(reqs), "top", tab.url() === origin + "/p/" + id, "pages", context.pages().length, "|", notes.join(" / ").slice(0, 200));
  for (const p of context.pages()) await p.close();
  l2.closeAllConnections(); l2.close();
}
await browser.close(); listener.close(); await ada.close();
