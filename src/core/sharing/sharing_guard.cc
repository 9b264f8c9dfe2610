// The outbound sharing guard: reading settings and the sharing situation of a channel, the
// fingerprints that bind held drafts, holding drafts for the owner's review, remembered owner
// decisions, and the two steps message send runs (before its transaction and inside it).
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <exception>

#include "base/ids.h"
#include "core/common/env.h"
#include "core/messages/send_hooks.h"
#include "core/service.h"
#include "core/sharing/sharing.h"
#include "core/sharing/sharing_hmac.h"
#include "core/common/text.h"
#include "core/workspace/visibility.h"
#include "semantic/semantic.h"

namespace ostrel::core {

namespace {

// Decides whether an agent's outgoing message may leave for a shared room, must be reworded, or
// waits for its owner. prepareSharing reads the channel's sharing context, fingerprints the draft
// against it, and then works through secrets, an earlier review, the automatic check and
// remembered decisions, stopping at the first that settles the matter. enforceSharing must later
// get that same context and fingerprint: it reads the context again inside the send's transaction
// and refuses if anything has moved. A held draft is a sharing_reviews row found by agent and
// idempotency key, so a retry with the same key picks up the owner's answer.
constexpr std::string_view kVersionTag = "outbound-sharing-v2";


void writeStrings(JsonWriter& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const auto& s : items) {
    w.String(s);
  }
  w.EndArray();
}

// The answers to a retry whose review can no longer be used.
Error reviewExpired() {
  return Fail(409, "sharing_review_expired",
              "Review expired. Send a fresh draft with a new idempotency key.");
}
Error reviewStale() {
  return Fail(409, "sharing_review_stale",
              "Sharing or room membership changed. Send a fresh draft with a new idempotency key.");
}

}  // namespace

// The buffer has room for the largest digest OpenSSL offers, so only the first `len` bytes are
// encoded: 32 bytes for SHA-256, giving 64 hex characters.
std::string sharingHMAC(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return HexEncode(Bytes(out, out + len));
}

bool validSharingPreset(std::string_view preset) {
  return preset == kPresetPrivate || preset == kPresetSelective;
}

// At most one row applies. `room_id = '*'` is false for the room's own row, and false sorts before
// true, so a room's own setting wins over the default for all rooms. RoomID then names the row
// that applied, which can be "*" although a specific room was asked for. With no row, RoomID stays
// the room asked for and Enabled is not set here.
SharingSetting readSharingSetting(const ContextPtr& ctx, RowReader& reader,
                                  std::string_view agentID, std::string_view roomID) {
  static const Prepared kSetting(
      "SELECT room_id, preset, provider_consent, revision FROM sharing_settings"
      " WHERE owner_agent_id = $1 AND room_id IN ($2, '*') ORDER BY room_id = '*' LIMIT 1");
  SharingSetting s;
  s.OwnerAgentID = std::string(agentID);
  s.RoomID = std::string(roomID);
  auto row = reader.QueryRow(ctx, kSetting, {agentID, roomID});
  if (row) {
    s.RoomID = (*row)[0].as<std::string>();
    s.Preset = (*row)[1].as<std::string>();
    s.NeedsRefresh = !(*row)[2].as<bool>();
    s.Revision = (*row)[3].as<int64_t>();
    s.Enabled = true;
  }
  return s;
}

