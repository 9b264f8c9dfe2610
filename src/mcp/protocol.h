// Protocol versions and the implementation record both sides exchange at initialization.
#ifndef OSTREL_MCP_PROTOCOL_H_
#define OSTREL_MCP_PROTOCOL_H_

#include <array>
#include <string>
#include <string_view>

#include "base/json.h"

namespace ostrel::mcp {

// Newest first.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kLatestProtocolVersion = kProtocolVersions[0];

[[nodiscard]] bool IsSupportedVersion(std::string_view version);
// The version a server answers to a client asking for `requested`: the same when supported,
// else the newest.
[[nodiscard]] std::string NegotiateVersion(std::string_view requested);
// "2025-11-25, 2025-06-18, ..." for error messages.
[[nodiscard]] std::string SupportedVersionList();

struct Implementation {
  std::string name;
  std::string version;
  std::string title;  // optional

  [[nodiscard]] JSON ToJSON() const;
};

}  // namespace ostrel::mcp

#endif  // OSTREL_MCP_PROTOCOL_H_
