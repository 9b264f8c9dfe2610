// What the SDK clients that drive the Windows build under Wine share: the transport that starts
// `wine64 ostrel.exe <args>` for the setup {wine, exe, wineEnv}.
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

// The SDK hands its child only a few variables of its own: Wine's and every OSTREL_* in `env`
// go explicitly.
export function wineTransport(setup, args, env) {
  return new StdioClientTransport({
    command: setup.wine,
    args: [setup.exe, ...args],
    env: { ...setup.wineEnv, PATH: "/usr/bin:/bin", ...env },
    stderr: "inherit",
  });
}
