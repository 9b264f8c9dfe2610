// The attachment upload. One handler serves POST /api/v1/uploads and the attachment_upload
// tool: the route runs its first part from the request head, before the body is read (media
// slot, channel visibility, the channel's encryption, which sets the body bound), and its
// second part with the body; the tool replays its decoded bytes through both parts as one
// in-memory exchange.
//
// An upload ends with a committed blobs row and its sealed object, or with neither: an object
// this upload stored is deleted again when anything after it fails. An identifier that already
// has a row is never written again: the same uploader in the same channel gets the stored
// Attachment back (a repeated encrypted upload), anyone else 409 idempotency_conflict.
#ifndef OSTREL_HTTPAPI_UPLOAD_H_
#define OSTREL_HTTPAPI_UPLOAD_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "core/accounts/agent.h"
#include "core/common/error.h"
#include "httpapi/catalog.h"
#include "httpapi/result.h"

namespace ostrel::httpapi {

inline constexpr size_t kMaxPlainUpload = 10'485'760;
inline constexpr size_t kMaxEncryptedUpload = 16'777'216;
// The name an encrypted channel's file envelope must be uploaded under.
inline constexpr std::string_view kEncryptedUploadName = "encrypted.age";

// An upload past its first part: it holds a media transfer slot until it is destroyed.
class UploadStart {
 public:
  UploadStart(std::function<void()> release, core::Agent agent, std::string channelID,
              bool encrypted);
  ~UploadStart();
  UploadStart(const UploadStart&) = delete;
  UploadStart& operator=(const UploadStart&) = delete;

  [[nodiscard]] const core::Agent& agent() const { return agent_; }
  [[nodiscard]] const std::string& channelID() const { return channelID_; }
  [[nodiscard]] bool encrypted() const { return encrypted_; }
  // The largest body this upload takes: 10,485,760 bytes, 16,777,216 in an encrypted channel.
  [[nodiscard]] size_t maxBody() const;

 private:
  std::function<void()> release_;
  core::Agent agent_;
  std::string channelID_;
  bool encrypted_;
};

// The upload as an exchange, for callers that have the whole request at hand.
struct UploadRequest {
  std::string channelID;
  std::optional<std::string> name;  // absent: the query had no name
  std::string body;
};

// Steps before the body: a media slot (429 media_busy) counted for the caller and the client
// address it came from (empty when none is known), the channel visible to the caller (404
// not_found), and its encryption. Unexpected failures are answered as problemFromException.
tl::expected<std::shared_ptr<UploadStart>, HttpReply> BeginUpload(Server& server,
                                                                 const ContextPtr& ctx,
                                                                 const core::Agent& agent,
                                                                 const std::string& channelID,
                                                                 const std::string& client);

// The rest, with the whole body: size, name, type, identifier, the checks under the workspace
// lock, the store and the row. Always an answer: the Attachment, or the error body.
HttpReply FinishUpload(Server& server, const ContextPtr& ctx, const UploadStart& start,
                       const std::optional<std::string>& name, std::string_view body);

// Both parts over one in-memory exchange.
HttpReply Upload(Server& server, const ContextPtr& ctx, const core::Agent& agent,
                 const UploadRequest& req);

// 413 file_too_large, the answer to a body past its bound in any kind of channel.
core::Error fileTooLarge();

// The attachment_upload tool's handler (arguments channel_id, name, data as padded standard
// base64): 400 invalid_base64, or a failed upload as upload_failed with the upload's status and
// its error body text as the message.
ToolReturn mcpUpload(Server& server, const ContextPtr& ctx, const core::Agent& agent,
                     const std::string& args);

// What an upload that never finished leaves in the blob store: a local write's temporary file
// (the process died while writing), or an object that no `blobs` row names (it died between
// storing the object and committing the row). Both are taken for that only once they are older
// than this, which is far longer than any upload under way may take (its body deadline and the
// route's own), so a sweep never takes the upload of another process under way.
inline constexpr std::chrono::hours kUnfinishedUploadAge{1};

// Removes those leftovers last written before `before`: the store's unfinished writes, then each
// object named "blob_..." that no row names. An object is removed under the lock an encrypted
// upload holds from storing its object to its commit (whose identifier may name an object
// again), after looking once more for its row, so several processes may sweep one database and
// one store at once, beside uploads under way. Returns how many went; a store that cannot be
// listed is the error.
tl::expected<size_t, std::string> SweepUnfinishedUploads(Server& server, const ContextPtr& ctx,
                                                         Time before);

}  // namespace ostrel::httpapi

#endif  // OSTREL_HTTPAPI_UPLOAD_H_