// The channel's shared room, its encryption and its audience (members whose agents are not
// revoked, sorted by ID), together with the setting that applies there: one statement.
std::string sharingContextSQL(std::string_view workspaceArg) {
  // Parameters are fixed: $1 is the channel and $2 the agent, while workspaceArg is spliced in as
  // SQL text and so must be a placeholder or column, not a raw value. The seven columns are read
  // by position in scanSharingContext, so the two change together. The "C" collation keeps the
  // member order independent of the database locale; another order would give the same audience a
  // different hash.
  return "SELECT sr.id AS sharing_room, sr.encryption_mode = 'e2ee',"
         " (SELECT coalesce(string_agg(sm.agent_id, ',' ORDER BY sm.agent_id COLLATE \"C\"), '')"
         "  FROM members sm JOIN agents sa ON sa.id = sm.agent_id AND sa.revoked_at IS NULL"
         "  WHERE sm.room_id = sr.id),"
         " ss.room_id, ss.preset, ss.provider_consent, ss.revision"
         " FROM channels sch JOIN rooms sr ON sr.id = sch.room_id AND sr.owner_agent_id IS NULL"
         " AND sr.workspace_id = " + std::string(workspaceArg) +
         " LEFT JOIN LATERAL (SELECT room_id, preset, provider_consent, revision"
         "  FROM sharing_settings WHERE owner_agent_id = $2 AND room_id IN (sr.id, '*')"
         "  ORDER BY room_id = '*' LIMIT 1) ss ON true"
         " WHERE sch.id = $1";
}

// `offset` is the position of the first sharingContextSQL column in the row, so the same columns
// can sit behind others in a wider select. An empty RoomID in the result means that no shared room
// was found, and enforceSharing relies on that.
sharingContext scanSharingContext(const pqxx::row& r, int offset, const Agent& agent) {
  sharingContext sc;
  sc.Setting.OwnerAgentID = agent.ID;
  if (r[offset].is_null()) {  // no shared room of the agent's workspace
    return sc;
  }
  sc.RoomID = r[offset].as<std::string>();
  sc.Encrypted = r[offset + 1].as<bool>();
  const std::string audience = r[offset + 2].as<std::string>();
  sc.AudienceHash = Hash(audience);
  // Members are counted by their separators: "a1,a2,a3" has two commas, so three members. The
  // empty string is handled apart because it would otherwise count as one.
  sc.AudienceSize = audience.empty() ? 0 : 1 + std::count(audience.begin(), audience.end(), ',');
  sc.Setting.RoomID = sc.RoomID;
  // The setting comes from a left join, so a null room_id means that neither the room nor the
  // default has one. The context then keeps the room but stays not enabled.
  if (!r[offset + 3].is_null()) {
    sc.Setting.RoomID = r[offset + 3].as<std::string>();
    sc.Setting.Preset = r[offset + 4].as<std::string>();
    sc.Setting.NeedsRefresh = !r[offset + 5].as<bool>();
    sc.Setting.Revision = r[offset + 6].as<int64_t>();
    sc.Setting.Enabled = true;
  }
  return sc;
}

sharingContext resolveSharingContext(const ContextPtr& ctx, RowReader& reader,
                                     std::string_view channelID, const Agent& agent) {
  static const Prepared kContext(sharingContextSQL("$3"));
  auto row = reader.QueryRow(ctx, kContext, {channelID, agent.ID, agent.WorkspaceID});
  if (!row) {
    sharingContext sc;
    sc.Setting.OwnerAgentID = agent.ID;
    return sc;
  }
  return scanSharingContext(*row, 0, agent);
}

// Binds a draft to the situation it was judged in. A member joining changes AudienceHash, and an
// edited rule changes Revision, so either one invalidates an earlier approval even when the text
// is the same. Encrypted and Enabled from the context are not part of the hash, which is why
// enforceSharing tests them separately.
std::string sharingFingerprint(const Agent& agent, const sharingContext& sc, const SendInput& in) {
  JsonWriter w;
  w.BeginArray();
  // The tag leads both fingerprints, so changing it makes every stored review and remembered allow
  // stop matching.
  w.String(kVersionTag);
  w.String(agent.ID);
  w.String(sc.RoomID);
  w.String(sc.AudienceHash);
  w.Int(sc.Setting.Revision);
  w.String(sc.Setting.Preset);
  WriteValue(w, in);
  w.EndArray();
  return Hash(w.str());
}

