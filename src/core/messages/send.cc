// Message send: checks, idempotent replay, and one transaction under the workspace lock that
// stores the message, releases its attachments and records its event.
#include <string>
#include <vector>

#include "base/ids.h"
#include "core/encryption/encrypted_send.h"
#include "core/common/env.h"
#include "core/workspace/events.h"
#include "core/messages/message_row.h"
#include "core/rooms/room_checks.h"
#include "core/messages/send_hooks.h"
#include "core/service.h"
#include "core/workspace/visibility.h"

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

// Before the lock when message protection is on, in one statement: whether the sender may see
// the channel and whether it is its vault, the channel's sharing context for the guard, and the
// stored send of this key, answered as a retry without the lock.
struct SendAccess {
  bool Vault = false;
  std::optional<Message> Stored;
  sharingContext Sharing;
};

Result<SendAccess> readAccess(const ContextPtr& ctx, Pool& db, const Agent& agent,
                              const SendInput& in) {
  static const Prepared kAccess(
      "SELECT r.owner_agent_id IS NOT NULL, sx.*, " + std::string(kMessageColumns) +
      " FROM channels ch JOIN rooms r ON r.id = ch.room_id"
      " LEFT JOIN LATERAL (" + sharingContextSQL("$4") + ") sx ON true"
      " LEFT JOIN messages m ON m.agent_id = $2 AND m.idempotency_key = $3"
      " LEFT JOIN agents a ON a.id = m.agent_id"
      " WHERE ch.id = $1 AND " + roomVisible("r", "$2"));
  auto row = db.QueryRow(ctx, kAccess,
                         {in.ChannelID, agent.ID, in.IdempotencyKey, agent.WorkspaceID});
  if (!row) {
    return tl::unexpected(channelNotFound());
  }
  SendAccess out;
  out.Vault = (*row)[0].as<bool>();
  int next = 1;
  out.Sharing = scanSharingContext(*row, next, agent);
  next += kSharingContextColumns;
  if (!(*row)[next + 1].is_null()) {  // m.id
    out.Stored = scanMessage(row->slice(next, row->size()));
  }
  return out;
}

// Under the workspace lock, in one statement, everything the send checks that a concurrent
// writer may have changed: what ChannelWritable asks (the channel exists, its room is visible to
// the sender and not archived), the room's encryption and the roster an envelope must verify
// against, the mentions, the reply target, whether a contact pair is missing, and the stored
// send of this key, which a concurrent send may have committed while this one waited for the
// lock. Each answer is judged in Send's order.
struct LockedChecks {
  RoomEncryption Room;
  int64_t Strangers = 0;  // mentioned agents that are not in the channel
  bool ReplyFound = true;
  bool ContactMissing = false;
  std::optional<Message> Stored;
  std::optional<sharingContext> Sharing;  // read when message protection is on
  std::optional<std::string> Roster;       // read when the send carries an envelope
};

