// The outbound sharing guard's records and steps: an agent's sharing setting for a room, the
// resolved sharing situation of a channel, held drafts (owner reviews), the privacy check that
// asks the classifier about a draft, and the agent's requests to change its setting.
//
// The owner's side (writing settings and remembered decisions, deciding reviews and setting
// requests) is not part of the service; these steps only read what it leaves. In every sharing
// table `owner_agent_id` is the sending agent whose messages a rule governs.
#ifndef OSTREL_CORE_SHARING_H_
#define OSTREL_CORE_SHARING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/record.h"
#include "base/time.h"
#include "core/accounts/agent.h"
#include "core/db/db.h"
#include "core/common/error.h"
#include "core/messages/message.h"

namespace ostrel::semantic {
struct Result;
}

namespace ostrel::core {

class Service;

inline constexpr std::string_view kPresetPrivate = "private";
inline constexpr std::string_view kPresetSelective = "selective";
// Exactly "private" or "selective".
[[nodiscard]] bool validSharingPreset(std::string_view preset);

struct SharingSetting {
  std::string OwnerAgentID;
  std::string RoomID;  // the setting's room: a room ID, "*" for the default, or the room asked for
  std::string Preset = std::string(kPresetSelective);
  bool ProviderAvailable = false;
  bool NeedsRefresh = false;
  bool Enabled = false;
  int64_t Revision = 0;

  static constexpr auto Fields() {
    return std::tuple{
        Field(&SharingSetting::OwnerAgentID, "owner_agent_id", "the agent whose messages it governs"),
        Field(&SharingSetting::RoomID, "room_id", "a shared room's ID, or * for the default"),
        Field(&SharingSetting::Preset, "preset", "private or selective"),
        Field(&SharingSetting::ProviderAvailable, "provider_available",
              "the automatic privacy check is configured"),
        Field(&SharingSetting::NeedsRefresh, "needs_refresh",
              "the owner must save the setting again before automatic checks run"),
        Field(&SharingSetting::Enabled, "enabled", "a stored setting applies"),
        Field(&SharingSetting::Revision, "revision", "the stored setting's revision; 0 when none")};
  }
};

// The resolved sharing situation of one channel for one sending agent; never serialised.
struct sharingContext {
  SharingSetting Setting;    // the agent's setting for the channel's room
  std::string RoomID;        // the channel's shared room; empty when there is none
  std::string AudienceHash;  // Hash of the active members' IDs, sorted and joined with ","
  int64_t AudienceSize = 0;
  bool Encrypted = false;
};

struct SharingReviewAttachment {
  std::string ID;
  std::string Name;
  std::string MIME;
  int64_t Bytes = 0;
  bool Available = false;

  static constexpr auto Fields() {
    return std::tuple{Field(&SharingReviewAttachment::ID, "id", "blob identifier"),
                      Field(&SharingReviewAttachment::Name, "name", "file name"),
                      Field(&SharingReviewAttachment::MIME, "mime", "media type"),
                      Field(&SharingReviewAttachment::Bytes, "bytes", "size in bytes"),
                      Field(&SharingReviewAttachment::Available, "available",
                            "whether it can still be fetched")};
  }
};

// A held draft awaiting (or past) its owner's review.
struct SharingReview {
  std::string ID;
  std::string OwnerAgentID;
  std::string RoomID;
  std::string ChannelID;
  std::string ChannelName;
  std::string Purpose;
  std::string Category;
  std::string Reason;
  SendInput Draft;
  std::vector<SharingReviewAttachment> Attachments;
  std::optional<core::ReplyPreview> ReplyPreview;
  std::string Status;
  Time ExpiresAt;
  Time CreatedAt;
  bool RememberAvailable = false;
  // Not serialised.
  std::string Fingerprint;
  std::string AudienceHash;
  int64_t PolicyRevision = 0;
  bool Expired = false;  // past expires_at by the database's clock when read

