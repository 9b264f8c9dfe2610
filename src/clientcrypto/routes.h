// How the encryption layer talks to the service: typed calls of the /e2ee/ routes, the service
// error codes it reacts to, the identifier rules it applies before building a path, and the
// routing of an encrypted connection's ordinary calls.
#ifndef OSTREL_CLIENTCRYPTO_ROUTES_H_
#define OSTREL_CLIENTCRYPTO_ROUTES_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/record.h"
#include "client/config.h"
#include "client/rest.h"
#include "clientcrypto/state.h"
#include "core/accounts/agent.h"

namespace ostrel::clientcrypto {

// Whether the error text of a REST call carries the service error `code`: the compact member
// "code":"<code>" anywhere in it (no spaces around the colon).
[[nodiscard]] bool hasServiceCode(std::string_view error, std::string_view code);

// Identifiers put into paths: a join request "jr_..." and a blob "blob_...", neither holding
// "/", "\", "?" or "#".
[[nodiscard]] bool validRequestID(std::string_view id);
[[nodiscard]] bool validBlobID(std::string_view id);

// A refused operation's answer: `message` as the error text.
inline tl::expected<JSON, std::string> errorAnswer(std::string_view message) {
  return tl::unexpected(std::string(message));
}

// The reply of GET /me, as far as this layer reads it: the calling agent.
struct MeReply {
  core::Agent Agent;
  static constexpr auto Fields() { return std::tuple{Field(&MeReply::Agent, "agent", "")}; }
};

// The reply of a JSON call decoded into T (a failed call's error unchanged).
template <class T>
tl::expected<T, std::string> decodeReply(const tl::expected<JSON, std::string>& reply) {
  if (!reply) {
    return tl::unexpected(reply.error());
  }
  return FromGeneric<T>(*reply);
}

// One JSON call through the unrouted REST layer, decoded into T.
template <class T>
tl::expected<T, std::string> fetch(const ContextPtr& ctx, std::string_view method,
                                   std::string_view path, const std::optional<JSON>& body,
                                   const client::Config& cfg) {
  return decodeReply<T>(client::rawCallContext(ctx, method, path, body, cfg));
}

// The JSON call of an encrypted connection. Sends to and reads of encrypted channels are sealed
// and opened on this device (plain channels go out unchanged); invitations get the encrypted
// link; everything else goes to the service unchanged under the routed Config.
tl::expected<JSON, std::string> encryptedCall(const ContextPtr& ctx, std::string_view method,
                                              std::string_view path,
                                              const std::optional<JSON>& body,
                                              const client::Config& cfg);
// The raw exchange of an encrypted connection: an upload to an encrypted channel is sealed on
// this device and answered locally with the file's record; everything else goes to the service
// unchanged.
tl::expected<client::RestResponse, std::string> encryptedRequest(
    const ContextPtr& ctx, std::string_view method, std::string_view path,
    const std::optional<std::string>& body, const client::Config& cfg,
    const client::BodySink* sink);

// Adds this device's record to a creation or join body (under withCrypto); for a join
// (`inviteCode` not empty) also the pinned root, any admission proof and the join proof.
tl::expected<void, std::string> cryptoConnectionInput(const ContextPtr& ctx,
                                                      const std::string& inviteCode, JSON& body,
                                                      const client::Config& cfg);
// The same, showing `seen` the loaded state once the body has the device.
tl::expected<void, std::string> cryptoConnectionInput(
    const ContextPtr& ctx, const std::string& inviteCode, JSON& body, const client::Config& cfg,
    const std::function<void(const CryptoState&)>& seen);

// Hands encryptedCall, encryptedRequest and cryptoConnectionInput to the REST layer, and the
// event check and the tool dispatcher (encryptedTool) to the inbox. Idempotent.
void InstallEncryptedRouting();

}  // namespace ostrel::clientcrypto

#endif  // OSTREL_CLIENTCRYPTO_ROUTES_H_
