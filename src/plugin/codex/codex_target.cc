#include "plugin/codex/codex_target.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/platform/files.h"
#include "base/platform/net.h"
#include "base/platform/process_info.h"
#include "core/common/env.h"
#include "core/common/text.h"
#include "core/common/url.h"
#include "plugin/broker/broker.h"

namespace ostrel::plugin {

namespace {

constexpr std::string_view kBadAuthReference =
    "Codex auth reference must be an environment variable name, never a token";
constexpr std::string_view kBadEndpoint =
    "Codex endpoint must be unix://, unix:///absolute/path, or ws(s)://host:port without "
    "credentials, query, or fragment";
// A command line longer than this is not a Codex launch we need to read in full.
constexpr size_t kMaxCmdline = size_t{1} << 20;

bool validEnvName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) {
      return false;
    }
  }
  return true;
}

// Host and port of an authority ("h:1", "[::1]:1"); the brackets are removed from the host.
bool splitHostPort(std::string_view authority, std::string& host, std::string& port) {
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) {
      return false;
    }
    port = rest.empty() ? "" : std::string(rest.substr(1));
    return true;
  }
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    host = std::string(authority);
    port.clear();
    return true;
  }
  host = std::string(authority.substr(0, colon));
  port = std::string(authority.substr(colon + 1));
  return host.find(':') == std::string::npos;
}

bool loopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) {
      return true;
    }
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string lowerBase(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string base = core::AsciiLower(slash == std::string_view::npos ? path
                                                                      : path.substr(slash + 1));
  if (base.ends_with(".exe")) {
    base.resize(base.size() - 4);
  }
  return base;
}

// `dir` joined with a relative `path`, cleaned lexically; `path` unchanged when absolute.
std::string joinPath(const std::string& dir, const std::string& path) {
  if (platform::IsAbsolutePath(path)) {
    return path;
  }
  std::string joined = platform::NormalPath(dir.empty() ? path : JoinPath(dir, path));
  while (joined.size() > 1 && platform::IsPathSeparator(joined.back())) {
    joined.pop_back();
  }
  return joined;
}

// A listen URL bound to every address dialled on its loopback twin: 0.0.0.0 becomes 127.0.0.1
// and :: becomes [::1]; everything else is kept as written.
std::string dialListenURL(const std::string& listen) {
  auto u = core::ParseURL(listen);
  if (!u) {
    return listen;
  }
  std::string scheme = core::AsciiLower(u->scheme);
  if (scheme != "ws" && scheme != "wss") {
    return listen;
  }
  size_t start = listen.find("://");
  if (start == std::string::npos) {
    return listen;
  }
  start += 3;
  size_t end = listen.find_first_of("/?#", start);
  if (end == std::string::npos) {
    end = listen.size();
  }
  std::string authority = listen.substr(start, end - start);
  std::string user;
  if (size_t at = authority.rfind('@'); at != std::string::npos) {
    user = authority.substr(0, at + 1);
    authority = authority.substr(at + 1);
  }
  std::string host;
  std::string port;
  if (!splitHostPort(authority, host, port)) {
    return listen;
  }
  std::string replaced;
  if (host == "0.0.0.0") {
    replaced = "127.0.0.1";
  } else if (host == "::") {
    replaced = "[::1]";
  } else {
    return listen;
  }
  if (!port.empty() || authority.ends_with(":")) {
    replaced += ":" + port;
  }
  return listen.substr(0, start) + user + replaced + listen.substr(end);
}

}  // namespace

void walkAncestors(const ContextPtr& ctx, const ProcessReader& procs, pid_t start,
                   const std::function<bool(pid_t)>& visit) {
  const auto until = procs.now() + kAncestorBudget;
  pid_t pid = start;
  for (int examined = 0; pid > 1 && examined < kAncestorLimit; ++examined) {
    if (procs.now() >= until || (ctx && ctx->Done())) {
      return;
    }
    if (visit(pid)) {
      return;
    }
    auto parent = procs.parent(pid);
    if (!parent || *parent == pid) {
      return;
    }
    pid = *parent;
  }
}

