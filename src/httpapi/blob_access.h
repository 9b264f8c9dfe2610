// Which attachments a caller may read: those of its workspace in a channel it can see, that
// are released or its own. One rule for the download, the export and anything else that reads
// blobs for someone.
#ifndef OSTREL_HTTPAPI_BLOB_ACCESS_H_
#define OSTREL_HTTPAPI_BLOB_ACCESS_H_

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/accounts/agent.h"
#include "core/db/db.h"

namespace ostrel::httpapi {

struct ReadableBlob {
  std::string id;
  std::string channelID;
  std::string name;
  std::string mime;
  int64_t bytes = 0;
  std::string objectKey;
  // A plain file ("blob_plain_" identifier), as opposed to a sealed file envelope.
  [[nodiscard]] bool plain() const;
};

// The blob `id` when the caller may read it, else nothing (whatever the reason).
std::optional<ReadableBlob> readableBlob(const ContextPtr& ctx, core::RowReader& db,
                                         const std::string& id, const core::Agent& agent);

// Every blob the caller may read, by channel and creation.
std::vector<ReadableBlob> readableBlobs(const ContextPtr& ctx, core::RowReader& db,
                                        const core::Agent& agent);

}  // namespace ostrel::httpapi

#endif  // OSTREL_HTTPAPI_BLOB_ACCESS_H_
