/*
 * Turns raw feed rows into two parallel lists, where index i of the JSON texts and of the sequence
 * numbers belongs to row i.
 */
#include "host/event_render.h"

#include <charconv>
#include <stdexcept>
#include <utility>

namespace ostrel::host {

Rendered RenderEvents(const std::vector<RawJSON>& rows) {
  Rendered out;
  out.events.reserve(rows.size());
  out.seqs.reserve(rows.size());
  for (const auto& row : rows) {
    auto node = ParseJSON(row.text);
    if (!node) {
      throw std::runtime_error("event feed row is not JSON");
    }
    const JsonNode* seq = node->Find("seq");
    int64_t value = 0;
    // The digits go straight into 64 bits, so no detour through a double can round a large number.
    if (seq == nullptr ||
        std::from_chars(seq->raw.data(), seq->raw.data() + seq->raw.size(), value).ec !=
            std::errc()) {
      throw std::runtime_error("event feed row without a sequence number");
    }
    out.seqs.push_back(value);
    out.events.push_back(CompactParsedJSON(row.text));
  }
  return out;
}

}  // namespace ostrel::host
