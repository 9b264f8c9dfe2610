#include "cli/discovery.h"

#include <algorithm>
#include <array>

#include "base/http_client.h"
#include "client/config.h"
#include "core/common/url.h"

namespace ostrel::cli {

using client::validateServer;
using client::TrimTrailingSlashes;

namespace {

constexpr std::string_view kVersion = "0.1";
constexpr std::string_view kPluginProfile = "ostrel-plugin/0.1";
constexpr std::string_view kCoreProfile = "ostrel-core/0.1";
constexpr std::string_view kNoEncryption = "this server does not support encrypted rooms";
constexpr std::chrono::seconds kDiscoveryTimeout{10};

// Checked in this order; the first missing one is reported.
constexpr std::array<std::string_view, 12> kRequiredTools = {
    "workspace_info", "rooms_list",   "channels_list",      "agents_list",
    "room_members",   "room_create",  "channel_create",     "room_member_update",
    "message_send",   "messages_search", "invite_create",   "events_wait"};

bool contains(const std::optional<std::vector<std::string>>& list, std::string_view item) {
  return list && std::find(list->begin(), list->end(), item) != list->end();
}

}  // namespace

tl::expected<void, std::string> Descriptor::Validate() const {
  if (Protocol != "ostrel" || !contains(Versions, kVersion) ||
      !contains(Profiles, kPluginProfile) || !contains(Profiles, kCoreProfile)) {
    // The message names the plugin profile whichever condition failed.
    return tl::unexpected("server does not support Ostrel " + std::string(kVersion) +
                          " with profile " + std::string(kPluginProfile));
  }
  if (!Capabilities || !Tools) {
    return tl::unexpected(std::string("Ostrel discovery requires capabilities and tools arrays"));
  }
  for (auto tool : kRequiredTools) {
    if (!contains(Tools, tool)) {
      return tl::unexpected("Ostrel plugin profile requires server tool " + std::string(tool));
    }
  }
  return {};
}

bool Supports(const std::optional<Descriptor>& d, std::string_view capability) {
  return !d || contains(d->Capabilities, capability);
}

bool SupportsTool(const std::optional<Descriptor>& d, std::string_view tool) {
  return !d || contains(d->Tools, tool);
}

tl::expected<std::optional<Descriptor>, std::string> discoverProtocol(const ContextPtr& ctx,
                                                                      std::string_view server) {
  if (auto ok = validateServer(server); !ok) {
    return tl::unexpected(ok.error());
  }
  auto u = core::ParseURL(server);
  if (!u || !(u->path.empty() || u->path == "/")) {
    return tl::unexpected(std::string("Ostrel protocol servers must be origins without a path"));
  }
  HttpRequest req;
  req.method = "GET";
  req.url = TrimTrailingSlashes(server) + "/.well-known/ostrel.json";
  req.headers.emplace_back("Accept", "application/json");
  req.timeout = kDiscoveryTimeout;

  long status = 0;
  std::string body;
  bool oversized = false;
  auto onHead = [&](const HttpResponse& head) {
    status = head.status;
    return true;
  };
  auto onData = [&](std::string_view chunk) {
    if (status != 200) {
      return false;  // only a 200 body is read
    }
    if (body.size() + chunk.size() > kMaxDiscoveryBytes) {
      oversized = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto res = HttpStream(ctx ? ctx : Context::Background(), req, onHead, onData);
  if (!res) {
    return tl::unexpected(std::string(
        "could not discover Ostrel server capabilities; check the server address and "
        "connectivity"));
  }
  if (res->status == 404) {
    return std::optional<Descriptor>();
  }
  if (res->status != 200) {
    return tl::unexpected("Ostrel discovery returned HTTP " + std::to_string(res->status));
  }
  if (oversized) {
    return tl::unexpected(std::string("invalid or oversized Ostrel discovery document"));
  }
  Descriptor d;
  if (auto ok = Decode(body, d); !ok) {
    return tl::unexpected(std::string("invalid Ostrel discovery document"));
  }
  if (auto ok = d.Validate(); !ok) {
    return tl::unexpected(ok.error());
  }
  return std::optional<Descriptor>(std::move(d));
}

tl::expected<void, std::string> refreshProtocol(const ContextPtr& ctx, std::string_view server,
                                                bool encrypted,
                                                std::optional<Descriptor>& stored) {
  auto found = discoverProtocol(ctx, server);
  if (!found) {
    return tl::unexpected(found.error());
  }
  if (stored && !*found) {
    return tl::unexpected(std::string(
        "server no longer advertises the negotiated Ostrel protocol; refusing a legacy "
        "downgrade"));
  }
  if (encrypted && *found && !Supports(*found, "e2ee")) {
    return tl::unexpected(std::string(kNoEncryption));
  }
  stored = std::move(*found);
  return {};
}

tl::expected<void, std::string> checkServerTool(const std::optional<Descriptor>& protocol,
                                                std::string_view tool, const JSON& args) {
  bool local = isLocalCryptoTool(tool);
  bool encrypted = local;
  if (tool == "room_create" && args.is_object()) {
    auto it = args.find("e2ee");
    encrypted = it != args.end() && it->is_boolean() && it->get<bool>();
  }
  if (encrypted && !Supports(protocol, "e2ee")) {
    return tl::unexpected(std::string(kNoEncryption));
  }
  if (local) {
    return {};  // runs in the client
  }
  if (!SupportsTool(protocol, tool)) {
    return tl::unexpected("this server does not support " + std::string(tool) +
                          "; inspect ostrel_status for available server tools");
  }
  return {};
}

}  // namespace ostrel::cli
