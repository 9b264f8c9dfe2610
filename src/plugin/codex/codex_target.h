// Which Codex app-server the plugin may open, and with which credential. The endpoint is never
// taken from an agent or a peer: it comes from the plugin's own launch configuration — two
// environment variables set before the plugin started, or the command line of the Codex process
// that started it. A record pins the target it was bound with; every use discovers again and
// refuses to go on when the discovery no longer matches the pin. Records hold a reference to the
// credential (a variable name or an absolute file path), never the credential itself.
#ifndef OSTREL_PLUGIN_CODEX_TARGET_H_
#define OSTREL_PLUGIN_CODEX_TARGET_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "plugin/broker/record.h"

namespace ostrel::plugin {

// An endpoint that names a Unix socket starts with this; the socket path follows.
inline constexpr std::string_view kUnixScheme = "unix://";
inline constexpr std::string_view kSourceEnvironment = "ostrel_environment";
inline constexpr std::string_view kSourceCLIRemote = "cli_remote";
inline constexpr std::string_view kSourceAppServerListen = "app_server_listen";
inline constexpr std::string_view kSourceDefaultSocket = "default_socket";
inline constexpr std::string_view kSourceConnectArgument = "connect_argument";

inline constexpr std::string_view kCodexTrustedLaunch =
    "Codex target must match trusted launch configuration; configure OSTREL_CODEX_REMOTE and "
    "OSTREL_CODEX_REMOTE_AUTH_TOKEN_ENV before starting the plugin";
inline constexpr size_t kCodexMaxCredential = 16384;
inline constexpr int kAncestorLimit = 16;
inline constexpr std::chrono::milliseconds kAncestorBudget{500};

// The first rule the target breaks, in a fixed order: the credential reference, the Unix path,
// the WebSocket URL, ws only to this machine, the token file path.
tl::expected<void, std::string> validateCodexTarget(const CodexTarget& target);

// The credential the target refers to; empty (no bearer header) when it refers to none.
tl::expected<std::string, std::string> token(const CodexTarget& target);

// The value of `--name value` or `--name=value` in `args`, up to a bare "--"; the first wins.
[[nodiscard]] std::string argvFlag(const std::vector<std::string>& args, std::string_view name);

// The target a Codex command line (program first) run in `cwd` points at: `--remote` (source
// cli_remote) or `app-server --listen` (source app_server_listen); none otherwise.
[[nodiscard]] std::optional<CodexTarget> targetFromArgs(const std::vector<std::string>& cmdline,
                                                        const std::string& cwd);

// How the ancestor walk looks at processes. The /proc reader is the real one; tests give a
// table of their own. A failed read is nullopt.
struct ProcessReader {
  std::function<std::optional<pid_t>(pid_t)> parent;
  std::function<std::optional<std::vector<std::string>>(pid_t)> cmdline;
  std::function<std::optional<std::string>(pid_t)> cwd;
  std::function<std::optional<std::string>(pid_t)> exe;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Walks from `start` up the ancestors until `visit` says stop: at most 16 processes, within
// 500 ms, while the context (when given) lives, and never past a parent that cannot be read or
// that is the process itself.
void walkAncestors(const ContextPtr& ctx, const ProcessReader& procs, pid_t start,
                   const std::function<bool(pid_t)>& visit);

// Reads this machine's /proc: the parent from `stat` after its last ")", the NUL-separated
// `cmdline`, and the `cwd` and `exe` links.
[[nodiscard]] const ProcessReader& procReader();

// The target of the trusted launch configuration: OSTREL_CODEX_REMOTE first (with its token
// variable name), else the nearest of at most 16 ancestors, starting at `start` (the parent
// process by default), found within 500 ms, else the default socket. The error is the target's
// validation error; failed inspection only ends the walk.
tl::expected<CodexTarget, std::string> discoverCodexTarget(const ContextPtr& ctx);
tl::expected<CodexTarget, std::string> discoverCodexTarget(const ContextPtr& ctx,
                                                           const ProcessReader& procs,
                                                           pid_t start);

// The discovered target, refused when `pinned` names another endpoint or credential reference.
tl::expected<CodexTarget, std::string> approvedCodexTarget(
    const ContextPtr& ctx, const std::optional<CodexTarget>& pinned);

// Two targets are the same when endpoint and both credential references match byte for byte.
[[nodiscard]] bool sameCodexTarget(const CodexTarget& a, const CodexTarget& b);

// Whether an ancestor's executable is Codex (the same walk over executable paths).
[[nodiscard]] bool launchedByCodex();
[[nodiscard]] bool launchedByCodex(const ProcessReader& procs, pid_t start);

// The base name, lower-cased and without ".exe", is "codex" or "codex-app-server".
[[nodiscard]] bool isCodexExecutable(std::string_view path);

}  // namespace ostrel::plugin

#endif  // OSTREL_PLUGIN_CODEX_TARGET_H_
