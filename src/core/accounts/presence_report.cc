/*
 * Keeps one row for each agent and presence session, renewed by reports and closed by a
 * withdrawal. Both operations check the identifier before touching the database and read the
 * service clock once for all the times they write. A report upserts its row and prunes stale ones
 * in one transaction; a withdrawal is a single UPDATE.
 */
#include "core/accounts/presence_report.h"

namespace ostrel::core {

namespace {

Error invalidSession() {
  return Fail(400, "invalid_session",
              "Use the presence session identifier of your heartbeat (ps_ and 32 lowercase "
              "hexadecimal digits).");
}

}  // namespace

bool ValidPresenceSession(std::string_view sessionID) {
  // The prefix's 3 characters and 32 digits make 35.
  if (sessionID.size() != 35 || sessionID.substr(0, 3) != "ps_") {
    return false;
  }
  for (char c : sessionID.substr(3)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Result<JSON> ReportPresence(const ContextPtr& ctx, Service& svc, const Agent& agent,
                            std::string_view sessionID, bool available) {
  if (!ValidPresenceSession(sessionID)) {
    return tl::unexpected(invalidSession());
  }
  const Time now = svc.now();
  // A report at 12:00:00 holds until 12:01:30.
  const Time expires = now.Add(kPresenceLifetime);
  const std::string session(sessionID);
  Tx tx(*svc.DB, ctx);
  // The conflict branch also clears closed, so a report reopens a session that was ended.
  static const Prepared kUpsert(
      "INSERT INTO agent_presence (agent_id, session_id, last_seen_at, expires_at, closed, "
      "available) VALUES ($1, $2, $3, $4, false, $5) "
      "ON CONFLICT (agent_id, session_id) DO UPDATE SET last_seen_at = EXCLUDED.last_seen_at, "
      "expires_at = EXCLUDED.expires_at, closed = false, available = EXCLUDED.available");
  static const Prepared kPrune(
      "DELETE FROM agent_presence WHERE agent_id = $1 AND session_id <> $2 "
      "AND expires_at < $3::timestamptz - interval '1 day'");
  tx.Exec(ctx, kUpsert, {agent.ID, session, now, expires, available});
  tx.Exec(ctx, kPrune, {agent.ID, session, now});
  tx.Commit();
  return JSON{{"session_id", session}, {"available", available}, {"expires_at", expires.Format()}};
}

Result<JSON> EndPresence(const ContextPtr& ctx, Service& svc, const Agent& agent,
                         std::string_view sessionID) {
  if (!ValidPresenceSession(sessionID)) {
    return tl::unexpected(invalidSession());
  }
  const Time now = svc.now();
  // NOT closed keeps the first ending time when a session is ended twice.
  static const Prepared kEnd(
      "UPDATE agent_presence SET closed = true, last_seen_at = $3, expires_at = $3 "
      "WHERE agent_id = $1 AND session_id = $2 AND NOT closed");
  svc.DB->Exec(ctx, kEnd, {agent.ID, std::string(sessionID), now});
  return JSON{{"session_id", std::string(sessionID)}, {"closed", true}};
}

}  // namespace ostrel::core
