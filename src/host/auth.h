// Bearer authentication of the server's routes: one function every authenticated route uses.
#ifndef OSTREL_HOST_AUTH_H_
#define OSTREL_HOST_AUTH_H_

#include <optional>
#include <string>

#include "base/context.h"
#include "core/accounts/agent.h"
#include "core/common/error.h"
#include "core/service.h"

namespace ostrel::http {
struct Request;
}

namespace ostrel::host {

// Longest bearer credential read; anything longer cannot be one of ours.
inline constexpr size_t kMaxCredentialBytes = 512;

// The secret of the request's "Authorization: Bearer <secret>" header (scheme case-insensitive,
// surrounding blanks removed). Nothing when the header is absent or names another scheme; an
// empty secret when it is "Bearer" alone.
std::optional<std::string> BearerSecret(const http::Request& req);

// Whether to run Activate after a successful authentication.
enum class Activation { kActivate, kSkip };

// The agent behind the request's bearer credential, or 401 unauthorized when the header is
// missing, empty, oversized or unknown. With kActivate the agent is also activated (browser
// identities are refused there), as every REST call must; the MCP endpoint skips it because
// its tool call wrapper activates the effective caller itself.
core::Result<core::Agent> authenticateRequest(core::Service& svc, const ContextPtr& ctx,
                                              const http::Request& req,
                                              Activation activation = Activation::kActivate);

// The refusal of a request that carries no usable credential.
core::Error Unauthorized();

// The client's address: the connection's, or for a request from a trusted proxy the client its
// forwarding headers name (http::ForwardedClient). Every per-address count uses it.
std::string ClientAddress(const http::Request& req);

}  // namespace ostrel::host

#endif  // OSTREL_HOST_AUTH_H_
