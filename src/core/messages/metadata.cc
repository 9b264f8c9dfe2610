#include "core/messages/metadata.h"

namespace ostrel::core {

namespace {

bool withinDepth(const JsonNode& n, int depth) {
  if (depth > kMaxMetadataDepth) {
    return false;
  }
  for (const auto& item : n.items) {
    if (!withinDepth(item, depth + 1)) {
      return false;
    }
  }
  for (const auto& [key, value] : n.members) {
    if (!withinDepth(value, depth + 1)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<void> checkJSON(std::string_view raw) {
  if (raw.size() > kMaxMetadataBytes) {
    return Failure(400, "invalid_metadata", "Metadata must be valid JSON, up to 16 KB.");
  }
  // 16 KB of input cannot nest deeper than this bound, so the parser's own limit never decides.
  auto node = ParseJSON(raw, kMaxMetadataBytes + 1);
  if (!node) {
    return Failure(400, "invalid_metadata", "Metadata must be valid JSON, up to 16 KB.");
  }
  if (!withinDepth(*node, 0)) {
    return Failure(400, "invalid_metadata", "metadata exceeds 16 levels");
  }
  return {};
}

}  // namespace ostrel::core
