#include "httpapi/upload.h"

#include <utility>

#include "base/base64.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/record.h"
#include "core/db/db.h"
#include "core/encryption/encrypted_send.h"
#include "core/messages/message.h"
#include "core/rooms/room_checks.h"
#include "core/service.h"
#include "e2ee/envelope.h"
#include "httpapi/attachment_name.h"
#include "httpapi/blob_store.h"
#include "httpapi/mime_sniff.h"

namespace ostrel::httpapi {

namespace {

core::Error invalidUploadName(const std::string& why) {
  return core::Fail(400, "invalid_name", why);
}

core::Error plaintextRejected() {
  return core::Fail(409, "plaintext_rejected",
                    "Upload locally encrypted attachments with the E2EE plugin.");
}

core::Error encryptedSharingUnsupported() {
  return core::Fail(409, "encrypted_sharing_unsupported",
                    "This server cannot check encrypted attachments. Use a supported local "
                    "sharing guard.");
}

core::Error blobTaken() {
  return core::Fail(409, "idempotency_conflict",
                    "This attachment identifier belongs to another upload.");
}

HttpReply internalError(std::string_view why) { return problemUnexpected(why); }

// The advisory lock space (the first key) of blob identifiers (the second, hashed): held by an
// encrypted upload from storing its object to its commit, and by the sweep while it removes an
// object that no row names.
constexpr int kBlobLockClass = 0x0b10b5ee;
constexpr std::string_view kLockBlob = "SELECT pg_advisory_xact_lock($1, hashtext($2))";

// Objects looked at in one sweep, and looked up in the database at once.
constexpr size_t kSweepListed = 1'000'000;
constexpr size_t kSweepBatch = 500;

// Whether the outbound sharing guard covers the caller in the channel's room: message
// protection is on, the room is shared (not a vault), and the caller has a sharing setting for
// that room or for every room. Read under the workspace lock, like the send it precedes.
bool sharingProtected(const ContextPtr& ctx, core::Tx& tx, const std::string& channelID,
                      const core::Agent& agent) {
  if (!messageProtectionEnabled()) {
    return false;
  }
  static const core::Prepared kProtected(
      "SELECT EXISTS (SELECT 1 FROM channels c JOIN rooms r ON r.id = c.room_id"
      " JOIN sharing_settings s ON s.owner_agent_id = $2 AND s.room_id IN (r.id, '*')"
      " WHERE c.id = $1 AND r.owner_agent_id IS NULL)");
  auto row = tx.QueryRow(ctx, kProtected, {channelID, agent.ID});
  return row && (*row)[0].as<bool>();
}

// The stored row of an identifier, when there is one.
struct StoredBlob {
  std::string uploader;
  std::string channelID;
  std::string workspaceID;
  core::Attachment attachment;
};

std::optional<StoredBlob> storedBlob(const ContextPtr& ctx, core::Tx& tx, const std::string& id) {
  static const core::Prepared kStored(
      "SELECT uploader_agent_id, channel_id, workspace_id, name, mime, bytes FROM blobs "
      "WHERE id = $1");
  auto row = tx.QueryRow(ctx, kStored, {id});
  if (!row) {
    return std::nullopt;
  }
  StoredBlob b;
  b.uploader = (*row)[0].as<std::string>();
  b.channelID = (*row)[1].as<std::string>();
  b.workspaceID = (*row)[2].as<std::string>();
  b.attachment.ID = id;
  b.attachment.Name = (*row)[3].as<std::string>();
  b.attachment.MIME = (*row)[4].as<std::string>();
  b.attachment.Bytes = (*row)[5].as<int64_t>();
  return b;
}

// Removes an object this upload stored and no row will name. Runs on a context of its own, so
// a cancelled request still cleans up; a failure only leaves an object nothing refers to.
void removeStored(BlobStore& blobs, const std::string& id) {
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  if (auto gone = blobs.Delete(ctx, id); !gone) {
    LogWarn("upload: could not remove the object of a failed upload: " + gone.error());
  }
}

// The envelope an encrypted channel's upload carries: named "encrypted.age", one JSON object
// holding every member a sealed file's envelope always has, of the right types. Anything else is
// plaintext (or not ours) and refused as such; what an envelope says is checked later.
std::optional<e2ee::Envelope> fileEnvelope(std::string_view name, std::string_view body) {
  if (name != kEncryptedUploadName || body.empty() || body.front() != '{') {
    return std::nullopt;
  }
  auto node = ParseJSON(body);
  if (!node || node->kind != JsonNode::Kind::kObject) {
    return std::nullopt;
  }
  for (std::string_view key : {"kind", "version", "workspace_id", "channel_id", "sender_id", "key",
                               "epoch", "roster_hash", "ciphertext", "signature"}) {
    if (node->Find(key) == nullptr) {
      return std::nullopt;
    }
  }
  e2ee::Envelope e;
  if (!DecodeNode(*node, e).empty()) {
    return std::nullopt;
  }
  return e;
}

HttpReply finish(Server& server, const ContextPtr& ctx, const UploadStart& start,
                 const std::optional<std::string>& rawName, std::string_view body) {
  if (body.size() > start.maxBody()) {
    return problem(fileTooLarge());
  }
  const auto accepted = AttachmentName(rawName.value_or(""));
  if (!accepted) {
    return problem(invalidUploadName(accepted.error()));
  }
  const std::string& name = *accepted;
  const core::Agent& agent = start.agent();
  std::optional<e2ee::Envelope> envelope;
  std::string mime;
  std::string id;
  if (start.encrypted()) {
    auto e = fileEnvelope(name, body);
    if (!e) {
      return problem(plaintextRejected());
    }
    envelope = std::move(*e);
    mime = "application/octet-stream";
    // Fixed by the envelope (workspace, sender, key): uploading the same file again names the
    // same object.
    id = "blob_" + envelope->MessageID().substr(4);
  } else {
    mime = SniffMIME(body);
    id = ID("blob_plain_");
  }
  BlobStore& blobs = *server.Blobs;
  // Sealing needs nothing from the database: done before the workspace lock is taken.
  const std::string sealed = blobs.Seal(id, body);
  // From the moment an object is stored, every way out but the commit removes it again.
  bool stored = false;
  bool done = false;
  struct Cleanup {
    BlobStore& blobs;
    const std::string& id;
    const bool& stored;
    const bool& done;
    ~Cleanup() {
      if (stored && !done) {
        removeStored(blobs, id);
      }
    }
  } cleanup{blobs, id, stored, done};
  auto put = [&]() -> bool {
    if (auto ok = blobs.PutSealed(ctx, id, sealed); !ok) {
      LogError("upload: storing the object failed: " + ok.error());
      return false;
    }
    stored = true;
    return true;
  };
  // A plain file's identifier is fresh and random: nothing can exist under it, so its object is
  // written before the workspace lock, which then covers only the checks and the row. (Sends
  // of the same workspace wait on that lock; a 10 MB write under it would hold them all.) An
  // encrypted file's identifier may exist already and is written only after the check below.
  if (!envelope && !put()) {
    return internalError("blob store");
  }

  core::Tx tx(*server.Core->DB, ctx);
  try {
    core::LockWorkspace(ctx, tx, agent.WorkspaceID);
  } catch (const core::NoRowError&) {
    return internalError("workspace row missing");
  }
  if (envelope) {
    if (auto ok = core::ValidateEncryptedFile(ctx, tx, start.channelID(), agent, *envelope); !ok) {
      return problem(ok.error());
    }
  }
  if (auto ok = core::ChannelWritable(ctx, tx, start.channelID(), agent); !ok) {
    return problem(ok.error());
  }
  const bool guarded = sharingProtected(ctx, tx, start.channelID(), agent);
  if (guarded && envelope) {
    return problem(encryptedSharingUnsupported());
  }
  if (auto existing = storedBlob(ctx, tx, id)) {
    // An object with a row is never written again.
    if (existing->uploader == agent.ID && existing->channelID == start.channelID() &&
        existing->workspaceID == agent.WorkspaceID) {
      return write(ToolValue(existing->attachment));
    }
    return problem(blobTaken());
  }
  if (envelope) {
    // A sweep may be about to remove an earlier, unfinished upload's object of this identifier:
    // it does so under this lock, so it either finishes first or sees this row.
    tx.Exec(ctx, kLockBlob, {kBlobLockClass, id});
    if (!put()) {
      return internalError("blob store");
    }
  }
  static const core::Prepared kInsert(
      "INSERT INTO blobs (id, workspace_id, channel_id, name, mime, bytes, object_key,"
      " uploader_agent_id, sharing_released) VALUES ($1, $2, $3, $4, $5, $6, $1, $7, $8)");
  tx.Exec(ctx, kInsert,
          {id, agent.WorkspaceID, start.channelID(), name, mime,
           static_cast<long long>(body.size()), agent.ID, !guarded});
  core::LogEncryptionEnvelope(ctx, tx, envelope);
  tx.Commit();
  done = true;
  return write(ToolValue(core::Attachment{id, name, mime, static_cast<int64_t>(body.size())}));
}

}  // namespace

UploadStart::UploadStart(std::function<void()> release, core::Agent agent, std::string channelID,
                         bool encrypted)
    : release_(std::move(release)),
      agent_(std::move(agent)),
      channelID_(std::move(channelID)),
      encrypted_(encrypted) {}

UploadStart::~UploadStart() {
  if (release_) {
    release_();
  }
}

size_t UploadStart::maxBody() const {
  return encrypted_ ? kMaxEncryptedUpload : kMaxPlainUpload;
}

core::Error fileTooLarge() {
  return core::Fail(413, "file_too_large", "Attachments can be up to 10 MB.");
}

tl::expected<std::shared_ptr<UploadStart>, HttpReply> BeginUpload(Server& server,
                                                                 const ContextPtr& ctx,
                                                                 const core::Agent& agent,
                                                                 const std::string& channelID,
                                                                 const std::string& client) {
  MediaSlot slot = server.guards.mediaSlot({agent.WorkspaceID, agent.ID, client});
  if (!slot.granted) {
    return tl::unexpected(problem(Guards::mediaBusy()));
  }
  // The slot goes back on every way out, or travels with the start.
  struct Held {
    std::function<void()> release;
    ~Held() {
      if (release) {
        release();
      }
    }
  } held{std::move(slot.release)};
  try {
    auto mode = server.Core->ChannelEncryption(ctx, channelID, agent);
    if (!mode) {
      return tl::unexpected(problem(mode.error()));
    }
    return std::make_shared<UploadStart>(std::exchange(held.release, {}), agent, channelID,
                                         *mode == "e2ee");
  } catch (const std::exception& e) {
    return tl::unexpected(problemFromException(e));
  }
}

HttpReply FinishUpload(Server& server, const ContextPtr& ctx, const UploadStart& start,
                       const std::optional<std::string>& name, std::string_view body) {
  try {
    return finish(server, ctx, start, name, body);
  } catch (const std::exception& e) {
    return problemFromException(e);
  }
}

HttpReply Upload(Server& server, const ContextPtr& ctx, const core::Agent& agent,
                 const UploadRequest& req) {
  auto start = BeginUpload(server, ctx, agent, req.channelID, "");
  if (!start) {
    return start.error();
  }
  return FinishUpload(server, ctx, **start, req.name, req.body);
}

namespace {

struct UploadArgs {
  std::string ChannelID;
  std::string Name;
  std::string Data;
  static constexpr auto Fields() {
    return std::tuple{Field(&UploadArgs::ChannelID, "channel_id", ""),
                      Field(&UploadArgs::Name, "name", ""), Field(&UploadArgs::Data, "data", "")};
  }
};

}  // namespace

ToolReturn mcpUpload(Server& server, const ContextPtr& ctx, const core::Agent& agent,
                     const std::string& args) {
  UploadArgs in;
  if (!Decode(args, in)) {
    return tl::unexpected(undecodableArguments());
  }
  auto bytes = Base64Decode(in.Data, Base64::kStd);
  if (!bytes) {
    return core::Failure(400, "invalid_base64", "Attachment data must be base64.");
  }
  // The tool's exchange always names the file, as its query would.
  const HttpReply reply =
      Upload(server, ctx, agent,
             UploadRequest{in.ChannelID, in.Name, std::string(bytes->begin(), bytes->end())});
  if (reply.status < 400) {
    std::string text = reply.body;
    while (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    return RawJSON{std::move(text)};
  }
  return core::Failure(reply.status, "upload_failed", reply.body);
}

tl::expected<size_t, std::string> SweepUnfinishedUploads(Server& server, const ContextPtr& ctx,
                                                         Time before) {
  BlobStore& blobs = *server.Blobs;
  size_t removed = 0;
  if (auto temps = blobs.RemoveUnfinishedWrites(before); temps) {
    removed += *temps;
  } else {
    LogWarn("upload sweep: temporary files: " + temps.error());
  }
  auto listed = blobs.List(ctx, "blob_", kSweepListed);
  if (!listed) {
    return tl::unexpected(listed.error());
  }
  std::vector<std::string> old;
  for (const auto& o : *listed) {
    if (o.modified < before && ValidObjectKey(o.key)) {
      old.push_back(o.key);
    }
  }
  static const core::Prepared kUnnamed(
      "SELECT k FROM jsonb_array_elements_text($1::jsonb) AS k"
      " WHERE NOT EXISTS (SELECT 1 FROM blobs WHERE object_key = k)");
  static const core::Prepared kNamed("SELECT EXISTS (SELECT 1 FROM blobs WHERE object_key = $1)");
  for (size_t at = 0; at < old.size() && !ctx->Done(); at += kSweepBatch) {
    const size_t end = std::min(old.size(), at + kSweepBatch);
    JSON keys = JSON::array();
    for (size_t i = at; i < end; ++i) {
      keys.push_back(old[i]);
    }
    std::vector<std::string> unnamed;
    {
      core::Tx tx(*server.Core->DB, ctx);
      for (const auto& row : tx.Exec(ctx, kUnnamed, {keys})) {
        unnamed.push_back(row[0].as<std::string>());
      }
    }
    for (const auto& key : unnamed) {
      core::Tx tx(*server.Core->DB, ctx);
      tx.Exec(ctx, kLockBlob, {kBlobLockClass, key});
      auto named = tx.QueryRow(ctx, kNamed, {key});
      if (named && (*named)[0].as<bool>()) {
        continue;  // an upload of this identifier committed meanwhile
      }
      if (auto gone = blobs.Delete(ctx, key); !gone) {
        LogWarn("upload sweep: " + gone.error());
        continue;
      }
      tx.Commit();
      ++removed;
    }
  }
  if (removed > 0) {
    LogInfo("upload sweep: removed " + std::to_string(removed) +
            " leftovers of uploads that never finished");
  }
  return removed;
}

}  // namespace ostrel::httpapi
