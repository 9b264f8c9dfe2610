// Browser side of the room panel's test host, bundled by esbuild when the suite starts: the
// official MCP Apps AppBridge, connected to the panel's sandboxed frame. Every request the panel
// makes goes to window.hostBinding, which Playwright binds to the suite's node process; there the
// official MCP SDK client forwards tool calls to ostrel-server, and a test may slow or fail them.
import { AppBridge, PostMessageTransport } from "@modelcontextprotocol/ext-apps/app-bridge";

window.startHost = async function startHost(options) {
  const frame = document.createElement("iframe");
  frame.id = "panel";
  frame.title = "Ostrel rooms";
  frame.setAttribute("sandbox", "allow-scripts");
  frame.style.cssText = `display:block;border:0;width:${options.width}px;height:${options.height}px`;
  document.body.appendChild(frame);

  const bridge = new AppBridge(
    null,
    { name: "ostrel-panel-test-host", version: "1.0.0" },
    options.capabilities,
    { hostContext: options.hostContext },
  );
  bridge.oncalltool = (params) => window.hostBinding("tools/call", params);
  bridge.onupdatemodelcontext = (params) => window.hostBinding("ui/update-model-context", params);
  bridge.onmessage = (params) => window.hostBinding("ui/message", params);
  bridge.onopenlink = (params) => window.hostBinding("ui/open-link", params);
  bridge.onsizechange = (params) => {
    window.hostBinding("size-changed", params);
    if (typeof params.height === "number" && options.followHeight) {
      frame.style.height = `${Math.min(params.height, 4000)}px`;
    }
  };
  bridge.oninitialized = () => {
    window.hostBinding("initialized", {});
  };
  await bridge.connect(new PostMessageTransport(frame.contentWindow, frame.contentWindow));
  window.bridge = bridge;
  frame.src = options.src;
};
