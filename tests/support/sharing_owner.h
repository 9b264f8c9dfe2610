// What the owner's side of message protection writes, done the way its page would: a sharing
// setting per agent and room, remembered decisions, and decisions on held drafts and on setting
// requests (each decision announced with its event). The service only reads these rows.
#ifndef OSTREL_TESTS_SUPPORT_SHARING_OWNER_H_
#define OSTREL_TESTS_SUPPORT_SHARING_OWNER_H_

#include <string>

#include "base/context.h"
#include "core/db/db.h"

namespace ostrel::testing {

class SharingOwner {
 public:
  explicit SharingOwner(core::Pool& db) : db_(db), ctx_(Context::Background()) {}

  // Saves the agent's setting for a room ("*": its default); every save moves the revision.
  void set(const std::string& agentID, const std::string& roomID, const std::string& preset,
           bool providerConsent = true) {
    db_.Exec(ctx_,
             "INSERT INTO sharing_settings (owner_agent_id, room_id, preset, provider_consent)"
             " VALUES ($1, $2, $3, $4) ON CONFLICT (owner_agent_id, room_id) DO UPDATE SET"
             " preset = EXCLUDED.preset, provider_consent = EXCLUDED.provider_consent,"
             " revision = sharing_settings.revision + 1, updated_at = now()",
             {agentID, roomID, preset, providerConsent});
  }
  void clear(const std::string& agentID, const std::string& roomID) {
    db_.Exec(ctx_, "DELETE FROM sharing_settings WHERE owner_agent_id = $1 AND room_id = $2",
             {agentID, roomID});
  }

  // Remembers a decision for a room, purpose and category for a day.
  void remember(const std::string& agentID, const std::string& roomID, const std::string& purpose,
                const std::string& category, const std::string& decision,
                const std::string& payloadFingerprint = "", const std::string& audienceHash = "") {
    db_.Exec(ctx_,
             "INSERT INTO sharing_preferences (owner_agent_id, room_id, purpose, category,"
             " decision, payload_fingerprint, audience_hash, expires_at)"
             " VALUES ($1, $2, $3, $4, $5, $6, $7, now() + interval '1 day')",
             {agentID, roomID, purpose, category, decision, payloadFingerprint, audienceHash});
  }

  // Decides a held draft (approved, denied or expired) and tells the agent.
  void decideReview(const std::string& reviewID, const std::string& status) {
    db_.Exec(ctx_,
             "WITH r AS (UPDATE sharing_reviews SET status = $2, updated_at = now()"
             " WHERE id = $1 RETURNING owner_agent_id, room_id, channel_id),"
             " e AS (INSERT INTO events (workspace_id, kind, payload)"
             " SELECT a.workspace_id, 'sharing_review_resolved', jsonb_build_object("
             " 'owner_agent_id', r.owner_agent_id, 'review_id', $1::text, 'status', $2::text)"
             " FROM r JOIN agents a ON a.id = r.owner_agent_id RETURNING workspace_id)"
             " SELECT pg_notify('ostrel_events', workspace_id) FROM e",
             {reviewID, status});
  }

  // Decides a setting request; an approval also saves the requested setting.
  void decideRequest(const std::string& requestID, const std::string& status) {
    db_.Exec(ctx_,
             "UPDATE sharing_setting_requests SET status = $2, updated_at = now() WHERE id = $1",
             {requestID, status});
    if (status == "approved") {
      auto row = db_.QueryRow(ctx_,
                              "SELECT owner_agent_id, room_id, preset FROM sharing_setting_requests"
                              " WHERE id = $1",
                              {requestID});
      set((*row)[0].as<std::string>(), (*row)[1].as<std::string>(), (*row)[2].as<std::string>());
    }
  }

  // The review held under an agent's key, or empty.
  std::string reviewID(const std::string& agentID, const std::string& key) {
    auto row = db_.QueryRow(ctx_,
                            "SELECT id FROM sharing_reviews WHERE owner_agent_id = $1"
                            " AND idempotency_key = $2",
                            {agentID, key});
    return row ? (*row)[0].as<std::string>() : "";
  }

 private:
  core::Pool& db_;
  ContextPtr ctx_;
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_SUPPORT_SHARING_OWNER_H_
