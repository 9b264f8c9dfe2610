// Driver of bench/panel_render.sh: seeds 50 channels and 100 messages, then measures in one run
//  1. the host's tools/call round trip for the panel's snapshot, through the official MCP SDK
//     client against ostrel-server;
//  2. the panel's own work: from the snapshot reaching the frame (the tool-result notice's data
//     available in the frame) to the conversation rendered and laid out;
//     Measured twice: the same conversation again (a poll: unchanged messages keep their nodes)
//     and alternating between two channels of 100 messages (every message drawn anew);
//  3. the delivery before that: the official MCP Apps bridge posting the notice until its data is
//     available in the panel's out-of-process frame (the browser's cost, not the panel's).
// Usage: node panel_render_bench.mjs <server origin> <credential> <channel id> <chromium path>
import { gzipSync } from "node:zlib";
import { BridgeHost, TestSite, call, connectAgent, launchBrowser, until } from "../tests/interop/panel_host.mjs";

const [origin, token, channelId, chromiumPath] = process.argv.slice(2);
const WARMUP = 5; // unmeasured round trips first, and unmeasured rounds of four notices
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
  for (let i = first.channels.length; i < CHANNELS - 1; i++) {
    await call(sdk, "channel_create", { room_id: room, name: "topic-" + i });
  }
  const otherId = (await call(sdk, "channel_create", { room_id: room, name: "topic-other" })).id;
  for (const [n, channel] of [channelId, otherId].entries()) {
    for (let i = 0; i < MESSAGES; i++) {
      await call(sdk, "message_send", {
        channel_id: channel,
        text: `Status line ${i} of ${n}: the build is green, the deploy waits for review, and the notes are in the planning page.`,
        idempotency_key: `bench-${n}-${i}`,
      });
    }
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
  const other = (await sdk.callTool({ name: "ostrel_snapshot", arguments: { room_id: room, channel_id: otherId } })).structuredContent;
  for (const s of [snapshot, other]) {
    if (s.channels.length !== CHANNELS || s.messages.length !== MESSAGES) {
      throw new Error(`snapshot has ${s.channels.length} channels and ${s.messages.length} messages`);
    }
  }

  const site = await TestSite.start(document);
  const browser = await launchBrowser(chromiumPath);
  const host = new BridgeHost(browser, site, sdk);
  try {
    await host.open({ initScript: PROBE });
    const frame = host.frame();
    const work = { same: [], switching: [] };
    const delivery = [];
    // Channels A, A, B, A over and over (the panel starts on A): each A after A redraws the same
    // conversation, each change of channel draws every message anew, and both kinds warm up
    // alike. Each notice differs, or the panel would rightly ignore a repeat.
    for (let i = 0; i < 4 * WARMUP + 2 * ROUNDS; i++) {
      const kind = i % 4 < 2 ? "same" : "switching";
      const base = i % 4 === 2 ? other : snapshot;
      const data = { ...base, bench_round: i };
      const sent = await host.page.evaluate((d) => {
        const at = performance.timeOrigin + performance.now();
        window.bridge.sendToolResult({ content: [{ type: "text", text: JSON.stringify(d) }], structuredContent: d });
        return at;
      }, data);
      const marks = await until(async () => {
        const m = await frame.evaluate((n) => [window.marks.arrived[n], window.marks.rendered[n]], i);
        return m[0] !== undefined && m[1] !== undefined ? m : false;
      }, "render " + i, 30_000);
      if (i >= 4 * WARMUP) {
        delivery.push(marks[0] - sent);
        work[kind].push(marks[1] - marks[0]);
      }
    }
    const trip = stats(trips);
    const same = stats(work.same);
    const switching = stats(work.switching);
    const bytes = Buffer.byteLength(document);
    const script = document.slice(document.indexOf("<script>"));
    console.log(`snapshot: ${CHANNELS} channels, ${MESSAGES} messages, ${Buffer.byteLength(JSON.stringify(snapshot))} bytes of JSON; ${ROUNDS} round trips and ${ROUNDS} renders of each kind after a warm-up`);
    console.log(`host tools/call round trip (ostrel_snapshot): ${fmt(trip)}`);
    console.log(`snapshot in the frame to conversation rendered, same channel: ${fmt(same)}`);
    console.log(`  ... switching channels: ${fmt(switching)}`);
    console.log(`panel work / round trip (medians): same ${(same.median / trip.median).toFixed(2)}x, ` +
      `switching ${(switching.median / trip.median).toFixed(2)}x`);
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