// The checks statement; the optional arguments follow $1 channel, $2 sender, $3 key in the
// order mentions, reply target, workspace (for the contacts question and the sharing context).
// An encrypted send also reads the roster its envelope must verify against.
std::string checksSQL(bool mentions, bool reply, bool contacts, bool sharing, bool roster) {
  int next = 4;
  auto arg = [&next] { return "$" + std::to_string(next++); };
  std::string sql = "SELECT r.id IS NOT NULL, r.archived_at IS NOT NULL, " +
                    RoomEncryptionColumns("r", "w") + ", ";
  // Every mentioned agent must be an active agent of the room's workspace and a member of the
  // shared room, or the owner of the vault. Repeats are tested like any other entry.
  if (mentions) {
    sql += "(SELECT count(*) FROM unnest(" + arg() + "::text[]) AS given(id) WHERE NOT EXISTS ("
           " SELECT 1 FROM agents ag WHERE ag.id = given.id"
           " AND ag.revoked_at IS NULL AND ag.workspace_id = r.workspace_id"
           " AND ((r.owner_agent_id IS NULL AND EXISTS (SELECT 1 FROM members mb"
           "        WHERE mb.room_id = r.id AND mb.agent_id = ag.id))"
           "      OR r.owner_agent_id = ag.id))), ";
  } else {
    sql += "0::bigint, ";
  }
  if (reply) {
    sql += "EXISTS (SELECT 1 FROM messages rt WHERE rt.id = " + arg() +
           " AND rt.channel_id = ch.id), ";
  } else {
    sql += "true, ";
  }
  const std::string workspace = contacts || sharing ? arg() : "";
  sql += contacts ? anyContactMissingSQL("$1", "$2", workspace) + ", " : "false, ";
  if (roster) {
    sql += RoomRosterColumn("r", "w") + ", ";
  }
  if (sharing) {
    sql += "sx.*, ";
  }
  return sql + std::string(kMessageColumns) +
         " FROM channels ch LEFT JOIN rooms r ON r.id = ch.room_id AND " + roomVisible("r", "$2") +
         " LEFT JOIN workspaces w ON w.id = r.workspace_id" +
         (sharing ? " LEFT JOIN LATERAL (" + sharingContextSQL(workspace) + ") sx ON true" : "") +
         " LEFT JOIN messages m ON m.agent_id = $2 AND m.idempotency_key = $3"
         " LEFT JOIN agents a ON a.id = m.agent_id"
         " WHERE ch.id = $1";
}

// Whether a read of the channel's access came before the lock (see Send).
enum class ReadBefore { kYes, kNo };

Result<LockedChecks> checkUnderLock(const ContextPtr& ctx, Tx& tx, const Agent& agent,
                                    const SendInput& in, bool askContacts, bool sharing,
                                    ReadBefore readBefore) {
  // One statement per combination of the optional checks, each leaving out what it does not
  // ask: with nothing left to fold at run time, the generic plan costs what a custom one does,
  // so PostgreSQL keeps it instead of planning the statement at every send.
  const bool mentions = !in.Mentions.empty();
  const bool reply = in.ReplyTo.has_value();
  const bool roster = in.Encrypted.has_value();
  static const std::vector<Prepared> kChecks = [] {
    std::vector<Prepared> all;
    for (int i = 0; i < 32; ++i) {
      all.emplace_back(checksSQL((i & 1) != 0, (i & 2) != 0, (i & 4) != 0, (i & 8) != 0,
                                 (i & 16) != 0));
    }
    return all;
  }();
  SqlArgs args{in.ChannelID, agent.ID, in.IdempotencyKey};
  if (mentions) {
    args.push_back(textArray(in.Mentions));
  }
  if (reply) {
    args.push_back(in.ReplyTo);
  }
  if (askContacts || sharing) {
    args.push_back(agent.WorkspaceID);
  }
  auto row = tx.QueryRow(ctx,
                         kChecks[(mentions ? 1 : 0) | (reply ? 2 : 0) | (askContacts ? 4 : 0) |
                                 (sharing ? 8 : 0) | (roster ? 16 : 0)],
                         args);
  if (!row) {
    return tl::unexpected(channelNotFound());
  }
  const auto& r = *row;
  LockedChecks out;
  int next = 9;
  if (roster) {
    if (!r[next].is_null()) {
      out.Roster = r[next].as<std::string>();
    }
    ++next;
  }
  if (sharing) {
    out.Sharing = scanSharingContext(r, next, agent);
    next += kSharingContextColumns;
  }
  if (!r[next + 1].is_null()) {  // m.id
    out.Stored = scanMessage(r.slice(next, r.size()));
  }
  if (readBefore == ReadBefore::kNo) {
    // Answered as the read before the lock answers: a channel the sender cannot see is not
    // found, and a retry is replayed before the room's state is looked at.
    if (!r[0].as<bool>()) {
      return tl::unexpected(channelNotFound());
    }
    if (out.Stored) {
      return out;
    }
  }
  if (!r[0].as<bool>()) {
    return Failure(404, "not_found", "Room not found.");
  }
  if (r[1].as<bool>()) {
    return Failure(409, "room_archived",
                   "This room is archived. Restore it before adding content or inviting agents.");
  }
  out.Room = ScanRoomEncryption(r, 2);
  out.Strangers = r[6].as<int64_t>();
  out.ReplyFound = r[7].as<bool>();
  out.ContactMissing = r[8].as<bool>();
  return out;
}

