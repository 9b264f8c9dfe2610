/*
 * Cuts a byte stream into lines and sorts feed elements into events, ones to ignore, ones to step
 * past, and errors. LineSplitter keeps an unfinished line between calls, so a chunk may end
 * anywhere. readFeedLine strips the stream prefix and hands the JSON to readFeedElement, which
 * compares sequence numbers with the caller's cursor but does not move it.
 */
#include "inbox/feed_reader.h"

#include "base/record.h"

namespace ostrel::inbox {

bool LineSplitter::feed(std::string_view chunk, const LineFn& fn) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    // Checked before the append, so the buffer never holds more than 2 << 20 = 2097152 bytes; a CR
    // counts towards the limit.
    if (buf_.size() + part.size() > kMaxEventLine) {
      error_ = "event line longer than " + std::to_string(kMaxEventLine) + " bytes";
      return false;
    }
    buf_.append(part);
    if (nl == std::string_view::npos) {
      return true;
    }
    chunk.remove_prefix(nl + 1);
    std::string_view line = buf_;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    bool more = fn(line);
    // Must wait for the callback to return: its `line` is a view into this buffer.
    buf_.clear();
    if (!more) {
      return false;
    }
  }
  return true;
}

tl::expected<FeedItem, std::string> readFeedElement(const JsonNode& element, int64_t cursor) {
  FeedItem item;
  std::string err = DecodeNode(element, item.event);
  if (err.empty()) {
    item.kind = item.event.Seq > cursor ? FeedItem::Kind::kEvent : FeedItem::Kind::kIgnored;
    item.seq = item.event.Seq;
    return item;
  }
  const JsonNode* seq = element.kind == JsonNode::Kind::kObject ? element.Find("seq") : nullptr;
  if (seq == nullptr || seq->kind != JsonNode::Kind::kNumber) {
    return tl::unexpected(err);
  }
  JSON n = seq->ToJSON();
  if (!n.is_number_integer()) {
    return tl::unexpected(err);
  }
  int64_t value = 0;
  if (n.is_number_unsigned()) {
    uint64_t u = n.get<uint64_t>();
    // Above INT64_MAX the cast would give a negative number, which would pass for an old event.
    if (u > static_cast<uint64_t>(INT64_MAX)) {
      return tl::unexpected(err);
    }
    value = static_cast<int64_t>(u);
  } else {
    value = n.get<int64_t>();
  }
  // The failed decode may have filled part of the event.
  item.event = InboxEvent{};
  item.seq = value;
  if (value <= cursor) {
    item.kind = FeedItem::Kind::kIgnored;
    return item;
  }
  item.kind = FeedItem::Kind::kUndecodable;
  item.error = "event " + std::to_string(value) + " skipped: " + err;
  return item;
}

tl::expected<FeedItem, std::string> readFeedLine(std::string_view line, int64_t cursor) {
  constexpr std::string_view kPrefix = "data: ";
  if (!line.starts_with(kPrefix)) {
    return FeedItem{};
  }
  auto node = ParseJSON(line.substr(kPrefix.size()));
  if (!node) {
    return tl::unexpected(node.error());
  }
  return readFeedElement(*node, cursor);
}

}  // namespace ostrel::inbox