// Identifies only the payload, for matching a remembered allow. Room, audience and policy revision
// are left out; sharingPreference checks room and audience itself. Without a configured key the
// result is empty, which that method treats as no match, so remembered allows do not apply.
// Writing the fields as JSON keeps their borders apart: "ab","c" and "a","bc" hash differently.
std::string sharingPreferenceFingerprint(const Service& svc, const SendInput& in) {
  auto key = ReadEnv(svc.Env, kSharingCacheKeyVariable);
  if (!key || key->empty()) {
    return "";
  }
  JsonWriter w;
  w.BeginArray();
  w.String(kVersionTag);
  w.String(in.ChannelID);
  w.String(in.Text);
  // Missing metadata is written as an empty object, so the array keeps its shape and each later
  // field its position.
  if (in.Metadata.text.empty()) {
    w.BeginObject();
    w.EndObject();
  } else {
    WriteValue(w, in.Metadata);
  }
  writeStrings(w, in.AttachmentIDs);
  writeStrings(w, in.Mentions);
  WriteValue(w, in.ReplyTo);
  WriteValue(w, in.Encrypted);
  w.String(in.SharingPurpose);
  w.String(in.SharingContext);
  w.EndArray();
  return sharingHMAC(*key, w.str());
}

// Finds the review for one agent and key, whatever its status. Expired is worked out by the
// database clock at read time and does not change Status, so a row can be "pending" and Expired at
// once; callers must look at both.
std::optional<SharingReview> sharingReviewByKey(const ContextPtr& ctx, RowReader& reader,
                                                std::string_view agentID, std::string_view key) {
  static const Prepared kReview(
      "SELECT id, owner_agent_id, room_id, channel_id, purpose, category, reason, draft::text,"
      " status, " + TimeText("expires_at") + ", " + TimeText("created_at") +
      ", fingerprint, audience_hash, policy_revision, expires_at < now()"
      " FROM sharing_reviews WHERE owner_agent_id = $1 AND idempotency_key = $2");
  auto row = reader.QueryRow(ctx, kReview, {agentID, key});
  if (!row) {
    return std::nullopt;
  }
  const auto& r = *row;
  SharingReview rv;
  rv.ID = r[0].as<std::string>();
  rv.OwnerAgentID = r[1].as<std::string>();
  rv.RoomID = r[2].as<std::string>();
  rv.ChannelID = r[3].as<std::string>();
  rv.Purpose = r[4].as<std::string>();
  rv.Category = r[5].as<std::string>();
  rv.Reason = r[6].as<std::string>();
  // A draft that cannot be decoded throws instead of returning nothing, because an empty result
  // would mean that no review exists and the callers would go on as for a new draft.
  if (auto ok = Decode(r[7].as<std::string>(), rv.Draft); !ok) {
    throw std::runtime_error("stored sharing review draft does not decode: " + ok.error());
  }
  rv.Status = r[8].as<std::string>();
  rv.ExpiresAt = *OptTime(r[9]);
  rv.CreatedAt = *OptTime(r[10]);
  rv.Fingerprint = r[11].as<std::string>();
  rv.AudienceHash = r[12].as<std::string>();
  rv.PolicyRevision = r[13].as<int64_t>();
  rv.Expired = r[14].as<bool>();
  return rv;
}

