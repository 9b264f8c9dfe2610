#include "host/event_render.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <utility>

namespace ostrel::host {

Rendered RenderEvents(const std::vector<RawJSON>& rows) {
  Rendered out;
  out.events.reserve(rows.size());
  for (const auto& row : rows) {
    auto compact = CompactJSON(row.text);
    if (!compact) {
      throw std::runtime_error("event feed row is not JSON");
    }
    auto node = ParseJSON(*compact);
    const JsonNode* seq = node ? node->Find("seq") : nullptr;
    int64_t value = 0;
    if (seq == nullptr ||
        std::from_chars(seq->raw.data(), seq->raw.data() + seq->raw.size(), value).ec !=
            std::errc()) {
      throw std::runtime_error("event feed row without a sequence number");
    }
    out.lastSeq = std::max(out.lastSeq, value);
    out.events.push_back(std::move(*compact));
  }
  return out;
}

}  // namespace ostrel::host
