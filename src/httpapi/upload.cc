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
#include "httpapi/tools.h"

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

// The answer to an upload whose mark a sweep settled before the upload could commit: the sweep
// has taken (or will not keep) its object, so nothing was stored, and sending it again stores it.
core::Error uploadInterrupted() {
  return core::Fail(503, "upload_interrupted",
                    "The upload was interrupted before it was stored. Send it again.");
}

core::Error blobTaken() {
  return core::Fail(409, "idempotency_conflict",
                    "This attachment identifier belongs to another upload.");
}

HttpReply internalError(std::string_view why) { return problemUnexpected(why); }

// The advisory lock space (the first key) of blob identifiers (the second, hashed): held by an
// encrypted upload from storing its object to its commit, and by whoever settles an unfinished
// upload's mark while it decides about that object.
constexpr int kBlobLockClass = 0x0b10b5ee;
constexpr std::string_view kLockBlob = "SELECT pg_advisory_xact_lock($1, hashtext($2))";

// Marks a sweep reads at once.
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

// Whether an upload that did not finish may have stored its object.
enum class Written {
  kNothing,  // it never began to store: only its mark goes
  kMaybe,    // it stored, or began to, or a sweep cannot tell
};

// What settling an unfinished upload's mark found.
enum class Settled {
  kCommitted,  // no mark left: the upload committed after all (or another settle took it)
  kRemoved,    // the mark and the object no row names are gone
  kKept,       // the mark is gone and no object was removed: a row names it (another upload of
               // the same file), this upload never stored it, or none was there
};

// Settles the mark of an upload that did not finish, in one transaction. Taking the mark waits
// for the upload's own transaction when the database still runs it, so a commit whose answer was
// lost with its connection shows as committed (its commit took the mark) and its object stays.
// Then, under the object's lock, the object goes unless a row names it. A store that fails
// keeps the mark for a later sweep. Database failures throw.
tl::expected<Settled, std::string> settleMark(Server& server, const ContextPtr& ctx,
                                              const std::string& mark, Written written) {
  static const core::Prepared kTake(
      "DELETE FROM pending_uploads WHERE id = $1 RETURNING object_key");
  // Every object key is its blob's identifier: the primary key answers.
  static const core::Prepared kNamed("SELECT EXISTS (SELECT 1 FROM blobs WHERE id = $1)");
  core::Tx tx(*server.Core->DB, ctx);
  auto taken = tx.QueryRow(ctx, kTake, {mark});
  if (!taken) {
    return Settled::kCommitted;
  }
  if (written == Written::kNothing) {
    tx.Commit();
    return Settled::kKept;
  }
  const std::string key = (*taken)[0].as<std::string>();
  tx.Exec(ctx, kLockBlob, {kBlobLockClass, key});
  auto named = tx.QueryRow(ctx, kNamed, {key});
  if (named && (*named)[0].as<bool>()) {
    tx.Commit();
    return Settled::kKept;
  }
  auto gone = server.Blobs->Delete(ctx, key);
  if (!gone) {
    return tl::unexpected(gone.error());
  }
  tx.Commit();
  return *gone ? Settled::kRemoved : Settled::kKept;
}

