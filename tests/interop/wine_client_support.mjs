// What the SDK clients that drive the Windows build under Wine share: the transport that starts
// `wine64 ostrel.exe <args>` for the setup {wine, exe, wineEnv}, and a clean stop of it.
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

// Ends the child's input, as a harness that stops its MCP server does, and waits for it to exit
// by itself; returns its exit code. The SDK's own close sends SIGTERM 2 s after the input ends,
// sooner than a clean stop under Wine on a loaded machine may take; this waits up to `ms`.
export async function endInputAndWait(transport, ms = 120000) {
  const child = transport._process;
  if (child.exitCode !== null) {
    return child.exitCode;
  }
  const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  child.stdin.end();
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no exit ${ms} ms after the input ended`)), ms);
  });
  try {
    return await Promise.race([exited, late]);
  } finally {
    clearTimeout(timer);
  }
}
