/*
 * Checks encrypted messages and files against the signed roster in force, and builds the log
 * entries that record accepted envelopes. RoomEncryptionColumns and RoomRosterColumn supply SQL
 * fragments for a caller's query; ScanRoomEncryption reads the first fragment's columns back, and
 * ValidateEncryptedSend takes the result together with the roster text. Files go through
 * ValidateEncryptedFile, which looks up its roster itself. The log row, its argument list and its
 * INSERT text are made by separate functions that must agree on one column order.
 */
#include "core/encryption/encrypted_send.h"

#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "core/rooms/room.h"
#include "e2ee/roster.h"

namespace ostrel::core {

namespace {

Error invalidEncryption(std::string message) {
  return Fail(400, "invalid_encryption", std::move(message));
}

bool emptyBytes(const std::optional<Bytes>& b) { return !b || b->empty(); }

// Absent and empty lists are the same route.
bool sameList(const std::optional<std::vector<std::string>>& envelope,
              const std::vector<std::string>& input) {
  // Vector equality, so order and duplicates count: the same mentions in another order do not
  // match.
  return envelope ? *envelope == input : input.empty();
}

// Trims the ends only: " {}\n" becomes "{}", but "{ }" keeps its inner space and is refused as
// metadata by ValidateEncryptedSend.
std::string_view trimJSONSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Ties the signed envelope to the request that carries it and to the calling agent, so a valid
// envelope cannot be sent to another channel or under another idempotency key.
bool routed(const e2ee::Envelope& e, const Agent& agent, const SendInput& in) {
  return e.WorkspaceID == agent.WorkspaceID && e.SenderID == agent.ID &&
         e.ChannelID == in.ChannelID && e.Key == in.IdempotencyKey &&
         sameList(e.Mentions, in.Mentions) && sameList(e.AttachmentIDs, in.AttachmentIDs) &&
         e.ReplyTo == in.ReplyTo;
}

// A copy of the envelope without its ciphertext: what the journal keeps. Filled member by
// member, so a file's ciphertext (megabytes) is never copied only to be dropped.
e2ee::Envelope withoutCiphertext(const e2ee::Envelope& e) {
  e2ee::Envelope out;
  std::apply(
      [&](const auto&... f) {
        // Runs once for each entry of Envelope::Fields(), so a field added there is copied too.
        // The type test must come first, because the pointer comparison compiles only for
        // optional<Bytes> members; of those, Ciphertext alone is skipped.
        auto one = [&](const auto& field) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(e.*(field.member))>,
                                       std::optional<Bytes>>) {
            if (field.member == &e2ee::Envelope::Ciphertext) {
              return;
            }
          }
          out.*(field.member) = e.*(field.member);
        };
        (one(f), ...);
      },
      e2ee::Envelope::Fields());
  return out;
}

// A null column and text that does not decode both give nullopt, which ValidateEncryptedFile
// answers with 409.
std::optional<e2ee::Roster> decodeRoster(const pqxx::field& f) {
  if (f.is_null()) {
    return std::nullopt;
  }
  e2ee::Roster r;
  if (!Decode(f.c_str(), r)) {
    return std::nullopt;
  }
  return r;
}

}  // namespace

// The order of mode, epoch, room identifier and own-root flag is what ScanRoomEncryption reads by
// position; change both together. The arguments are pasted in as SQL text, so pass table aliases,
// not values.
std::string RoomEncryptionColumns(std::string_view room, std::string_view workspace) {
  const std::string r(room);
  return r + ".encryption_mode, CASE WHEN " + r + ".encryption_root IS NOT NULL THEN " + r +
         ".encryption_epoch ELSE " + std::string(workspace) + ".encryption_epoch END, " + r +
         ".id, " + r + ".encryption_root IS NOT NULL";
}

