/*
 * Extracts the bearer secret from a request and has the service resolve it to an agent, refusing
 * absent, empty or oversized secrets with one 401 before the service is called.
 */
#include "host/auth.h"

#include "http/server.h"

#include "base/record.h"

namespace ostrel::host {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::optional<std::string> BearerSecret(const http::Request& req) {
  if (!req.hasHeader("Authorization")) {
    return std::nullopt;
  }
  const std::string header = req.header("Authorization");
  // A view into `header`, which must outlive it; the return below copies the secret out.
  std::string_view v = trimBlanks(header);
  constexpr std::string_view kScheme = "bearer";
  if (v.size() < kScheme.size() || !AsciiEqualFold(v.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  v.remove_prefix(kScheme.size());
  if (!v.empty() && v.front() != ' ' && v.front() != '\t') {
    return std::nullopt;  // "Bearerish ..." is another scheme
  }
  // Only the outer blanks go: "Bearer  a b " yields "a b".
  return std::string(trimBlanks(v));
}

core::Error Unauthorized() { return core::Fail(401, "unauthorized", "Connect an agent to continue."); }

core::Result<core::Agent> authenticateRequest(core::Service& svc, const ContextPtr& ctx,
                                              const http::Request& req, Activation activation) {
  auto secret = BearerSecret(req);
  // Exactly 512 bytes still passes; 513 is refused.
  if (!secret || secret->empty() || secret->size() > kMaxCredentialBytes) {
    return tl::unexpected(Unauthorized());
  }
  auto agent = svc.Authenticate(ctx, *secret);
  if (!agent) {
    return agent;
  }
  if (activation == Activation::kActivate) {
    // A failed activation replaces the agent with its error, so an accepted credential alone is
    // not enough here.
    if (auto act = svc.Activate(ctx, *agent); !act) {
      return tl::unexpected(act.error());
    }
  }
  return agent;
}

std::string ClientAddress(const http::Request& req) {
  // An empty clientAddr falls back to remoteAddr.
  return req.clientAddr.empty() ? req.remoteAddr : req.clientAddr;
}

}  // namespace ostrel::host