Result<Message> replay(const Message& stored, const SendInput& in) {
  if (!sameSend(stored, envelopeText(stored.Encrypted), in, envelopeText(in.Encrypted))) {
    return tl::unexpected(idempotencyConflict());
  }
  return stored;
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

// The statement that writes a message row and its event, and for a version-2 envelope its
// journal row (kLogRoom or kLogWorkspace: which journal). The event payload is the message as
// the caller gets it back: the record without the two values only the insert knows, which the
// statement adds (seq, and created_at written the way Time::Format writes it).
enum InsertLog { kLogNone = 0, kLogWorkspace = 1, kLogRoom = 2 };

std::string insertSQL(InsertLog log) {
  return "WITH m AS (INSERT INTO messages (id, workspace_id, channel_id, agent_id, text, metadata,"
         " attachments, mentions, reply_to, idempotency_key, encrypted)"
         " VALUES ($1, $2, $3, $4, $5, $6::jsonb, $7::jsonb, $8::text[], $9, $10, $11::json)"
         " RETURNING seq, created_at),"
         " e AS (INSERT INTO events (workspace_id, channel_id, agent_id, kind, payload)"
         " SELECT $2, $3, $4, 'message', $12::jsonb || jsonb_build_object('seq', m.seq,"
         " 'created_at', " + TimeText("m.created_at") + ") FROM m RETURNING seq),"
         // The panel's counters (the author's own messages, one mention for each other agent
         // named; a name repeated counts once), and the mention index.
         " c AS (INSERT INTO channel_message_counts AS k"
         " (channel_id, agent_id, authored, mentioned)"
         " SELECT $3, $4, 1, 0 UNION ALL SELECT $3, x, 0, 1 FROM"
         "  (SELECT DISTINCT unnest($8::text[]) AS x) u WHERE x <> $4"
         " ON CONFLICT (channel_id, agent_id) DO UPDATE"
         " SET authored = k.authored + EXCLUDED.authored,"
         " mentioned = k.mentioned + EXCLUDED.mentioned),"
         " mm AS (INSERT INTO message_mentions (agent_id, channel_id, seq)"
         " SELECT DISTINCT x, $3, m.seq FROM m CROSS JOIN unnest($8::text[]) x)" +
         (log == kLogNone ? std::string()
                          : ", l AS (" + EncryptionLogInsertSQL(log == kLogRoom, 13) + ")") +
         " SELECT m.seq, m.created_at FROM m CROSS JOIN e";
}

// The message row, its event and its journal row in one statement. The notification goes out
// once the transaction has committed.
void insertMessage(const ContextPtr& ctx, Tx& tx, const Agent& agent, const SendInput& in,
                   Message& msg) {
  static const Prepared kInsert[] = {Prepared(insertSQL(kLogNone)),
                                     Prepared(insertSQL(kLogWorkspace)),
                                     Prepared(insertSQL(kLogRoom))};
  SqlArgs args{msg.ID, agent.WorkspaceID, msg.ChannelID, msg.AgentID, msg.Text,
               msg.Metadata.text, Encode(msg.Attachments), textArray(msg.Mentions), msg.ReplyTo,
               in.IdempotencyKey,
               in.Encrypted ? SqlArg(envelopeText(in.Encrypted)) : SqlArg(nullptr),
               ToGeneric(msg)};
  InsertLog log = kLogNone;
  if (auto entry = EncryptionLogRowOf(in.Encrypted)) {
    log = entry->Room ? kLogRoom : kLogWorkspace;
    AppendEncryptionLogArgs(*entry, args);
  }
  auto row = tx.QueryRow(ctx, kInsert[log], args);
  notifyEvents(tx, agent.WorkspaceID);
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

  // Without message protection nothing needs reading before the lock: the locked checks answer
  // what that read would (a channel out of sight, a retry), one round trip fewer per send. A
  // retry then waits for the lock like any send.
  if (!MessageProtectionOn(Env)) {
    return Sends.Run(*DB, ctx, agent.WorkspaceID, [&](const ContextPtr& ctx, Tx& tx) {
      return sendLocked(ctx, tx, agent, in, std::nullopt, SharingDraft{});
    });
  }
  auto access = readAccess(ctx, *DB, agent, in);
  if (!access) {
    return tl::unexpected(access.error());
  }
  // A retry is answered without the workspace lock or the sharing guard.
  if (access->Stored) {
    return replay(*access->Stored, in);
  }
  auto draft = prepareSharing(ctx, *this, agent, in, &access->Sharing);
  if (!draft) {
    return tl::unexpected(draft.error());
  }

  // Round trips while the lock is held, for a plain send and an encrypted one alike: the checks,
  // the insert with its event (and journal row), and the commit, which it shares with the sends
  // of the workspace that queued meanwhile. The lock rides with BEGIN.
  return Sends.Run(*DB, ctx, agent.WorkspaceID, [&](const ContextPtr& ctx, Tx& tx) {
    return sendLocked(ctx, tx, agent, in, access->Vault, *draft);
  });
}

Result<Message> Service::sendLocked(const ContextPtr& ctx, Tx& tx, const Agent& agent,
                                    const SendInput& in, std::optional<bool> vault,
                                    const SharingDraft& draft) {
  // A vault has no contacts to remember; when it was not read before, the contacts question
  // leaves vaults out by itself.
  const bool askContacts = !vault.value_or(false) && !agent.BrowserOnly &&
                           !isConnectionHello(agent.ID, in, in.Metadata.text);
  // The sharing context is read again under the lock when the guard applies to this channel.
  auto checks = checkUnderLock(ctx, tx, agent, in, askContacts, !draft.Context.RoomID.empty(),
                               vault ? ReadBefore::kYes : ReadBefore::kNo);
  if (!checks) {
    return tl::unexpected(checks.error());
  }
  // A concurrent send with this key that committed while we waited for the lock wins.
  if (checks->Stored) {
    return replay(*checks->Stored, in);
  }
  if (auto ok = validateCollaborationSend(ctx, tx, agent, in); !ok) {
    return tl::unexpected(ok.error());
  }
  if (auto ok = ValidateEncryptedSend(agent, in, checks->Room, checks->Roster); !ok) {
    return tl::unexpected(ok.error());
  }
  if (checks->Strangers != 0) {
    return Failure(400, "invalid_mention", "Mentioned agents must belong to this channel.");
  }
  if (!checks->ReplyFound) {
    return Failure(400, "invalid_reply", "Reply must reference a message in this channel.");
  }
  auto attachments = readAttachments(ctx, tx, agent, in);
  if (!attachments) {
    return tl::unexpected(attachments.error());
  }
  auto approved = enforceSharing(ctx, *this, tx, draft.Fingerprint, agent, in, draft.Context,
                                 checks->Sharing ? &*checks->Sharing : nullptr);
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
  if (askContacts && checks->ContactMissing) {
    if (auto ok = rememberConversationContacts(ctx, tx, in.ChannelID, agent); !ok) {
      return tl::unexpected(ok.error());
    }
  }
  if (auto ok = recordCollaborationMessage(ctx, tx, agent, in, msg); !ok) {
    return tl::unexpected(ok.error());
  }
  return msg;
}

}  // namespace ostrel::core
