// Message send: checks, idempotent replay, and one transaction under the workspace lock that
// stores the message, releases its attachments and records its event.
#include <string>
#include <vector>

#include "base/ids.h"
#include "core/encrypted_send.h"
#include "core/events.h"
#include "core/message_row.h"
#include "core/room_checks.h"
#include "core/send_hooks.h"
#include "core/service.h"
#include "core/visibility.h"

namespace ostrel::core {

namespace {

// A PostgreSQL text[] literal: every element double-quoted with '\' and '"' escaped. It travels
// as a statement argument, never as statement text.
std::string textArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') {
        out += '\\';
      }
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::string envelopeText(const std::optional<e2ee::Envelope>& e) { return e ? Encode(*e) : ""; }

// The stored send of this agent under this key, read on the pool or inside the transaction.
std::optional<Message> findSend(const ContextPtr& ctx, RowReader& db, std::string_view agentID,
                                std::string_view key) {
  static const Prepared kFind("SELECT " + std::string(kMessageColumns) +
                              " FROM messages m LEFT JOIN agents a ON a.id = m.agent_id"
                              " WHERE m.agent_id = $1 AND m.idempotency_key = $2");
  auto row = db.QueryRow(ctx, kFind, {agentID, key});
  if (!row) {
    return std::nullopt;
  }
  return scanMessage(*row);
}

// Under the workspace lock, in one statement: what ChannelWritable asks (the channel exists, its
// room is visible to the sender and not archived), then the stored send of this key, which a
// concurrent send may have committed while this one waited for the lock.
struct LockedChecks {
  std::optional<Message> stored;
};

Result<LockedChecks> checkUnderLock(const ContextPtr& ctx, Tx& tx, const Agent& agent,
                                    const SendInput& in) {
  static const Prepared kChecks(
      "SELECT r.id IS NOT NULL, r.archived_at IS NOT NULL, " + std::string(kMessageColumns) +
      " FROM channels ch LEFT JOIN rooms r ON r.id = ch.room_id AND " + roomVisible("r", "$2") +
      " LEFT JOIN messages m ON m.agent_id = $2 AND m.idempotency_key = $3"
      " LEFT JOIN agents a ON a.id = m.agent_id"
      " WHERE ch.id = $1");
  auto row = tx.QueryRow(ctx, kChecks, {in.ChannelID, agent.ID, in.IdempotencyKey});
  if (!row) {
    return Failure(404, "not_found", "Channel not found.");
  }
  if (!(*row)[0].as<bool>()) {
    return Failure(404, "not_found", "Room not found.");
  }
  if ((*row)[1].as<bool>()) {
    return Failure(409, "room_archived",
                   "This room is archived. Restore it before adding content or inviting agents.");
  }
  LockedChecks out;
  if (!(*row)[3].is_null()) {  // m.id
    out.stored = scanMessage(row->slice(2, row->size()));
  }
  return out;
}

Result<Message> replay(const Message& stored, const SendInput& in) {
  if (!sameSend(stored, envelopeText(stored.Encrypted), in, envelopeText(in.Encrypted))) {
    return tl::unexpected(idempotencyConflict());
  }
  return stored;
}

// Every mentioned agent must be an active agent of the room's workspace and a member of the
// shared room, or the owner of the vault. Repeats are tested like any other entry.
Result<void> checkMentions(const ContextPtr& ctx, Tx& tx, const SendInput& in) {
  if (in.Mentions.empty()) {
    return {};
  }
  static const Prepared kStrangers(
      "SELECT count(*) FROM unnest($1::text[]) AS given(id) WHERE NOT EXISTS ("
      " SELECT 1 FROM channels c JOIN rooms r ON r.id = c.room_id"
      " JOIN agents ag ON ag.id = given.id"
      " WHERE c.id = $2 AND ag.revoked_at IS NULL AND ag.workspace_id = r.workspace_id"
      " AND ((r.owner_agent_id IS NULL AND EXISTS (SELECT 1 FROM members mb"
      "        WHERE mb.room_id = r.id AND mb.agent_id = ag.id))"
      "      OR r.owner_agent_id = ag.id))");
  auto row = tx.QueryRow(ctx, kStrangers, {textArray(in.Mentions), in.ChannelID});
  if ((*row)[0].as<int64_t>() != 0) {
    return Failure(400, "invalid_mention", "Mentioned agents must belong to this channel.");
  }
  return {};
}

Result<void> checkReply(const ContextPtr& ctx, Tx& tx, const SendInput& in) {
  if (!in.ReplyTo) {
    return {};
  }
  static const Prepared kTarget("SELECT 1 FROM messages WHERE id = $1 AND channel_id = $2");
  if (!tx.QueryRow(ctx, kTarget, {*in.ReplyTo, in.ChannelID})) {
    return Failure(400, "invalid_reply", "Reply must reference a message in this channel.");
  }
  return {};
}

// The attachment records in input order, duplicates included: blobs of this channel and
// workspace that are released for sharing or were uploaded by the sender.
Result<std::vector<Attachment>> readAttachments(const ContextPtr& ctx, Tx& tx,
                                                const Agent& agent, const SendInput& in) {
  std::vector<Attachment> out;
  if (in.AttachmentIDs.empty()) {
    return out;
  }
  static const Prepared kBlobs(
      "SELECT b.id, b.name, b.mime, b.bytes FROM unnest($1::text[]) WITH ORDINALITY AS g(id, ord)"
      " LEFT JOIN blobs b ON b.id = g.id AND b.channel_id = $2 AND b.workspace_id = $3"
      " AND (b.sharing_released OR b.uploader_agent_id = $4) ORDER BY g.ord");
  auto rows = tx.Exec(
      ctx, kBlobs,
      {textArray(in.AttachmentIDs), in.ChannelID, agent.WorkspaceID, agent.ID});
  for (const auto& row : rows) {
    if (row[0].is_null()) {
      return Failure(400, "invalid_attachment", "Attachment does not belong to this channel.");
    }
    out.push_back(Attachment{row[0].as<std::string>(), row[1].as<std::string>(),
                             row[2].as<std::string>(), row[3].as<int64_t>()});
  }
  return out;
}

void insertMessage(const ContextPtr& ctx, Tx& tx, const Agent& agent, const SendInput& in,
                   Message& msg) {
  static const Prepared kInsert(
      "INSERT INTO messages (id, workspace_id, channel_id, agent_id, text, metadata, attachments,"
      " mentions, reply_to, idempotency_key, encrypted)"
      " VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7::jsonb, $8::text[], $9, $10, $11::json)"
      " RETURNING seq, created_at");
  auto row = tx.QueryRow(
      ctx, kInsert,
      {msg.ID, agent.WorkspaceID, msg.ChannelID, msg.AgentID, msg.Text, msg.Metadata.text,
       Encode(msg.Attachments), textArray(msg.Mentions), msg.ReplyTo, in.IdempotencyKey,
       in.Encrypted ? SqlArg(envelopeText(in.Encrypted)) : SqlArg(nullptr)});
  msg.Seq = (*row)[0].as<int64_t>();
  msg.CreatedAt = *OptTime((*row)[1]);
}

// A blob moves once to released, when its uploader first sends it in its channel.
void releaseAttachments(const ContextPtr& ctx, Tx& tx, const Agent& agent, const SendInput& in) {
  static const Prepared kRelease(
      "UPDATE blobs SET sharing_released = true WHERE id = ANY($1::text[])"
      " AND channel_id = $2 AND uploader_agent_id = $3 AND NOT sharing_released");
  tx.Exec(ctx, kRelease,
          {textArray(in.AttachmentIDs), in.ChannelID, agent.ID});
}

// The owner-approved sharing review this send consumed is sent now.
void markSharingReviewSent(const ContextPtr& ctx, Tx& tx, const Agent& agent,
                           const SendInput& in, const Message& msg) {
  tx.Exec(ctx,
          "UPDATE sharing_reviews SET status = 'sent', message_id = $3, updated_at = now()"
          " WHERE owner_agent_id = $1 AND idempotency_key = $2 AND status = 'approved'",
          {agent.ID, in.IdempotencyKey, msg.ID});
}

}  // namespace