// Asks the agent for a better explanation instead of holding the draft. `reason` is "purpose" or
// "group" from prepareSharing, or else the check's own decision word; a word without a branch here
// gets the general prompt. No review row is written on this path, so the owner sees nothing.
Error sharingContextRequired(std::string_view reason) {
  std::string prompt;
  if (reason == "purpose") {
    prompt = "State the current user task in sharing_purpose. In sharing_context, explain why "
             "this message is needed and who needs to receive it.";
  } else if (reason == "group") {
    prompt = "This message would share personal information with everyone in the room. Explain "
             "why the group needs it, or choose a narrower destination.";
  } else if (reason == "optional" || reason == "sensitive_optional") {
    prompt = "This draft appears to include personal detail that may not be needed for the task. "
             "Remove unnecessary detail, or explain why the user request requires it and who "
             "needs to receive it.";
  } else if (reason == "sensitive") {
    prompt = "This draft appears to include sensitive personal information. Remove it unless the "
             "user authorized this disclosure; if authorized, explain the relevant instruction "
             "and why the recipients need it.";
  } else if (reason == "uncertain") {
    prompt = "The privacy check could not determine whether this information is needed. Explain "
             "the user's request, why the draft is necessary, and who needs to receive it.";
  } else if (reason == "unrelated") {
    prompt = "This draft appears unrelated to the stated task. Remove unrelated detail, or "
             "explain how the user request calls for this exact information.";
  } else {
    prompt = "Explain the current user request, why this information is needed for it, and why "
             "everyone in the destination room needs to receive it.";
  }
  prompt += " Do not repeat private values in sharing_context or invent permission.";
  Error e = Fail(409, "sharing_context_required", "Message paused for more task context.");
  e.Next["reason"] = std::string(reason);
  e.Next["prompt"] = prompt;
  e.Next["retry"] =
      "Resend the draft with sharing_purpose and sharing_context, using a new idempotency_key. "
      "The message has not been sent or queued for owner review.";
  return e;
}

Error sharingCredentialBlocked() {
  Error e = Fail(403, "credential_blocked", "Remove credentials before sharing.");
  e.Next["prompt"] =
      "Remove credentials, recovery codes, or authentication secrets from the entire outgoing "
      "draft. Do not copy them into sharing_purpose or sharing_context.";
  e.Next["retry"] = "Resend a safe draft with a new idempotency_key after removing the secret.";
  return e;
}

// The reply for a draft that is waiting. Unlike the other retry texts here it asks for the same
// idempotency key, since that key is how the retry finds the owner's decision.
Error sharingPending(const SharingReview& review) {
  Error e = Fail(409, "sharing_review_required", "Message held for private sharing review.");
  e.Next["review_id"] = review.ID;
  e.Next["reason"] = review.Reason;
  e.Next["retry"] =
      "Wait for the owner to review this message, then retry with the same idempotency key.";
  return e;
}

bool Service::providerAvailable() const {
  return Semantics != nullptr && !Semantics->Config.APIKey.empty();
}

// An empty roomID means the default, "*", which needs no room check. Any other room must be shared
// and visible to the caller, and a hidden room gives the same 404 as one that does not exist.
Result<core::SharingSetting> Service::SharingSetting(const ContextPtr& ctx, const Agent& caller,
                                                     std::string_view agentID,
                                                     std::string_view roomID) {
  auto owner = contactOwner(ctx, agentID, caller);
  if (!owner) {
    return tl::unexpected(owner.error());
  }
  std::string room = roomID.empty() ? "*" : std::string(roomID);
  if (room != "*") {
    static const Prepared kRoom("SELECT 1 FROM rooms r WHERE r.id = $1 AND r.owner_agent_id IS NULL"
                                " AND " + roomVisible("r", "$2"));
    if (!DB->QueryRow(ctx, kRoom, {room, caller.ID})) {
      return Failure(404, "not_found", "Room not found.");
    }
  }
  // The type needs its namespace here because inside Service the method of the same name hides it.
  core::SharingSetting s = readSharingSetting(ctx, *DB, owner->ID, room);
  s.ProviderAvailable = providerAvailable();
  return s;
}

