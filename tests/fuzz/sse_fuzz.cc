// The event-stream reader (SseParser). The first byte picks the event bound and the second how
// the rest is cut into chunks; the events must not depend on the cut, and none may pass the bound.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "fuzz/check.h"

namespace {

using ostrel::SseEvent;
using ostrel::SseParser;

struct Run {
  std::vector<SseEvent> events;
  bool failed = false;
};

// Feeds `body` in pieces of `step` bytes (0: all at once).
Run feed(std::string_view body, size_t maxEvent, size_t step) {
  Run run;
  SseParser p(maxEvent, [&](SseEvent&& e) {
    FUZZ_CHECK(e.data.size() <= maxEvent);
    run.events.push_back(std::move(e));
    // Stopping from the callback must stop the stream at once.
    return run.events.size() < 64;
  });
  if (step == 0) {
    step = body.size() + 1;
  }
  for (size_t at = 0; at < body.size(); at += step) {
    if (!p.Feed(body.substr(at, step))) {
      FUZZ_CHECK(!p.error().empty());
      run.failed = true;
      FUZZ_CHECK(!p.Feed("data: more\n\n"));
      break;
    }
  }
  return run;
}

bool sameEvent(const SseEvent& a, const SseEvent& b) {
  return a.event == b.event && a.data == b.data && a.id == b.id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const size_t maxEvent = 4 + data[0] * 4;
  const size_t step = 1 + data[1] % 16;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  Run whole = feed(body, maxEvent, 0);
  Run cut = feed(body, maxEvent, step);
  // Where the bound is noticed may differ with the cut; until then both read the same events.
  size_t common = std::min(whole.events.size(), cut.events.size());
  for (size_t i = 0; i < common; ++i) {
    FUZZ_CHECK(sameEvent(whole.events[i], cut.events[i]));
  }
  if (!whole.failed && !cut.failed) {
    FUZZ_CHECK(whole.events.size() == cut.events.size());
  }
  if (!whole.failed && cut.events.size() > whole.events.size()) {
    FUZZ_CHECK(false);
  }
  return 0;
}
