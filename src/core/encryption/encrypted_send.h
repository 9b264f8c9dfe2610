// What the service decides about end-to-end encrypted sends and files without ever decrypting:
// plaintext refused where encryption is required, envelopes refused where it is not, routing
// matched against the request, the current roster epoch required, the envelope verified against
// the stored roster; and version-2 envelopes appended to the encryption journal.
#ifndef OSTREL_CORE_ENCRYPTED_SEND_H_
#define OSTREL_CORE_ENCRYPTED_SEND_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "core/accounts/agent.h"
#include "core/db/db.h"
#include "core/common/error.h"
#include "core/messages/message.h"
#include "e2ee/envelope.h"

namespace ostrel::core {

// What the encryption check needs of a channel's room: its mode, the roster epoch that is
// current for it (its own, or the workspace's when it has no root of its own), its id, and
// whether it has a root of its own.
struct RoomEncryption {
  std::string Mode;
  int64_t Epoch = 0;
  std::string RoomID;
  bool OwnRoot = false;
};

// The four select-list columns of RoomEncryption for the room and workspace aliases given, so
// the caller reads them in a statement it runs anyway; ScanRoomEncryption reads them back from
// column `at` on.
std::string RoomEncryptionColumns(std::string_view room, std::string_view workspace);
RoomEncryption ScanRoomEncryption(const pqxx::row& row, pqxx::row::size_type at);

// A select-list column for the same aliases: the stored roster of the room's current epoch (its
// own, or the workspace's when it has no root of its own), NULL when there is none. An
// encrypted send reads it in its checks statement instead of asking for it in a round trip of
// its own.
std::string RoomRosterColumn(std::string_view room, std::string_view workspace);

// Checks the send's envelope (or its absence) against the channel's room.
// REQUIRES: the caller holds its workspace's row lock, has checked the channel, and read `room`
// and `roster` (RoomRosterColumn; read whenever the send carries an envelope) in one statement
// under that lock. `in.Metadata` is the send's metadata text, "{}" when it was absent. A missing
// roster throws NoRowError; a stored roster that does not decode throws too.
Result<void> ValidateEncryptedSend(const Agent& agent, const SendInput& in,
                                   const RoomEncryption& room,
                                   std::optional<std::string_view> roster);

// Checks the file envelope of an attachment upload for `channelID`.
Result<void> ValidateEncryptedFile(const ContextPtr& ctx, Tx& tx, std::string_view channelID,
                                   const Agent& agent, const e2ee::Envelope& envelope);

// The journal row of a version-2 envelope: a room group's goes to its room's journal, any other
// to its workspace's (with the sender as owner in a private channel). Version 1 and no envelope
// have none.
struct EncryptionLogRow {
  bool Room = false;
  std::string Scope;  // the room's id for a room group, else the workspace's
  int64_t Epoch = 0;
  std::optional<std::string> Owner;  // workspace journal only
  std::string Identity;
  std::string Payload;  // the envelope without its ciphertext
};
std::optional<EncryptionLogRow> EncryptionLogRowOf(const std::optional<e2ee::Envelope>& envelope);

// The INSERT of a row into the room's (`room`) or the workspace's journal, taking its values
// from $first on in the order AppendEncryptionLogArgs appends them, so a caller can run it as
// part of a statement it runs anyway.
std::string EncryptionLogInsertSQL(bool room, int first);
void AppendEncryptionLogArgs(const EncryptionLogRow& row, SqlArgs& args);

// Journals a version-2 envelope without its ciphertext (which still verifies); version 1 and
// no envelope write nothing. Runs in the transaction that stores the message or blob, so both
// are kept or lost together.
void LogEncryptionEnvelope(const ContextPtr& ctx, Tx& tx,
                           const std::optional<e2ee::Envelope>& envelope);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_ENCRYPTED_SEND_H_
