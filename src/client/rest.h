// The REST client layer: every call of the client to the service's routes under /api/v1.
// Each exchange checks the server rule first, always sends "Authorization: Bearer <token>"
// (also with an empty token) and the JSON content type, never follows a redirect, is bounded
// by 60 seconds including the reading of the body, and turns any status of 300 or above into
// the error "HTTP <status>: <at most 4,096 bytes of the body>". The layer retries one thing
// only: a transfer (an upload, POST /uploads...; the export, GET /export; a download, GET
// /blobs/...) that the server turned away as busy (429 media_busy) is sent again after the
// wait its Retry-After names, for up to a minute of waiting in all, and then fails with "the
// server is busy: ..." (busy_retry.h).
//
// Routed forms (callContext, requestContext, call, request) hand an encrypted connection's
// calls to the encryption layer and refuse a plaintext write to a channel that is end-to-end
// encrypted; the raw forms (rawCallContext, requestPlainContext) are for callers that have
// already routed the call.
#ifndef OSTREL_CLIENT_REST_H_
#define OSTREL_CLIENT_REST_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "client/config.h"
#include "core/common/url.h"

namespace ostrel::client {

inline constexpr std::chrono::seconds kRestTimeout{60};
inline constexpr size_t kErrorBodyBytes = 4096;
// Largest reply body buffered for a caller that does not stream it.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;

// The plain-channel check's refusal of a channel the credential's listing does not name.
inline constexpr std::string_view kChannelUnavailable = "channel unavailable";
inline constexpr std::string_view kEncryptedRoomMessage =
    "this room requires your local encryption keys; no plaintext was sent";

// The encryption layer of the client is a later piece; until it exists an encrypted
// connection's calls are refused instead of being sent in the clear.
inline constexpr std::string_view kEncryptedNotBuilt =
    "end-to-end encrypted connections are not supported by this build of ostrel yet";

// Receives the body of a successful raw exchange as it arrives, after one empty chunk when the
// successful head has arrived; false stops reading.
using BodySink = HttpDataFn;

// A successful raw exchange: status below 300. `body` holds the reply unless a sink took it.
struct RestResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The client's encryption layer, handed in by whoever links it (the command line installs it at
// start), so this library never depends on it. Until installed, an encrypted connection's calls
// are refused with kEncryptedNotBuilt.
struct EncryptedRouting {
  // The JSON call of an encrypted connection.
  tl::expected<JSON, std::string> (*call)(const ContextPtr& ctx, std::string_view method,
                                          std::string_view path, const std::optional<JSON>& body,
                                          const Config& cfg) = nullptr;
  // Its raw exchange.
  tl::expected<struct RestResponse, std::string> (*request)(
      const ContextPtr& ctx, std::string_view method, std::string_view path,
      const std::optional<std::string>& body, const Config& cfg, const HttpDataFn* sink) = nullptr;
  // Adds the device (and for a join the pinned root and proofs) to a creation or join body.
  tl::expected<void, std::string> (*connectionInput)(const ContextPtr& ctx,
                                                     const std::string& inviteCode, JSON& body,
                                                     const Config& cfg) = nullptr;
  // Completes the pending receipt of an encrypted join from the crypto state.
  tl::expected<void, std::string> (*pendingJoin)(const ContextPtr& ctx,
                                                 core::JoinReceipt& receipt,
                                                 const Config& cfg) = nullptr;
};
void SetEncryptedRouting(const EncryptedRouting& routing);
[[nodiscard]] const EncryptedRouting& encryptedRouting();

// The exchange itself. `body` is sent unchanged when given (taken by value, so that a caller
// handing over a large body it no longer needs moves it in instead of copying it). With `sink`,
// the body of a successful reply goes to it instead of RestResponse::body (and is not
// size-bounded here).
tl::expected<RestResponse, std::string> requestPlainContext(
    const ContextPtr& ctx, std::string_view method, std::string_view path,
    std::optional<std::string> body, const Config& cfg, const BodySink* sink = nullptr);

// JSON call without routing: encodes the body canonically, decodes exactly one JSON value from
// the reply (bytes after it are ignored; an empty body is an error).
tl::expected<JSON, std::string> rawCallContext(const ContextPtr& ctx, std::string_view method,
                                               std::string_view path,
                                               const std::optional<JSON>& body, const Config& cfg);

// Routed JSON call: an encrypted connection goes to the encryption layer; a plaintext POST of
// exactly /messages first passes the plain-channel check of its channel_id.
tl::expected<JSON, std::string> callContext(const ContextPtr& ctx, std::string_view method,
                                            std::string_view path, const std::optional<JSON>& body,
                                            const Config& cfg);

// Routed raw exchange: a plaintext POST whose path begins /uploads first passes the
// plain-channel check of the first channel_id of its query.
tl::expected<RestResponse, std::string> requestContext(
    const ContextPtr& ctx, std::string_view method, std::string_view path,
    const std::optional<std::string>& body, const Config& cfg, const BodySink* sink = nullptr);

// The routed forms under a context that is never cancelled.
tl::expected<JSON, std::string> call(std::string_view method, std::string_view path,
                                     const std::optional<JSON>& body, const Config& cfg);
tl::expected<RestResponse, std::string> request(std::string_view method, std::string_view path,
                                                const std::optional<std::string>& body,
                                                const Config& cfg, const BodySink* sink = nullptr);

// The plain-channel check: an empty identifier passes; otherwise GET /channels must list the
// channel ("channel unavailable") and it must not be end-to-end encrypted. With a memo in `cfg`,
// a channel it holds passes without the listing and a passing channel is added to it; the
// routed writes above drop their channel from it when the service refuses them.
tl::expected<void, std::string> requirePlainChannel(const ContextPtr& ctx,
                                                    std::string_view channelID,
                                                    const Config& cfg);

// Query encoding as forms do it (core/common/url.h).
using core::EncodeQuery;
using core::QueryEscape;

}  // namespace ostrel::client

#endif  // OSTREL_CLIENT_REST_H_