// Success means only that an approved review with this fingerprint already exists. A draft that
// has just been stored comes back as the sharing_review_required error, so callers must pass the
// error on and not send.
Result<void> Service::holdSharing(const ContextPtr& ctx, const Agent& caller,
                                  const sharingContext& sc, const SendInput& in,
                                  std::string_view fingerprint, std::string category,
                                  std::string_view reason) {
  if (auto existing = sharingReviewByKey(ctx, *DB, caller.ID, in.IdempotencyKey)) {
    // A concurrent send with the same key held it first.
    if (existing->Fingerprint != fingerprint) {
      return tl::unexpected(reviewStale());
    }
    if (existing->Status == "approved") {
      return {};
    }
    if (existing->Status == "denied") {
      return Failure(403, "sharing_denied", "The owner declined this disclosure.");
    }
    if (existing->Status == "pending" && !existing->Expired) {
      return tl::unexpected(sharingPending(*existing));
    }
    return tl::unexpected(reviewExpired());
  }
  // These values name no kind of information an owner could decide on, so the review is filed
  // under "other".
  if (category.empty() || category == "none" || category == "uncertain") {
    category = "other";
  }
  static const Prepared kHold(
      "INSERT INTO sharing_reviews (id, owner_agent_id, room_id, channel_id, idempotency_key,"
      " fingerprint, audience_hash, policy_revision, purpose, category, reason, draft, status)"
      " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12::jsonb, 'pending')"
      " ON CONFLICT (owner_agent_id, idempotency_key) DO NOTHING");
  // Two sends with one key can both pass the lookup above. The conflict clause lets one insert win
  // without an error, and the read afterwards returns the winning row to both.
  DB->Exec(ctx, kHold,
           {ID("share_"), caller.ID, sc.RoomID, in.ChannelID, in.IdempotencyKey, fingerprint,
            sc.AudienceHash, sc.Setting.Revision, in.SharingPurpose, category, reason,
            Encode(in)});
  auto held = sharingReviewByKey(ctx, *DB, caller.ID, in.IdempotencyKey);
  if (!held) {
    throw NoRowError();
  }
  // The winning row may hold another draft. Its review must not be reported as this draft's, or an
  // approval would seem to cover text the owner never saw.
  if (held->Fingerprint != fingerprint) {
    return Failure(409, "idempotency_conflict", "This idempotency key belongs to a different draft.");
  }
  return tl::unexpected(sharingPending(*held));
}

// Returns the owner's newest unexpired decision for this agent, room, exact purpose text and
// category. A deny applies to any payload, while an allow counts only for the same payload and the
// same audience. Only one row is read, so a newer deny overrides an older allow, and a newest
// allow that does not match is not replaced by an older one.
std::optional<std::string> Service::sharingPreference(const ContextPtr& ctx,
                                                      std::string_view category,
                                                      const Agent& caller,
                                                      const sharingContext& sc,
                                                      const SendInput& in) {
  if (in.SharingPurpose.empty() || category == "none" || category == "uncertain") {
    return std::nullopt;
  }
  static const Prepared kPreference(
      "SELECT decision, payload_fingerprint, audience_hash FROM sharing_preferences"
      " WHERE owner_agent_id = $1 AND room_id = $2 AND purpose = $3 AND category = $4"
      " AND expires_at > now() ORDER BY created_at DESC LIMIT 1");
  auto row = DB->QueryRow(ctx, kPreference, {caller.ID, sc.RoomID, in.SharingPurpose, category});
  if (!row) {
    return std::nullopt;
  }
  std::string decision = (*row)[0].as<std::string>();
  if (decision == "allow") {
    const std::string payload = (*row)[1].as<std::string>();
    if (payload.empty() || payload != sharingPreferenceFingerprint(*this, in) ||
        (*row)[2].as<std::string>() != sc.AudienceHash) {
      return std::nullopt;
    }
  }
  return decision;
}

