// Driver of bench/panel_render.sh: seeds 50 channels and 100 messages, then measures in one run
//  1. the host's tools/call round trip for the panel's snapshot, through the official MCP SDK
//     client against ostrel-server;
//  2. the panel's own work: from the snapshot reaching the frame (the tool-result notice's data
//     available in the frame) to the conversation rendered and laid out;
//  3. the delivery before that: the official MCP Apps bridge posting the notice until its data is
//     available in the panel's out-of-process frame (the browser's cost, not the panel's).
// Usage: node panel_render_bench.mjs <server origin> <credential> <channel id> <chromium path>
import { gzipSync } from "node:zlib";
import { BridgeHost, TestSite, call, connectAgent, launchBrowser, until } from "../tests/interop/panel_host.mjs";

const [origin, token, channelId, chromiumPath] = process.argv.slice(2);
const WARMUP = 5;
const ROUNDS = 40;
const CHANNELS = 50;
const MESSAGES = 100;

// Runs in the panel's frame before its own script, so this listener sees each notice first:
// it takes the data (which the browser deserializes on first access) and marks the time; a
// mutation observer marks the moment a full conversation has been drawn and laid out.
const PROBE = `(() => {
  if (!location.pathname.endsWith("/frame.html")) return;
  window.marks = { arrived: [], rendered: [] };
  const now = () => performance.timeOrigin + performance.now();
  addEventListener("message", (event) => {
    const data = event.data;
    if (data && data.method === "ui/notifications/tool-result") window.marks.arrived.push(now());
  });
  addEventListener("DOMContentLoaded", () => {
    new MutationObserver(() => {
      const waiting = window.marks.arrived.length > window.marks.rendered.length;
      if (waiting && document.querySelectorAll(".messages .message").length === ${MESSAGES}) {
        void document.body.offsetHeight;
        window.marks.rendered.push(now());
      }
    }).observe(document.getElementById("app"), { childList: true });
  });
})();`;

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p90: at(0.9), min: sorted[0] };
}

const fmt = (s) => `median ${s.median.toFixed(2)} ms, p90 ${s.p90.toFixed(2)} ms, min ${s.min.toFixed(2)} ms`;

async function main() {
  const sdk = await connectAgent(origin, token, "panel-render-bench");
  const first = await call(sdk, "ostrel_open", { channel_id: channelId });
  const room = first.selection.room_id;
  for (let i = first.channels.length; i < CHANNELS; i++) {
    await call(sdk, "channel_create", { room_id: room, name: "topic-" + i });
  }
  for (let i = 0; i < MESSAGES; i++) {
    await call(sdk, "message_send", {
      channel_id: channelId,
      text: `Status line ${i}: the build is green, the deploy waits for review, and the notes are in the planning page.`,
      idempotency_key: "bench-" + i,
    });
  }
  const uri = (await sdk.listTools()).tools.find((t) => t.name === "ostrel_open")._meta.ui.resourceUri;
  const document = (await sdk.readResource({ uri })).contents[0].text;

  const selection = { room_id: room, channel_id: channelId };
  const trips = [];
  let snapshot;
  for (let i = 0; i < WARMUP + ROUNDS; i++) {
    const start = performance.now();
    const result = await sdk.callTool({ name: "ostrel_snapshot", arguments: selection });
    if (i >= WARMUP) {
      trips.push(performance.now() - start);
    }
    snapshot = result.structuredContent;
  }
  if (snapshot.channels.length !== CHANNELS || snapshot.messages.length !== MESSAGES) {
    throw new Error(`snapshot has ${snapshot.channels.length} channels and ${snapshot.messages.length} messages`);
  }

  const site = await TestSite.start(document);
  const browser = await launchBrowser(chromiumPath);
  const host = new BridgeHost(browser, site, sdk);
  try {
    await host.open({ initScript: PROBE });
    const frame = host.frame();
    const work = [];
    const delivery = [];
    for (let i = 0; i < WARMUP + ROUNDS; i++) {
      // Each notice differs, or the panel would rightly ignore a repeat.
      const data = { ...snapshot, bench_round: i };
      const sent = await host.page.evaluate((d) => {
        const at = performance.timeOrigin + performance.now();
        window.bridge.sendToolResult({ content: [{ type: "text", text: JSON.stringify(d) }], structuredContent: d });
        return at;
      }, data);
      const marks = await until(async () => {
        const m = await frame.evaluate((n) => [window.marks.arrived[n], window.marks.rendered[n]], i);
        return m[0] !== undefined && m[1] !== undefined ? m : false;
      }, "render " + i, 30_000);
      if (i >= WARMUP) {
        delivery.push(marks[0] - sent);
        work.push(marks[1] - marks[0]);
      }
    }
    const trip = stats(trips);
    const panel = stats(work);
    const bytes = Buffer.byteLength(document);
    const script = document.slice(document.indexOf("<script>"));
    console.log(`snapshot: ${CHANNELS} channels, ${MESSAGES} messages, ${Buffer.byteLength(JSON.stringify(snapshot))} bytes of JSON; ${ROUNDS} rounds after ${WARMUP} warm-up`);
    console.log(`host tools/call round trip (ostrel_snapshot): ${fmt(trip)}`);
    console.log(`snapshot in the frame to conversation rendered: ${fmt(panel)}`);
    console.log(`panel work / round trip (medians): ${(panel.median / trip.median).toFixed(2)}x`);
    console.log(`bridge post to data in the frame (browser delivery): ${fmt(stats(delivery))}`);
    console.log(`panel document: ${bytes} bytes, ${gzipSync(document).length} gzipped; script ${Buffer.byteLength(script)} bytes`);
  } finally {
    await host.close();
    await browser.close();
    await site.close();
    await sdk.close();
  }
}

main().then(() => process.exit(0), (e) => {
  console.error("FAILED: " + (e && e.stack ? e.stack : e));
  process.exit(1);
});
