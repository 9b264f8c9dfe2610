// The attachment upload. One handler serves POST /api/v1/uploads and the attachment_upload
// tool: the route runs its first part from the request head, before the body is read (channel
// visibility and the channel's encryption, which sets the body bound), and its second part with
// the body; the tool replays its decoded bytes through both parts as one in-memory exchange.
//
// An upload ends with a committed blobs row and its sealed object, or with neither: before it
// stores anything it records a mark (pending_uploads), which its commit takes together with
// writing the row, and only when it finds the mark still there: a sweep that settled it first
// (the mark looked old after a clock step or a long pause) may have removed the object, so the
// upload is then refused with 503 upload_interrupted (Retry-After) and its object removed, never
// answered 200. Any other way out settles the mark: the object goes unless a row names it.
// When the commit's outcome is unknown (its connection was lost) the object stays until the
// outcome can be read. An identifier that already has a row is never written again: the same
// uploader in the same channel gets the stored Attachment back (a repeated encrypted upload),
// anyone else 409 idempotency_conflict.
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

// An upload past its first part: whom it is for, where it goes, and its body bound.
class UploadStart {
 public:
  UploadStart(core::Agent agent, std::string channelID, std::string client, bool encrypted);

  [[nodiscard]] const core::Agent& agent() const { return agent_; }
  [[nodiscard]] const std::string& channelID() const { return channelID_; }
  // The client address the request came from (empty when none is known).
  [[nodiscard]] const std::string& client() const { return client_; }
  [[nodiscard]] bool encrypted() const { return encrypted_; }
  // The largest body this upload takes: 10,485,760 bytes, 16,777,216 in an encrypted channel.
  [[nodiscard]] size_t maxBody() const;

 private:
  core::Agent agent_;
  std::string channelID_;
  std::string client_;
  bool encrypted_;
};

// The upload as an exchange, for callers that have the whole request at hand.
struct UploadRequest {
  std::string channelID;
  std::optional<std::string> name;  // absent: the query had no name
  std::string body;
  // The address the request came from (empty when none is known): its media slot counts
  // against that address and its network.
  std::string client;
};

// Steps before the body: the channel visible to the caller (404 not_found) and its encryption.
// `client` is the address the request came from (empty when none is known). Unexpected failures
// are answered as problemFromException.
tl::expected<std::shared_ptr<UploadStart>, HttpReply> BeginUpload(Server& server,
                                                                 const ContextPtr& ctx,
                                                                 const core::Agent& agent,
                                                                 const std::string& channelID,
                                                                 const std::string& client);

// The rest, with the whole body: a media slot (429 media_busy) counted for the caller and its
// client, then size, name, type, identifier, the checks under the workspace lock, the store and
// the row. The slot is taken only now, so a body that arrives slowly holds none, and given back
// as the answer is made. Always an answer: the Attachment, or the error body.
HttpReply FinishUpload(Server& server, const ContextPtr& ctx, const UploadStart& start,
                       const std::optional<std::string>& name, std::string_view body);

// Both parts over one in-memory exchange.
HttpReply Upload(Server& server, const ContextPtr& ctx, const core::Agent& agent,
                 const UploadRequest& req);

// 413 file_too_large, the answer to a body past its bound in any kind of channel.
core::Error fileTooLarge();

// 429 media_busy with Retry-After: the answer of a transfer that found no media slot. A slot is
// held only while a whole file is stored or sent, so one is soon free again: a client comes back
// after kMediaBusyRetryAfter seconds (the command line and the plugin do, a bounded number of
// times) rather than failing its user.
inline constexpr int kMediaBusyRetryAfter = 1;
HttpReply mediaBusyReply();


// The attachment_upload tool's handler (arguments channel_id, name, data as padded standard
// base64): 400 invalid_base64, or a failed upload as upload_failed with the upload's status and
// its error body text as the message. `client` is the call's client address (empty when none
// is known): the upload's media slot counts against it as a REST upload's does.
ToolReturn mcpUpload(Server& server, const ContextPtr& ctx, const core::Agent& agent,
                     const std::string& args, const std::string& client);

// How old the mark of an upload must be before a sweep settles it: far longer than any upload
// under way may take (its body deadline and the route's own), so a sweep never takes an upload
// of another process under way.
inline constexpr std::chrono::hours kUnfinishedUploadAge{1};

// Settles the marks of uploads begun more than `age` ago that never committed (the process
// died, or the database could not be asked when the upload failed): each one's object goes
// unless a row names it, and each object that was there and went is logged as a warning (a
// mark whose object was never stored removes and logs nothing). An object without a mark is
// never taken, whatever the database says of it: it may belong to another deployment sharing
// the store, or predate the marks. Also removes the store's temporary files of writes older
// than `age`. Marks are read oldest first through their index; each is settled under its row
// lock and the object's lock, so several processes may sweep one database and one store at
// once, beside uploads under way. Returns how many went; database failures throw.
size_t SweepUnfinishedUploads(Server& server, const ContextPtr& ctx, std::chrono::seconds age);

}  // namespace ostrel::httpapi

#endif  // OSTREL_HTTPAPI_UPLOAD_H_
