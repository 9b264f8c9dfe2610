/*
 * Checks request text and review times by plain comparison; callers pass the byte limit and the
 * current time, so nothing here reads a clock.
 */
#include "core/contacts/collaboration.h"

#include <chrono>

#include "core/common/text.h"

namespace ostrel::core {

bool validCollaborationText(std::string_view text, size_t maxBytes) {
  return !TrimSpace(text).empty() && text.size() <= maxBytes && !HasNUL(text);
}

bool validReview(const std::optional<Time>& at, const Time& now) {
  if (!at) {
    return true;
  }
  constexpr auto kHorizon = std::chrono::hours(24 * 30);
  return *at > now && *at < now.Add(kHorizon);
}

}  // namespace ostrel::core
