// Reading the event feed: the body of /api/v1/events split into bounded lines, and each event
// line or bounded-delivery element turned into an event, an element to step past, or an error.
// The direct feed read of the inbox and the event intake share it, so both treat a damaged
// element alike.
#ifndef OSTREL_INBOX_FEED_READER_H_
#define OSTREL_INBOX_FEED_READER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/json.h"
#include "inbox/event.h"

namespace ostrel::inbox {

inline constexpr size_t kMaxEventLine = size_t{2} << 20;
inline constexpr size_t kInitialLineBuffer = 4096;

// Splits a body into lines (LF, with a CR before it dropped); a line may hold at most
// kMaxEventLine bytes.
class LineSplitter {
 public:
  using LineFn = std::function<bool(std::string_view line)>;  // false stops
  LineSplitter() { buf_.reserve(kInitialLineBuffer); }
  // Feeds bytes; false when the callback stopped or a line grew too long (see error()).
  bool feed(std::string_view chunk, const LineFn& fn);
  [[nodiscard]] const std::string& error() const { return error_; }
  // Whether the bytes fed so far end inside a line.
  [[nodiscard]] bool midLine() const { return !buf_.empty(); }

 private:
  std::string buf_;
  std::string error_;
};

// One element of the feed.
struct FeedItem {
  enum class Kind {
    kEvent,    // decoded: `event`
    kIgnored,  // not an event line, or at or below the cursor
    // Valid JSON with an integer `seq` above the cursor that does not decode as an event. Asking
    // for it again would bring the same bytes for ever, so the reader steps past it: `seq` and
    // `error`.
    kUndecodable,
  };
  Kind kind = Kind::kIgnored;
  InboxEvent event;
  int64_t seq = 0;
  std::string error;
};

// An element of a bounded JSON delivery. Errors (to be asked for again): an element that does
// not decode and carries no integer `seq` above the cursor.
tl::expected<FeedItem, std::string> readFeedElement(const JsonNode& element, int64_t cursor);

// One line of the event stream: lines other than "data: <json>" are ignored; invalid JSON is an
// error (asked for again), the rest as readFeedElement.
tl::expected<FeedItem, std::string> readFeedLine(std::string_view line, int64_t cursor);

}  // namespace ostrel::inbox

#endif  // OSTREL_INBOX_FEED_READER_H_
