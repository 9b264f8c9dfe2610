/*
 * Chooses and lists protocol versions from the fixed table kProtocolVersions, and renders the
 * implementation record as JSON, leaving out an empty title.
 */
#include "mcp/protocol.h"

namespace ostrel::mcp {

bool IsSupportedVersion(std::string_view version) {
  for (auto v : kProtocolVersions) {
    // Compares the exact text, so a date between two listed versions, such as 2025-04-01, is
    // unsupported.
    if (v == version) {
      return true;
    }
  }
  return false;
}

std::string NegotiateVersion(std::string_view requested) {
  return std::string(IsSupportedVersion(requested) ? requested : kLatestProtocolVersion);
}

std::string SupportedVersionList() {
  std::string out;
  for (auto v : kProtocolVersions) {
    if (!out.empty()) {
      out += ", ";
    }
    out += v;
  }
  return out;
}

JSON Implementation::ToJSON() const {
  JSON j = {{"name", name}, {"version", version}};
  if (!title.empty()) {
    j["title"] = title;
  }
  return j;
}

}  // namespace ostrel::mcp