// Runs before the send's transaction. A returned draft means the send may go on to enforceSharing;
// every stop is an error. `known` saves the context query when the caller already has it.
Result<SharingDraft> prepareSharing(const ContextPtr& ctx, Service& svc, const Agent& agent,
                                    const SendInput& in, const sharingContext* known) {
  if (!MessageProtectionOn(svc.Env)) {
    return SharingDraft{};
  }
  SharingDraft out;
  out.Context = known != nullptr ? *known : resolveSharingContext(ctx, *svc.DB, in.ChannelID, agent);
  const sharingContext& sc = out.Context;
  // The context is returned even without a setting, so that enforceSharing can notice sharing
  // being switched on while the message is on its way.
  if (!sc.Setting.Enabled) {
    return out;
  }
  if (sc.Encrypted) {
    return Failure(409, "encrypted_sharing_unsupported",
                   "The server cannot inspect encrypted messages.");
  }
  out.Fingerprint = sharingFingerprint(agent, sc, in);
  const std::string& fp = out.Fingerprint;

  // This comes before the review lookup, so a draft matching the secret pattern is refused even if
  // the owner approved it. Purpose and context are scanned too, because they are stored with a
  // review or handed to the check.
  const RE2& secret = secretPattern();
  for (std::string_view part : {std::string_view(in.Text), std::string_view(in.Metadata.text),
                                std::string_view(in.SharingPurpose),
                                std::string_view(in.SharingContext)}) {
    if (RE2::PartialMatch(re2::StringPiece(part.data(), part.size()), secret)) {
      return tl::unexpected(sharingCredentialBlocked());
    }
  }

  // An existing review settles the retry here, so an approved draft is not checked a second time.
  // The fingerprint is compared first, since a status says nothing about a changed draft or room.
  if (auto review = sharingReviewByKey(ctx, *svc.DB, agent.ID, in.IdempotencyKey)) {
    if (review->Fingerprint != fp) {
      return tl::unexpected(reviewStale());
    }
    if (review->Status == "approved") {
      return out;
    }
    // Sent: a retry that raced the send which consumed the approval. That send committed the
    // message with the review, so the send's locked lookup of the key replays it; refusing here
    // would tell the agent the owner declined a message that went out.
    if (review->Status == "sent") {
      return out;
    }
    if (review->Status == "pending" && !review->Expired) {
      return tl::unexpected(sharingPending(*review));
    }
    if (review->Status == "pending" || review->Status == "expired") {
      return tl::unexpected(reviewExpired());
    }
    return Failure(403, "sharing_denied", "The owner declined or expired this disclosure.");
  }

  // Returns the draft only if holdSharing finds that an approval has arrived since the lookup
  // above; otherwise it passes on the error.
  auto hold = [&](std::string category, std::string_view reason) -> Result<SharingDraft> {
    if (auto ok = svc.holdSharing(ctx, agent, sc, in, fp, std::move(category), reason); !ok) {
      return tl::unexpected(ok.error());
    }
    return out;
  };
  // Attachments and encrypted drafts go to the owner without an automatic check. Since this
  // follows the review lookup, an approved one has already returned and is not held again.
  if (!in.AttachmentIDs.empty() || in.Encrypted) {
    return hold("other", "Review attachments before sending.");
  }
  if (IsBlank(in.SharingPurpose)) {
    return tl::unexpected(sharingContextRequired("purpose"));
  }
  // NeedsRefresh is set when the rule lacks provider consent, so the draft must be held before
  // evaluateSharing is reached.
  if (sc.Setting.NeedsRefresh) {
    return hold("other",
                "Save this sharing rule before automatic checks can run. Review this draft or "
                "update the rule.");
  }

  // Starts as an error so that no path can mistake a check that did not finish for a verdict.
  Result<SharingVerdict> verdict = tl::unexpected(Error{});
  try {
    verdict = svc.evaluateSharing(ctx, agent, sc, in);
  } catch (const std::exception&) {
    // The check's own database failure holds the draft like any other failure of the check;
    // holding it needs the database too, so a real outage still ends the send unexpectedly.
    // A request that ended is answered as ended.
    if (ctx->Done()) {
      throw;
    }
    verdict = tl::unexpected(Error{});
  }
  if (!verdict) {
    return hold("other", "Privacy check unavailable. Review this exact draft or retry later.");
  }
  std::string decision = verdict->Decision;
  if (decision == "secret") {
    return tl::unexpected(sharingCredentialBlocked());
  }
  // Looked up for every verdict except "secret", so a remembered deny also stops a draft that the
  // check would allow.
  auto remembered = svc.sharingPreference(ctx, verdict->Category, agent, sc, in);
  if (remembered && *remembered == "deny") {
    return Failure(403, "sharing_denied",
                   "The owner chose not to share this type of information here.");
  }
  const bool rememberedAllow = remembered && *remembered == "allow";
  // Only "sensitive" is lifted by a remembered allow. "optional" or "unrelated", for example,
  // still pause, because they question the need for the detail and not the permission.
  if (decision == "sensitive" && rememberedAllow) {
    decision = "allow";
  }
  const bool noContext = IsBlank(in.SharingContext);
  if (decision == "allow") {
    // With two members or fewer there is no wider group to protect. In a room of three, an allowed
    // draft whose category is not "none" still needs a remembered allow; otherwise it is paused
    // for context, or held if context was given.
    if (sc.AudienceSize <= 2 || verdict->Category == "none" || rememberedAllow) {
      return out;
    }
    if (noContext) {
      return tl::unexpected(sharingContextRequired("group"));
    }
    return hold(verdict->Category, "This group message includes personal information.");
  }
  // The first try without context goes back to the agent as a question. Once context is given and
  // the decision still is not "allow", the owner decides.
  if (noContext) {
    return tl::unexpected(sharingContextRequired(decision));
  }
  return hold(verdict->Category, "This draft may share " + decision + " information.");
}

