// What the service decides about end-to-end encrypted sends and files without ever decrypting:
// plaintext refused where encryption is required, envelopes refused where it is not, routing
// matched against the request, the current roster epoch required, the envelope verified against
// the stored roster; and version-2 envelopes appended to the encryption journal.
#ifndef OSTREL_CORE_ENCRYPTED_SEND_H_
#define OSTREL_CORE_ENCRYPTED_SEND_H_

#include <optional>
#include <string_view>

#include "base/context.h"
#include "core/agent.h"
#include "core/db.h"
#include "core/error.h"
#include "core/message.h"
#include "e2ee/envelope.h"

namespace ostrel::core {

// Checks the send's envelope (or its absence) against the channel's room.
// REQUIRES: the caller holds its workspace's row lock in `tx` and has checked the channel.
// `in.Metadata` is the send's metadata text, "{}" when it was absent. A missing channel or
// roster row throws NoRowError; a stored roster that does not decode throws too.
Result<void> ValidateEncryptedSend(const ContextPtr& ctx, Tx& tx, const Agent& agent,
                                   const SendInput& in);

// Checks the file envelope of an attachment upload for `channelID`.
Result<void> ValidateEncryptedFile(const ContextPtr& ctx, Tx& tx, std::string_view channelID,
                                   const Agent& agent, const e2ee::Envelope& envelope);

// Journals a version-2 envelope without its ciphertext (which still verifies); version 1 and
// no envelope write nothing. Runs in the transaction that stores the message or blob, so both
// are kept or lost together.
void LogEncryptionEnvelope(const ContextPtr& ctx, Tx& tx,
                           const std::optional<e2ee::Envelope>& envelope);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_ENCRYPTED_SEND_H_
