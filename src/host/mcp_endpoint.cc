// /mcp: the tool catalog over streamable HTTP. The query picks the catalog's variant:
//   /mcp                          every tool; a connection argument may stand in for a bearer
//   /mcp?hosted=1                 hosted mode: bearer only, no bootstrap tools
//   /mcp?hosted=1&read_only=1     hosted mode with the read-only tools alone
//   /mcp?hosted=1&profile=quilm   the Quilm profile
// The credential is judged from the head, before any body is read: a wrong bearer is refused
// with 401 (instead of reaching the tools as an anonymous caller), and so is a hosted variant's
// request without one. The plain endpoint serves callers without a bearer too (the bootstrap
// tools, a `connection` argument), but their messages are held to the JSON body bound: a
// stranger never gets the server to read or hold a message of many megabytes.
#include "host/auth.h"
#include "host/rest.h"
#include "host/routes.h"
#include "host/server.h"
#include "http/server.h"
#include "httpapi/result.h"
#include "mcp/http_server.h"
#include "mcp/server.h"

namespace ostrel::host {

namespace {

std::vector<bool> variantOptions(const http::Request& req) {
  auto flag = [&](const char* key, const char* value) {
    return req.hasParam(key) && req.param(key) == value;
  };
  std::vector<bool> options = {flag("hosted", "1"), flag("read_only", "1"),
                               flag("profile", "quilm")};
  while (!options.empty() && !options.back()) {
    options.pop_back();
  }
  return options;
}

}  // namespace

void MountMCP(HostServer& host) {
  HostServer* h = &host;
  const size_t anonymousBody = h->http().limits().maxBody;
  auto anonymousTooLarge = std::make_shared<http::Response>();
  anonymousTooLarge->status = 413;
  anonymousTooLarge->SetContent(
      mcp::EncodeError(nullptr,
                       mcp::RpcError{mcp::kServerError,
                                     "Payload Too Large: without a bearer credential a message "
                                     "may have at most " + std::to_string(anonymousBody) +
                                         " bytes; send the agent's credential in the "
                                         "Authorization header",
                                     nullptr}),
      "application/json");
  auto before = [h, anonymousBody, anonymousTooLarge](http::Request& req,
                                                      http::Response& res) -> bool {
    if (!req.hasHeader("Authorization")) {
      if (!variantOptions(req).empty() && variantOptions(req)[0]) {
        // A hosted variant takes bearer credentials only.
        WriteReply(httpapi::problem(Unauthorized()), res);
        res.SetHeader("WWW-Authenticate", "Bearer");
        return true;
      }
      req.maxBody = anonymousBody;
      req.tooLarge = anonymousTooLarge;
      return false;
    }
    const bool refused = RefuseUnauthenticated(*h, req, res, Activation::kSkip);
    if (refused && res.status == 401) {
      res.SetHeader("WWW-Authenticate", "Bearer");
    }
    return refused;
  };
  auto handler = [h](http::Request& req, http::Response& res) {
    mcp::CallValues preset;
    if (const auto* agent = std::any_cast<core::Agent>(&req.state)) {
      preset.Set<core::Agent>(httpapi::identityKey, *agent);
    }
    h->mcpEndpoint(variantOptions(req)).Handle(req, res, std::move(preset));
  };
  // A POST runs a tool call, which may wait (events_wait) and streams its answer: it runs on
  // the long-wait pool. GET only opens the session's stream and returns.
  for (const char* method : {"POST", "GET", "DELETE"}) {
    http::Route route;
    route.method = method;
    route.pattern = "/mcp";
    route.before = before;
    route.handler = handler;
    route.maxBody = h->mcpMaxBody();
    route.pool = std::string(method) == "POST" ? http::Pool::kLong : http::Pool::kShort;
    // Every endpoint answers a call with a stream (event-stream replies).
    route.waitsInStream = route.pool == http::Pool::kLong;
    host.http().Add(std::move(route));
  }
}

}  // namespace ostrel::host