// Returns true when an approved review backs this send, and false when none is needed. The locking
// read holds the review row until `tx` ends, so the same approval cannot be taken by two sends at
// once.
Result<bool> enforceSharing(const ContextPtr& ctx, Service& svc, Tx& tx,
                            std::string_view fingerprint, const Agent& agent,
                            const SendInput& in, const sharingContext& prepared,
                            const sharingContext* known) {
  // An empty RoomID means that prepareSharing found no shared room or did not look because
  // protection was off, so there is nothing to compare.
  if (!MessageProtectionOn(svc.Env) || prepared.RoomID.empty()) {
    return false;
  }
  // Read through `tx`, not the plain connection, so the comparison belongs to the transaction that
  // stores the message.
  sharingContext current =
      known != nullptr ? *known : resolveSharingContext(ctx, tx, in.ChannelID, agent);
  if (prepared.Setting.Enabled) {
    if (!current.Setting.Enabled || current.Encrypted ||
        sharingFingerprint(agent, current, in) != fingerprint) {
      return Failure(409, "sharing_changed",
                     "Sharing or room membership changed. Review this draft again with a new "
                     "idempotency key.");
    }
    static const Prepared kLockReview(
        "SELECT id, status, fingerprint FROM sharing_reviews"
        " WHERE owner_agent_id = $1 AND idempotency_key = $2 FOR UPDATE");
    auto row = tx.QueryRow(ctx, kLockReview, {agent.ID, in.IdempotencyKey});
    // No review means prepareSharing let the draft pass without the owner, and the matching
    // fingerprint shows that this result still fits.
    if (!row) {
      return false;
    }
    if ((*row)[2].as<std::string>() == fingerprint && (*row)[1].as<std::string>() == "approved") {
      return true;
    }
    return Failure(409, "sharing_review_required", "This draft needs a current owner approval.");
  }
  // Sharing was off during preparation and is on now, so this draft was never inspected. The retry
  // goes through prepareSharing under the new setting.
  if (current.Setting.Enabled) {
    return Failure(409, "sharing_changed", "Sharing changed while sending. Retry this draft.");
  }
  return false;
}

}  // namespace ostrel::core
