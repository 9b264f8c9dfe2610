// Reading stored messages: the one column list and row reader that send and history share.
#ifndef OSTREL_CORE_MESSAGE_ROW_H_
#define OSTREL_CORE_MESSAGE_ROW_H_

#include <string>

#include <pqxx/pqxx>

#include "core/messages/message.h"

namespace ostrel::core {

// The twelve columns of a stored message over `messages m` left-joined with the sender
// `agents a`: seq, id, channel_id, agent_id, the sender's current name, text, metadata,
// attachments, mentions (as a JSON array), reply_to, created_at and encrypted.
inline constexpr std::string_view kMessageColumns =
    "m.seq, m.id, m.channel_id, m.agent_id, coalesce(a.name, ''), m.text, m.metadata, "
    "m.attachments, to_json(m.mentions), m.reply_to, m.created_at, m.encrypted";

// One message from a row of the twelve columns, optionally followed by the room context object
// and the reply preview object (each null when absent). Throws on a row that cannot be read:
// the database gave something no writer of this table stores.
Message scanMessage(const pqxx::row& row);

}  // namespace ostrel::core

#endif  // OSTREL_CORE_MESSAGE_ROW_H_