// Settles this upload's own mark on a context of its own, so a cancelled request still does;
// when the database cannot answer, the object stays with its mark for the sweep, which decides
// once the upload's outcome can be read.
void settleOwnMark(Server& server, const std::string& mark, Written written) {
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
  try {
    if (auto settled = settleMark(server, ctx, mark, written); !settled) {
      LogWarn("upload: the object of a failed upload stays for the sweep: " + settled.error());
    }
  } catch (const std::exception& e) {
    LogWarn(std::string("upload: the outcome of a failed upload is left to the sweep (") +
            ErrorTypeName(e) + ")");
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
  // The upload's mark, recorded before anything is stored: the only record by which a sweep
  // may ever take the object (the commit takes the mark with it). From then on every way out
  // but the commit settles the mark.
  const std::string mark = ID("up_");
  static const core::Prepared kMark("INSERT INTO pending_uploads (id, object_key) VALUES ($1, $2)");
  server.Core->DB->Exec(ctx, kMark, {mark, id});
  Written written = Written::kNothing;
  bool done = false;
  struct Settle {
    Server& server;
    const std::string& mark;
    const Written& written;
    const bool& done;
    ~Settle() {
      if (!done) {
        settleOwnMark(server, mark, written);
      }
    }
  } settle{server, mark, written, done};
  auto put = [&]() -> bool {
    written = Written::kMaybe;
    if (auto ok = blobs.PutSealed(ctx, id, sealed); !ok) {
      LogError("upload: storing the object failed: " + ok.error());
      return false;
    }
    return true;
  };
  // A plain file's identifier is fresh and random: nothing can exist under it, so its object is
  // written before the workspace lock, which then covers only the checks and the row. (Sends
  // of the same workspace wait on that lock; a 10 MB write under it would hold them all.) An
  // encrypted file's identifier may exist already and is written only after the check below.
  if (!envelope && !put()) {
    return internalError("blob store");
  }

  // Declared after `settle`, so it is rolled back (and its connection given back) before the
  // mark is settled, which would otherwise wait on this very transaction.
  core::Tx tx(*server.Core->DB, ctx);
  try {
    core::LockWorkspace(ctx, tx, agent.WorkspaceID);
  } catch (const core::NoRowError&) {
    return internalError("workspace row missing");
  }
  // The upload's mark is this transaction's from here to its commit, which takes it: a sweep
  // that finds it old (a clock step, a process paused for an hour) waits, and then finds it
  // gone. A sweep that settled it already decided about the object as one no row names and may
  // have removed it: answering 200 would hand out an identifier whose file is gone. The upload
  // is refused instead, and removes what it stored (under this transaction's locks, so that
  // nothing is left that no mark or row accounts for). Taken before the blob's lock, in the
  // order a sweep takes them.
  auto interrupted = [&]() -> HttpReply {
    done = true;  // nothing left to settle: the mark is gone
    LogWarn("upload: a sweep settled the mark of an upload under way; it is refused for a retry");
    if (written == Written::kMaybe) {
      if (auto gone = blobs.Delete(ctx, id); !gone) {
        LogWarn("upload: the object of an interrupted upload stays: " + gone.error());
      }
    }
    HttpReply reply = problem(uploadInterrupted());
    reply.retryAfter = 1;
    return reply;
  };
  static const core::Prepared kHoldMark("SELECT 1 FROM pending_uploads WHERE id = $1 FOR UPDATE");
  if (!tx.QueryRow(ctx, kHoldMark, {mark})) {
    return interrupted();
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
    // Whoever settles an earlier, unfinished upload of this identifier decides about its object
    // under this lock: it either finishes first or sees this row.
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
  // The commit takes the mark, and only the mark it finds.
  static const core::Prepared kUnmark("DELETE FROM pending_uploads WHERE id = $1 RETURNING id");
  if (!tx.QueryRow(ctx, kUnmark, {mark})) {
    return interrupted();
  }
  core::LogEncryptionEnvelope(ctx, tx, envelope);
  // A commit that throws may still have taken place (its answer lost with the connection):
  // settling the mark then finds it taken and keeps the object.
  tx.Commit();
  done = true;
  return write(ToolValue(core::Attachment{id, name, mime, static_cast<int64_t>(body.size())}));
}

}  // namespace

UploadStart::UploadStart(core::Agent agent, std::string channelID, std::string client,
                         bool encrypted)
    : agent_(std::move(agent)),
      channelID_(std::move(channelID)),
      client_(std::move(client)),
      encrypted_(encrypted) {}

size_t UploadStart::maxBody() const {
  return encrypted_ ? kMaxEncryptedUpload : kMaxPlainUpload;
}

core::Error fileTooLarge() {
  return core::Fail(413, "file_too_large", "Attachments can be up to 10 MB.");
}

HttpReply mediaBusyReply() {
  HttpReply reply = problem(Guards::mediaBusy());
  reply.retryAfter = kMediaBusyRetryAfter;
  return reply;
}

tl::expected<std::shared_ptr<UploadStart>, HttpReply> BeginUpload(Server& server,
                                                                 const ContextPtr& ctx,
                                                                 const core::Agent& agent,
                                                                 const std::string& channelID,
                                                                 const std::string& client) {
  try {
    auto mode = server.Core->ChannelEncryption(ctx, channelID, agent);
    if (!mode) {
      return tl::unexpected(problem(mode.error()));
    }
    return std::make_shared<UploadStart>(agent, channelID, client, *mode == "e2ee");
  } catch (const std::exception& e) {
    return tl::unexpected(problemFromException(e, ctx));
  }
}

HttpReply FinishUpload(Server& server, const ContextPtr& ctx, const UploadStart& start,
                       const std::optional<std::string>& name, std::string_view body) {
  const core::Agent& agent = start.agent();
  MediaSlot slot = server.guards.mediaSlot({agent.WorkspaceID, agent.ID, start.client()});
  if (!slot.granted) {
    return mediaBusyReply();
  }
  // Given back as the answer is made, before it is written: the agent's next upload must find
  // it free however long the connection takes to hand this answer over.
  MediaSlotHold held(std::move(slot.release));
  try {
    return finish(server, ctx, start, name, body);
  } catch (const std::exception& e) {
    return problemFromException(e, ctx);
  }
}

HttpReply Upload(Server& server, const ContextPtr& ctx, const core::Agent& agent,
                 const UploadRequest& req) {
  auto start = BeginUpload(server, ctx, agent, req.channelID, req.client);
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
                     const std::string& args, const std::string& client) {
  UploadArgs in;
  if (auto d = decodeArgs(args, in); !d) {
    return tl::unexpected(d.error());
  }
  auto bytes = Base64Decode(in.Data, Base64::kStd);
  if (!bytes) {
    return core::Failure(400, "invalid_base64", "Attachment data must be base64.");
  }
  // The tool's exchange always names the file, as its query would.
  const HttpReply reply =
      Upload(server, ctx, agent,
             UploadRequest{in.ChannelID, in.Name, std::string(bytes->begin(), bytes->end()),
                           client});
  if (reply.status < 400) {
    std::string text = reply.body;
    while (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    return RawJSON{std::move(text)};
  }
  return core::Failure(reply.status, "upload_failed", reply.body);
}

size_t SweepUnfinishedUploads(Server& server, const ContextPtr& ctx, std::chrono::seconds age) {
  size_t removed = 0;
  if (auto temps = server.Blobs->RemoveUnfinishedWrites(Time::Now().Add(-age)); !temps) {
    LogWarn("upload sweep: temporary files: " + temps.error());
  } else if (*temps > 0) {
    removed += *temps;
    LogWarn("upload sweep: removed " + std::to_string(*temps) +
            " temporary files of writes that never finished");
  }
  // Page by page through the index, oldest first; a mark that cannot be settled now is passed
  // over until the next sweep.
  static const core::Prepared kOld(
      "SELECT id, object_key, started_at::text FROM pending_uploads"
      " WHERE started_at < now() - $1::interval AND (started_at, id) > ($2::timestamptz, $3)"
      " ORDER BY started_at, id LIMIT $4");
  const std::string olderThan = std::to_string(age.count()) + " seconds";
  std::string afterTime = "-infinity";
  std::string afterID;
  while (!ctx->Done()) {
    const pqxx::result page =
        server.Core->DB->Exec(ctx, kOld, {olderThan, afterTime, afterID, kSweepBatch});
    for (const auto& row : page) {
      const std::string mark = row[0].as<std::string>();
      const std::string key = row[1].as<std::string>();
      afterTime = row[2].as<std::string>();
      afterID = mark;
      auto settled = settleMark(server, ctx, mark, Written::kMaybe);
      if (!settled) {
        LogWarn("upload sweep: " + key + " stays for now: " + settled.error());
      } else if (*settled == Settled::kRemoved) {
        ++removed;
        LogWarn("upload sweep: removed " + key + ", stored by an upload begun " + afterTime +
                " that never committed");
      }
    }
    if (page.size() < kSweepBatch) {
      break;
    }
  }
  return removed;
}

}  // namespace ostrel::httpapi
