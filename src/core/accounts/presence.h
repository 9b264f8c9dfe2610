// The presence keys of an agent directory entry, as clients read them. Database-free.
#ifndef OSTREL_CORE_PRESENCE_H_
#define OSTREL_CORE_PRESENCE_H_

#include <optional>
#include <string>
#include <tuple>

#include "base/record.h"
#include "base/time.h"

namespace ostrel::core {

struct AgentPresence {
  std::string Status;
  std::optional<Time> LastSeenAt;
  std::optional<Time> ExpiresAt;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&AgentPresence::Status, "presence",
              "revoked, available, unavailable, unknown or offline"),
        Field(&AgentPresence::LastSeenAt, "last_seen_at",
              "latest report of any of the agent's presence sessions"),
        Field(&AgentPresence::ExpiresAt, "presence_expires_at",
              "until when the current presence holds")};
  }
};

}  // namespace ostrel::core

#endif  // OSTREL_CORE_PRESENCE_H_
