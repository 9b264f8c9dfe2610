// What a server speaks: its discovery document, fetched from the origin's
// /.well-known/ostrel.json, validated against the plugin profile, and the gate every forwarded
// catalog tool passes. No descriptor (the server publishes none) means the server of the
// earlier generation: every capability and tool counts as supported.
#ifndef OSTREL_CLI_DISCOVERY_H_
#define OSTREL_CLI_DISCOVERY_H_

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/record.h"
#include "inbox/local_tools.h"

namespace ostrel::cli {

inline constexpr size_t kMaxDiscoveryBytes = 131072;

struct Descriptor {
  std::string Protocol;
  std::optional<std::vector<std::string>> Versions;
  std::optional<std::vector<std::string>> Profiles;
  std::optional<std::vector<std::string>> Capabilities;
  std::optional<std::vector<std::string>> Tools;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&Descriptor::Protocol, "protocol", "protocol name"),
        Field(&Descriptor::Versions, "versions", "protocol versions the server speaks"),
        Field(&Descriptor::Profiles, "profiles", "profiles the server implements"),
        Field(&Descriptor::Capabilities, "capabilities", "optional features"),
        Field(&Descriptor::Tools, "tools", "names of the server's MCP tools")};
  }

  // The checks of the plugin profile, stopping at the first failure.
  [[nodiscard]] tl::expected<void, std::string> Validate() const;
};

// Whether the server supports a capability or tool; true without a descriptor.
[[nodiscard]] bool Supports(const std::optional<Descriptor>& d, std::string_view capability);
[[nodiscard]] bool SupportsTool(const std::optional<Descriptor>& d, std::string_view tool);

// Fetches and validates the document of `server` (no credential, 10 s, no redirects, at most
// 131,072 bytes). nullopt without an error: the server answers 404, it publishes none.
tl::expected<std::optional<Descriptor>, std::string> discoverProtocol(const ContextPtr& ctx,
                                                                      std::string_view server);

// Re-discovers for `server` and updates `stored` (left unchanged on every failure): a
// connection that negotiated a descriptor is never downgraded to none, and an encrypted
// connection needs a server that supports "e2ee" (or publishes no document).
tl::expected<void, std::string> refreshProtocol(const ContextPtr& ctx, std::string_view server,
                                                bool encrypted, std::optional<Descriptor>& stored);

// The names of the encryption tools that run in the client.
using inbox::isLocalCryptoTool;

// Whether a catalog tool call may go to a server with descriptor `protocol`. `args` is the
// call's argument object without its `connection` key.
tl::expected<void, std::string> checkServerTool(const std::optional<Descriptor>& protocol,
                                                std::string_view tool, const JSON& args);

}  // namespace ostrel::cli

#endif  // OSTREL_CLI_DISCOVERY_H_
