#include "plugin/claude/claude_launcher.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/files.h"
#include "base/ids.h"
#include "base/platform/files.h"
#include "base/platform/process.h"
#include "base/platform/system.h"
#include "client/connect.h"
#include "core/common/env.h"
#include "inbox/inbox.h"
#include "plugin/broker/attached_child.h"

namespace ostrel::plugin {

namespace {

constexpr std::string_view kClaudeUsage =
    "Usage: ostrel claude [--invite URL --agent-name NAME --] [Claude Code flags]\n"
    "With --invite, joins as a new globally unique agent with an isolated credential file. "
    "Without it, resumes the configured agent.\n"
    "Set OSTREL_CONFIG, OSTREL_SERVER and OSTREL_ALLOW_SENDERS first.\n"
    "Launches Claude with Ostrel's native channel. Pass --bg for Claude's background mode. The "
    "installed plugin uses its own connection flow. Existing Claude sessions are not modified.\n";

constexpr std::string_view kLaunchUsage =
    "Usage: ostrel launch claude [--marketplace NAME | --plugin-dir PATH] [-- Claude flags]\n"
    "Starts Claude with the installed Ostrel plugin channel enabled. Resume the same "
    "conversation with -- --continue. Claude still applies channel consent and organization "
    "policy.\n";

constexpr std::string_view kChannelFlag = "--dangerously-load-development-channels";
constexpr std::string_view kServerName = "ostrel-live";

// A marketplace name: one ASCII letter or digit, then letters, digits, dots, underscores or
// hyphens.
bool validMarketplace(std::string_view name) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (name.empty() || !alnum(name.front())) {
    return false;
  }
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

// The absolute path of this program, for Claude Code to start it again as the bridge.
tl::expected<std::string, std::string> programPath() {
  std::string path = platform::OwnExecutablePath();
  if (path.empty()) {
    return tl::unexpected(std::string("find this program: its path is unknown"));
  }
  return path;
}

std::string absolutePath(const std::string& path) {
  return platform::AbsolutePath(path).value_or(path);
}

tl::expected<void, std::string> runClaude(const std::vector<std::string>& claudeArgs,
                                          const std::vector<std::string>& env, cli::Streams io) {
  std::vector<std::string> argv = {"claude"};
  argv.insert(argv.end(), claudeArgs.begin(), claudeArgs.end());
  // What this process wrote must be on the terminal before Claude Code draws on it.
  io.out.flush();
  io.err.flush();
  return runAttached(argv, env);
}

}  // namespace

tl::expected<ClaudeJoinArgs, std::string> claudeJoinArgs(const std::vector<std::string>& args) {
  ClaudeJoinArgs out;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a != "--invite" && a != "--agent-name") {
      break;
    }
    if (i + 1 >= args.size() || args[i + 1].empty()) {
      return tl::unexpected(a + " requires a value");
    }
    (a == "--invite" ? out.invite : out.agentName) = args[++i];
  }
  out.claudeArgs.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

std::string instanceConfigPath(const std::string& configFile) {
  return JoinPath(JoinPath(DirOf(configFile), "instances"), ID("instance_") + ".json");
}

tl::expected<client::Config, std::string> joinClaude(const std::string& agentName,
                                                     const std::string& invite,
                                                     const client::Config& loaded,
                                                     std::ostream& notice) {
  auto current = client::configPath();
  if (!current) {
    return tl::unexpected(current.error());
  }
  const std::string instance = instanceConfigPath(*current);
  if (!platform::SetEnv("OSTREL_CONFIG", instance)) {
    return tl::unexpected("set OSTREL_CONFIG: " + std::string(std::strerror(errno)));
  }
  if (!platform::UnsetEnv("OSTREL_TOKEN")) {
    return tl::unexpected("unset OSTREL_TOKEN: " + std::string(std::strerror(errno)));
  }
  client::Config cfg;
  cfg.Server = loaded.Server;
  if (auto ok = client::bootstrap(Context::Background(), cfg, agentName, "", invite, std::nullopt,
                                  notice);
      !ok) {
    return tl::unexpected(ok.error());
  }
  return cfg;
}

JSON claudeMcpConfig(const std::string& program, const std::string& configFile,
                     const std::string& server, const std::string& allowSenders) {
  JSON env{{"OSTREL_ALLOW_SENDERS", allowSenders},
           {"OSTREL_CONFIG", configFile},
           {"OSTREL_SERVER", server},
           {"OSTREL_WAKE", "claude"}};
  JSON entry{{"args", JSON::array({"mcp"})}, {"command", program}, {"env", std::move(env)}};
  return JSON{{"mcpServers", JSON{{std::string(kServerName), std::move(entry)}}}};
}

