/*
 * Reads blob rows through one shared SQL filter, so that fetching a single blob and listing them
 * all apply the same access rule. readableFrom supplies the joins and conditions and scan turns
 * each row into a ReadableBlob; the two queries add only their own condition or order.
 */
#include "httpapi/blob_access.h"

#include "core/workspace/visibility.h"

namespace ostrel::httpapi {

namespace {

// $1 the viewer, $2 its workspace.
std::string readableFrom() {
  // Both joins are inner, so a blob without a matching channel and room is readable by nobody, its
  // uploader included.
  return " FROM blobs b JOIN channels c ON c.id = b.channel_id JOIN rooms r ON r.id = c.room_id"
         " WHERE b.workspace_id = $2 AND r.workspace_id = $2"
         " AND (b.sharing_released OR b.uploader_agent_id = $1) AND " +
         core::roomVisible("r", "$1");
}

// scan reads these columns by position: a change of order here needs the same change there.
constexpr std::string_view kColumns = "SELECT b.id, b.channel_id, b.name, b.mime, b.bytes, b.object_key";

ReadableBlob scan(const pqxx::row& row) {
  ReadableBlob b;
  b.id = row[0].as<std::string>();
  b.channelID = row[1].as<std::string>();
  b.name = row[2].as<std::string>();
  b.mime = row[3].as<std::string>();
  b.bytes = row[4].as<int64_t>();
  b.objectKey = row[5].as<std::string>();
  return b;
}

}  // namespace

bool ReadableBlob::plain() const { return id.starts_with("blob_plain_"); }

std::optional<ReadableBlob> readableBlob(const ContextPtr& ctx, core::RowReader& db,
                                         const std::string& id, const core::Agent& agent) {
  // $3 continues the numbering that readableFrom begins with $1 and $2.
  static const core::Prepared kOne(std::string(kColumns) + readableFrom() + " AND b.id = $3");
  auto row = db.QueryRow(ctx, kOne, {agent.ID, agent.WorkspaceID, id});
  if (!row) {
    return std::nullopt;
  }
  return scan(*row);
}

std::vector<ReadableBlob> readableBlobs(const ContextPtr& ctx, core::RowReader& db,
                                        const core::Agent& agent) {
  static const core::Prepared kAll(std::string(kColumns) + readableFrom() +
                                   " ORDER BY b.channel_id, b.created_at, b.id");
  std::vector<ReadableBlob> out;
  for (const auto& row : db.Exec(ctx, kAll, {agent.ID, agent.WorkspaceID})) {
    out.push_back(scan(row));
  }
  return out;
}

}  // namespace ostrel::httpapi