Result<Message> Service::Send(const ContextPtr& ctx, const Agent& agent, const SendInput& given) {
  auto metadata = checkSend(given);
  if (!metadata) {
    return tl::unexpected(metadata.error());
  }
  SendInput in = given;
  in.Metadata = RawJSON{*metadata};

  auto vault = ChannelAccess(ctx, in.ChannelID, agent);
  if (!vault) {
    return tl::unexpected(vault.error());
  }
  // A retry is answered without the workspace lock or the sharing guard.
  if (auto stored = findSend(ctx, *DB, agent.ID, in.IdempotencyKey)) {
    return replay(*stored, in);
  }
  auto draft = prepareSharing(ctx, *this, agent, in);
  if (!draft) {
    return tl::unexpected(draft.error());
  }

  Tx tx(*DB, ctx);
  LockWorkspace(ctx, tx, agent.WorkspaceID);
  auto checks = checkUnderLock(ctx, tx, agent, in);
  if (!checks) {
    return tl::unexpected(checks.error());
  }
  // A concurrent send with this key that committed while we waited for the lock wins.
  if (checks->stored) {
    return replay(*checks->stored, in);
  }
  if (auto ok = validateCollaborationSend(ctx, tx, agent, in); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = ValidateEncryptedSend(ctx, tx, agent, in); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = checkMentions(ctx, tx, in); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = checkReply(ctx, tx, in); !ok) {
    return tl::unexpected(ok.error());
  }
  auto attachments = readAttachments(ctx, tx, agent, in);
  if (!attachments) {
    return tl::unexpected(attachments.error());
  }
  auto approved = enforceSharing(ctx, tx, draft->Fingerprint, agent, in, draft->Context);
  if (!approved) {
    return tl::unexpected(approved.error());
  }

  Message msg;
  msg.ID = in.Encrypted ? in.Encrypted->MessageID() : ID("msg_");
  msg.ChannelID = in.ChannelID;
  msg.AgentID = agent.ID;
  msg.AgentName = agent.Name;
  msg.Text = in.Text;
  msg.Metadata = in.Metadata;
  msg.Attachments = std::move(*attachments);
  msg.Mentions = in.Mentions;
  msg.ReplyTo = in.ReplyTo;
  msg.Encrypted = in.Encrypted;
  insertMessage(ctx, tx, agent, in, msg);

  if (!in.AttachmentIDs.empty()) {
    releaseAttachments(ctx, tx, agent, in);
  }
  if (*approved) {
    markSharingReviewSent(ctx, tx, agent, in, msg);
  }
  if (!*vault && !agent.BrowserOnly && !isConnectionHello(agent.ID, in, in.Metadata.text)) {
    if (auto ok = rememberConversationContacts(ctx, tx, in.ChannelID, agent); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  if (auto ok = recordCollaborationMessage(ctx, tx, agent, in, msg); !ok) {
    return tl::unexpected(ok.error());
  }
  LogEncryptionEnvelope(ctx, tx, in.Encrypted);
  insertChannelEvent(ctx, tx, agent.WorkspaceID, in.ChannelID, agent.ID, "message",
                     ToGeneric(msg));
  tx.Commit();
  return msg;
}

}  // namespace ostrel::core
