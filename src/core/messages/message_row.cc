/*
 * Builds a Message from one result row by column position, so the indexes here must follow the
 * order of kMessageColumns. A caller with a wider row slices it first, as the send path does to
 * drop its own leading columns. A column that does not decode throws, so no half-filled message is
 * returned.
 */
#include "core/messages/message_row.h"

#include <stdexcept>

#include "core/db/db.h"

namespace ostrel::core {

namespace {

template <class T>
void decodeColumn(const pqxx::field& f, T& out, std::string_view what) {
  if (auto ok = Decode(f.c_str(), out); !ok) {
    throw std::runtime_error("stored message " + std::string(what) + " does not decode: " +
                             ok.error());
  }
}

}  // namespace

Message scanMessage(const pqxx::row& row) {
  if (row.size() != 12 && row.size() != 14) {
    throw std::runtime_error("message row has " + std::to_string(row.size()) + " columns");
  }
  Message m;
  m.Seq = row[0].as<int64_t>();
  m.ID = row[1].as<std::string>();
  m.ChannelID = row[2].as<std::string>();
  m.AgentID = row[3].as<std::string>();
  m.AgentName = row[4].as<std::string>();
  m.Text = row[5].as<std::string>();
  m.Metadata = RawJSON{row[6].as<std::string>()};
  decodeColumn(row[7], m.Attachments, "attachments");
  decodeColumn(row[8], m.Mentions, "mentions");
  m.ReplyTo = OptText(row[9]);
  auto created = OptTime(row[10]);
  if (!created) {
    throw std::runtime_error("stored message has no readable created_at");
  }
  m.CreatedAt = *created;
  // Null leaves Encrypted unset, the mark of a plain message; otherwise emplace creates the empty
  // envelope that Decode fills in place.
  if (!row[11].is_null()) {
    decodeColumn(row[11], m.Encrypted.emplace(), "envelope");
  }
  // Either extra may be null without the other.
  if (row.size() == 14) {
    if (!row[12].is_null()) {
      decodeColumn(row[12], m.Context.emplace(), "room context");
    }
    if (!row[13].is_null()) {
      decodeColumn(row[13], m.ReplyPreview.emplace(), "reply preview");
    }
  }
  return m;
}

}  // namespace ostrel::core