// Yields null when the room has a root but no roster at its epoch; the workspace's roster does not
// stand in for it.
std::string RoomRosterColumn(std::string_view room, std::string_view workspace) {
  const std::string r(room);
  const std::string w(workspace);
  // The room's own roster wins; the workspace's serves only rooms without a root of their own.
  return "coalesce((SELECT rr.roster FROM room_encryption_rosters rr WHERE rr.room_id = " + r +
         ".id AND rr.epoch = CASE WHEN " + r + ".encryption_root IS NOT NULL THEN " + r +
         ".encryption_epoch ELSE " + w + ".encryption_epoch END), (SELECT er.roster FROM"
         " encryption_rosters er WHERE er.workspace_id = " + w + ".id AND er.epoch = " + w +
         ".encryption_epoch AND " + r + ".encryption_root IS NULL))";
}

// `at` is the position of the first of the four columns, so the caller may select others before
// them.
RoomEncryption ScanRoomEncryption(const pqxx::row& row, pqxx::row::size_type at) {
  return RoomEncryption{row[at].as<std::string>(), row[at + 1].as<int64_t>(),
                        row[at + 2].as<std::string>(), row[at + 3].as<bool>()};
}

Result<void> ValidateEncryptedSend(const Agent& agent, const SendInput& in,
                                   const RoomEncryption& room,
                                   std::optional<std::string_view> roster) {
  if (room.Mode == kModeStandard) {
    if (in.Encrypted) {
      return Failure(409, "not_encrypted",
                     "Cannot send an encrypted envelope to a standard workspace.");
    }
    return {};
  }
  if (!in.Encrypted) {
    return Failure(409, "encryption_required",
                   "Encrypt messages in the local plugin before sending.");
  }
  const e2ee::Envelope& e = *in.Encrypted;
  if (emptyBytes(e.Ciphertext)) {
    return tl::unexpected(invalidEncryption("Missing encrypted message payload."));
  }
  if (e.Kind != e2ee::kKindMessage) {
    return tl::unexpected(invalidEncryption("Expected an encrypted message."));
  }
  // Absent metadata reads as the empty object. (A conditional mixing "{}" with the string would
  // make a temporary std::string that dies before the view is read.)
  std::string_view metadata = in.Metadata.text;
  if (metadata.empty()) {
    metadata = "{}";
  }
  if (!in.Text.empty() || trimJSONSpace(metadata) != "{}") {
    return Failure(400, "plaintext_rejected",
                   "Encrypted messages cannot include plaintext text or metadata.");
  }
  if (!routed(e, agent, in)) {
    return tl::unexpected(invalidEncryption("Envelope routing does not match the request."));
  }
  const int64_t epoch = room.Epoch;
  // An envelope made at epoch 6 is refused once the room is at 7, and the client must encrypt
  // again for the new membership.
  if (e.Epoch != epoch) {
    return Failure(409, "encryption_epoch_conflict",
                   "Refresh encrypted membership before sending.");
  }
  // An encrypted room whose epoch matched but which has no roster is broken server state, so this
  // throws instead of blaming the sender.
  if (!roster.has_value()) {
    throw NoRowError();
  }
  e2ee::Roster stored;
  if (auto ok = Decode(*roster, stored); !ok) {
    throw std::runtime_error("stored roster does not decode: " + ok.error());
  }
  if (auto ok = e.Verify(stored); !ok) {
    return tl::unexpected(invalidEncryption(ok.error()));
  }
  return {};
}