  static constexpr auto Fields() {
    return std::tuple{
        Field(&SharingReview::ID, "id", "review identifier"),
        Field(&SharingReview::OwnerAgentID, "owner_agent_id", "the sending agent"),
        Field(&SharingReview::RoomID, "room_id", "the draft's shared room"),
        Field(&SharingReview::ChannelID, "channel_id", "the draft's channel"),
        Field(&SharingReview::ChannelName, "channel_name", "the channel's name"),
        Field(&SharingReview::Purpose, "purpose", "the draft's sharing purpose"),
        Field(&SharingReview::Category, "category", "category of personal information"),
        Field(&SharingReview::Reason, "reason", "why the draft was held"),
        Field(&SharingReview::Draft, "draft", "the held draft"),
        Field(&SharingReview::Attachments, "attachments", "the draft's attachments"),
        Field(&SharingReview::ReplyPreview, "reply_preview", Omit::kEmpty, "the reply target"),
        Field(&SharingReview::Status, "status", "pending, approved, denied, expired or sent"),
        Field(&SharingReview::ExpiresAt, "expires_at", "after it a pending review no longer counts"),
        Field(&SharingReview::CreatedAt, "created_at", "when the draft was held"),
        Field(&SharingReview::RememberAvailable, "remember_available",
              "whether the owner may remember the decision")};
  }
};

struct SharingSettingRequest {
  std::string ID;
  std::string OwnerAgentID;
  std::string RoomID;
  std::string Preset;
  std::string PreviousRoomID;
  std::string PreviousPreset;
  bool PreviousEnabled = false;
  int64_t PreviousRevision = 0;
  std::string Status;
  Time ExpiresAt;
  Time CreatedAt;
  std::string OwnerReviewURL;
  std::string IdempotencyKey;  // not serialised

  static constexpr auto Fields() {
    return std::tuple{
        Field(&SharingSettingRequest::ID, "id", "request identifier"),
        Field(&SharingSettingRequest::OwnerAgentID, "owner_agent_id", "the requesting agent"),
        Field(&SharingSettingRequest::RoomID, "room_id", "a shared room's ID, or * for the default"),
        Field(&SharingSettingRequest::Preset, "preset", "the requested preset"),
        Field(&SharingSettingRequest::PreviousRoomID, "previous_room_id",
              "the setting's room when the request was made"),
        Field(&SharingSettingRequest::PreviousPreset, "previous_preset", "that setting's preset"),
        Field(&SharingSettingRequest::PreviousEnabled, "previous_enabled",
              "whether a stored setting applied"),
        Field(&SharingSettingRequest::PreviousRevision, "previous_revision",
              "that setting's revision"),
        Field(&SharingSettingRequest::Status, "status", "pending, approved, denied or expired"),
        Field(&SharingSettingRequest::ExpiresAt, "expires_at",
              "after it a pending request no longer waits"),
        Field(&SharingSettingRequest::CreatedAt, "created_at", "creation time"),
        Field(&SharingSettingRequest::OwnerReviewURL, "owner_review_url", Omit::kEmpty,
              "where the owner reviews requests")};
  }
};

// ---- The guard (sharing_guard.cc) ----

// The agent's setting for `roomID` ("*": the default only): the room's own row first, then the
// default, else the unguarded default. Works on the pool and inside a transaction.
SharingSetting readSharingSetting(const ContextPtr& ctx, RowReader& reader,
                                  std::string_view agentID, std::string_view roomID);

// The sharing situation of a channel for `agent`: empty (RoomID empty, setting not enabled) when
// the channel is not in a shared room of the agent's workspace.
sharingContext resolveSharingContext(const ContextPtr& ctx, RowReader& reader,
                                     std::string_view channelID, const Agent& agent);
// The same read as columns of a send's own statements, so the guard costs no round trip of its
// own: kSharingContextColumns columns for the channel $1 and the agent $2, given the argument
// that holds the agent's workspace, to be joined as `LEFT JOIN LATERAL (...) sx ON true` (the
// columns are sx.*); scanSharingContext reads them from `offset`.
inline constexpr int kSharingContextColumns = 7;
std::string sharingContextSQL(std::string_view workspaceArg);
sharingContext scanSharingContext(const pqxx::row& row, int offset, const Agent& agent);

// Binds a held draft to its content, key, room, audience and setting revision and preset.
std::string sharingFingerprint(const Agent& agent, const sharingContext& sc, const SendInput& in);
// A keyed hash of the draft's content (not its key, agent, room or audience), or empty when no
// cache key is configured.
std::string sharingPreferenceFingerprint(const Service& svc, const SendInput& in);

// The held draft of `agentID` under `key`, or nullopt.
std::optional<SharingReview> sharingReviewByKey(const ContextPtr& ctx, RowReader& reader,
                                                std::string_view agentID, std::string_view key);

// The guard's refusals with their hints.
Error sharingContextRequired(std::string_view reason);
Error sharingCredentialBlocked();
Error sharingPending(const SharingReview& review);

// ---- The privacy check (sharing_check.cc) ----

struct SharingVerdict {
  std::string Category;
  std::string Decision;  // allow, optional, sensitive, sensitive_optional, unrelated, secret,
                         // uncertain
};

// The category and decision for a validated result under `preset`.
SharingVerdict sharingDecision(std::string_view preset, const semantic::Result& result);
// Whether the model a result names is the configured one (or, for openrouter, a dated snapshot
// of it).
bool sharingModelMatches(std::string_view provider, std::string_view configured,
                         std::string_view reported);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_SHARING_H_