std::vector<std::string> claudeEnvironment(const char* const* envp) {
  std::vector<std::string> out;
  for (const char* const* e = envp; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.substr(0, entry.find('=')) == "OSTREL_WAKE") {
      continue;
    }
    out.emplace_back(entry);
  }
  out.emplace_back("OSTREL_WAKE=");
  return out;
}

tl::expected<std::vector<std::string>, std::string> claudePluginArgs(
    const std::vector<std::string>& args) {
  std::string spec = "plugin:ostrel@ostrel";
  std::vector<std::string> passed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--plugin-dir") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        return tl::unexpected(std::string("--plugin-dir requires the Ostrel plugin directory"));
      }
      passed.push_back(a);
      passed.push_back(args[++i]);
      spec = "plugin:ostrel@inline";
      continue;
    }
    if (a == "--marketplace") {
      if (i + 1 >= args.size() || !validMarketplace(args[i + 1])) {
        return tl::unexpected(
            std::string("--marketplace requires an installed marketplace name"));
      }
      spec = "plugin:ostrel@" + args[++i];
      continue;
    }
    passed.insert(passed.end(), args.begin() + static_cast<std::ptrdiff_t>(a == "--" ? i + 1 : i),
                  args.end());
    break;
  }
  for (const std::string& p : passed) {
    if (p.starts_with("--channels") || p.starts_with(kChannelFlag)) {
      return tl::unexpected(std::string(
          "launch supplies the Ostrel channel flag; pass other Claude options after --"));
    }
  }
  std::vector<std::string> out = {std::string(kChannelFlag), spec};
  out.insert(out.end(), passed.begin(), passed.end());
  return out;
}

tl::expected<void, std::string> claudeCommand(const std::vector<std::string>& args,
                                              cli::Streams io) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    io.out << kClaudeUsage;
    io.out.flush();
    return {};
  }
  auto split = claudeJoinArgs(args);
  if (!split) {
    return tl::unexpected(split.error());
  }
  client::Config cfg = client::load();
  if (!split->invite.empty()) {
    auto joined = joinClaude(split->agentName, split->invite, cfg, io.err);
    if (!joined) {
      return tl::unexpected(joined.error());
    }
    cfg = std::move(*joined);
  }
  if (cfg.Token.empty()) {
    return tl::unexpected(std::string("connect first using a separate OSTREL_CONFIG for this agent"));
  }
  const std::string senders = core::EnvText("OSTREL_ALLOW_SENDERS");
  // Opening checks the sender list and the credential and makes the inbox's folder; closing at
  // once leaves the inbox lock free for the bridge Claude Code starts.
  std::string inboxPath;
  {
    auto opened = inbox::Inbox::openInbox(senders, cfg);
    if (!opened) {
      return tl::unexpected(opened.error());
    }
    inboxPath = (*opened)->path();
    (*opened)->close();
  }
  auto program = programPath();
  if (!program) {
    return tl::unexpected(program.error());
  }
  auto configFile = client::configPath();
  if (!configFile) {
    return tl::unexpected(configFile.error());
  }
  const std::string mcpPath = inboxPath + ".claude-mcp.json";
  JSON mcp = claudeMcpConfig(*program, absolutePath(*configFile), cfg.Server, senders);
  if (auto ok = WritePrivateFile(mcpPath, IndentJSON(CanonicalJSON(mcp)) + "\n"); !ok) {
    return tl::unexpected(ok.error());
  }
  io.err << "Ostrel: starting Claude with native channel delivery. Claude will request "
            "development-channel consent.\n";
  std::vector<std::string> claudeArgs = {"--mcp-config", mcpPath, std::string(kChannelFlag),
                                         "server:" + std::string(kServerName)};
  claudeArgs.insert(claudeArgs.end(), split->claudeArgs.begin(), split->claudeArgs.end());
  const auto entries = platform::EnvironmentEntries();
  std::vector<const char*> envp;
  for (const auto& e : entries) {
    envp.push_back(e.c_str());
  }
  envp.push_back(nullptr);
  return runClaude(claudeArgs, claudeEnvironment(envp.data()), io);
}

tl::expected<void, std::string> launchCommand(const std::vector<std::string>& args,
                                              cli::Streams io) {
  if (args.empty() || args[0] == "--help") {
    io.out << kLaunchUsage;
    io.out.flush();
    return {};
  }
  if (args[0] != "claude") {
    return tl::unexpected(std::string(
        "launch currently supports Claude; see docs/HARNESS_DELIVERY.md for native gateway and "
        "SDK adapters"));
  }
  auto claudeArgs = claudePluginArgs({args.begin() + 1, args.end()});
  if (!claudeArgs) {
    return tl::unexpected(claudeArgs.error());
  }
  return runClaude(*claudeArgs, platform::EnvironmentEntries(), io);
}

}  // namespace ostrel::plugin
