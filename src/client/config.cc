#include "client/config.h"

#include <cstdlib>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/platform/files.h"
#include "base/platform/system.h"
#include "core/common/env.h"
#include "core/common/url.h"

#ifndef OSTREL_DEFAULT_SERVER
#define OSTREL_DEFAULT_SERVER "http://127.0.0.1:8787"
#endif

namespace ostrel::client {

namespace {

// A configuration file is a few hundred bytes; anything far larger is not ours.
constexpr size_t kMaxConfigBytes = size_t{1} << 20;

std::string& identitySlot() {
  static std::string identity;
  return identity;
}

std::string join(const std::string& dir, const std::string& name) { return JoinPath(dir, name); }

}  // namespace

// The platform's user configuration directory: $XDG_CONFIG_HOME when absolute, else
// $HOME/.config (%APPDATA% on Windows).
tl::expected<std::string, std::string> userConfigDir() { return platform::UserConfigHome(); }

std::string_view DefaultServer() { return OSTREL_DEFAULT_SERVER; }

std::string PlainChannelMemo::key(std::string_view server, std::string_view token,
                                  std::string_view channel) {
  // The credential only as its hash: the memo outlives no secret, but keeps no copy of one.
  std::string k = Hash(token);
  k.append(1, '\0').append(TrimTrailingSlashes(server)).append(1, '\0').append(channel);
  return k;
}

bool PlainChannelMemo::known(std::string_view server, std::string_view token,
                             std::string_view channel) const {
  const std::string k = key(server, token, channel);
  std::lock_guard lock(mu_);
  return plain_.count(k) > 0;
}

void PlainChannelMemo::remember(std::string_view server, std::string_view token,
                                std::string_view channel) {
  std::string k = key(server, token, channel);
  std::lock_guard lock(mu_);
  if (plain_.size() >= kLimit) {
    plain_.clear();
  }
  plain_.insert(std::move(k));
}

void PlainChannelMemo::forget(std::string_view server, std::string_view token,
                              std::string_view channel) {
  const std::string k = key(server, token, channel);
  std::lock_guard lock(mu_);
  if (auto it = plain_.find(k); it != plain_.end()) {
    plain_.erase(it);
  }
}

bool ValidIdentityName(std::string_view name) {
  if (name.empty() || name.size() > 64) {
    return false;
  }
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

tl::expected<void, std::string> SelectIdentity(std::string_view name) {
  if (!name.empty() && !ValidIdentityName(name)) {
    return tl::unexpected(std::string(kIdentityMessage));
  }
  identitySlot() = std::string(name);
  return {};
}

const std::string& SelectedIdentity() { return identitySlot(); }

tl::expected<std::string, std::string> configPath() {
  const std::string& identity = SelectedIdentity();
  std::string override = core::EnvText("OSTREL_CONFIG");
  if (!override.empty()) {
    if (identity.empty()) {
      return override;
    }
    return join(join(DirOf(override), "agents"), identity + ".json");
  }
  auto base = userConfigDir();
  if (!base) {
    return tl::unexpected(base.error());
  }
  std::string dir = join(*base, "ostrel");
  if (identity.empty()) {
    return join(dir, "config.json");
  }
  return join(join(dir, "agents"), identity + ".json");
}

Config loadFrom(const std::string& path) {
  Config cfg;
  cfg.Server = std::string(DefaultServer());
  if (auto text = ReadFileBounded(path, kMaxConfigBytes)) {
    // Keys the file holds replace the defaults; a broken file leaves them.
    (void)Decode(*text, cfg);
  }
  if (std::string server = core::EnvText("OSTREL_SERVER"); !server.empty()) {
    cfg.Server = server;
  }
  if (std::string token = core::EnvText("OSTREL_TOKEN");
      !token.empty() && SelectedIdentity().empty()) {
    cfg.Token = token;
  }
  return cfg;
}

Config load() {
  auto path = configPath();
  if (!path) {
    return loadFrom(std::string());
  }
  return loadFrom(*path);
}

tl::expected<void, std::string> saveTo(const std::string& path, const Config& cfg) {
  return WritePrivateFile(path, IndentJSON(Encode(cfg)));
}

tl::expected<std::string, std::string> prepareSave() {
  auto path = configPath();
  if (!path) {
    return tl::unexpected(path.error());
  }
  if (auto ok = MakePrivateDirs(DirOf(*path)); !ok) {
    return tl::unexpected(ok.error());
  }
  return *path;
}

tl::expected<void, std::string> save(const Config& cfg) {
  auto path = configPath();
  if (!path) {
    return tl::unexpected(path.error());
  }
  return saveTo(*path, cfg);
}

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  return std::string(s);
}

tl::expected<void, std::string> validateServer(std::string_view server) {
  auto refuse = [] { return tl::unexpected(std::string(kServerRuleMessage)); };
  auto u = core::ParseURL(server);
  if (!u || u->host.empty() || u->hasUser || u->hasQuery || !u->fragment.empty()) {
    return refuse();
  }
  std::string scheme = u->scheme;
  for (auto& c : scheme) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme == "https") {
    return {};
  }
  if (scheme != "http") {
    return refuse();
  }
  // The host name without its port and without the brackets of an IPv6 literal.
  std::string_view host = u->host;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) {
      return refuse();
    }
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") {
    return {};
  }
  return refuse();
}

}  // namespace ostrel::client
