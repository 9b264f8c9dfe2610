// Presence reports of listening processes: each report keeps one presence session of an agent
// alive for a while; a withdrawal ends it. The agent directory derives presence from these rows.
#ifndef OSTREL_CORE_PRESENCE_REPORT_H_
#define OSTREL_CORE_PRESENCE_REPORT_H_

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "core/accounts/agent.h"
#include "core/common/error.h"
#include "core/service.h"

namespace ostrel::core {

// How long one report holds: three heartbeats of 30 seconds, so one lost beat changes nothing.
inline constexpr std::chrono::seconds kPresenceLifetime{90};

// A presence session identifier is "ps_" and 32 lowercase hexadecimal digits.
[[nodiscard]] bool ValidPresenceSession(std::string_view sessionID);

// Records (or renews) the session `sessionID` of `agent` as seen now, holding until now plus
// kPresenceLifetime, open, with the given availability. Answers {session_id, available,
// expires_at}, or 400 invalid_session for a malformed identifier. The agent's sessions that
// expired more than a day ago are removed on the way; the renewed row stays the latest report,
// so the derived presence does not change.
Result<JSON> ReportPresence(const ContextPtr& ctx, Service& svc, const Agent& agent,
                            std::string_view sessionID, bool available);

// Ends the session: closed, expiring now. Ending an unknown or already ended session succeeds
// and changes nothing. Answers {session_id, closed: true}, or 400 invalid_session.
Result<JSON> EndPresence(const ContextPtr& ctx, Service& svc, const Agent& agent,
                         std::string_view sessionID);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_PRESENCE_REPORT_H_