tl::expected<void, std::string> validateCodexTarget(const CodexTarget& t) {
  if (!t.TokenEnv.empty() && !validEnvName(t.TokenEnv)) {
    return tl::unexpected(std::string(kBadAuthReference));
  }
  if (!t.TokenEnv.empty() && !t.TokenFile.empty()) {
    return tl::unexpected(std::string("multiple Codex auth sources"));
  }
  if (t.Endpoint.starts_with(kUnixScheme)) {
    std::string_view path = std::string_view(t.Endpoint).substr(kUnixScheme.size());
    if (path.find_first_of(std::string_view("\0\r\n?#", 5)) != std::string_view::npos ||
        (!path.empty() && !path.starts_with("/"))) {
      return tl::unexpected(std::string("Codex socket path must be absolute"));
    }
    if (!t.TokenEnv.empty() || !t.TokenFile.empty()) {
      return tl::unexpected(std::string("Unix socket targets do not use bearer auth"));
    }
    return {};
  }
  auto u = core::ParseURL(t.Endpoint);
  std::string host;
  std::string port;
  const bool shaped = u && !u->hasUser && !u->hasQuery &&
                      t.Endpoint.find('#') == std::string::npos &&
                      (u->path.empty() || u->path == "/") &&
                      splitHostPort(u->host, host, port) && !host.empty() && !port.empty() &&
                      port.size() <= 5 && std::stoi(port) <= 65535;
  const std::string scheme = u ? core::AsciiLower(u->scheme) : "";
  if (!shaped || (scheme != "ws" && scheme != "wss")) {
    return tl::unexpected(std::string(kBadEndpoint));
  }
  if (scheme == "ws" && host != "localhost" && !loopbackLiteral(host)) {
    return tl::unexpected(std::string("non-local Codex WebSockets require wss://"));
  }
  if (!t.TokenFile.empty() && !t.TokenFile.starts_with("/")) {
    return tl::unexpected(std::string("Codex token-file reference must be absolute"));
  }
  return {};
}

tl::expected<std::string, std::string> token(const CodexTarget& t) {
  std::string credential;
  if (!t.TokenEnv.empty()) {
    credential = core::EnvText(t.TokenEnv.c_str());
  } else if (!t.TokenFile.empty()) {
    int fd = platform::OpenFile(t.TokenFile, platform::kOpenRead);
    if (fd < 0) {
      return tl::unexpected(std::string("Codex endpoint credential file is unavailable"));
    }
    auto content = ReadAndClose(fd, kCodexMaxCredential);
    if (!content || content->size() > kCodexMaxCredential) {
      return tl::unexpected(std::string("Codex endpoint credential file is invalid"));
    }
    credential = std::string(core::TrimSpace(*content));
  }
  const bool referenced = !t.TokenEnv.empty() || !t.TokenFile.empty();
  if (!referenced || !credential.empty()) {
    if (credential.size() > kCodexMaxCredential ||
        credential.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return tl::unexpected(std::string("invalid Codex endpoint credential"));
    }
    return credential;
  }
  return tl::unexpected(std::string("Codex endpoint credential is unavailable in this runtime"));
}

std::string argvFlag(const std::vector<std::string>& args, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      break;
    }
    if (a.starts_with(prefix)) {
      return a.substr(prefix.size());
    }
    if (a == name && i + 1 < args.size()) {
      return args[i + 1];
    }
  }
  return "";
}