Result<void> ValidateEncryptedFile(const ContextPtr& ctx, Tx& tx, std::string_view channelID,
                                   const Agent& agent, const e2ee::Envelope& e) {
  if (e.Kind != e2ee::kKindFile || emptyBytes(e.Ciphertext) || (e.Mentions && !e.Mentions->empty()) ||
      (e.AttachmentIDs && !e.AttachmentIDs->empty()) || e.ReplyTo) {
    return tl::unexpected(invalidEncryption("Invalid encrypted attachment context."));
  }
  // Picks the roster by the same precedence as RoomRosterColumn. An unknown channel, a channel of
  // another workspace and a standard room give no row, and all end in the 409 below.
  auto row = tx.QueryRow(
      ctx,
      "SELECT coalesce("
      " (SELECT rr.roster FROM room_encryption_rosters rr"
      "  WHERE rr.room_id = r.id AND rr.epoch = r.encryption_epoch),"
      " (SELECT er.roster FROM encryption_rosters er"
      "  WHERE er.workspace_id = w.id AND er.epoch = w.encryption_epoch"
      "  AND r.encryption_root IS NULL)) "
      "FROM channels c JOIN rooms r ON r.id = c.room_id JOIN workspaces w ON w.id = r.workspace_id "
      "WHERE c.id = $1 AND r.workspace_id = $2 AND r.encryption_mode = 'e2ee'",
      {channelID, agent.WorkspaceID});
  auto roster = row ? decodeRoster((*row)[0]) : std::nullopt;
  if (!roster) {
    return Failure(409, "encryption_required", "Encrypted attachment requires current membership.");
  }
  if (e.WorkspaceID != agent.WorkspaceID || e.ChannelID != channelID || e.SenderID != agent.ID ||
      !e.Verify(*roster)) {
    return tl::unexpected(
        invalidEncryption("Invalid encrypted attachment signature or membership."));
  }
  return {};
}

// Returns nullopt for a plain send and for envelope versions other than 2, which
// LogEncryptionEnvelope then leaves unlogged.
std::optional<EncryptionLogRow> EncryptionLogRowOf(
    const std::optional<e2ee::Envelope>& envelope) {
  if (!envelope || envelope->Version != 2) {
    return std::nullopt;
  }
  EncryptionLogRow row;
  row.Room = envelope->RoomGroup;
  row.Scope = row.Room ? envelope->RoomID : envelope->WorkspaceID;
  row.Epoch = static_cast<int64_t>(envelope->Epoch);
  // Only entries of the workspace log carry an owner: the sender, when the channel is a private
  // one. The room log has no such column.
  if (!row.Room && envelope->ChannelID.starts_with("ch_private_")) {
    row.Owner = envelope->SenderID;
  }
  row.Identity = envelope->MessageID();
  row.Payload = Encode(withoutCiphertext(*envelope));
  return row;
}

// `first` lets the statement share a parameter list with others: starting at 5, a room entry uses
// $5 to $8 and a workspace entry $5 to $9. The numbers are drawn into named strings because C++
// does not fix the order in which the operands of + are evaluated.
std::string EncryptionLogInsertSQL(bool room, int first) {
  auto arg = [&first] { return "$" + std::to_string(first++); };
  if (room) {
    const std::string scope = arg();
    const std::string epoch = arg();
    const std::string identity = arg();
    return "INSERT INTO room_encryption_log (room_id, epoch, kind, identity, payload) VALUES (" +
           scope + ", " + epoch + ", 'envelope', " + identity + ", " + arg() + "::json)";
  }
  const std::string scope = arg();
  const std::string epoch = arg();
  const std::string owner = arg();
  const std::string identity = arg();
  return "INSERT INTO encryption_log (workspace_id, epoch, kind, owner_agent_id, identity, "
         "payload) VALUES (" + scope + ", " + epoch + ", 'envelope', " + owner + ", " + identity +
         ", " + arg() + "::json)";
}

// Must push values in the order EncryptionLogInsertSQL numbers them, with the owner third and for
// workspace entries only.
void AppendEncryptionLogArgs(const EncryptionLogRow& row, SqlArgs& args) {
  args.push_back(row.Scope);
  args.push_back(static_cast<long long>(row.Epoch));
  if (!row.Room) {
    args.push_back(row.Owner);
  }
  args.push_back(row.Identity);
  args.push_back(row.Payload);
}

void LogEncryptionEnvelope(const ContextPtr& ctx, Tx& tx,
                           const std::optional<e2ee::Envelope>& envelope) {
  auto row = EncryptionLogRowOf(envelope);
  if (!row) {
    return;
  }
  SqlArgs args;
  AppendEncryptionLogArgs(*row, args);
  tx.Exec(ctx, EncryptionLogInsertSQL(row->Room, 1), args);
}

}  // namespace ostrel::core
