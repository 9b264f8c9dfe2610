// Feed records as they go on the wire.
#ifndef OSTREL_HOST_EVENT_RENDER_H_
#define OSTREL_HOST_EVENT_RENDER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace ostrel::host {

// The feed answers at most this many records per read; a full read means more are waiting.
inline constexpr size_t kFeedPage = 100;

struct Rendered {
  std::vector<std::string> events;  // each record as compact JSON (one line)
  std::vector<int64_t> seqs;        // each record's `seq`
};

// Throws when a record is not JSON or carries no integer `seq`.
Rendered RenderEvents(const std::vector<RawJSON>& rows);

}  // namespace ostrel::host

#endif  // OSTREL_HOST_EVENT_RENDER_H_