std::optional<CodexTarget> targetFromArgs(const std::vector<std::string>& cmdline,
                                          const std::string& cwd) {
  if (cmdline.empty()) {
    return std::nullopt;
  }
  const std::string base = lowerBase(cmdline.front());
  if (base != "codex" && !base.starts_with("codex-")) {
    return std::nullopt;
  }
  const std::vector<std::string> args(cmdline.begin() + 1, cmdline.end());
  if (std::string remote = argvFlag(args, "--remote"); !remote.empty()) {
    if (remote.starts_with(kUnixScheme) && remote != kUnixScheme &&
        !remote.substr(kUnixScheme.size()).starts_with("/")) {
      remote = std::string(kUnixScheme) + joinPath(cwd, remote.substr(kUnixScheme.size()));
    }
    return CodexTarget{remote, argvFlag(args, "--remote-auth-token-env"), "",
                       std::string(kSourceCLIRemote)};
  }
  for (const auto& a : args) {
    if (a != "app-server") {
      continue;
    }
    std::string listen = argvFlag(args, "--listen");
    if (listen.empty() || listen == "stdio://" || listen == "off") {
      return std::nullopt;
    }
    std::string tokenFile = argvFlag(args, "--ws-token-file");
    if (!tokenFile.empty()) {
      tokenFile = joinPath(cwd, tokenFile);
    }
    return CodexTarget{dialListenURL(listen), "", tokenFile, std::string(kSourceAppServerListen)};
  }
  return std::nullopt;
}

const ProcessReader& procReader() {
  static const ProcessReader reader{
      platform::ProcessParent,
      [](pid_t pid) { return platform::ProcessCommandLine(pid, kMaxCmdline); },
      platform::ProcessWorkingDirectory, platform::ProcessExecutable,
      [] { return std::chrono::steady_clock::now(); }};
  return reader;
}

tl::expected<CodexTarget, std::string> discoverCodexTarget(const ContextPtr& ctx) {
  return discoverCodexTarget(ctx, procReader(), platform::ParentProcessId());
}

tl::expected<CodexTarget, std::string> discoverCodexTarget(const ContextPtr& ctx,
                                                           const ProcessReader& procs,
                                                           pid_t start) {
  if (std::string remote = core::EnvText("OSTREL_CODEX_REMOTE"); !remote.empty()) {
    CodexTarget t{remote, core::EnvText("OSTREL_CODEX_REMOTE_AUTH_TOKEN_ENV"), "",
                  std::string(kSourceEnvironment)};
    if (auto ok = validateCodexTarget(t); !ok) {
      return tl::unexpected(ok.error());
    }
    return t;
  }
  std::optional<CodexTarget> found;
  walkAncestors(ctx, procs, start, [&](pid_t pid) {
    auto cmdline = procs.cmdline(pid);
    if (!cmdline) {
      return false;
    }
    found = targetFromArgs(*cmdline, procs.cwd(pid).value_or(""));
    return found.has_value();
  });
  if (!found) {
    return CodexTarget{std::string(kUnixScheme), "", "", std::string(kSourceDefaultSocket)};
  }
  if (auto ok = validateCodexTarget(*found); !ok) {
    return tl::unexpected(ok.error());
  }
  return *found;
}

bool sameCodexTarget(const CodexTarget& a, const CodexTarget& b) {
  return a.Endpoint == b.Endpoint && a.TokenEnv == b.TokenEnv && a.TokenFile == b.TokenFile;
}

tl::expected<CodexTarget, std::string> approvedCodexTarget(
    const ContextPtr& ctx, const std::optional<CodexTarget>& pinned) {
  auto discovered = discoverCodexTarget(ctx);
  if (!discovered) {
    return discovered;
  }
  if (pinned && !sameCodexTarget(*pinned, *discovered)) {
    return tl::unexpected(std::string(kCodexTrustedLaunch));
  }
  return discovered;
}

bool launchedByCodex() { return launchedByCodex(procReader(), platform::ParentProcessId()); }

bool launchedByCodex(const ProcessReader& procs, pid_t start) {
  bool codex = false;
  walkAncestors(nullptr, procs, start, [&](pid_t pid) {
    auto exe = procs.exe(pid);
    codex = exe && isCodexExecutable(*exe);
    return codex;
  });
  return codex;
}

bool isCodexExecutable(std::string_view path) {
  const std::string base = lowerBase(path);
  return base == "codex" || base == "codex-app-server";
}

tl::expected<void, std::string> PluginBroker::selectCodexTarget(
    const ContextPtr& ctx, PluginConnection& rec, const std::optional<CodexTarget>& pinned) {
  auto target = approvedCodexTarget(ctx, pinned);
  if (!target) {
    return tl::unexpected(target.error());
  }
  rec.Codex = std::move(*target);
  return {};
}

}  // namespace ostrel::plugin
